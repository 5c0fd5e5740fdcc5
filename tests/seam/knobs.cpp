// The switches at the program's values (src/seam/knobs.h), until a test
// sets them.
#include "knobs.h"

namespace knobs {

bool token_by_token = false;
bool narrow_classes = false;
int ask_ahead = -1;
int keep_entries = -1;
bool index_made_anew = false;
std::size_t long_walk = 16;
bool check_store_keys = false;

void (*after_store)() = [] {};
void (*before_exit)(int) = [](int) {};
bool trace_tokens = false;
void (*trace_token)(int, const char*, std::size_t) = [](int, const char*, std::size_t) {};

}  // namespace knobs
