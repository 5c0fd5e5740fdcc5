#!/usr/bin/env bash
# Times defsub against cat on the generated corpora and writes the table to
# docs/benchmarks.md (between its bench:begin and bench:end marks).
#
#   bench/run.sh [--runs N] [--size MB] [--gigabyte] [--instructions] [--sweep] [--lines] [--no-write]
#
#   --runs N        counted runs per command and corpus, the median reported (5)
#   --size MB       size of the code, prose and long-lines corpora (100)
#   --gigabyte      also measure peak memory on 1 GB of code (about 10 s and
#                   1 GB of disk, removed afterwards)
#   --instructions  count instructions with callgrind on 10 MB of each corpus
#                   instead of timing: slow, but stable on a busy machine
#   --sweep         instead of the corpora above, code with 2000, 20000, 200000
#                   and 2000000 names defined over the same --size MB of text
#                   (1000 MB unless --size is given), then 200000 and 2000000
#                   names defined on top of as much text that uses them at
#                   random (6.3 GB of disk in all, kept for the next run), to
#                   see what the table's size costs; the table is printed only
#   --lines         instead, code's names, strings and directives in lines of
#                   about 80, 1000, 8000 and 64000 bytes (a tenth of the items
#                   strings), then lines of 1000 bytes with 0, 10, 30 and 60 %
#                   of strings: --size MB each (100; 10 with --instructions),
#                   to see what the line's length and the strings cost; the
#                   table is printed only
#   --no-write      print the table only
#
# DEFSUB=path times another binary; by default the bench preset is built.
# Beside the timed runs of the sweep and of manynames, bench/probe measures
# what a look-up at random costs in a table of as many names laid out as
# defsub's, with its loads asked for ahead (or waiting for each, where the
# caches hold the table and that is less): the time of as many look-ups as
# the text uses defined names is the floor, and "time / floor" the run's
# distance to it, directives included, a figure that another machine reads
# the same way.
# Throughput is input bytes over wall time, in MB/s (10^6 bytes). Every
# command runs once untimed first, so that the corpus is in the page cache;
# then the commands take turns, so that a drift of the machine's speed hits
# all of them alike. Through a pipe, the output goes to `cat >/dev/null`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
runs=5
size_mb=100
size_given=0
gigabyte=0
instructions=0
sweep=0
lines=0
write=1
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size) size_mb=$2; size_given=1; shift 2 ;;
    --gigabyte) gigabyte=1; shift ;;
    --instructions) instructions=1; shift ;;
    --no-write) write=0; shift ;;
    --sweep) sweep=1; shift ;;
    --lines) lines=1; shift ;;
    *) sed -n '/^set -euo/q; 2,$s/^# \{0,1\}//p' "$0"; exit 2 ;;  # the whole comment above
  esac
done

if [ -z "${DEFSUB:-}" ]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
  DEFSUB=$build/defsub
fi
gen=$build/bench/gen_corpus
probe=$build/bench/probe
# A generator built before the sweep was added would not know it.
if [ ! -x "$gen" ] || [ ! -x "$probe" ] || [ $sweep = 1 ] || [ $lines = 1 ]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench --target gen_corpus probe >/dev/null)
fi
corpus=$build/corpus
mkdir -p "$corpus"
seed=1

# make_corpus NAME KIND SIZE [NAMES]: generates once; the name carries the
# size (and the number of names). A corpus kept from before its generator
# counted the uses of names gets its .info again, the same bytes unwritten.
make_corpus() {
  local file=$corpus/$1
  if [ ! -s "$file" ]; then
    "$gen" "$2" "$3" "$seed" "${@:4}" >"$file.tmp" 2>"$file.info"
    mv "$file.tmp" "$file"
  fi
  case $2 in
    sweep | sweep-random | manynames)
      grep -q ' uses$' "$file.info" || "$gen" "$2" "$3" "$seed" "${@:4}" 2>"$file.info" >/dev/null ;;
  esac
  echo "$file"
}

# directives_of FILE, text_of FILE, uses_of FILE: as the generator counted
# them, for sweep, sweep-random and manynames.
info_field() { sed -n "s/^[a-z-]*: [0-9]* names, \([0-9]*\) directives, \([0-9]*\) bytes of text, \([0-9]*\) uses\$/\\$2/p" "$1.info"; }
directives_of() { info_field "$1" 1; }
text_of() { info_field "$1" 2; }
uses_of() { info_field "$1" 3; }

