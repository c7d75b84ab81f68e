#!/usr/bin/env bash
# Cost of an outage: the local collector answers every upload with 503 and no
# Retry-After, so the agent posts its oldest entry again every second. The
# processor time the agent used over a window (default 60 s) is printed as a
# share of one core and as a ratio to the target of at most 1 %. The agent
# verifies the collector against the system's whole CA bundle, as it does the
# platform's. Run by hand from a built tree:
#
#   bash bench/outage_503.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-60}
build=$PWD/build
port=8443

if [ "${1:-}" = "--inside" ]; then
    window=$2 build=$3
    state=/tmp/varnik-collector
    # The longest collect period, so that the window holds the outage's cost and little else.
    conf=$(mktemp)
    printf 'CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert true\nCollectPeriod 300\n' \
        "$port" "$port" > "$conf"
    "$build/varnik-collector" --port "$port" --state "$state" --agent-config "$conf" --upload-status 503 \
        > /tmp/collector.out &
    collector=$!
    for _ in $(seq 100); do [ -s "$state/ca.pem" ] && break; sleep 0.1; done
    # The sandbox's own copy of the system bundle, with the collector's authority added.
    bundle=/etc/ssl/certs/ca-certificates.crt
    [ -f "$bundle" ] || { echo "no system CA bundle at $bundle" >&2; exit 2; }
    cat "$state/ca.pem" >> "$bundle"
    "$build/varnikd" -D > /tmp/agent.out 2>&1 &
    agent=$!
    trap 'kill "$agent" "$collector" 2>/dev/null; wait 2>/dev/null' EXIT
    for _ in $(seq 300); do grep -q "Starting varnikd loop" /tmp/agent.out && break; sleep 0.1; done
    sleep 5  # the outage has begun: the start-up system file is refused
    ticks=$(getconf CLK_TCK)
    cpu() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
    uploads() { grep -c '^upload.* -> 503$' /tmp/collector.out || true; }
    before=$(cpu)
    uploads_before=$(uploads)
    sleep "$window"
    after=$(cpu)
    uploads_after=$(uploads)
    awk -v t="$((after - before))" -v hz="$ticks" -v w="$window" -v u="$((uploads_after - uploads_before))" 'BEGIN {
        share = 100 * t / hz / w
        printf "503 outage: %.3f s of processor time in %d s = %.3f %% of one core, %.2f of the 1 %% target; %d posts answered 503 (%.2f a second)\n",
            t / hz, w, share, share / 1.0, u, u / w
        exit share > 1.0 || u < w / 2 ? 1 : 0
    }'
    exit
fi

[ -x "$build/varnikd" ] && [ -x "$build/varnik-collector" ] || { echo "build the tree first" >&2; exit 2; }
upper=$(mktemp -d)
trap 'chmod -R u+rwx "$upper" 2>/dev/null; rm -rf "$upper"' EXIT
mkdir -p "$upper/etc/upper/varnik"
printf 'Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert true\n' \
    "$port" "$port" > "$upper/etc/upper/varnik/varnik.conf"
user=()
[ "$(id -u)" -eq 0 ] || user=(--user)
bash tools/sandbox --upper "$upper" "${user[@]}" -- bash "$PWD/bench/outage_503.sh" --inside "$window" "$build"
