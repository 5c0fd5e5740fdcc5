// What a run needs in memory, measured as the lowest address-space limit
// under which it completes: it follows the names held, their values and the
// longest token, never the number of redefinitions or dropped names, nor
// where the output goes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "run_process.h"

namespace {

// A sanitizer's shadow memory does not fit under an address-space limit.
#ifdef DEFSUB_SANITIZED
constexpr bool can_limit_memory = false;
#else
constexpr bool can_limit_memory = true;
#endif

constexpr unsigned long mib = 1ul << 20;

using input_source = std::function<bool(std::string&)>;
using make_input = std::function<input_source()>;

// The run, with a fresh input, completes under `limit`.
bool completes(const make_input& input, bool into_file, unsigned long limit) {
  run_options o;
  o.generate = input();
  if (into_file) o.stdout_path = "/dev/null";
  o.address_space_limit = limit;
  run_result r = run_defsub(o);
  return r.status == 0 && r.err.find("out of dynamic memory") == std::string::npos;
}

// In whole MiB, by bisection; the program runs in far less than 256 MiB.
unsigned long lowest_limit(const make_input& input, bool into_file) {
  unsigned long fails = 0;
  unsigned long passes = 256;
  EXPECT_TRUE(completes(input, into_file, passes * mib));
  while (passes - fails > 1) {
    unsigned long middle = (fails + passes) / 2;
    (completes(input, into_file, middle * mib) ? passes : fails) = middle;
  }
  return passes * mib;
}

// `line` sent `times` times, then `tail`.
make_input repeated_lines(const std::string& line, long times, const std::string& tail) {
  return [=] {
    auto sent = std::make_shared<long>(0);
    return input_source([=](std::string& piece) {
      piece.clear();
      for (; *sent < times && piece.size() < (1u << 20); ++*sent) piece += line;
      if (*sent < times) return true;
      piece += tail;
      return false;
    });
  };
}

struct memory_case {
  const char* what;
  std::string line;
  long times;  // of the long run; the short one sends the line twice
};

// The long run completes with 2 MiB more than the same line twice needs.
TEST(BoundedMemory, RepeatedDefinitionsNeedNoMoreThanTwo) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  const std::string string_300 = "\"" + std::string(298, 's') + "\"";
  const std::string name_300(300, 'v');
  const memory_case cases[] = {
      {"a name redefined to 300-byte strings", "#define L " + string_300 + "\n", 2000000},
      {"300-byte names dropped as too few items", "#define " + name_300 + "\n", 2000000},
      {"a 300-byte name redefined", "#define " + name_300 + " 1\n", 2000000},
      // Taken over from the input buffer rather than copied, as a token
      // this long is.
      {"a name redefined to 2 MB strings", "#define B \"" + std::string(2000000, 'b') + "\"\n", 300},
  };
  for (const memory_case& c : cases) {
    unsigned long enough_for_two = lowest_limit(repeated_lines(c.line, 2, "text\n"), true);
    EXPECT_TRUE(completes(repeated_lines(c.line, c.times, "text\n"), true, enough_for_two + 2 * mib))
        << c.what << ", limit " << enough_for_two / mib << " MiB";
  }
}

// Every name redefined in each round, to strings of a length that grows
// by one from round to round: texts given back are of a size that no later
// text asks for, yet ten times the rounds need little more memory, since
// each size finds the room that a neighbouring one gave back.
TEST(BoundedMemory, RedefinitionsToEverNewLengthsReuseTheirRoom) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  auto rounds_of = [](long rounds) {
    return make_input([rounds] {
      auto round = std::make_shared<long>(0);
      return input_source([=](std::string& piece) {
        piece.clear();
        const std::string value = "\"" + std::string(static_cast<std::size_t>(*round % 250), 's') + "\"";
        for (int i = 0; i < 2000; ++i) {
          const std::string name = "N" + std::to_string(i);
          piece += "#define " + name + " " + value + "\n" + name + "\n";
        }
        return ++*round < rounds;
      });
    });
  };
  unsigned long few = lowest_limit(rounds_of(25), true);
  EXPECT_TRUE(completes(rounds_of(250), true, few + 4 * mib)) << "limit " << few / mib << " MiB";
}

// A quote never closed, before 40 MB of letters that end the input: the
// buffer holds them until the quote is known to open no string, and then
// the letters are one identifier, taken token by token at the input's end,
// longer than any name defined, which is looked up with no copy of it. So
// the run needs the buffer (64 MiB for the line) and little more, not a
// second 40 MB.
TEST(BoundedMemory, ALongTokenIsHeldOnce) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  const std::string line = "#define A 1\n\"" + std::string(40000000, 'x');
  unsigned long needed = lowest_limit(repeated_lines(line, 1, ""), true);
  EXPECT_LE(needed, 80 * mib) << "limit " << needed / mib << " MiB";
}

// The output into a pipe or into a file: the same limit, within 1 MiB.
TEST(BoundedMemory, PipeNeedsNoMoreThanFile) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  make_input names = [] {
    auto next = std::make_shared<long>(0);
    return input_source([next](std::string& piece) {
      piece.clear();
      for (int i = 0; i < 1000; ++i, ++*next)
        piece += "#define name_with_some_length_" + std::to_string(*next) + " \"value\"\nname_with_some_length_" +
                 std::to_string(*next / 2) + "\n";
      return *next < 300000;
    });
  };
  unsigned long into_file = lowest_limit(names, true);
  unsigned long into_pipe = lowest_limit(names, false);
  EXPECT_LE(into_pipe, into_file + mib) << "file " << into_file / mib << " MiB, pipe " << into_pipe / mib << " MiB";
}

}  // namespace
