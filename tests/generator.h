// The tests' random numbers: splitmix64, fast, and fixed by its seed alone,
// so that a failing case of a generated text reproduces from its seed.
#pragma once

#include <cstddef>
#include <cstdint>

struct generator {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <std::size_t n>
  const char* pick(const char* const (&from)[n]) {
    return from[below(n)];
  }
};
