// The switches that test builds turn, as the program has them: constants
// and empty hooks, so that every branch on them folds away. This directory
// is on the include path of the program's build alone; test builds find
// tests/seam/knobs.h under the same name, where each is a variable or a
// hook that a test sets.
#pragma once

#include <cstddef>

namespace knobs {

// Ordinary text too goes token by token through the actions: the plain way,
// against which the skimmer is held.
inline constexpr bool token_by_token = false;
// The skimmer classifies 16 bytes a step even where the processor could take
// 32, so that both classifiers are held against the plain way.
inline constexpr bool narrow_classes = false;
// The skimmer asks ahead for its look-ups never (0), always (1), or where
// its counts say that pays (-1).
inline constexpr int ask_ahead = -1;
// Its look-ups make entries never (0), always (1), or where they are found
// again (-1).
inline constexpr int keep_entries = -1;
// The index grows as where its pages cannot, made anew from the items, so
// that both ways are held against the plain scan.
inline constexpr bool index_made_anew = false;
// A walk that looks up so many names notes where it went; tests note short
// ones too, so that the chains of small texts go through the notes.
inline constexpr std::size_t long_walk = 16;
// A store checks the keys asked for ahead against the name it stores.
inline constexpr bool check_store_keys = false;

// Runs at the end of every store, once the item is linked and the cycle
// flags are true again: where a harness checks the whole table.
inline void after_store() {}
// Every early end of a run (status 1 or 2) comes here before the exit: where
// a harness that started the run in process takes it back.
inline void before_exit(int /*status*/) {}
// Every token goes to trace_token instead of to its action, with its rule
// number, text and length: where a harness checks the split.
inline constexpr bool trace_tokens = false;
inline void trace_token(int /*rule*/, const char* /*text*/, std::size_t /*length*/) {}

}  // namespace knobs
