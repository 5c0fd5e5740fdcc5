// The definition table's insides: chains, cycle flags, storage, the index and
// the entries of values used lately. For the table's own files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../dict.h"
#include "lookup.h"

// ---- table.cpp: the chains, their growth and the cycle flags ----

dict_item* get_item(const char* name);  // `name` needs no readable bytes behind it
std::size_t hash(const char* name);  // the bucket of a name under the current count
// Links a complete item in, releasing the one it replaces, and keeps the flags true; 1: a new name.
int insert_or_update(dict_item* item);
dict_item* last_stored_item();  // a replacing store leaves its definition in the old record
std::int64_t dict_bucket_count();
std::int64_t dict_item_count();
dict_item* dict_bucket(std::int64_t b);  // first item of chain b
void init_table();

// ---- index.cpp: every name by a hash of its own ----

// Names handed here have sixteen readable bytes behind them. A fingerprint: a slot's share of the seeded hash.
std::uint32_t fingerprint_of(const char* name, std::size_t length);
// The fingerprint also places the watches of the walks that looked the name up.
const dict_item* find_item(const char* name, std::size_t length, std::uint32_t& fingerprint);
const dict_item* find_item(const char* name, std::size_t length);
// The name's slot with its item, or the free slot where it would go, with none.
struct index_slot {
  std::uint64_t slot;
  const dict_item* item;
  std::uint32_t fingerprint;
};
index_slot slot_of(std::uint32_t fingerprint, const char* name, std::size_t length);
// Grows the index after the store when a new name made it too full.
void index_store(const index_slot& at, const dict_item* item, std::size_t length);
std::uint64_t index_group_count();  // for the tests of its growth
void init_index();
// Differs in every run and process, for hashes that no input may aim at.
std::uint64_t fresh_seed();

// ---- walks.cpp: the walks along aliases ----

// The item a walk stopped at (a value, one on a cycle, or null for an undefined name) and its name.
struct alias_end {
  const dict_item* item;
  const char* name;
  std::size_t length;
  alias_walk walk;  // the places of the names looked up, or more than walk_names of them
};
// Off cycles to the end, in one step over a stretch a long walk noted. False back at `back_to`,
// where a store closes a cycle.
bool walk_aliases(const dict_item* item, const char* name, std::size_t length, const dict_item* back_to,
                  alias_end& end);
// A store to `item`, or a flag set on it: every note goes if one passes it.
void forget_notes_through(const dict_item* item);
std::uint64_t alias_steps_taken();  // names walks looked up, for the tests of their bounds
void init_walk_notes();

// ---- dict.cpp: what a check records ----

// The item and every item that a walk from it passes are used.
void note_uses_from(const dict_item* item);

// ---- storage.cpp: items and texts ----

dict_item* new_item(char* name, item_tag tag);
// A caller's text, which may end anywhere, copied with the sixteen readable
// bytes behind it that a look-up reads: in `room` where it fits.
struct padded_text {
  char* text;
  char room[64];
};
char* pad_text(padded_text& copy, const char* text, std::size_t length);
char* pad_text(padded_text& copy, const char* text);
void free_padded(padded_text& copy);
// The index holds items by number; the directory of slabs leads to them.
std::uint32_t number_of_item(const dict_item* item);
dict_item* const* item_directory();
// One past the highest number given; below it: slab headers, items, and released items (null name).
std::uint32_t item_numbers_end();
// An item that left the table, with its texts.
void release_item(dict_item* item, std::size_t name_length);
void init_storage();

// ---- substitute.cpp: the replacement of an identifier ----

replacement replacement_at_end(alias_end& end, char (&digits)[digits_room]);

// ---- ready.cpp: the values used lately ----

extern ready_entry* ready_cache;   // ready_entries of them, made by the first forget_ready_entries
extern std::uint16_t* ready_tags;  // ready_entries
// `name`'s replacement through the entries, making its own where kept; `item` null: undefined.
replacement replacement_made_ready(const dict_item* item, const char* name, std::size_t length,
                                   std::uint32_t fingerprint, char (&digits)[digits_room]);
// A store of this fingerprint's name: the entries watching it, and those every store clears, go.
void clear_entries_watching(std::uint32_t fingerprint);
// An item takes a new value: its entry takes it too where it fits, else goes.
void renew_ready(const dict_item* item, std::size_t length, std::uint32_t fingerprint);
// For a name stored first, whose entry held it as undefined; sixteen readable bytes behind it.
void renew_undefined(const dict_item* item, std::size_t length);
// A new alias's entry, where new names are used soon after: from the walk its store ran for the
// cycle flags (its first use's walk), once the flags are true and the entries made wrong are gone.
void ready_new_alias(const dict_item* item, std::size_t length, alias_end end);
// Every entry made so far no longer holds, nor its watches.
void forget_ready_entries();
