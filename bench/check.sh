#!/usr/bin/env bash
# Times defsub-check against defsub on the same generated code, both to
# /dev/null, and prints their medians, the ratio and their peak memory:
#
#   bench/check.sh [--runs N] [--size MB]
#
# The code corpus redefines its names often, so the checker has a report to
# write for about one line in a hundred: the ratio shows what finding the
# places and writing the reports cost beside the scan itself. The programs
# take turns, so that a drift of the machine's speed hits both alike.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
size_mb=100
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size_mb=$2; shift 2 ;;
    *) sed -n '/^set -euo/q; 2,$s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
build=$root/build/bench
corpus=$build/corpus/code-$size_mb
mkdir -p "$build/corpus"
[ -s "$corpus" ] || "$build/bench/gen_corpus" code $((size_mb * 1000000)) 1 >"$corpus" 2>/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
run_ms() {
  local start=$EPOCHREALTIME
  "$@" "$corpus" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
peak() { /usr/bin/time -f %M "$@" "$corpus" 2>&1 >/dev/null | tail -1; }

run_ms "$build/defsub" >/dev/null
run_ms "$build/defsub-check" >/dev/null
filter="" checker=""
for ((r = 0; r < runs; r++)); do
  filter+="$(run_ms "$build/defsub") "
  checker+="$(run_ms "$build/defsub-check") "
done
f=$(echo "$filter" | tr ' ' '\n' | grep . | median)
c=$(echo "$checker" | tr ' ' '\n' | grep . | median)
echo "| program | $size_mb MB of code → /dev/null | peak RSS |"
echo "|---|---:|---:|"
echo "| defsub | $f ms | $(peak "$build/defsub") KiB |"
echo "| defsub-check | $c ms ($(awk -v a="$c" -v b="$f" 'BEGIN { printf "%.2f", a / b }') ×) | $(peak "$build/defsub-check") KiB |"
