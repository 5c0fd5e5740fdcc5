#!/usr/bin/env bash
# Times defsub on inputs shaped to be slow or to make memory grow, and
# prints a table for each kind (docs/robustness.md keeps the last figures):
#
#   bench/hostile.sh [--runs N] [--size MB]
#
#   shapes       SIZE MB (100) of text made of one short pattern repeated:
#                dense in `#`, quotes, NUL, blanks, newlines, digits or
#                one-letter names, against prose of the same size, to
#                /dev/null; every shape should reach 300 MB/s and a quarter
#                of prose's speed
#   collisions   a million definitions of names that share one base-37
#                value (and so one chain of the table at every size), then a
#                million uses, against random names of the same length
#   chains       an alias chain of 100,000 links and 100,000 uses of its
#                head, and one stored link by link (each name an alias of
#                the one before) whose far end is used after a store each
#                time, against the same bytes with every name a value
#   memory       peak resident memory of 2,000,000 redefinitions of one name
#                to 300-byte strings and of 2,000,000 300-byte names dropped
#                as too few items, against the same with 2 lines
#
# DEFSUB=path times another binary; by default the release preset is built.
# Times are medians of --runs runs (5), after one untimed run each.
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
command -v python3 >/dev/null || { echo "python3 is needed to make the inputs" >&2; exit 1; }
if [ -z "${DEFSUB:-}" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target defsub >/dev/null)
  DEFSUB=$root/build/release/defsub
fi
work=$root/build/hostile
mkdir -p "$work"

