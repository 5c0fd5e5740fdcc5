// The definition table: every name defined so far with its latest value, the
// alias-cycle flags that every store keeps true, and the writing of an
// identifier's replacement. What the scanner's fast paths need beyond this
// sits in dict/replace.h; the table's insides, for its own files and tests,
// in dict/private.h.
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

// When checking with unused definitions reported: each definition that
// the text after it never reached, in the order of their lines.
void report_unused_definitions();

// Storage of `size` bytes for a text that the table will own, until it is
// given back or the next init_dict. Sixteen bytes behind it are always
// readable, so that names can be compared a word at a time.
char* alloc_dict_text(std::size_t size);
// Gives back a text of `size` bytes (its NUL included) from alloc_dict_text
// or adopt_dict_text that nothing uses any more.
void release_dict_text(char* text, std::size_t size);
// Takes over storage from malloc that holds a text of least_adopted_size
// bytes or more at its start, sixteen readable bytes behind it, and frees
// it when the text is given back or at the next init_dict; false, with
// nothing taken, when there is no memory to keep the block on record.
constexpr std::size_t least_adopted_size = std::size_t{1} << 20;
bool adopt_dict_text(char* storage);
