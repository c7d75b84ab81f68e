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
source bench/sandbox_agent.sh

if [ "${1:-}" = "--inside" ]; then
    window=$2 build=$3
    bench_start_collector false
    bench_start_agent
    sleep 5  # the first pass sends the start-up system file
    ticks=$(getconf CLK_TCK)
    threads() { for t in /proc/"$agent"/task/*; do awk '{ print $1, $14 + $15 }' "$t/stat"; done; }
    threads > /tmp/threads.before
    before=$(agent_cpu)
    uploads_before=$(grep -c '^upload' /tmp/collector.out || true)
    sleep "$window"
    after=$(agent_cpu)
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

bench_in_sandbox bench/idle_loop.sh "$window" "$build" false
