#!/usr/bin/env bash
# Times defsub-check, plain and with --unused, against defsub on the same
# generated code and on the manynames corpus (a million definitions, then
# text that uses them at random), all to /dev/null, and prints their
# medians, the ratios and their peak memory:
#
#   bench/check.sh [--runs N] [--size MB]
#
# The code corpus redefines its names often, so the checker has a report to
# write for about one line in a hundred: the ratio shows what finding the
# places and writing the reports cost beside the scan itself. The programs
# take turns, so that a drift of the machine's speed hits them alike.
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
mkdir -p "$build/corpus"
code=$build/corpus/code-$size_mb
manynames=$build/corpus/manynames
[ -s "$code" ] || "$build/bench/gen_corpus" code $((size_mb * 1000000)) 1 >"$code" 2>/dev/null
[ -s "$manynames" ] || "$build/bench/gen_corpus" manynames 50000000 1 >"$manynames" 2>/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# run_ms CORPUS PROGRAM [OPTION]
run_ms() {
  local corpus=$1
  shift
  local start=$EPOCHREALTIME
  "$@" "$corpus" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
peak() {
  local corpus=$1
  shift
  /usr/bin/time -f %M "$@" "$corpus" 2>&1 >/dev/null | tail -1
}

programs=("$build/defsub" "$build/defsub-check" "$build/defsub-check --unused")
labels=("defsub" "defsub-check" "defsub-check --unused")
corpora=("$code" "$manynames")
declare -A times
for c in "${!corpora[@]}"; do
  for p in "${!programs[@]}"; do
    # shellcheck disable=SC2086 # the option is its own word
    run_ms "${corpora[$c]}" ${programs[$p]} >/dev/null
    times[$c,$p]=""
  done
  for ((r = 0; r < runs; r++)); do
    for p in "${!programs[@]}"; do
      # shellcheck disable=SC2086
      times[$c,$p]+="$(run_ms "${corpora[$c]}" ${programs[$p]}) "
    done
  done
done
# The median of each, and its ratio to defsub's on the same corpus.
cell() {
  local m f
  m=$(echo "${times[$1,$2]}" | tr ' ' '\n' | grep . | median)
  f=$(echo "${times[$1,0]}" | tr ' ' '\n' | grep . | median)
  echo "$m ms ($(awk -v a="$m" -v b="$f" 'BEGIN { printf "%.2f", a / b }') ×)"
}
echo "| program | $size_mb MB of code → /dev/null | manynames → /dev/null | peak RSS, code | peak RSS, manynames |"
echo "|---|---:|---:|---:|---:|"
for p in "${!programs[@]}"; do
  # shellcheck disable=SC2086
  echo "| ${labels[$p]} | $(cell 0 "$p") | $(cell 1 "$p") | $(peak "$code" ${programs[$p]}) KiB | $(peak "$manynames" ${programs[$p]}) KiB |"
done
