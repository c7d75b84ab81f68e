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
source bench/sandbox_agent.sh

if [ "${1:-}" = "--inside" ]; then
    window=$2 build=$3
    bench_start_collector true --upload-status 503
    # The sandbox's own copy of the system bundle, with the collector's authority added.
    bundle=/etc/ssl/certs/ca-certificates.crt
    [ -f "$bundle" ] || { echo "no system CA bundle at $bundle" >&2; exit 2; }
    cat "$state/ca.pem" >> "$bundle"
    bench_start_agent
    sleep 5  # the outage has begun: the start-up system file is refused
    ticks=$(getconf CLK_TCK)
    uploads() { grep -c '^upload.* -> 503$' /tmp/collector.out || true; }
    before=$(agent_cpu)
    uploads_before=$(uploads)
    sleep "$window"
    after=$(agent_cpu)
    uploads_after=$(uploads)
    awk -v t="$((after - before))" -v hz="$ticks" -v w="$window" -v u="$((uploads_after - uploads_before))" 'BEGIN {
        share = 100 * t / hz / w
        printf "503 outage: %.3f s of processor time in %d s = %.3f %% of one core, %.2f of the 1 %% target; %d posts answered 503 (%.2f a second)\n",
            t / hz, w, share, share / 1.0, u, u / w
        exit share > 1.0 || u < w / 2 ? 1 : 0
    }'
    exit
fi

bench_in_sandbox bench/outage_503.sh "$window" "$build" true
