// What the scanner's fast paths ask of the table beyond dict.h: replacements, and look-ups
// started early so that their waits for memory overlap. Every name handed here has sixteen
// readable bytes behind it (the input's slack). A replacement lasts until the next store;
// nothing else handed back points into the table.
#pragma once

#include <cstddef>
#include <cstdint>

// An identifier's replacement, perhaps in the caller's `digits`; sixteen bytes from its start are readable.
struct replacement {
  const char* text;
  std::size_t length;
};
constexpr std::size_t digits_room = 24 + 16;  // a long in decimal with its sign, and the sixteen
// Writes `value` to end at `end`; returns where it starts.
char* format_decimal(char* end, long value);

// False proves the name undefined with one load that stays in the nearest cache: most are.
bool may_be_defined(const char* name, std::size_t length);

// `r` is the name itself where undefined. 1 where defined and its value was ready from a use a
// moment before, else 0: defined_look_ups counts the others.
unsigned find_replacement(const char* name, std::size_t length, char (&digits)[digits_room], replacement& r);

// ---- What chooses the skimmer's way, by counts ----

// Identifiers so far that found no value ready, and of those the defined.
std::uint64_t unready_look_ups();
std::uint64_t defined_look_ups();
// The defined identifiers a skim met, to tell whether names are used soon after their definition.
void count_defined_uses(std::size_t uses);
// Whether look-ups keep what they find ready for the next use: not where most is pushed out
// before it, as in a text using a large table at random. of_values: defined names' too.
void make_entries(bool make, bool of_values);
// An index beyond the caches, where a look-up started early pays.
bool table_beyond_caches();

// ---- Look-ups started early ----

// Some blocks ahead of the skimmer, in three steps a few blocks apart, each asking for what the
// next reads: the index's group, the name's record, its texts.
struct look_up_request {
  std::uint32_t fingerprint;  // of the name's hash; 0: nothing to ask for
  std::uint32_t item;         // the record found, once asked for; 0 for none
};
look_up_request ask_for_place(const char* name, std::size_t length);
void ask_for_record(look_up_request& request);
void ask_for_texts(const look_up_request& request);

// A store some lines ahead: its group and bucket now, their records once there.
struct store_request {
  look_up_request name;
  std::uint32_t length;
  std::uint32_t base37;  // the name read as a base-37 number modulo 2^32, whose remainder is its bucket
};
store_request ask_for_store(const char* name, std::size_t length);
// The records of the store and of the alias's target, which may be none.
void ask_for_store_records(const store_request& store, const look_up_request& target);
// The next store is of the bytes `store` was made from: it takes the keys, not working them out again.
void expect_store(const store_request& store);
