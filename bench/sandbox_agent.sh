# The agent beside the local collector in the sandbox, for the benchmarks that
# measure the agent's processor time over a window. Sourced by bench/*.sh from
# the tree's top; the script runs itself again as "SCRIPT --inside WINDOW BUILD"
# in the sandbox.
port=8443
state=/tmp/varnik-collector

# bench_in_sandbox SCRIPT WINDOW BUILD REQUIRE_WEB_CERT
bench_in_sandbox() {
    local script=$1 window=$2 build=$3 require=$4
    [ -x "$build/varnikd" ] && [ -x "$build/varnik-collector" ] || { echo "build the tree first" >&2; exit 2; }
    bench_upper=$(mktemp -d)
    trap 'chmod -R u+rwx "$bench_upper" 2>/dev/null; rm -rf "$bench_upper"' EXIT
    mkdir -p "$bench_upper/etc/upper/varnik"
    printf 'Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert %s\n' \
        "$port" "$port" "$require" > "$bench_upper/etc/upper/varnik/varnik.conf"
    local user=()
    [ "$(id -u)" -eq 0 ] || user=(--user)
    bash tools/sandbox --upper "$bench_upper" "${user[@]}" -- bash "$PWD/$script" --inside "$window" "$build"
}

# bench_start_collector REQUIRE_WEB_CERT [COLLECTOR OPTION...]: sets $collector
# and waits for the collector's authority.
bench_start_collector() {
    local require=$1 conf
    shift
    # The longest collect period, so that the window holds little but what is measured.
    conf=$(mktemp)
    printf 'CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/data/upload/\nRequireWebCert %s\nCollectPeriod 300\n' \
        "$port" "$port" "$require" > "$conf"
    "$build/varnik-collector" --port "$port" --state "$state" --agent-config "$conf" "$@" > /tmp/collector.out &
    collector=$!
    for _ in $(seq 100); do [ -s "$state/ca.pem" ] && break; sleep 0.1; done
}

# bench_start_agent: sets $agent, stops both at exit and waits for the loop.
bench_start_agent() {
    "$build/varnikd" -D > /tmp/agent.out 2>&1 &
    agent=$!
    trap 'kill "$agent" "$collector" 2>/dev/null; wait 2>/dev/null' EXIT
    for _ in $(seq 300); do grep -q "Starting varnikd loop" /tmp/agent.out && break; sleep 0.1; done
}

# The agent's processor time so far, in clock ticks.
agent_cpu() { awk '{ print $14 + $15 }' "/proc/$agent/stat"; }