# floor_of NAMES USES: the seconds that USES look-ups at random cost in a
# table of NAMES, by the probe: asked ahead, or waiting for each where that
# is less, as in a table that the caches hold. One probe for each size, by
# probe_sizes NAMES... first: probe_ns[NAMES] is the lesser, ahead_ns and
# plain_ns the two.
declare -A probe_ns ahead_ns plain_ns
probe_sizes() {
  local n out
  for n in "$@"; do
    [ -n "${probe_ns[$n]:-}" ] && continue
    out=$("$probe" "$n")
    ahead_ns[$n]=$(echo "$out" | sed -n 's/^prefetched: \([0-9.]*\) ns.*/\1/p')
    plain_ns[$n]=$(echo "$out" | sed -n 's/^plain: \([0-9.]*\) ns.*/\1/p')
    probe_ns[$n]=$(awk -v a="${ahead_ns[$n]}" -v p="${plain_ns[$n]}" 'BEGIN { print (p < a) ? p : a }')
  done
}
floor_of() { awk -v ns="${probe_ns[$1]}" -v u="$2" 'BEGIN { printf "%.4f", ns * u / 1e9 }'; }
# over_floor MS NAMES USES: a time in milliseconds over the floor.
over_floor() { awk -v ms="$1" -v ns="${probe_ns[$2]}" -v u="$3" 'BEGIN { printf "%.2f", ms * 1e6 / (ns * u) }'; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# sane NAME FILE: the run ends normally and no directive reaches the output,
# or the figures would be those of a run cut short.
sane() {
  local statuses
  set +e
  "$DEFSUB" "$2" 2>/dev/null | grep -c '^#define ' >/dev/null
  statuses=("${PIPESTATUS[@]}")
  set -e
  if [ "${statuses[0]}" != 0 ] || [ "${statuses[1]}" != 1 ]; then
    echo "sanity check failed on $1: exit status ${statuses[0]}, or a directive left in the output" >&2
    exit 1
  fi
}

# instructions_of FILE: the instructions of one run under callgrind.
instructions_of() {
  local out ir
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$DEFSUB" "$1" 2>"$out" >/dev/null || true
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out")
  rm -f "$out"
  echo "$ir"
}

# time_ms COMMAND...: the wall time of one run, in milliseconds.
time_ms() {
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}

# peak_kib COMMAND...: the peak resident memory of one run, in KiB.
peak_kib() {
  local out
  out=$(mktemp)
  /usr/bin/time -f %M -o "$out" "$@" >/dev/null 2>&1 || true
  tail -1 "$out"
  rm -f "$out"
}

defsub_null() { "$DEFSUB" "$1" >/dev/null 2>&1; }

# count_side_by_side KEY=FILE...: the instructions of a run on each file,
# into counted[KEY]. The files are counted at once: callgrind's count does
# not depend on what else runs, and a gigabyte takes it some minutes.
declare -A counted
count_side_by_side() {
  local dir kv
  dir=$(mktemp -d)
  for kv in "$@"; do instructions_of "${kv#*=}" >"$dir/${kv%%=*}" & done
  wait
  for kv in "$@"; do counted[${kv%%=*}]=$(cat "$dir/${kv%%=*}"); done
  rm -rf "$dir"
}

# time_in_turns KEY=FILE...: the median milliseconds of --runs runs on each
# file, into timed[KEY]: as for the corpora, once untimed each, then the
# files take turns.
declare -A timed
time_in_turns() {
  local kv r
  local -A samples=()
  for kv in "$@"; do defsub_null "${kv#*=}"; done
  for ((r = 0; r < runs; r++)); do
    for kv in "$@"; do samples[${kv%%=*}]+="$(time_ms defsub_null "${kv#*=}") "; done
  done
  for kv in "$@"; do timed[${kv%%=*}]=$(echo "${samples[${kv%%=*}]}" | tr ' ' '\n' | grep . | median); done
}
mbps() { awk -v n="$1" -v ms="$2" 'BEGIN { printf "%.0f", n / 1000 / ms }'; }
host="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores; $(date -u +%Y-%m-%d); commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src || echo ' with uncommitted changes')"

# ---- Table size ----

# The same amount of text at every point, with the directives spread over
# it, so that from one point to the next only the table grows: the names
# the text uses are always those of the last 2000 directives (see
# gen_corpus). Then the points whose text uses names at random from a whole
# table defined on top (r200000 stands for 200000 names so used), where
# nearly every use misses the caches.
if [ $sweep = 1 ]; then
  points="2000 20000 200000 2000000 r200000 r2000000"
  # Two million names at code's rate of a directive every 20 lines need
  # about a gigabyte of text. In less, the generator packs the directives
  # closer (a directive every other line in 10 MB), and the large points
  # measure a header of definitions, not the table's size.
  sweep_mb=1000
  if [ $size_given = 1 ]; then sweep_mb=$size_mb; fi
  declare -A sweep_files
  names_of() { echo "${1#r}"; }
  used_of() { case $1 in r*) echo "at random" ;; *) echo "recent" ;; esac; }
  for p in $points; do
    n=$(names_of "$p")
    case $p in
      r*) sweep_files[$p]=$(make_corpus "sweep-random-$n-$sweep_mb" sweep-random $((sweep_mb * 1000000)) "$n") ;;
      *) sweep_files[$p]=$(make_corpus "sweep-$n-$sweep_mb" sweep $((sweep_mb * 1000000)) "$n") ;;
    esac
    sane "sweep with $n names used $(used_of "$p")" "${sweep_files[$p]}"
  done
  if [ $instructions = 1 ]; then
    command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
    # The directives' bytes dilute the figure per input byte, the more so
    # the more names: per byte of text, the points compare directly.
    table="| names | used | directives | input bytes | instructions | instructions per byte | per byte of text | peak RSS |
