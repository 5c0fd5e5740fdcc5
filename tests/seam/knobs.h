// The test builds' side of the program's switches (src/seam/knobs.h says
// what each does). First on the include path of every build that compiles
// the filter's sources again, it makes each switch a variable and each hook
// a pointer, which a test sets for its runs; knobs.cpp gives them the
// program's values.
#pragma once

#include <cstddef>

namespace knobs {

extern bool token_by_token;
extern bool narrow_classes;
extern int ask_ahead;
extern int keep_entries;
extern bool index_made_anew;
extern std::size_t long_walk;
extern bool check_store_keys;

extern void (*after_store)();
// It may leave the run with a longjmp; if it returns, the program exits.
extern void (*before_exit)(int status);
extern bool trace_tokens;
extern void (*trace_token)(int rule, const char* text, std::size_t length);

}  // namespace knobs
