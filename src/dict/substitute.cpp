// The replacement of an identifier: aliases followed while they are not on
// a cycle, then the value where the walk ends, or the name at which it
// stopped. Cycles are never looked for here: the flags that every store
// keeps say where a walk must stop.

#include <cstring>

#include "../lex.yy.h"
#include "private.h"

std::size_t literal_length(const char* literal) {
  // The closing quote is there: a literal holds no other.
  const auto* close = static_cast<const char*>(rawmemchr(literal + 1, '"'));
  return static_cast<std::size_t>(close - literal) + 1;
}

char* format_decimal(char* end, long value) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  auto magnitude = static_cast<unsigned long>(value);
  if (value < 0) magnitude = 0 - magnitude;
  while (magnitude >= 100) {
    auto pair = static_cast<unsigned>(magnitude % 100);
    magnitude /= 100;
    p -= 2;
    std::memcpy(p, pairs + std::size_t{2} * pair, 2);
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, pairs + std::size_t{2} * magnitude, 2);
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (value < 0) *--p = '-';
  return p;
}

replacement replacement_of_alias(const dict_item* item, const char* name, std::size_t length,
                                 char (&digits)[digits_room]) {
  const name_index index = current_name_index();
  while (item != nullptr && item->tag == ID_TAG && item->in_cycle == 0) {
    name = item->text_value;  // a stored text: readable behind its end
    length = std::strlen(name);
    item = find_name(index, name, length);
  }
  if (item == nullptr || item->in_cycle != 0) return {name, length};
  return replacement_of(item, name, length, digits);
}

ready_entry ready_cache[ready_entries];

replacement make_ready(const dict_item* item, const char* name, std::size_t length, char (&digits)[digits_room]) {
  replacement r = replacement_of(item, name, length, digits);
  if (r.length > sizeof ready_cache[0].text) return r;
  ready_entry& entry = ready_cache[ready_place(item)];
  entry.item = item;
  entry.stores = item->tag == ID_TAG ? alias_stamp() : 0;
  entry.length = static_cast<std::uint32_t>(r.length);
  std::memcpy(entry.text, r.text, r.length);
  return {entry.text, entry.length};
}

void forget_ready(const dict_item* item) {
  ready_entry& entry = ready_cache[ready_place(item)];
  if (entry.item == item) entry.item = nullptr;
}

void forget_all_ready() { std::memset(static_cast<void*>(ready_cache), 0, sizeof ready_cache); }

void output_substitution(FILE* stream, const char* text, std::size_t length) {
  const dict_item* item = find_item_of(text, length);
  char digits[digits_room];
  replacement r = item != nullptr ? replacement_of(item, text, length, digits) : replacement{text, length};
  yy_output(stream, r.text, r.length);
}

void output_substitution(FILE* stream, const char* text) { output_substitution(stream, text, std::strlen(text)); }