|---:|---|---:|---:|---:|---:|---:|---:|"
    count_side_by_side $(for p in $points; do echo "$p=${sweep_files[$p]}"; done)
    for p in $points; do
      f=${sweep_files[$p]}
      ir=${counted[$p]}
      b=$(stat -c %s "$f")
      table+=$'\n'"| $(names_of "$p") | $(used_of "$p") | $(directives_of "$f") | $b | $ir | $(awk -v a="$ir" -v b="$b" 'BEGIN { printf "%.2f", a / b }') | $(awk -v a="$ir" -v b="$(text_of "$f")" 'BEGIN { printf "%.2f", a / b }') | $(awk -v k="$(peak_kib "$DEFSUB" "$f")" 'BEGIN { printf "%.1f MiB", k / 1024 }') |"
    done
    how="callgrind, one run each"
  else
    # The probe first, alone on the machine as the timed runs are.
    probe_sizes $(for p in $points; do names_of "$p"; done | sort -un)
    time_in_turns $(for p in $points; do echo "$p=${sweep_files[$p]}"; done)
    table="| names | used | directives | MB | defsub → /dev/null | time | uses | probe, a look-up | floor | time / floor | peak RSS |
|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for p in $points; do
      f=${sweep_files[$p]}
      n=$(names_of "$p")
      b=$(stat -c %s "$f")
      ms=${timed[$p]}
      u=$(uses_of "$f")
      fl=$(floor_of "$n" "$u")
      table+=$'\n'"| $n | $(used_of "$p") | $(directives_of "$f") | $(awk -v n="$b" 'BEGIN { printf "%.1f", n / 1e6 }') | $(mbps "$b" "$ms") MB/s | $(awk -v ms="$ms" 'BEGIN { printf "%.3f s", ms / 1000 }') | $u | ${probe_ns[$n]} ns | $fl s | $(over_floor "$ms" "$n" "$u") | $(awk -v k="$(peak_kib "$DEFSUB" "$f")" 'BEGIN { printf "%.1f MiB", k / 1024 }') |"
    done
    how="$runs runs, median; the probe, asked ahead and waiting: $(for n in $(for p in $points; do names_of "$p"; done | sort -un); do printf '%s and %s ns at %s names, ' "${ahead_ns[$n]}" "${plain_ns[$n]}" "$n"; done | sed 's/, $//')"
  fi
  echo "Measured by \`bench/run.sh --sweep\` on $host; $DEFSUB; $sweep_mb MB of text at every point; $how.

$table"
  exit 0
fi

# ---- Line length and strings ----

