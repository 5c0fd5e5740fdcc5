#!/usr/bin/env bash
# The fuzz target's executions a second on one core (docs/robustness.md
# keeps the last figures):
#
#   bench/fuzz_rate.sh [--runs N] [--executions E] [--cpu C] [--corpus DIR]
#
# Each of --runs runs (3) starts afresh from the hand-made seeds of
# tests/fuzz/corpus (or from DIR), makes E executions (30000) with the
# mutator's seed fixed, as tests/fuzz/run does (inputs up to 4096 bytes, the
# same dictionary), pinned to processor C (1) where taskset is there, and
# prints its executions a second; then the median. The rate counts all that
# an execution costs: the filter's runs under the sanitizers and the
# coverage, the checks, and the fuzzer's own work. Needs the fuzz preset
# built (cmake --workflow --preset fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=3
executions=30000
cpu=1
corpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --executions) executions=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    *) sed -n '/^set -euo/q; 2,$s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
fuzzer=$root/build/fuzz/tests/fuzz/filter_fuzz
[ -x "$fuzzer" ] || { echo "fuzz_rate: $fuzzer is missing; run cmake --workflow --preset fuzz" >&2; exit 2; }
work=$root/build/fuzz/rate
rm -rf "$work"
mkdir -p "$work/seeds"
if [ -z "$corpus" ]; then
  # The hand-made seeds: the names that are not a SHA-1.
  find "$root/tests/fuzz/corpus" -maxdepth 1 -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' \
    -exec cp {} "$work/seeds/" \;
  corpus=$work/seeds
fi
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

rates=()
for ((r = 1; r <= runs; ++r)); do
  rm -rf "$work/found"
  mkdir -p "$work/found"
  start=$(date +%s.%N)
  "${pin[@]}" "$fuzzer" -runs="$executions" -seed=$((7 + r)) -max_len=4096 -dict="$root/tests/fuzz/defsub.dict" \
    -artifact_prefix="$work/" "$work/found" "$corpus" >"$work/log" 2>&1 ||
    { tail -20 "$work/log"; echo "fuzz_rate: the fuzzer failed (log: ${work#"$root"/}/log)" >&2; exit 1; }
  end=$(date +%s.%N)
  rate=$(awk -v e="$executions" -v s="$start" -v t="$end" 'BEGIN { printf "%.0f", e / (t - s) }')
  echo "run $r: $executions executions, $rate a second"
  rates+=("$rate")
done
median=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median: $median executions a second on one core"
