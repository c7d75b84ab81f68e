#!/usr/bin/env bash
# Idle cost of the collector loop: the agent runs in the sandbox beside the
# local collector with nothing to upload, and the processor time it used over
# a window (default 60 s) is printed as a share of one core. The target is at
# most 0.1 %. Run by hand from a built tree:
#
#   bash bench/idle_loop.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-60}
build=$PWD/build
port=8443

if [ "${1:-}" = "--inside" ]; then
    window=$2 build=$3
    state=/tmp/varnik-collector
    # The longest collect period, so that the window is as idle as the agent can be.
    conf=$(mktemp)
    printf 'CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert false\nCollectPeriod 300\n' \
        "$port" "$port" > "$conf"
    "$build/varnik-collector" --port "$port" --state "$state" --agent-config "$conf" > /tmp/collector.out &
    collector=$!
    for _ in $(seq 100); do [ -s "$state/ca.pem" ] && break; sleep 0.1; done
    "$build/varnikd" -D > /tmp/agent.out 2>&1 &
    agent=$!
    trap 'kill "$agent" "$collector" 2>/dev/null; wait 2>/dev/null' EXIT
    for _ in $(seq 300); do grep -q "Starting varnikd loop" /tmp/agent.out && break; sleep 0.1; done
    sleep 5  # the first pass sends the start-up system file
    ticks=$(getconf CLK_TCK)
    cpu() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
    threads() { for t in /proc/"$agent"/task/*; do awk '{ print $1, $14 + $15 }' "$t/stat"; done; }
    threads > /tmp/threads.before
    before=$(cpu)
    uploads_before=$(grep -c '^upload' /tmp/collector.out || true)
    sleep "$window"
    after=$(cpu)
    threads | awk 'NR == FNR { was[$1] = $2; next } { printf "  thread %s: %d ticks in the window\n", $1, $2 - was[$1] }' \
        /tmp/threads.before -
    uploads_after=$(grep -c '^upload' /tmp/collector.out || true)
    awk -v t="$((after - before))" -v hz="$ticks" -v w="$window" -v u="$((uploads_after - uploads_before))" 'BEGIN {
        share = 100 * t / hz / w
        printf "idle loop: %.3f s of processor time in %d s = %.3f %% of one core (target <= 0.1 %%), %d uploads in the window\n", t / hz, w, share, u
        exit share > 0.1 ? 1 : 0
    }'
    exit
fi

[ -x "$build/varnikd" ] && [ -x "$build/varnik-collector" ] || { echo "build the tree first" >&2; exit 2; }
upper=$(mktemp -d)
trap 'chmod -R u+rwx "$upper" 2>/dev/null; rm -rf "$upper"' EXIT
mkdir -p "$upper/etc/upper/varnik"
printf 'Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert false\n' \
    "$port" "$port" > "$upper/etc/upper/varnik/varnik.conf"
user=()
[ "$(id -u)" -eq 0 ] || user=(--user)
bash tools/sandbox --upper "$upper" "${user[@]}" -- bash "$PWD/bench/idle_loop.sh" --inside "$window" "$build"
