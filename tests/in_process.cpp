#include "in_process.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dict.h"
#include "dict/private.h"
#include "knobs.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

std::jmp_buf run_end;
int end_status;

struct source_state {
  const input_plan* plan;
  std::size_t pos;
  std::uint64_t random;
};

std::uint64_t next_random(std::uint64_t& s) {  // splitmix64
  std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

ssize_t read_source(void* cookie, char* into, std::size_t size) {
  auto* s = static_cast<source_state*>(cookie);
  const input_plan& p = *s->plan;
  if (p.pieces_seed != 0) {
    std::uint64_t r = next_random(s->random);
    if (r % 4 == 0) {
      errno = EINTR;
      return -1;
    }
    // Mostly tiny pieces, now and then a large one.
    std::size_t piece = r % 16 == 1 ? 1 + (r >> 8) % 20000 : 1 + (r >> 8) % 64;
    if (piece < size) size = piece;
  }
  std::size_t end = p.fail_at < p.data.size() ? p.fail_at : p.data.size();
  if (s->pos == p.fail_at) {
    errno = p.fail_errno;
    return -1;
  }
  std::size_t n = end - s->pos < size ? end - s->pos : size;
  std::memcpy(into, p.data.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

// The output and the messages go straight into the outcome's strings: a
// memory stream would copy them byte by byte into a buffer that it grows
// and clears as it goes, which cost a fuzzing run more than the filter.
ssize_t append_to(void* cookie, const char* bytes, std::size_t size) {
  static_cast<std::string*>(cookie)->append(bytes, size);
  return static_cast<ssize_t>(size);
}

// Each stream gets a buffer of its own that lasts, so that a run allocates
// none: a fresh one a run was a tenth of a small fuzzing run's cost.
FILE* with_buffer(FILE* stream, char* room, std::size_t size) {
  if (stream == nullptr || setvbuf(stream, room, _IOFBF, size) != 0) std::abort();
  return stream;
}

FILE* stream_into(std::string& text, char* room, std::size_t size) {
  return with_buffer(fopencookie(&text, "w", cookie_io_functions_t{nullptr, append_to, nullptr, nullptr}), room, size);
}

char in_room[8192];
char out_room[8192];
char err_room[8192];

// Every early end of a run comes back here instead of ending the process.
[[noreturn]] void catch_exit(int status) {
  end_status = status;
  std::longjmp(run_end, 1);
}

}  // namespace

filter_outcome run_filter(const input_plan& plan) {
  source_state state{&plan, 0, plan.pieces_seed};
  FILE* in = with_buffer(fopencookie(&state, "r", cookie_io_functions_t{read_source, nullptr, nullptr, nullptr}),
                         in_room, sizeof in_room);
  filter_outcome o;
  FILE* out = stream_into(o.out, out_room, sizeof out_room);
  FILE* err = stream_into(o.err, err_room, sizeof err_room);
  // The messages are written to stderr by name, so the stream itself is
  // swapped for the run; sanitizer and fuzzer reports go to fd 2 directly.
  FILE* saved_stderr = stderr;
  stderr = err;
  yyout = out;
  if (plan.check_label != nullptr)
    init_check(in, plan.check_label);
  else
    init_lex(in);
  init_dict();
  end_status = 0;
  knobs::before_exit = catch_exit;
  if (setjmp(run_end) == 0) yylex();
  stderr = saved_stderr;
  yyout = nullptr;
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  o.status = end_status;
  return o;
}

filter_outcome run_filter(const input_plan& plan, bool token_by_token) {
  // Token by token, the plain way keeps no values ready either: the walk
  // itself, against which the entries are held.
  knobs::token_by_token = token_by_token;
  make_entries(!token_by_token, !token_by_token);
  // Walks of two names are noted already, so that the chains of small texts
  // go through the notes too, and every store checks the keys it was given.
  const std::size_t long_walk = knobs::long_walk;
  knobs::long_walk = 2;
  knobs::check_store_keys = true;
  filter_outcome outcome = run_filter(plan);
  knobs::token_by_token = false;
  make_entries(true, true);
  knobs::long_walk = long_walk;
  knobs::check_store_keys = false;
  return outcome;
}

std::string printable(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      s += code;
    }
  }
  return s;
}
