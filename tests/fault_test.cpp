// Faults injected under the filter: reads that fail or are interrupted, in
// process through a stream that can do both; and as a real process, streams
// closed before it starts, a terminal that hangs up in mid-input, and memory
// that runs out while the table grows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "in_process.h"
#include "run_process.h"

namespace {

using namespace std::string_literals;

const std::string read_failed = "input in flex scanner failed\n";

std::string lines(std::size_t count, const std::string& line) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += line;
  return s;
}

// ---- Reads that fail ----

struct read_failure_case {
  const char* what;
  std::string data;
  std::size_t fail_at;  // bytes delivered before the failing read
  std::string out;      // all that the tokens before the failure wrote
};

const std::vector<read_failure_case> read_failure_cases = {
    {"first read", "never read\n", 0, ""},
    {"after whole lines", "hello world\n", 12, "hello world\n"},
    // The identifier still waits for the byte behind it: it is not handed on.
    {"inside a pending token", "#define X 1\nX\nabc", 17, "1\n"},
    {"inside a directive", "a\n#define X", 11, "a\n"},
    {"in the second block", lines(4000, "word\n"), 20000, lines(4000, "word\n")},
    {"while a long token grows the buffer", "x\n" + std::string(30000, 'a'), 30002, "x\n"},
    {"inside an unclosed string", "s\n\"" + std::string(20000, 'q'), 20003, "s\n"},
};

TEST(ReadFailure, EndsWithStatusTwoAfterTheEarlierOutput) {
  for (const read_failure_case& c : read_failure_cases) {
    for (int error : {EIO, EBADF, EAGAIN}) {
      for (std::uint64_t pieces : {0u, 7u}) {
        input_plan plan;
        plan.data = c.data;
        plan.fail_at = c.fail_at;
        plan.fail_errno = error;
        plan.pieces_seed = pieces;
        filter_outcome o = run_filter(plan);
        std::string where = std::string(c.what) + ", errno " + std::to_string(error) + (pieces ? ", in pieces" : "");
        EXPECT_EQ(o.out, c.out) << where;
        EXPECT_EQ(o.err, read_failed) << where;
        EXPECT_EQ(o.status, 2) << where;
      }
    }
  }
}

// ---- Reads that are interrupted ----

// Tokens of every rule across many refill points: long names, strings and
// numbers, directives, NUL bytes and aliases.
std::string varied_text() {
  std::string s;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(i);
    s += "#define N" + n + " " + n + "\n";
    s += "  #define S" + n + " \"s" + n + "\0\"\t\n"s;
    s += "#define A" + n + " N" + std::to_string(i / 2) + "\n";
    s += "A" + n + " S" + n + " +" + n + " -x \"A" + n + "\" \xff\r\n";
  }
  s += "#define LONG " + std::string(40000, 'L') + "\nLONG " + std::string(20000, '7') + "\n";
  return s;
}

TEST(InterruptedRead, RetriedWithoutLosingAByte) {
  struct input {
    const char* what;
    std::string data;
  };
  std::string example = read_file(DEFSUB_FIXTURES "/worked-example.in");
  for (const input& in : std::vector<input>{{"worked example", example}, {"varied text", varied_text()}}) {
    input_plan plan;
    plan.data = in.data;
    filter_outcome whole = run_filter(plan);
    ASSERT_EQ(whole.status, 0) << in.what;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      plan.pieces_seed = seed;
      filter_outcome pieces = run_filter(plan);
      ASSERT_TRUE(pieces == whole) << in.what << ", pieces from seed " << seed << ": "
                                   << printable(pieces.err.substr(0, 200));
    }
  }
  input_plan plan;
  plan.data = example;
  plan.pieces_seed = 99;
  filter_outcome o = run_filter(plan);
  EXPECT_EQ(o.out, read_file(DEFSUB_FIXTURES "/worked-example.out"));
  EXPECT_EQ(o.err, read_file(DEFSUB_FIXTURES "/worked-example.err"));
}

// ---- Streams closed before the program starts ----

