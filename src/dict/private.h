// The definition table's insides: the item record, the chains of the fixed
// hash, the cycle flags, the storage of items and texts, and the index that
// finds a name by a seeded hash. For the table's own files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../dict.h"
#include "lookup.h"

// ---- table.cpp: the chains, their growth and the cycle flags ----

// The item named `name`, or null; `name` needs no readable bytes behind it.
dict_item* get_item(const char* name);
std::size_t hash(const char* name);  // the bucket of a name under the current count
// Links a complete item in, replacing the item of its name if there is one
// (released, with its texts), and keeps the flags true; 1 for a new name.
int insert_or_update(dict_item* item);
// The record that the last store left the definition in.
dict_item* last_stored_item();
std::int64_t dict_bucket_count();
std::int64_t dict_item_count();
dict_item* dict_bucket(std::int64_t b);  // first item of chain b
void init_table();

// ---- index.cpp: every name by a hash of its own ----

// Names handed here have sixteen readable bytes behind them. The
// fingerprint of a name is what a slot holds of its seeded hash, never 0.
std::uint32_t fingerprint_of(const char* name, std::size_t length);
// The item of a name, or null, and its fingerprint, which places the
// watches of the walks that looked it up.
const dict_item* find_item(const char* name, std::size_t length, std::uint32_t& fingerprint);
const dict_item* find_item(const char* name, std::size_t length);
// The slot that holds the name of `fingerprint`, with its item, or the free
// slot where it would go, with none.
struct index_slot {
  std::uint64_t slot;
  const dict_item* item;
  std::uint32_t fingerprint;
};
index_slot slot_of(std::uint32_t fingerprint, const char* name, std::size_t length);
// Records `item`, whose name has `length` bytes, in the slot, then grows
// the index when a new name made it too full.
void index_store(const index_slot& at, const dict_item* item, std::size_t length);
// The index's groups of eight slots, for the tests of its growth.
std::uint64_t index_group_count();
void init_index();
// Different in every run and every process, for hashes that no input may aim at.
std::uint64_t fresh_seed();

// ---- walks.cpp: the walks along aliases ----

// Where a walk from an alias ends: the item it stopped at (a value, or an
// item on a cycle), or null where the last name it looked up has no
// definition, and the name under which it found that end.
struct alias_end {
  const dict_item* item;
  const char* name;
  std::size_t length;
  alias_walk walk;  // the places of the names looked up, or more than walk_names of them
};
// The walk from `item`, the identifier `name` of `length` bytes, along
// aliases off cycles to its end: name by name, and in one step over a
// stretch that an earlier long walk noted. False where it comes back to
// `back_to` (a store's own item, whose walk closes a cycle).
bool walk_aliases(const dict_item* item, const char* name, std::size_t length, const dict_item* back_to,
                  alias_end& end);
// A store of a name whose record is `item`, or a flag set on it: every
// note goes where one passes it.
void forget_notes_through(const dict_item* item);
// The names that walks have looked up so far, for the tests of their bounds.
std::uint64_t alias_steps_taken();
void init_walk_notes();

// ---- dict.cpp: what a check records ----

// With unused definitions reported: the item, and every item that a walk
// from it passes, is used.
void note_uses_from(const dict_item* item);

// ---- storage.cpp: items and texts ----

dict_item* new_item(char* name, item_tag tag);
// A copy of a caller's text, which may end anywhere, with sixteen readable
// bytes behind it, as a look-up reads them: in `room` where it fits.
struct padded_text {
  char* text;
  char room[64];
};
char* pad_text(padded_text& copy, const char* text, std::size_t length);
char* pad_text(padded_text& copy, const char* text);
void free_padded(padded_text& copy);
// The number of an item, by which the index holds it, and the slabs that
// the numbers lead to.
std::uint32_t number_of_item(const dict_item* item);
dict_item* const* item_directory();
// One past the highest number given so far; the numbers below it are slab
// headers, items in the table, or released items, whose name is null.
std::uint32_t item_numbers_end();
// Gives back an item that left the table, and its texts; its name has
// `name_length` bytes.
void release_item(dict_item* item, std::size_t name_length);
void init_storage();

// ---- substitute.cpp: the replacement of an identifier ----

// What replaces an identifier whose walk ended at `end`.
replacement replacement_at_end(alias_end& end, char (&digits)[digits_room]);

// ---- ready.cpp: the values used lately ----

extern ready_entry* ready_cache;   // ready_entries of them, made by the first forget_ready_entries
extern std::uint16_t* ready_tags;  // ready_entries
// What replaces the identifier `name`, whose item (null for none) and
// fingerprint were found, through the entries, making its own where they
// are kept.
replacement replacement_made_ready(const dict_item* item, const char* name, std::size_t length,
                                   std::uint32_t fingerprint, char (&digits)[digits_room]);
// A store of the name with this fingerprint: the entries of the aliases whose
// walks looked it up, and those that any store clears, no longer hold.
void clear_entries_watching(std::uint32_t fingerprint);
// An item, whose name has `length` bytes and whose hash gives `fingerprint`,
// takes a new value: its entry, if it has one, takes the value too where
// it can hold it, else goes.
void renew_ready(const dict_item* item, std::size_t length, std::uint32_t fingerprint);
// The same for an item whose name is stored for the first time, whose
// entry held it as a name with no definition. Its name's bytes are
// readable to sixteen behind it.
void renew_undefined(const dict_item* item, std::size_t length);
// The entry of an alias just stored under a new name, where new names are
// used soon after their definition: made from the walk that the store ran
// for the cycle flags, the one that its first use would take, once the
// flags are true and the entries that the store made wrong are cleared.
void ready_new_alias(const dict_item* item, std::size_t length, alias_end end);
// Every entry made so far no longer holds, nor its watches.
void forget_ready_entries();
