#include "in_process.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dict.h"
#include "dict/private.h"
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

std::string take(FILE* stream, char*& text, std::size_t& size) {
  std::fclose(stream);  // sets text and size to the final contents
  std::string bytes(text, size);
  std::free(text);
  return bytes;
}

}  // namespace

// Every early end of a run comes back here instead of ending the process.
void yy_catch_exit(int status) {
  end_status = status;
  std::longjmp(run_end, 1);
}

filter_outcome run_filter(const input_plan& plan) {
  source_state state{&plan, 0, plan.pieces_seed};
  FILE* in = fopencookie(&state, "r", cookie_io_functions_t{read_source, nullptr, nullptr, nullptr});
  char* out_text = nullptr;
  char* err_text = nullptr;
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = open_memstream(&err_text, &err_size);
  if (in == nullptr || out == nullptr || err == nullptr) std::abort();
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
  if (setjmp(run_end) == 0) yylex();
  stderr = saved_stderr;
  yyout = nullptr;
  std::fclose(in);
  filter_outcome o;
  o.out = take(out, out_text, out_size);
  o.err = take(err, err_text, err_size);
  o.status = end_status;
  return o;
}

#ifdef DEFSUB_FAST_PATH_SWITCH
filter_outcome run_filter(const input_plan& plan, bool token_by_token) {
  yy_token_by_token = token_by_token;
  filter_outcome outcome = run_filter(plan);
  yy_token_by_token = false;
  return outcome;
}
#endif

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
