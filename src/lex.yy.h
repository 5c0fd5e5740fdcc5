// The scanner: cuts the input into tokens by seven rules, reads it through one
// growable buffer, and runs the directive interpreter's action for each token.
// It owns the input and output streams, the output buffer and the shared line
// counter.
#pragma once

#include <cstddef>
#include <cstdio>

extern FILE* yyin;           // input stream; set by init_lex
extern FILE* yyout;          // output stream; the first yylex makes it stdout if unset
extern char* yytext;         // current token, NUL-ended while its action runs
extern std::size_t yyleng;   // its length in bytes, input NUL bytes included
extern int line_no;          // current input line, counting from 1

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

// Writes bytes to stderr. During a scan they go through a buffer of their
// own, which goes out before every delivery of the output buffer, before
// every wait for a terminal line and before every end of the run: the two
// streams interleave as if stderr were written at once, at a fraction of
// the system calls. Outside a scan they are written at once.
void yy_error_output(const char* bytes, std::size_t length);
// Room for a message of `length` bytes at the end of that buffer, for its
// writer to fill; null when the bytes are to go through yy_error_output
// (outside a scan, or where they would not fit the room left). The room is
// followed by yy_error_slack bytes that its writer may write over; they
// are no part of the message.
constexpr std::size_t yy_error_slack = 32;
char* yy_error_room(std::size_t length);

// Asks for huge pages over the pages that hold [start, start + size), a
// region of 4 MiB or more: for large regions read at random, or through
// fresh memory, where pages of 4 KiB would cost a TLB miss or a fault each.
// The answer does not matter, and errno is left as it was.
void yy_advise_huge_pages(void* start, std::size_t size);

// Delivers what the output buffer holds; a write failure ends the run.
void yy_flush_output();

// Writes "msg\n" to stderr and ends the process with status 2, after
// delivering the output written so far.
[[noreturn]] void yy_fatal_error(const char* msg);

// ---- Private part: seams for the scanner's own tests ----

// Capacity of the input buffer (0 before the first yylex).
std::size_t yy_buffer_capacity();

#ifdef DEFSUB_CATCH_EXIT
// Built into test variants only: every early end of the run (status 1 or 2)
// comes here first; it must not return (it may longjmp or throw to the
// harness that started the run).
[[noreturn]] void yy_catch_exit(int status);
#endif

#ifdef DEFSUB_FAST_PATH_SWITCH
// Built into test variants only: when set, ordinary text too goes token by
// token through the actions, so that a harness can hold the fast copying of
// ordinary text against the plain way.
extern bool yy_token_by_token;
// And when set, the fast copying classifies its bytes 16 at a time even
// where the processor could take 32, so that both ways are held against it.
extern bool yy_narrow_classes;
#endif

#ifdef DEFSUB_TOKEN_TRACE
// Built into test variants only: each token goes here instead of to its
// action, with its rule number, yytext and yyleng.
void yy_trace_token(int rule, const char* text, std::size_t length);
#endif