# make NAME PYTHON: writes the input once, from a Python expression that
# yields its bytes in pieces.
make() {
  local file=$work/$1
  if [ ! -s "$file" ]; then
    python3 -c "
import sys, random
random.seed(1)
out = sys.stdout.buffer
for piece in $2: out.write(piece)
" >"$file.tmp"
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
run_ms() {
  local start=$EPOCHREALTIME
  "$DEFSUB" "$1" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
# time_ms FILE: median wall milliseconds, after one untimed run.
time_ms() {
  run_ms "$1" >/dev/null
  local samples=""
  for ((r = 0; r < runs; r++)); do samples+="$(run_ms "$1") "; done
  echo "$samples" | tr ' ' '\n' | grep . | median
}
peak_kib() {
  local out
  out=$(mktemp)
  /usr/bin/time -f %M -o "$out" "$DEFSUB" "$1" >/dev/null 2>&1 || true
  tail -1 "$out"
  rm -f "$out"
}
mbps() { awk -v n="$(stat -c %s "$1")" -v ms="$2" 'BEGIN { printf "%.0f", n / 1000 / ms }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

host="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores; $(date -u +%Y-%m-%d); commit $(git -C "$root" rev-parse --short HEAD)"
echo "Measured by \`bench/hostile.sh\` on $host; $DEFSUB; medians of $runs runs."
echo

# ---- Shapes ----

bytes=$((size_mb * 1000000))
repeat() { echo "(lambda p: [p * ($bytes // len(p))])($1)"; }
declare -A shape_files
shape_names="prose hash hash_blank hash_comment tabs_hash quotes quote_newline strings nul blank_lines newlines digits one_letter"
shape_files[prose]=$(make "prose-$size_mb" "$(repeat "b'The quick brown fox jumps over the lazy dog, and then it runs away again.\\n'")")
shape_files[hash]=$(make "hash-$size_mb" "$(repeat "b'#'")")
shape_files[hash_blank]=$(make "hash_blank-$size_mb" "$(repeat "b'# '")")
shape_files[hash_comment]=$(make "hash_comment-$size_mb" "$(repeat "b'# a comment, as scripts have them\\n'")")
shape_files[tabs_hash]=$(make "tabs_hash-$size_mb" "$(repeat "b'\\t\\t\\t\\t#\\n'")")
shape_files[quotes]=$(make "quotes-$size_mb" "$(repeat "b'\"'")")
shape_files[quote_newline]=$(make "quote_newline-$size_mb" "$(repeat "b'\"\\n'")")
shape_files[strings]=$(make "strings-$size_mb" "$(repeat "b'\"ab\" '")")
shape_files[nul]=$(make "nul-$size_mb" "$(repeat "b'\\0'")")
shape_files[blank_lines]=$(make "blank_lines-$size_mb" "$(repeat "b' ' * 60 + b'\\t\\n'")")
shape_files[newlines]=$(make "newlines-$size_mb" "$(repeat "b'\\n'")")
shape_files[digits]=$(make "digits-$size_mb" "$(repeat "b'0123456789 '")")
shape_files[one_letter]=$(make "one_letter-$size_mb" "$(repeat "b'a b c d e f\\n'")")
declare -A shape_ms
for s in $shape_names; do shape_ms[$s]=$(time_ms "${shape_files[$s]}"); done
echo "| shape | defsub → /dev/null | × prose |"
echo "|---|---:|---:|"
for s in $shape_names; do
  echo "| $s | $(mbps "${shape_files[$s]}" "${shape_ms[$s]}") MB/s | $(ratio "${shape_ms[prose]}" "${shape_ms[$s]}") |"
done
echo

# ---- Collisions and chains ----

colliding=$(make collisions "(lambda names: [b'#define %s %d\\n' % (n, i) for i, n in enumerate(names)] + [b'%s\\n' % names[i * 7919 % len(names)] for i in range(len(names))])([b''.join([b'Az', b'BU', b'C0'][i // 3 ** k % 3] for k in range(13)) for i in range(1000000)])")
random_names=$(make random_names "(lambda names: [b'#define %s %d\\n' % (n, i) for i, n in enumerate(names)] + [b'%s\\n' % names[i * 7919 % len(names)] for i in range(len(names))])(list({bytes(random.choice(b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz') for _ in range(26)) for _ in range(1000000)}))")
chain=$(make chain "[b'#define A%d A%d\\n' % (i, i + 1) for i in range(1, 100000)] + [b'#define A100000 7\\n'] + [b'A1\\n'] * 100000")
no_chain=$(make no_chain "[b'#define A%d %d\\n' % (i, i + 1) for i in range(1, 100000)] + [b'#define A100000 7\\n'] + [b'A1\\n'] * 100000")
# Stored link by link, each name an alias of the one before, as a generated
# header writes it, then its far end used after a store each time, which
# makes every walk start again.
back_chain=$(make back_chain "[b'#define A1 7\\n'] + [b'#define A%d A%d\\n' % (i, i - 1) for i in range(2, 100001)] + [b'#define B%d %d\\nA100000\\n' % (i, i) for i in range(100000)]")
no_back_chain=$(make no_back_chain "[b'#define A1 7\\n'] + [b'#define A%d %d\\n' % (i, i - 1) for i in range(2, 100001)] + [b'#define B%d %d\\nA100000\\n' % (i, i) for i in range(100000)]")
c=$(time_ms "$colliding")
r=$(time_ms "$random_names")
a=$(time_ms "$chain")
b=$(time_ms "$no_chain")
d=$(time_ms "$back_chain")
e=$(time_ms "$no_back_chain")
echo "| input | time | against | time | ratio |"
echo "|---|---:|---|---:|---:|"
echo "| a million colliding names, a million uses | $c ms | random names of 26 bytes | $r ms | $(ratio "$c" "$r") |"
echo "| a chain of 100,000 aliases, 100,000 uses | $a ms | the same names as values | $b ms | $(ratio "$a" "$b") |"
echo "| 100,000 aliases stored link by link, 100,000 uses after a store each | $d ms | the same names as values | $e ms | $(ratio "$d" "$e") |"
echo

# ---- Memory ----

string_300="b'\"' + b's' * 298 + b'\"'"
echo "| input | peak RSS, 2 lines | peak RSS, 2,000,000 lines |"
echo "|---|---:|---:|"
for kind in redefined dropped; do
  case $kind in
    redefined) line="b'#define L ' + $string_300 + b'\\n'" ;;
    dropped) line="b'#define ' + b'v' * 300 + b'\\n'" ;;
  esac
  two=$(make "$kind-2" "[$line] * 2")
  many=$(make "$kind-2000000" "[$line] * 2000000")
  echo "| $kind | $(awk -v k="$(peak_kib "$two")" 'BEGIN { printf "%.1f MiB", k / 1024 }') | $(awk -v k="$(peak_kib "$many")" 'BEGIN { printf "%.1f MiB", k / 1024 }') |"
done
