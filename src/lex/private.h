// What the scanner's rooms share: the input buffer (input.cpp), the matcher
// (match.cpp), output and messages (output.cpp), the directive interpreter
// (interpreter.cpp) and the skimmer (skim.cpp), run by lex.yy.cpp; test seams last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "../lex.yy.h"

// ---- Token rules ---- ORDER RULES: this enum and the switch in run_action

enum token_rule : int {
  NO_RULE = 0,  // the match needs the byte at the end of the buffer
  KEYWORD_RULE = 1,
  INTEGER_RULE = 2,
  STRING_RULE = 3,
  IDENTIFIER_RULE = 4,
  BLANKS_RULE = 5,
  NEWLINE_RULE = 6,
  OTHER_RULE = 7,
};

inline constexpr std::string_view keyword = "#define";

char byte_behind_token();  // the input's byte where a NUL stands behind the token handed over

// ---- input.cpp: the buffer and its reads ----

enum buffer_status : unsigned char {
  BUFFER_NEW,  // nothing read since creation or the last reset
  BUFFER_NORMAL,
  BUFFER_END_PENDING,  // a read brought nothing while a token was pending
};

struct input_buffer {
  FILE* source;
  char* storage;         // capacity + 2 bytes: NUL marks at fill and fill + 1
  std::size_t capacity;  // 16384 at creation; only doubles
  std::size_t fill;      // input bytes held, at most capacity - 1
  bool interactive;      // the source is a terminal: read line by line
  buffer_status status;
};

// Zero bytes behind the capacity + 2, never input, so that two 64-byte blocks (the skimmer's
// and the next, where a name may end) or a name's words are readable anywhere up to the fill.
constexpr std::size_t input_slack = 128;

extern input_buffer* buffer;          // the one buffer, once the first yylex made it
extern std::uint64_t buffer_refills;  // each may move the buffered bytes

void create_buffer();
void reset_buffer(FILE* source);
void forget_buffer();

enum refill_result { MORE_INPUT, LAST_MATCH, END_OF_INPUT };
// Moves the bytes from `start` (the unfinished token and its look-ahead) to the
// storage's start, growing it if full, and reads more; `start` becomes 0 and
// later positions drop by `moved`.
refill_result refill_buffer(std::size_t& start, std::size_t& moved);

// ---- match.cpp: the matcher ----

enum match_state : unsigned char {
  START_STATE,           // nothing read yet
  BLANKS_STATE,          // blanks, which may still lead to "#define"
  KEYWORD_STATE,         // part of "#define" read
  KEYWORD_BLANKS_STATE,  // "#define" and blanks: a complete keyword
  SIGN_STATE,            // a sign, waiting for a digit
  INTEGER_STATE,
  STRING_STATE,  // inside a string, waiting for its closing quote
  IDENTIFIER_STATE,
};

// Offsets, so that a match goes on where it stood after a refill moves the bytes.
struct match {
  match_state state;
  unsigned keyword_seen;   // bytes of "#define" read in KEYWORD_STATE
  std::size_t start;       // the token's first byte
  std::size_t cursor;      // the next byte to read
  std::size_t backup_end;  // end of the longest complete match, for the
  int backup_rule;         // states whose own bytes complete no match
  std::size_t end;         // the token's end, once known
  int rule;                // and its rule
};

// Goes on over s[0, fill), s[fill] a NUL mark: the token's rule once its end
// is known, or NO_RULE when the byte at fill is needed.
int run_match(match& m, const unsigned char* s, std::size_t fill);
int finish_at_end(match& m);  // the input ended inside it: the longest complete match

// The first quote, newline or mark at `fill` from `i` on; an input NUL is body.
std::size_t skip_string_body(const unsigned char* s, std::size_t i, std::size_t fill);
#ifdef DEFSUB_WIDE_CLASSES
// The same 32 bytes a step (AVX2), and whether the matcher takes it, as the skimmer does.
[[gnu::target("avx2")]] std::size_t skip_string_body_wide(const unsigned char* s, std::size_t i, std::size_t fill);
void skip_strings_wide(bool wide);
#endif

// ---- output.cpp: the output and the messages ----

// The skimmer fills it in place, keeping room for whole-vector copies (skim_state.h).
struct output_buffer {
  char* bytes;
  std::size_t used;
  std::size_t capacity;
};
extern output_buffer out;
extern bool out_is_terminal;  // then every line is delivered as it ends

void set_up_output();
void flush_output();  // a write failure ends the run
void write_out_slowly(const char* bytes, std::size_t length);

inline void write_out(const char* bytes, std::size_t length) {
  if (length > out.capacity - out.used) {
    write_out_slowly(bytes, length);
    return;
  }
  std::memcpy(out.bytes + out.used, bytes, length);
  out.used += length;
}

void defer_messages(bool during_scan);  // messages wait for the output only during a scan
void forget_output();
void error_message(std::string_view text);

// Every early end passes here: exit, not abort, so stdio delivers what it holds, messages first.
[[noreturn]] void end_run(int status);

// ---- interpreter.cpp: the actions ----

extern int directive_items;  // items of the directive on this line: 0 = none open
void reset_interpreter();
void run_action(int rule);
void count_lines(std::size_t n);  // as the newline action counts
// Takes the line at `line` (its keyword or blanks before it) in one go if of the
// common shape ("#define", name, value, blanks, newline, all buffered), and such
// lines after it, as in a generated header; returns where the last ends, or `line`.
std::size_t take_plain_directive(std::size_t line);

// ---- skim.cpp: ordinary text ----

// Copies ordinary text from `i`, identifiers replaced and common directive
// lines taken, up to where the matcher must decide: a keyword, the buffer's end.
std::size_t skim_ordinary_text(std::size_t i);
void choose_classifier();

// ---- check.cpp: the places of problems, for checking ----

constexpr int skipping_line = 4;  // directive_items when checking passes a malformed line over

// ---- Seams for the scanner's own tests ----

// Capacity of the input buffer (0 before the first yylex).
std::size_t yy_buffer_capacity();

