// The definition table: every name defined so far with its latest value, the
// alias-cycle flags that every store keeps true, and the writing of an
// identifier's replacement. Fast paths: dict/replace.h; insides: dict/private.h.
#pragma once

#include <cstddef>
#include <cstdio>

// An empty table of 8 buckets; frees the table of an earlier run.
void init_dict();

// The stores own `name` and text values: from stash_str or alloc_dict_text, never changed after.
void add_int_to_dict(char* name, long value);
void add_str_to_dict(char* name, char* value);  // a string literal, quotes included
void add_id_to_dict(char* name, char* value);   // an alias: another name
void add_huge_int_to_dict(char* name, char* digits);  // beyond long: its exact decimal text

// Writes the replacement of the identifier `text` to `stream`.
void output_substitution(FILE* stream, const char* text, std::size_t length);
void output_substitution(FILE* stream, const char* text);  // NUL-ended

// When checking for unused definitions: each one no later text reached, in line order.
void report_unused_definitions();

// A text the table owns until given back or the next init_dict. Sixteen bytes
// behind it are readable, so that names are compared a word at a time.
char* alloc_dict_text(std::size_t size);
// A text that nothing uses any more; `size` includes its NUL.
void release_dict_text(char* text, std::size_t size);
// Takes over malloc storage holding a text of least_adopted_size bytes or more,
// sixteen readable behind it, freed when given back or at the next init_dict.
// False, nothing taken, when there is no memory to keep the block on record.
constexpr std::size_t least_adopted_size = std::size_t{1} << 20;
bool adopt_dict_text(char* storage);
