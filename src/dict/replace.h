// What the scanner asks of the table beyond dict.h, on its fast paths: the
// replacement of an identifier's bytes, and requests that start look-ups
// early, so that their waits for memory overlap. Every name handed here has
// sixteen readable bytes behind it (the input's slack). A replacement lasts
// until the next store; nothing else handed back points into the table.
#pragma once

#include <cstddef>
#include <cstdint>

// What replaces an identifier: its bytes, which may lie in the caller's
// `digits`. Sixteen bytes from its start are always readable.
struct replacement {
  const char* text;
  std::size_t length;
};
constexpr std::size_t digits_room = 24 + 16;  // a long in decimal with its sign, and the sixteen
// Writes `value` in decimal to end at `end`; returns where it starts.
char* format_decimal(char* end, long value);

// False proves that the name has no definition, with one load that stays
// in the nearest cache: most identifiers of a text have none.
bool may_be_defined(const char* name, std::size_t length);

// The replacement of the identifier `name`, the name itself where it has
// no definition. 1 where it has one and its value was ready from a use a
// moment before, else 0: those found otherwise are counted by
// defined_look_ups.
unsigned find_replacement(const char* name, std::size_t length, char (&digits)[digits_room], replacement& r);

// ---- What chooses the skimmer's way, by counts ----

// Identifiers so far that found no value ready, and of those the defined.
std::uint64_t unready_look_ups();
std::uint64_t defined_look_ups();
// The defined identifiers that a skim met: whether names are used soon
// after their definition, which makes their values ready as they are stored.
void count_defined_uses(std::size_t uses);
// Whether look-ups keep what they find ready for the next use: not where
// most is pushed out before it, as in a text that uses a large table at
// random; and, of_values, whether that holds for names with a definition
// too, not only for those with none.
void make_entries(bool make, bool of_values);
// Whether the table's index is beyond what the caches hold, where a look-up
// started early pays.
bool table_beyond_caches();

// ---- Look-ups started early ----

// The look-up of an identifier some blocks ahead of the skimmer, in three
// steps a few blocks apart, each of which asks for what the next reads:
// the index's group, then the name's record, then its texts.
struct look_up_request {
  std::uint32_t fingerprint;  // of the name's hash; 0: nothing to ask for
  std::uint32_t item;         // the record found, once asked for; 0 for none
};
look_up_request ask_for_place(const char* name, std::size_t length);
void ask_for_record(look_up_request& request);
void ask_for_texts(const look_up_request& request);

// A store some lines ahead: its name's group in the index and its bucket
// are asked for now, the records they lead to once those are there.
struct store_request {
  look_up_request name;
  std::uint32_t length;
  std::uint32_t base37;  // the name read as a base-37 number modulo 2^32, whose remainder is its bucket
};
store_request ask_for_store(const char* name, std::size_t length);
// The records of the store and of the alias's target, which may be none.
void ask_for_store_records(const store_request& store, const look_up_request& target);
// The next store is of the very bytes `store` was made from: it takes the
// keys rather than working them out again.
void expect_store(const store_request& store);
