// The scanner's rooms and what they share: the input buffer (input.cpp), the
// matcher (match.cpp), the output and its buffers (output.cpp), the
// directive interpreter (interpreter.cpp) and the skimmer over ordinary text
// (skim.cpp); lex.yy.cpp runs them. The seams at the end are for tests.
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

// The byte of the input behind the token handed over, where a NUL stands
// while its action runs.
char byte_behind_token();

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

// Behind the storage's capacity + 2 bytes lie this many more, zero and
// never input, so that two blocks of 64 bytes (the skimmer's and the next,
// where a name may end) or a name's words can be read at any position up
// to the fill.
constexpr std::size_t input_slack = 128;

extern input_buffer* buffer;          // the one buffer, once the first yylex made it
extern std::uint64_t buffer_refills;  // each may move the buffered bytes

void create_buffer();
void reset_buffer(FILE* source);
void forget_buffer();

enum refill_result { MORE_INPUT, LAST_MATCH, END_OF_INPUT };
// Moves the bytes from `start` to the fill (the unfinished token and its
// look-ahead) to the start of the storage, grows it if they leave no room,
// and reads more after them; `start` becomes 0 and `moved` tells by how much
// positions past it moved.
refill_result refill_buffer(std::size_t& start, std::size_t& moved);

// ---- match.cpp: the matcher ----

// Where a match stands; offsets into the buffer's storage, so that a refill
// can move the pending bytes and the match goes on where it stood.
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

// Runs the match from where it stands over s[0, fill); s[fill] is a NUL
// mark. Returns the rule of the token once its end is known, or NO_RULE
// when the byte at fill is needed.
int run_match(match& m, const unsigned char* s, std::size_t fill);
// The input has ended inside a match: the token is the longest complete
// match among the pending bytes.
int finish_at_end(match& m);

// The first byte at or after `i` that ends a string body: a quote, a
// newline, or the mark at `fill`; NUL bytes of the input are part of it.
std::size_t skip_string_body(const unsigned char* s, std::size_t i, std::size_t fill);
#ifdef DEFSUB_WIDE_CLASSES
// The same, 32 bytes a step, where the processor has AVX2, and whether
// the matcher takes that way (as the skimmer does).
[[gnu::target("avx2")]] std::size_t skip_string_body_wide(const unsigned char* s, std::size_t i, std::size_t fill);
void skip_strings_wide(bool wide);
#endif

// ---- output.cpp: the output and the messages ----

// The output buffer, which the skimmer fills in place, keeping room for its
// copies in whole vectors (see skim_state.h).
struct output_buffer {
  char* bytes;
  std::size_t used;
  std::size_t capacity;
};
extern output_buffer out;
extern bool out_is_terminal;  // then every line is delivered as it ends

void set_up_output();
// Delivers what the buffer holds; a write failure ends the run.
void flush_output();
// For bytes that do not fit the room left.
void write_out_slowly(const char* bytes, std::size_t length);

inline void write_out(const char* bytes, std::size_t length) {
  if (length > out.capacity - out.used) {
    write_out_slowly(bytes, length);
    return;
  }
  std::memcpy(out.bytes + out.used, bytes, length);
  out.used += length;
}

// Messages wait until the output goes out: only during a scan.
void defer_messages(bool during_scan);
void forget_output();
void error_message(std::string_view text);

// Every early end of the process passes here: a normal exit, so that stdio
// delivers what it holds, with the messages first.
[[noreturn]] void end_run(int status);

// ---- interpreter.cpp: the actions ----

extern int directive_items;  // items of the directive on this line: 0 = none open
void reset_interpreter();
void run_action(int rule);
// Same as the newline action's count.
void count_lines(std::size_t n);
// Takes the directive line at `line` (its keyword or the blanks before it)
// in one go when it has the common shape: "#define", a name, a value and
// only blanks up to its newline, all buffered, and the lines of that shape
// right after it. Returns the position after the last one's newline, or
// `line` itself, with nothing done, for any other line.
std::size_t take_plain_directive(std::size_t line);

// ---- skim.cpp: ordinary text ----

// Copies the ordinary text from `i` on, identifiers replaced and directive
// lines of the common shape taken, up to where the matcher must decide (a
// keyword, the end of the buffered bytes); returns that position.
std::size_t skim_ordinary_text(std::size_t i);
void choose_classifier();

// ---- check.cpp: the places of problems, for checking ----

// Items of a directive whose line is passed over to its end, after a
// malformed directive, when checking.
constexpr int skipping_line = 4;

// ---- Seams for the scanner's own tests ----

// Capacity of the input buffer (0 before the first yylex).
std::size_t yy_buffer_capacity();

