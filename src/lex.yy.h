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
extern std::int64_t line_no; // current input line, from 1; 64 bits, as 2^31 newlines are a few seconds' input

void init_lex(FILE* in);  // resets the run and line_no; reads and allocates nothing

int yylex();  // scans the whole input; returns 0

// A NUL-ended copy of the bytes, in storage the definition table owns.
char* stash_str(const char* text, std::size_t length);
char* stash_str(const char* text);  // the copy ends at the first NUL

void yy_output(FILE* stream, const char* bytes, std::size_t length);  // yyout's go through the output buffer

// To stderr. During a scan messages wait in a buffer of their own, delivered
// before each delivery of the output, each wait for a terminal line and at
// the end, so that many warnings cost few system calls.
void yy_error_output(const char* bytes, std::size_t length);
// Room there for a message of at most `length` bytes, written in place and
// handed over with yy_error_written; null outside a scan or if too long.
char* yy_error_room(std::size_t length);
void yy_error_written(std::size_t length);

[[noreturn]] void yy_fatal_error(const char* msg);  // "msg\n" to stderr, then exit 2, the output delivered

// ---- Checking, for defsub-check: the same scan and actions, no text written;
// problems go to stderr as "LABEL:LINE:COLUMN: KIND: TEXT". ----

// Called where each event happens, at offsets into the input buffer's storage.
// defsub has none: a malformed directive ends it, not only its line, and its text is written.
struct check_hooks {
  void (*directive_start)(std::size_t line);  // at its keyword's token (the blanks before it)
  void (*malformed)(std::size_t at);          // the byte at `at` makes the open directive so
  void (*too_few_items)();
  // The open directive's value, stored, ends before `end`; an integer's
  // comes first: a long, or beyond its range the table's text of its digits.
  void (*value_stored)(int rule, std::size_t end);
  void (*integer_stored)(long value, const char* huge);
  // A token a directive line writes; `name` is that directive's, once stored.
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
inline bool checking_uses() { return checker != nullptr && checker->reports_unused; }

// As init_lex; `label` names the input in reports and must outlast the scan.
void init_check(FILE* in, const char* label);
// With `jump` set, running out of memory ends the check, not the process:
// yy_fatal_error jumps there once the reports so far are delivered. The next
// check starts with init_check and init_dict, which forget the broken one.
void set_check_memory_jump(std::jmp_buf* jump);
void check_unused_definitions(bool on);  // warn at the end of each definition no later text reaches
std::uint64_t check_problem_count();     // after the scan
int check_read_error();                  // errno of a failed read, where the scan ended as at the end, or 0
// From the table's stores: a warning at the directive being read, `parts` in a row.
void check_warning_at_directive(const std::string_view* parts, std::size_t count);
// The same begun, its rest and newline written by the caller through yy_error_output.
void check_warning_begin(const std::string_view* parts, std::size_t count);
// The column of that directive; a definition unused, at the end.
std::uint64_t check_directive_column();
void check_unused_at(std::int64_t line, std::uint64_t column, std::string_view name);
