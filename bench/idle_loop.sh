#!/usr/bin/env bash
# Idle cost of the collector loop: the agent runs in the sandbox beside the
# local collector, which serves empty log and polled-data configurations and
# the longest collect and NIPD periods, so that nothing but the loop and the
# threads' sleeps is measured. Over a window
# (default 120 s) it prints the processor time the agent used as a share of one
# core, its ratio to the target (at most 0.05 %), each thread's time and
# wake-ups, and then how long a SIGTERM takes to end the agent (at most 1 s).
# Exits 1 when either target is missed. Run by hand from a built tree:
#
#   bash bench/idle_loop.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-120}
build=$PWD/build
source bench/sandbox_agent.sh

# "tid name ns-on-processor voluntary-switches" for every thread of the agent.
threads() {
    local t
    for t in /proc/"$agent"/task/*; do
        printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' < "$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")" \
            "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
    done 2> /dev/null
}

if [ "${1:-}" = "--inside" ]; then
    window=$2 build=$3
    empty_logs=$(mktemp) empty_polled=$(mktemp) served=$(mktemp)
    echo '[]' > "$empty_logs"
    echo '{"commands": []}' > "$empty_polled"
    # The collection thread's ticks (collect_tick_bench measures them) as far
    # apart as the settings allow; the last --agent-config is the one served.
    printf 'CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert false\nCollectPeriod 300\nNIPDPeriod 300\n' \
        "$port" "$port" > "$served"
    bench_start_collector false --log-config "$empty_logs" --polled-config "$empty_polled" --agent-config "$served"
    bench_start_agent
    sleep 5  # the first pass sends the start-up system file
    ticks=$(getconf CLK_TCK)
    threads > /tmp/threads.before
    before=$(agent_cpu)
    uploads_before=$(grep -c '^upload' /tmp/collector.out || true)
    sleep "$window"
    after=$(agent_cpu)
    threads > /tmp/threads.after
    uploads_after=$(grep -c '^upload' /tmp/collector.out || true)
    # A thread that ended in the window is missing from the per-thread sum; the
    # process's own count in clock ticks is then the floor.
    awk -v w="$window" 'NR == FNR { ns[$1] = $3; sw[$1] = $4; next }
        { d = $3 - ns[$1]; total += d; seen[$1] = 1
          printf "  thread %s (%s): %.2f ms, %d wake-ups a minute\n", $1, $2, d / 1e6, ($4 - sw[$1]) * 60 / w }
        END { for (t in ns) if (!(t in seen)) ended++
              if (ended) printf "  %d threads ended in the window\n", ended
              printf "%d %d\n", total, ended > "/tmp/threads.ns" }' /tmp/threads.before /tmp/threads.after
    read -r thread_ns ended < /tmp/threads.ns
    # Without schedstat (a kernel built without it) only the clock ticks count.
    [ -r "/proc/$agent/schedstat" ] || ended=-1
    start=$(date +%s%N)
    kill -TERM "$agent"
    wait "$agent" 2> /dev/null || true
    term_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    awk -v ns="$thread_ns" -v ended="$ended" -v t="$((after - before))" -v hz="$ticks" -v w="$window" \
        -v term="$term_ms" -v u="$((uploads_after - uploads_before))" 'BEGIN {
        used = ns / 1e9
        if (ended < 0 || (ended > 0 && t / hz > used)) used = t / hz
        share = 100 * used / w
        printf "idle loop: %.4f s of processor time in %d s = %.4f %% of one core, %.2fx the target of 0.05 %%; %d uploads in the window\n", used, w, share, share / 0.05, u
        printf "SIGTERM when idle: the agent ended %d ms after it, %.2fx the target of 1000 ms\n", term, term / 1000
        exit (share > 0.05 || term > 1000) ? 1 : 0
    }'
    exit
fi

bench_in_sandbox bench/idle_loop.sh "$window" "$build" false