TEST(ClosedStream, GivesItsMessageAndStatus) {
  struct closed_case {
    const char* what;
    std::vector<int> closed;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::string write_failed = "Error: cannot write the standard output\n";
  for (const closed_case& c : std::vector<closed_case>{
           {"standard input", {0}, "", "", read_failed, 2},
           {"standard output, with output", {1}, "text\n", "", write_failed, 2},
           {"standard output, nothing to write", {1}, "#define X 1\n", "", "", 0},
           {"standard error, malformed directive", {2}, "ok\n#define X ;\n", "ok\n", "", 1},
           {"standard error, warnings", {2}, "#define X 1\n#define X 2\nX\n", "2\n", "", 0},
       }) {
    run_options o;
    o.mode = STDIN_PIPE;
    o.input = c.input;
    o.closed_fds = c.closed;
    run_result r = run_defsub(o);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// ---- A terminal that hangs up ----

// The program reads the master side of a pseudo-terminal, line by line;
// once the reply to `typed` has come, the slave side is closed and the
// next read fails with EIO.
run_result run_on_hung_up_terminal(const std::string& typed, const std::string& reply) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  int out_pipe[2], err_pipe[2];
  if (slave < 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(master, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    execl(DEFSUB_BINARY, DEFSUB_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(master);
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result r;
  auto read_into = [](int fd, std::string& into) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) into.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  };
  if (write(slave, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) std::abort();
  pollfd p{out_pipe[0], POLLIN, 0};
  while (r.out.size() < reply.size() && poll(&p, 1, 10000) > 0 && read_into(out_pipe[0], r.out)) {
  }
  close(slave);
  while (read_into(out_pipe[0], r.out)) {
  }
  while (read_into(err_pipe[0], r.err)) {
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

TEST(TerminalHangUp, FailsTheNextReadAfterTheEarlierLines) {
  run_result r = run_on_hung_up_terminal("#define X 1\nhello X\n", "hello 1\n");
  EXPECT_EQ(r.out, "hello 1\n");
  EXPECT_EQ(r.err, read_failed);
  EXPECT_EQ(r.status, 2);
}

// ---- Memory that runs out while the table grows ----

#ifdef DEFSUB_SANITIZED
constexpr bool can_limit_memory = false;  // the shadow memory needs more
#else
constexpr bool can_limit_memory = true;
#endif

// Under a limit, the last allocation to fail may be an item, a text or the
// bucket array that a growth asks for; the limits are stepped until the
// growth itself has failed once. Every run must end with a fixed message
// and status 2, never a signal, and deliver the output made before.
TEST(OutOfMemory, WhileTheBucketArrayGrows) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  bool growth_failed = false;
  for (unsigned long mb = 40; mb <= 240 && !growth_failed; mb += 4) {
    run_options o;
    o.address_space_limit = mb << 20;
    long next = 0;
    o.generate = [&next](std::string& piece) {
      piece = next == 0 ? "text\n" : "";
      for (int i = 0; i < 4096; ++i, ++next) piece += "#define n" + std::to_string(next) + " 1\n";
      return true;  // names without end, until the program stops reading
    };
    run_result r = run_defsub(o);
    ASSERT_EQ(r.status, 2) << "limit " << mb << " MiB, signal " << r.signal;
    ASSERT_EQ(r.out, "text\n") << "limit " << mb << " MiB";
    ASSERT_TRUE(r.err == "out of dynamic memory in resize()\n" || r.err == "out of dynamic memory in new_item()\n" ||
                r.err == "out of dynamic memory in alloc_dict_text()\n")
        << "limit " << mb << " MiB: " << r.err;
    growth_failed = r.err == "out of dynamic memory in resize()\n";
  }
  EXPECT_TRUE(growth_failed) << "no limit made the bucket array's growth fail";
}

// Address spaces from one too small to take the program's storage up to
// one that takes a whole run of a small file: the run ends normally, with
// an out-of-memory message and status 2, or with the loader's own message
// and status 127 where not even the C library fits, never by a signal;
// and a file that could not be opened for want of memory is no unreadable
// file.
TEST(OutOfMemory, InATinyAddressSpaceEndsWithAMessage) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  bool completed = false;
  for (unsigned long kib = 1024; kib <= 16384 && !completed; kib += 128) {
    run_options o;
    o.mode = ARGUMENT;
    o.input = "#define A 1\nA b\n";
    o.address_space_limit = kib << 10;
    run_result r = run_defsub(o);
    ASSERT_EQ(r.signal, 0) << "limit " << kib << " KiB";
    if (r.status == 127) continue;  // the loader's
    completed = r.status == 0;
    if (completed) {
      EXPECT_EQ(r.out, "1 b\n");
    } else {
      EXPECT_EQ(r.status, 2) << "limit " << kib << " KiB: " << r.err;
      EXPECT_EQ(r.err.rfind("out of dynamic memory in ", 0), 0u) << "limit " << kib << " KiB: " << r.err;
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
