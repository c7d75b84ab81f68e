#!/usr/bin/env bash
# Runs the demo (tools/run-agent) as a normal user made for the purpose, and
# passes when its request record holds a data upload within 60 s, polled
# results in one soon after (the commands ran through su: the user has
# subordinate ids, as useradd gives it), and the collector key in none of the
# uploaded process lists.
# Run as root inside tools/sandbox --pid: the user lives in the sandbox's /etc
# only, and every process started here ends with this script.
#
#   demo_as_user.sh SOURCE_DIR PROGRAM_DIR
#
# Exit 0: passed; 77: a normal user cannot make a user namespace here (the reason on
# standard output); anything else: failed, the demo's console on standard output.
set -euo pipefail
src=$1 programs=$2
user=varnik-demo-user

useradd -M -U -s /bin/bash "$user"
as_user() { setpriv --reuid "$user" --regid "$user" --init-groups -- env HOME="$stage" "$@"; }

# The user reaches only what is copied here: the demo's scripts and the built programs.
stage=$(mktemp -d /tmp/demo-as-user.XXXXXX)
mkdir -p "$stage/tree/tools" "$stage/programs" "$stage/record"
cp "$src/tools/run-agent" "$src/tools/sandbox" "$src/tools/setup" "$stage/tree/tools/"
cp "$programs/varnikd" "$programs/varnik-collector" "$stage/programs/"
chown -R "$user:" "$stage"
chmod 0755 "$stage"

if ! why=$(as_user unshare --user --map-root-user --mount --net true 2>&1); then
    echo "a normal user cannot make a user namespace here: ${why:-unshare failed}"
    exit 77
fi

key=$(as_user bash "$stage/tree/tools/run-agent" --print-agent-config | sed -n 's/^CollectorKey //p')
[ -n "$key" ] || { echo "the demo names no collector key"; exit 1; }

as_user bash "$stage/tree/tools/run-agent" --programs "$stage/programs" --record "$stage/record" \
    > "$stage/console.log" 2>&1 < /dev/null &
demo=$!

# The record directory of the first data upload, and of the first with polled
# results (the first collection may come before the first results).
data_upload() {  # [PART]
    local r
    for r in "$stage"/record/*-upload/request.txt; do
        grep -qE '^field filename=varnik-[^ ]*\.(jvl|json\.gz)$' "$r" 2>/dev/null || continue
        [ -z "${1:-}" ] || ls "$(dirname "$r")"/part-*-"$1"-* > /dev/null 2>&1 || continue
        dirname "$r"
        return 0
    done
    return 0
}
# A data upload within 60 s; polled results within a further 60 s (they are
# due every 10 s, and a collection takes what has come by then).
wait_for() {  # VARIABLE [PART]: up to 60 s
    local until=$((SECONDS + 60))
    while [ "$SECONDS" -le "$until" ]; do
        printf -v "$1" '%s' "$(data_upload "${2:-}")"
        [ -n "${!1}" ] && return 0
        kill -0 "$demo" 2>/dev/null || return 0
        sleep 0.1
    done
}
first="" found=""
wait_for first
[ -z "$first" ] || wait_for found polled_data

# Ctrl-C to the demo: this script is the first process of its pid namespace,
# so -1 reaches every other process in it. What is still there when this
# script ends is ended with the namespace.
kill -INT -1 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done

failed=""
if [ -z "$first" ]; then
    failed="no data upload within 60 s"
elif [ -z "$found" ]; then
    failed="no data upload with polled results within 60 s of the first"
elif grep -q 'su: ' "$found"/part-*-polled_data-*; then
    failed="the polled commands could not switch user ($(command -v newuidmap || echo no newuidmap)): $(grep -o 'su: [^"]*' "$found"/part-*-polled_data-* | head -n 1)"
elif ! grep -qE '"(first|second)\\n"' "$found"/part-*-polled_data-*; then
    failed="the polled results of $found hold no output of the sample group"
elif ! ls "$found"/part-*-processes-*.json > /dev/null 2>&1; then
    failed="the data upload $found carries no process list"
elif grep -q -- "$key" "$found"/part-*-processes-*.json; then
    failed="the collector key is in the uploaded process list"
fi
if [ -n "$failed" ]; then
    echo "$failed; the demo's console:"
    cat "$stage/console.log"
    exit 1
fi
echo "data upload in $(basename "$found")"
