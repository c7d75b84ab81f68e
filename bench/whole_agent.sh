#!/usr/bin/env bash
# What the whole agent costs at its default periods, against the minimal reader
# (bench/minimal_reader.h) run beside it at the same cadence: both in the
# sandbox and in a pid namespace of their own, the agent beside the local
# collector with empty log and polled-data configurations. /proc stays the
# host's, kernel threads included, as the agent sees it in the field; idle
# processes are added until it lists PROCESSES. The processor time of each over a window of whole collect
# periods (default 180 s) is printed per 20 s and as a ratio. Targets: at most
# 1.5 with fewer than 1,000 processes, at most 1.0 with more; exits 1 when the
# target is missed. Run by hand as root from a built tree (varnikd,
# varnik-collector and minimal_reader):
#
#   bash bench/whole_agent.sh [PROCESSES] [SECONDS]      (default 200 180)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build
source bench/sandbox_agent.sh
period=20

# /proc shows the host's pids: the one of a process of this namespace.
host_pid() {
    local ns p
    ns=$(readlink /proc/self/ns/pid)
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
        awk -v want="$1" '/^NSpid:/ { exit $NF == want ? 0 : 1 }' "$p/status" 2>/dev/null && { echo "${p#/proc/}"; return; }
    done
    return 1
}

# The processor time of every thread of a process so far, in ns, and their ids.
# Processes and threads come and go while they are listed: what has gone is skipped.
threads_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }' || true; }
thread_ids() { local t ids=(/proc/"$1"/task/*); for t in "${ids[@]}"; do echo "${t##*/}"; done | sort | tr '\n' ' '; }
listed_processes() { local p=(/proc/[0-9]*); echo "${#p[@]}"; }
process_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# One line per thread: id, name, ns so far.
thread_lines() {
    local t
    for t in /proc/"$1"/task/*; do
        echo "${t##*/} $(tr ' ' '_' 2>/dev/null < "$t/comm") $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)" || true
    done
}

start_collector() {
    local conf=/tmp/whole-agent.conf
    printf 'CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert true\n' \
        "$port" "$port" > "$conf"
    echo '[]' > /tmp/whole-agent-log.conf
    echo '{"commands": []}' > /tmp/whole-agent-polled.conf
    "$build/varnik-collector" --port "$port" --state "$state" --agent-config "$conf" \
        --log-config /tmp/whole-agent-log.conf --polled-config /tmp/whole-agent-polled.conf > /tmp/collector.out &
    collector=$!
    for _ in $(seq 100); do [ -s "$state/ca.pem" ] && break; sleep 0.1; done
    # The sandbox's own copy of the system bundle, with the collector's authority added.
    local bundle=/etc/ssl/certs/ca-certificates.crt
    [ -f "$bundle" ] || { echo "no system CA bundle at $bundle" >&2; exit 2; }
    cat "$state/ca.pem" >> "$bundle"
}

# Sleeps until offset seconds past the next multiple of the period.
sleep_past_boundary() {
    local now next
    now=$(date +%s.%N)
    next=$(awk -v n="$now" -v p="$period" -v o="$1" 'BEGIN { printf "%.3f", (int(n / p) + 1) * p + o - n }')
    sleep "$next"
}

measure() {
    local processes=$1 window=$2
    start_collector
    bench_start_agent
    "$build/bench/minimal_reader" "$period" &
    reader=$!
    # Every job of this shell: the agent, the collector, the reader and the idle processes.
    trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null' EXIT
    local listed i
    listed=$(listed_processes)
    for ((i = listed; i < processes; i++)); do sleep infinity & done
    local agent_pid reader_pid
    agent_pid=$(host_pid "$agent") && reader_pid=$(host_pid "$reader") || { echo "agent or reader not found in /proc" >&2; exit 2; }
    # Two collect ticks first: the first one discovers every process.
    sleep_past_boundary 0
    sleep_past_boundary 10
    local agent0 reader0 agent_ticks0 ids uploads0
    listed=$(listed_processes)
    ids=$(thread_ids "$agent_pid")
    thread_lines "$agent_pid" > /tmp/agent-threads.before
    agent0=$(threads_ns "$agent_pid") reader0=$(threads_ns "$reader_pid") agent_ticks0=$(process_ticks "$agent_pid")
    uploads0=$(grep -c '^upload' /tmp/collector.out || true)
    sleep "$window"
    local agent1 reader1 agent_ticks1 uploads1
    agent1=$(threads_ns "$agent_pid") reader1=$(threads_ns "$reader_pid") agent_ticks1=$(process_ticks "$agent_pid")
    uploads1=$(grep -c '^upload' /tmp/collector.out || true)
    thread_lines "$agent_pid" | awk -v c="$((window / period))" -v p="$period" 'NR == FNR { was[$1] = $3; next } {
        printf "  agent thread %s (%s): %.2f ms per %d s\n", $1, $2, ($3 - was[$1]) / 1e6 / c, p }' /tmp/agent-threads.before -
    # A thread that ended in the window took its time with it: then the
    # process's own count (in clock ticks) stands for the agent.
    local agent_ns=$((agent1 - agent0))
    if [ "$ids" != "$(thread_ids "$agent_pid")" ]; then
        echo "a thread of the agent began or ended in the window: its time is taken from /proc/$agent_pid/stat"
        agent_ns=$(((agent_ticks1 - agent_ticks0) * 1000000000 / $(getconf CLK_TCK)))
    fi
    awk -v a="$agent_ns" -v r="$((reader1 - reader0))" -v w="$window" -v p="$period" -v n="$listed" \
        -v u="$((uploads1 - uploads0))" 'BEGIN {
        collects = w / p
        target = n >= 1000 ? 1.0 : 1.5
        ratio = r > 0 ? a / r : 0
        printf "whole agent: %d processes in /proc, %d collect periods of %d s, %d uploads\n", n, collects, p, u
        printf "agent          %8.2f ms of processor time per %d s\n", a / 1e6 / collects, p
        printf "minimal reader %8.2f ms of processor time per %d s\n", r / 1e6 / collects, p
        printf "ratio %.2f (target at most %.1f): %s\n", ratio, target, ratio <= target ? "met" : "MISSED"
        exit ratio <= target ? 0 : 1
    }'
}

case "${1:-}" in
--inside)  # in the sandbox: a pid namespace of its own, so that all it starts ends with it
    exec unshare --pid --fork --kill-child -- bash "$PWD/bench/whole_agent.sh" --in-pid-namespace "$2" "$3"
    ;;
--in-pid-namespace)
    build=$3
    measure "${VARNIK_BENCH_PROCESSES:-200}" "$2"
    exit
    ;;
esac

processes=${1:-200}
window=${2:-180}
[ $((window % period)) -eq 0 ] && [ "$window" -gt 0 ] || { echo "the window is a multiple of $period s" >&2; exit 64; }
[ -x "$build/bench/minimal_reader" ] || { echo "build the minimal_reader target first" >&2; exit 2; }
export VARNIK_BENCH_PROCESSES=$processes
bench_in_sandbox bench/whole_agent.sh "$window" "$build" true
