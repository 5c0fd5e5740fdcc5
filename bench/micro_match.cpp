// The matcher alone over an in-memory input: the scanner is built with the
// tests' seam and its token trace on, so each token reaches a counter
// instead of its action, and the figures are those of matching, hand-over
// and refills only.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "corpus.h"
#include "dict.h"
#include "dict/private.h"
#include "knobs.h"
#include "lex.yy.h"
#include "lex/private.h"

static std::size_t token_count;  // tokens seen by the current run

static void count_token(int, const char*, std::size_t) { ++token_count; }

static void match_corpus(benchmark::State& state, const char* kind) {
  std::string text = load_corpus(kind, std::size_t{8} << 20);
  std::size_t tokens = 0;
  knobs::trace_tokens = true;
  knobs::trace_token = count_token;
  for (auto _ : state) {
    FILE* in = fmemopen(text.data(), text.size(), "r");
    token_count = 0;
    init_lex(in);
    init_dict();
    yylex();
    std::fclose(in);
    tokens = token_count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes/token"] = static_cast<double>(text.size()) / static_cast<double>(tokens);
}

BENCHMARK_CAPTURE(match_corpus, code, "code")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(match_corpus, prose, "prose")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(match_corpus, longlines, "longlines")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(match_corpus, longtoken, "longtoken")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