# Only what the points name changes from one to the next: code's vocabulary
# and its directives a byte stay (see gen_corpus).
if [ $lines = 1 ]; then
  lines_mb=$size_mb
  if [ $instructions = 1 ] && [ $size_given = 0 ]; then lines_mb=10; fi
  points="80:10 1000:10 8000:10 64000:10 1000:0 1000:30 1000:60"
  declare -A line_files
  for p in $points; do
    line_files[$p]=$(make_corpus "lines-${p%:*}-${p#*:}-$lines_mb" lines $((lines_mb * 1000000)) "${p%:*}" "${p#*:}")
    sane "lines of ${p%:*} bytes, ${p#*:} % strings" "${line_files[$p]}"
  done
  if [ $instructions = 1 ]; then
    command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
    table="| line bytes | strings | input bytes | instructions | instructions per byte |
|---:|---:|---:|---:|---:|"
    count_side_by_side $(for p in $points; do echo "$p=${line_files[$p]}"; done)
    for p in $points; do
      f=${line_files[$p]}
      ir=${counted[$p]}
      b=$(stat -c %s "$f")
      table+=$'\n'"| ${p%:*} | ${p#*:} % | $b | $ir | $(awk -v a="$ir" -v b="$b" 'BEGIN { printf "%.2f", a / b }') |"
    done
    how="callgrind, one run each"
  else
    time_in_turns $(for p in $points; do echo "$p=${line_files[$p]}"; done)
    table="| line bytes | strings | MB | defsub → /dev/null | time |
|---:|---:|---:|---:|---:|"
    for p in $points; do
      f=${line_files[$p]}
      b=$(stat -c %s "$f")
      ms=${timed[$p]}
      table+=$'\n'"| ${p%:*} | ${p#*:} % | $(awk -v n="$b" 'BEGIN { printf "%.1f", n / 1e6 }') | $(mbps "$b" "$ms") MB/s | $(awk -v ms="$ms" 'BEGIN { printf "%.3f s", ms / 1000 }') |"
    done
    how="$runs runs, median"
  fi
  echo "Measured by \`bench/run.sh --lines\` on $host; $DEFSUB; $lines_mb MB at every point; $how.

$table"
  exit 0
fi

bytes=$((size_mb * 1000000))
declare -A files
files[code]=$(make_corpus "code-$size_mb" code $bytes)
files[prose]=$(make_corpus "prose-$size_mb" prose $bytes)
files[longlines]=$(make_corpus "longlines-$size_mb" longlines $bytes)
files[manynames]=$(make_corpus manynames manynames 50000000)
files[longtoken]=$(make_corpus longtoken longtoken 100000000)
order="code prose longlines manynames longtoken"

for k in $order; do sane "$k" "${files[$k]}"; done

# ---- Instruction counts ----

if [ $instructions = 1 ]; then
  command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  table="| corpus | input bytes | instructions | instructions per byte |
|---|---:|---:|---:|"
  small=10000000
  declare -A small_files
  small_files[code]=$(make_corpus code-10 code $small)
  small_files[prose]=$(make_corpus prose-10 prose $small)
  small_files[longlines]=$(make_corpus longlines-10 longlines $small)
  small_files[manynames]=$(make_corpus manynames-10 manynames $small)
  small_files[longtoken]=$(make_corpus longtoken-10 longtoken $small)
  for k in $order; do
    f=${small_files[$k]}
    ir=$(instructions_of "$f")
    n=$(stat -c %s "$f")
    table+=$'\n'"| $k | $n | $ir | $(awk -v a="$ir" -v b="$n" 'BEGIN { printf "%.2f", a / b }') |"
  done
  echo "$table"
  exit 0
fi

# ---- Timing ----

cat_null() { cat "$1" >/dev/null; }
defsub_pipe() { "$DEFSUB" "$1" 2>/dev/null | cat >/dev/null; }
cat_pipe() { cat "$1" | cat >/dev/null; }
variants="defsub_null cat_null defsub_pipe cat_pipe"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

probe_sizes 1000000  # manynames' table
declare -A med
for k in $order; do
  f=${files[$k]}
  for v in $variants; do $v "$f"; done  # warm-up
  declare -A samples=()
  for ((r = 0; r < runs; r++)); do
    for v in $variants; do samples[$v]+="$(time_ms $v "$f") "; done
  done
  for v in $variants; do med[$k,$v]=$(echo "${samples[$v]}" | tr ' ' '\n' | grep . | median); done
  med[$k,rss]=$(peak_kib "$DEFSUB" "$f")
  med[$k,bytes]=$(stat -c %s "$f")
  echo "$k done" >&2
done

