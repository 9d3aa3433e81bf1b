#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz tree at once, each for the given seconds, starting from
# the seeds in fuzz/corpus/<target>/. What a run finds is kept in <tree>/corpus/<target>/ for
# the next run; a crash leaves its input in <tree>/artifacts/ and makes the script fail.
#   fuzz/run.sh <fuzz tree> <seconds per target> [target...]
set -uo pipefail

tree=${1:?fuzz tree}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for bin in "$tree"/bin/fuzz_*; do targets+=("$(basename "$bin")"); done
fi

mkdir -p "$tree/artifacts" "$tree/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$tree/corpus/$t"
  seeds=()
  [[ -d "$here/corpus/$t" ]] && seeds=("$here/corpus/$t")
  "$tree/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$tree/artifacts/$t-" \
    "$tree/corpus/$t" "${seeds[@]}" >"$tree/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$tree/logs/$t.log" | grep -o '[0-9]*$')
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    echo "fuzz $t: FAILED (log: $tree/logs/$t.log)"
    grep -m20 -E 'ERROR|SUMMARY|runtime error|Test unit written' "$tree/logs/$t.log"
    failed=1
  fi
done
exit $failed
