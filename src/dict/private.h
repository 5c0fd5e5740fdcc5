// The definition table's insides: the item record, the chains of the fixed
// hash, the cycle flags, the storage of items and texts, and the index that
// finds a name in one probe. For the table's own files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../dict.h"
#include "lookup.h"


// ---- table.cpp: the chains, their growth and the cycle flags ----

// The item named `name`, or null; `name` needs no readable bytes behind it.
dict_item* get_item(const char* name);
// The same for a text of `length` bytes with nothing readable behind it.
const dict_item* find_item_of(const char* text, std::size_t length);
std::size_t hash(const char* name);  // the bucket of a name under the current count
// Links a complete item in, replacing the item of its name if there is one
// (released, with its texts), and keeps the flags true; 1 for a new name.
int insert_or_update(dict_item* item);
std::int64_t dict_bucket_count();
std::int64_t dict_item_count();
dict_item* dict_bucket(std::int64_t b);  // first item of chain b
void init_table();

// ---- index.cpp: every name by a hash of its own ----

// The slot that holds `name` (of `length` bytes, sixteen more readable), or
// the free one where it would go.
std::uint64_t* index_slot_for(const char* name, std::size_t length);
// Records `item` in a slot that index_slot_for gave, then grows the index
// when a new name makes it too full.
void index_store(std::uint64_t* slot, const dict_item* item, std::size_t length);
void init_index();

// ---- storage.cpp: items and texts ----

dict_item* new_item(char* name, item_tag tag);
// Gives back an item that left the table, and its texts.
void release_item(dict_item* item);
void init_storage();

// ---- substitute.cpp ----

// The length of a stored string literal: up to its closing quote, the only
// quote after the opening one.
std::size_t literal_length(const char* literal);
// Writes the decimal of `value` so that it ends at `end`; returns its start.
char* format_decimal(char* end, long value);

#ifdef DEFSUB_STORE_HOOK
// Built into test variants only: runs at the end of every store, once the
// item is linked and the cycle flags are true again, so that a harness can
// check the whole table against the alias links.
void dict_after_store();
#endif
