// The scanner: cuts the input into tokens by seven rules, reads it through one
// growable buffer, and runs the directive interpreter's action for each token.
// It owns the input and output streams, the output buffer and the shared line
// counter. Its rooms, and the seams for its tests, are in lex/.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

extern FILE* yyin;           // input stream; set by init_lex
extern FILE* yyout;          // output stream; the first yylex makes it stdout if unset
extern char* yytext;         // current token, NUL-ended while its action runs
extern std::size_t yyleng;   // its length in bytes, input NUL bytes included
extern std::int64_t line_no; // current input line, counting from 1; 64 bits, as a
                             // stream of 2^31 newlines is a few seconds' input

// Starts a run over `in`: resets the interpreter state and line_no, and
// forgets any buffer of an earlier run. Reads and allocates nothing.
void init_lex(FILE* in);

// Scans the whole input, running one action per token; returns 0 at its end.
int yylex();

// A copy of `length` bytes of `text` plus a terminating NUL, in storage that
// the definition table owns.
char* stash_str(const char* text, std::size_t length);
// The same for a NUL-ended text: the copy ends at its first NUL.
char* stash_str(const char* text);

// Writes bytes to `stream`; writes to yyout go through the output buffer.
void yy_output(FILE* stream, const char* bytes, std::size_t length);

// Writes a message's bytes to stderr. During a scan they wait in a buffer
// of their own, which goes out before every delivery of the output buffer,
// before every wait for a terminal line and at every end of the run, so
// that a stream of many warnings costs few system calls. Outside a scan
// they are written at once.
void yy_error_output(const char* bytes, std::size_t length);
// Room in that buffer for a message that touches at most `length` bytes,
// written in place and handed over with yy_error_written; null outside a
// scan, or for a message longer than the buffer.
char* yy_error_room(std::size_t length);
void yy_error_written(std::size_t length);

// Writes "msg\n" to stderr and ends the process with status 2, after
// delivering the output written so far.
[[noreturn]] void yy_fatal_error(const char* msg);

// ---- Checking, for defsub-check: the same scan and actions, with no text
// written; each problem goes to stderr as "LABEL:LINE:COLUMN: KIND: TEXT",
// and a malformed directive stops only its own line. ----

// What a check does at each event of the scan that it cares about, called
// where the event happens; positions are offsets into the input buffer's
// storage. There is none in defsub, which goes its own way where the two
// differ: a malformed directive ends it, and it writes its text, a line at
// a time to a terminal.
struct check_hooks {
  void (*directive_start)(std::size_t line);  // at its keyword's token (the blanks before it)
  void (*malformed)(std::size_t at);          // the byte at `at` makes the open directive so
  void (*too_few_items)();
  // The value of the open directive, stored, ends before `end`; an
  // integer's value as stored comes before it: a long, or beyond its range
  // the table's text of its digits.
  void (*value_stored)(int rule, std::size_t end);
  void (*integer_stored)(long value, const char* huge);
  // The token at `at`, of `length` bytes, is written from the directive
  // line whose name, once stored, is `name`.
  void (*written)(std::size_t at, std::size_t length, const char* name);
  void (*directive_end)();              // the newline of a complete directive, or of one passed over
  void (*read_failure)();               // the input ends there
  void (*dropping)(std::size_t start);  // the buffer is about to drop its bytes before `start`
  void (*end_of_input)();
  void (*out_of_memory)();  // ends the check where the checker set an escape
  void (*forget)();         // a run starts, or another check
  bool reports_unused;      // the table then notes every use
};
extern const check_hooks* checker;  // null but during a check
// Whether the table notes every use, for a check of unused definitions.
inline bool checking_uses() { return checker != nullptr && checker->reports_unused; }

// Starts a check of `in` as init_lex starts a run; `label` names it in the
// reports and must last until the scan ends.
void init_check(FILE* in, const char* label);
// With `jump` set, a failure to get memory during a check ends the check
// instead of the process: yy_fatal_error jumps there, once the reports so
// far are delivered. The next check must start with init_check and
// init_dict, which forget what the broken one left.
void set_check_memory_jump(std::jmp_buf* jump);
// Whether a check warns, at the end of the text, of every definition that
// the text after it never reaches.
void check_unused_definitions(bool on);
// After the scan: the problems reported, and the errno of a read that
// failed (the scan then ended there, as at the end of the input), or 0.
std::uint64_t check_problem_count();
int check_read_error();
// A warning at the directive being read, from the table's stores: the
// texts of `parts` one after the other.
void check_warning_at_directive(const std::string_view* parts, std::size_t count);
// The same begun with `parts`, its rest written by the caller through
// yy_error_output, up to the newline that ends it.
void check_warning_begin(const std::string_view* parts, std::size_t count);
// The column of that directive; a definition unused, at the end.
std::uint64_t check_directive_column();
void check_unused_at(std::int64_t line, std::uint64_t column, std::string_view name);