table="| corpus | MB | defsub → /dev/null | cat → /dev/null | defsub → pipe | cat → pipe | defsub / cat, pipe | time, defsub → pipe | peak RSS |
|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for k in $order; do
  n=${med[$k,bytes]}
  table+=$'\n'"| $k | $(awk -v n="$n" 'BEGIN { printf "%.1f", n / 1e6 }') | $(mbps "$n" "${med[$k,defsub_null]}") MB/s | $(mbps "$n" "${med[$k,cat_null]}") MB/s | $(mbps "$n" "${med[$k,defsub_pipe]}") MB/s | $(mbps "$n" "${med[$k,cat_pipe]}") MB/s | $(ratio "${med[$k,cat_pipe]}" "${med[$k,defsub_pipe]}") | $(awk -v ms="${med[$k,defsub_pipe]}" 'BEGIN { printf "%.3f s", ms / 1000 }') | $(awk -v k="${med[$k,rss]}" 'BEGIN { printf "%.1f MiB", k / 1024 }') |"
done

# ---- Targets ----

check() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi; }
targets="| target | measured | |
|---|---:|---|"
for k in code prose; do
  n=${med[$k,bytes]}
  v=$(mbps "$n" "${med[$k,defsub_null]}")
  targets+=$'\n'"| $k ≥ 500 MB/s to /dev/null | $v MB/s | $(check "$v >= 500") |"
  r=$(ratio "${med[$k,cat_pipe]}" "${med[$k,defsub_pipe]}")
  targets+=$'\n'"| $k ≥ 0.4 × cat through a pipe | $r × | $(check "$r >= 0.4") |"
done
r=$(ratio "${med[longlines,cat_pipe]}" "${med[longlines,defsub_pipe]}")
targets+=$'\n'"| longlines ≥ 0.5 × cat through a pipe | $r × | $(check "$r >= 0.5") |"
t=$(awk -v ms="${med[manynames,defsub_pipe]}" 'BEGIN { printf "%.3f", ms / 1000 }')
targets+=$'\n'"| manynames < 1.5 s in all | $t s | $(check "$t < 1.5") |"
m=$(awk -v k="${med[manynames,rss]}" 'BEGIN { printf "%.1f", k / 1024 }')
targets+=$'\n'"| manynames peak RSS < 64 MiB | $m MiB | $(check "$m < 64") |"
r=$(ratio "${med[longtoken,defsub_pipe]}" "${med[longtoken,cat_pipe]}")
targets+=$'\n'"| longtoken time ≤ 2 × cat through a pipe | $r × | $(check "$r <= 2") |"

# ---- Memory against input length ----

memory=""
if [ $gigabyte = 1 ]; then
  big=$corpus/code-1000
  "$gen" code 1000000000 "$seed" >"$big" 2>/dev/null
  small_rss=${med[code,rss]}
  big_rss=$(peak_kib "$DEFSUB" "$big")
  rm -f "$big"
  memory="| code | peak RSS |
|---|---:|
| ${size_mb} MB | $small_rss KiB |
| 1000 MB | $big_rss KiB |
| difference | $((big_rss - small_rss)) KiB ($(check "$big_rss - $small_rss <= 1024" | sed 's/met/within 1 MiB/; s/\*\*missed\*\*/**more than 1 MiB**/')) |"
fi

u=$(uses_of "${files[manynames]}")
fl=$(floor_of 1000000 "$u")
floor_line="manynames: its text's $u uses of 1,000,000 names cost at least $fl s at random on this machine (the probe: ${ahead_ns[1000000]} ns a look-up asked ahead, ${plain_ns[1000000]} ns waiting); defsub → /dev/null took $(over_floor "${med[manynames,defsub_null]}" 1000000 "$u") × that floor, directives included."

machine="$host; $runs runs, median"
report="Measured by \`bench/run.sh\` on $machine.

$table

$targets

$floor_line"
[ -n "$memory" ] && report+=$'\n\n'"Peak memory against input length:"$'\n\n'"$memory"

echo "$report"
if [ $write = 1 ]; then
  doc=$root/docs/benchmarks.md
  [ -f "$doc" ] || printf '# Benchmarks\n\n<!-- bench:begin -->\n<!-- bench:end -->\n' >"$doc"
  REPORT=$report awk '
    /<!-- bench:begin -->/ { print; print ENVIRON["REPORT"]; skip = 1; next }
    /<!-- bench:end -->/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.tmp"
  mv "$doc.tmp" "$doc"
  echo "written to docs/benchmarks.md" >&2
fi
