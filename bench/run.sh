#!/usr/bin/env bash
# make bench: Quillgate side by side with tinyproxy, Squid and the origin server alone.
#   bench/run.sh [--smoke] [--rounds N] [--out DIR] BUILD_DIR
# Writes bench/results/latest.md and latest.png (or DIR/...). Every server it starts is stopped
# when it ends, fails or is interrupted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# A thousand idle connections need descriptors in the client and in every proxy.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

pidfile=$(mktemp)
export QG_BENCH_PIDFILE=$pidfile
child=""

cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$child" ]] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  # Whatever the harness could not stop itself: each server leads its own process group.
  while read -r pid; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  done < "$pidfile"
  rm -f "$pidfile"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

# Debian's own Python (stdlib only), whatever else is first on PATH.
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
"$python" "$here/bench.py" "$@" &
child=$!
set +e
wait "$child"
rc=$?
set -e
child=""
exit "$rc"
