// The hot path in isolation: the whole scan (matcher, actions, output
// buffer) over an in-memory input, and look-ups in a full table of a
// million names.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "corpus.h"
#include "dict.h"
#include "dict/private.h"
#include "lex.yy.h"
#include "lex/private.h"

static FILE* null_output() {
  static FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

// ---- The scan ----

static void scan_corpus(benchmark::State& state, const char* kind) {
  std::string text = load_corpus(kind, std::size_t{8} << 20);
  // The code corpus redefines names; its warnings must not flood the report.
  std::fflush(stderr);
  int saved_stderr = dup(2);
  if (saved_stderr < 0 || dup2(fileno(null_output()), 2) < 0) std::abort();
  for (auto _ : state) {
    FILE* in = fmemopen(text.data(), text.size(), "r");
    yyout = null_output();
    init_lex(in);
    init_dict();
    yylex();
    std::fclose(in);
  }
  dup2(saved_stderr, 2);
  close(saved_stderr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(scan_corpus, code, "code")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_corpus, prose, "prose")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_corpus, longlines, "longlines")->Unit(benchmark::kMillisecond);

// ---- A full table ----

// One more than twice the final bucket count: the most names that 2^19
// buckets hold before the next store grows them.
static constexpr std::size_t full_table = 2 * (std::size_t{1} << 19) + 1;

static std::string table_name(std::size_t i) {
  std::uint64_t v = (i * 1000003 + 12345) % 2176782336ULL;
  std::string name(1, static_cast<char>('a' + i % 26));
  for (int d = 0; d < 6; ++d, v /= 36) name += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  name += std::to_string(i % 10);
  return name;
}

static std::vector<std::string> queries;  // stored names in a scrambled order

static void fill_table() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  init_lex(stdin);
  init_dict();
  for (std::size_t i = 0; i < full_table; ++i) {
    std::string name = table_name(i);
    add_int_to_dict(stash_str(name.data(), name.size()), static_cast<long>(i));
  }
  for (std::size_t i = 0; i < full_table; ++i) queries.push_back(table_name((i * 7919) % full_table));
}

static void look_up_present(benchmark::State& state) {
  fill_table();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_item(queries[i].c_str()));
    if (++i == queries.size()) i = 0;
  }
  state.counters["buckets"] = static_cast<double>(dict_bucket_count());
  state.counters["names"] = static_cast<double>(dict_item_count());
}

static void look_up_absent(benchmark::State& state) {
  fill_table();
  std::vector<std::string> absent;
  for (std::size_t i = 0; i < 4096; ++i) absent.push_back(queries[i] + "x");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_item(absent[i].c_str()));
    i = (i + 1) & 4095;
  }
}

// A look-up as the scanner makes it, with the value written to the output.
static void substitute_present(benchmark::State& state) {
  fill_table();
  yyout = null_output();
  std::size_t i = 0;
  for (auto _ : state) {
    output_substitution(yyout, queries[i].data(), queries[i].size());
    if (++i == queries.size()) i = 0;
  }
  flush_output();
}

BENCHMARK(look_up_present);
BENCHMARK(look_up_absent);
BENCHMARK(substitute_present);

BENCHMARK_MAIN();
