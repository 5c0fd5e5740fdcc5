// Shared by the micro-benchmarks: the generated corpora, read into memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// The bytes that gen_corpus writes for `kind`, `size` and seed 1.
static inline std::string load_corpus(const char* kind, std::size_t size) {
  std::string command = std::string(GEN_CORPUS) + " " + kind + " " + std::to_string(size) + " 1 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) std::abort();
  std::string text;
  char block[1 << 16];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) text.append(block, n);
  if (pclose(pipe) != 0 || text.empty()) {
    std::fprintf(stderr, "cannot run %s\n", command.c_str());
    std::exit(1);
  }
  return text;
}
