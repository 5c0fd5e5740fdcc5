// The definition table: every name defined so far with its latest value, the
// alias-cycle flags that every store keeps true, and the writing of an
// identifier's replacement. What the scanner's walker over ordinary text
// needs beyond this sits in dict/lookup.h; the table's insides, for its own
// files and tests, in dict/private.h.
#pragma once

#include <cstddef>
#include <cstdio>

// Creates the empty table of 8 buckets, releasing any table of an earlier run.
void init_dict();

// The stores take `name` and text values over: they must come from
// stash_str (or alloc_dict_text) and are never changed afterwards.
void add_int_to_dict(char* name, long value);
void add_str_to_dict(char* name, char* value);  // a string literal, quotes included
void add_id_to_dict(char* name, char* value);   // an alias: another name
// An integer beyond the range of long, as its exact decimal text.
void add_huge_int_to_dict(char* name, char* digits);

// Writes the replacement of the identifier `text` (`length` bytes) to `stream`.
void output_substitution(FILE* stream, const char* text, std::size_t length);
// The same for a NUL-ended identifier.
void output_substitution(FILE* stream, const char* text);

// Storage of `size` bytes for a text that the table will own; lasts until
// the next init_dict. Sixteen bytes behind it are always readable, so that
// names can be compared a word at a time.
char* alloc_dict_text(std::size_t size);
// Gives back a text of `size` bytes from alloc_dict_text that nothing uses
// any more, for reuse by a later text of that size.
void release_dict_text(char* text, std::size_t size);
// Takes over storage from malloc that holds a text at its start, and frees
// it at the next init_dict; false, with nothing taken, when there is no
// memory to keep the block on record.
bool adopt_dict_text(char* storage);
