#!/usr/bin/env bash
# Runs defsub on inputs shaped to be slow or to make memory grow, each at a
# size n and at 10 n, and prints the time and the peak memory at both with
# their ratios: 10 and 1 where time is linear and memory flat, so that a
# shape whose cost grows faster shows itself (docs/robustness.md keeps the
# last figures):
#
#   bench/hostile.sh [--runs N] [--size MB] [--instructions]
#
# --instructions adds the ratio of the instructions that callgrind counts
# at n and at 10 n: the work, whatever the caches do (a table that outgrows
# them costs more time a name, not more instructions); it takes minutes.
#
#   shapes       SIZE MB (100) of text made of one short pattern repeated,
#                and a tenth of it: dense in `#`, quotes, NUL, blanks,
#                newlines, digits or one-letter names, beside prose, to
#                /dev/null; every shape should reach 300 MB/s and a quarter
#                of prose's speed
#   table        n definitions and n uses for n = 100,000 and 1,000,000:
#                names that share one base-37 value (and so one chain of
#                the table at every size), beside random names of the same
#                length
#   chains       an alias chain of n links and n uses of its head; one stored
#                link by link (each name an alias of the one before) whose
#                far end is used after a store each time; and a chain of n
#                links with n rounds of a one-name cycle closed off it
#                (`#define Q Q`) and a use of its far end, beside the same
#                with `#define Q 5`; n = 20,000 and 200,000
#   memory       n redefinitions of one name to 300-byte strings, n 300-byte
#                names dropped as too few items (n = 200,000 and 2,000,000),
#                and 2,000 names each redefined in every round to strings of
#                the round's number of bytes (25 and 250 rounds); and a
#                quote never closed on a line of SIZE MB, a single token
#                that the buffer must hold whole
#
# DEFSUB=path times another binary; by default the release preset is built.
# Times are medians of --runs runs (5), after one untimed run each.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
size_mb=100
instructions=0
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size_mb=$2; shift 2 ;;
    --instructions) instructions=1; shift ;;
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
# yields its bytes in pieces, with n bound to the size given as its third
# argument.
make() {
  local file=$work/$1-$3
  if [ ! -s "$file" ]; then
    python3 -c "
import sys, random
random.seed(1)
n = $3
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
instructions_of() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$DEFSUB" "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
mbps() { awk -v n="$(stat -c %s "$1")" -v ms="$2" 'BEGIN { printf "%.0f", n / 1000 / ms }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

host="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores; $(date -u +%Y-%m-%d); commit $(git -C "$root" rev-parse --short HEAD)"
echo "Measured by \`bench/hostile.sh\` on $host; $DEFSUB; medians of $runs runs."
echo

# grow LABEL NAME N PYTHON: one row of the growth table, the shape made at n
# and at 10 n; its times are left in grown_ms for the comparisons.
declare -A grown_ms grown_files
growth_header() {
  if [ $instructions = 1 ]; then
    echo "| shape | n | time at n | at 10 n | × | peak at n | at 10 n | × | instructions × |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| shape | n | time at n | at 10 n | × | peak at n | at 10 n | × |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  fi
}
grow() {
  local label=$1 name=$2 n=$3 python=$4
  local small large t1 t10 m1 m10
  small=$(make "$name" "$python" "$n")
  large=$(make "$name" "$python" $((10 * n)))
  t1=$(time_ms "$small")
  t10=$(time_ms "$large")
  m1=$(peak_kib "$small")
  m10=$(peak_kib "$large")
  grown_ms[$name,1]=$t1
  grown_ms[$name,10]=$t10
  grown_files[$name]=$large
  local row="| $label | $n | $t1 ms | $t10 ms | $(ratio "$t10" "$t1") | $(mib "$m1") MiB | $(mib "$m10") MiB | $(ratio "$m10" "$m1") |"
  if [ $instructions = 1 ]; then row+=" $(ratio "$(instructions_of "$large")" "$(instructions_of "$small")") |"; fi
  echo "$row"
}

# ---- Shapes: n is the size in bytes ----

bytes=$((size_mb * 100000))
repeat() { echo "(lambda p: [p * (n // len(p))])($1)"; }
shape_names="prose hash hash_blank hash_comment tabs_hash quotes quote_newline strings nul blank_lines newlines digits one_letter"
declare -A shape_patterns=(
  [prose]="b'The quick brown fox jumps over the lazy dog, and then it runs away again.\\n'"
  [hash]="b'#'"
  [hash_blank]="b'# '"
  [hash_comment]="b'# a comment, as scripts have them\\n'"
  [tabs_hash]="b'\\t\\t\\t\\t#\\n'"
  [quotes]="b'\"'"
  [quote_newline]="b'\"\\n'"
  [strings]="b'\"ab\" '"
  [nul]="b'\\0'"
  [blank_lines]="b' ' * 60 + b'\\t\\n'"
  [newlines]="b'\\n'"
  [digits]="b'0123456789 '"
  [one_letter]="b'a b c d e f\\n'"
)
echo "Shapes, n in bytes; speed at 10 n, and against prose's:"
echo
growth_header
for s in $shape_names; do grow "$s" "$s" "$bytes" "$(repeat "${shape_patterns[$s]}")"; done
echo
echo "| shape | at 10 n | × prose |"
echo "|---|---:|---:|"
for s in $shape_names; do
  echo "| $s | $(mbps "${grown_files[$s]}" "${grown_ms[$s,10]}") MB/s | $(ratio "${grown_ms[prose,10]}" "${grown_ms[$s,10]}") |"
done
echo

# ---- The table and the chains: n names ----

echo "The table and alias chains, n names:"
echo
growth_header
grow "colliding names" collisions 100000 "(lambda names: [b'#define %s %d\\n' % (m, i) for i, m in enumerate(names)] + [b'%s\\n' % names[i * 7919 % len(names)] for i in range(len(names))])([b''.join([b'Az', b'BU', b'C0'][i // 3 ** k % 3] for k in range(13)) for i in range(n)])"
grow "random names" random_names 100000 "(lambda names: [b'#define %s %d\\n' % (m, i) for i, m in enumerate(names)] + [b'%s\\n' % names[i * 7919 % len(names)] for i in range(len(names))])(list({bytes(random.choice(b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz') for _ in range(26)) for _ in range(n)}))"
grow "a chain, uses of its head" chain 20000 "[b'#define A%d A%d\\n' % (i, i + 1) for i in range(1, n)] + [b'#define A%d 7\\n' % n] + [b'A1\\n'] * n"
grow "the same names as values" no_chain 20000 "[b'#define A%d %d\\n' % (i, i + 1) for i in range(1, n)] + [b'#define A%d 7\\n' % n] + [b'A1\\n'] * n"
# Stored link by link, each name an alias of the one before, as a generated
# header writes it, then its far end used after a store each time, which
# makes every walk start again.
grow "a chain stored link by link, a use after each store" back_chain 20000 "[b'#define A1 7\\n'] + [b'#define A%d A%d\\n' % (i, i - 1) for i in range(2, n + 1)] + [b'#define B%d %d\\nA%d\\n' % (i, i, n) for i in range(n)]"
grow "the same names as values" no_back_chain 20000 "[b'#define A1 7\\n'] + [b'#define A%d %d\\n' % (i, i - 1) for i in range(2, n + 1)] + [b'#define B%d %d\\nA%d\\n' % (i, i, n) for i in range(n)]"
# A cycle of one name closed again and again off the chain: no name that
# the chain's walks pass over changes.
grow "a chain, a cycle closed off it before each use" cycle_off_chain 20000 "[b'#define C1 C0\\n'] + [b'#define C%d C%d\\n' % (i, i - 1) for i in range(2, n)] + [b'#define Q Q\\nC%d\\n' % (n - 1)] * n"
grow "the same with a value in place of the cycle" value_off_chain 20000 "[b'#define C1 C0\\n'] + [b'#define C%d C%d\\n' % (i, i - 1) for i in range(2, n)] + [b'#define Q 5\\nC%d\\n' % (n - 1)] * n"
echo
echo "| input at 10 n | time | against | time | × |"
echo "|---|---:|---|---:|---:|"
against() { echo "| $1 | ${grown_ms[$2,10]} ms | $3 | ${grown_ms[$4,10]} ms | $(ratio "${grown_ms[$2,10]}" "${grown_ms[$4,10]}") |"; }
against "colliding names" collisions "random names of 26 bytes" random_names
against "a chain, uses of its head" chain "the same names as values" no_chain
against "a chain stored link by link" back_chain "the same names as values" no_back_chain
against "a cycle closed off a chain" cycle_off_chain "a value in its place" value_off_chain
echo

# ---- Memory ----

echo "Memory, n lines or rounds:"
echo
growth_header
string_300="b'\"' + b's' * 298 + b'\"'"
grow "a name redefined to 300-byte strings" redefined 200000 "[b'#define L ' + $string_300 + b'\\n'] * n"
grow "300-byte names dropped as too few items" dropped 200000 "[b'#define ' + b'v' * 300 + b'\\n'] * n"
grow "a quote never closed, on a line of n bytes" open_quote $((size_mb * 100000)) "[b'\"', b'x' * n]"
grow "2,000 names redefined to strings of ever-new lengths" lengths 25 "[b''.join(b'#define N%d \"%s\"\\nN%d\\n' % (i, b's' * (k % 250), i) for i in range(2000)) for k in range(n)]"
