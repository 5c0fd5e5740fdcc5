// The replacement of an identifier: aliases followed off cycles, then the value
// where the walk ends, or the name at which it stopped. Cycles are never looked for
// here: the flags that every store keeps say where a walk must stop.

#include <cstddef>
#include <cstdlib>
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

replacement replacement_at_end(alias_end& end, char (&digits)[digits_room]) {
  if (end.item == nullptr) return {end.name, end.length};
  if (end.item->in_cycle != 0) {
    // A cycle's flags change with stores of its names, not all on the walk.
    end.walk.count = walk_names + 1;
    return {end.name, end.length};
  }
  return replacement_of(end.item, end.name, end.length, digits);
}

replacement replacement_of_alias(const dict_item* item, const char* name, std::size_t length,
                                 char (&digits)[digits_room], alias_walk* walk) {
  alias_end end;  // set by the walk, which never comes back to nothing
  walk_aliases(item, name, length, nullptr, end);
  replacement r = replacement_at_end(end, digits);
  if (walk != nullptr) *walk = end.walk;
  return r;
}

namespace {

std::uint64_t defined_slowly;

[[gnu::noinline]] replacement find_replacement_slowly(const char* name, std::size_t length,
                                                      char (&digits)[digits_room]) {
  std::uint32_t fingerprint = 0;
  const dict_item* item = find_item(name, length, fingerprint);
  if (item != nullptr) ++defined_slowly;
  return replacement_made_ready(item, name, length, fingerprint, digits);
}

}  // namespace

std::uint64_t defined_look_ups() { return defined_slowly; }

// Called for nearly every identifier: optimised as one program, it goes into the
// skim itself (a call costs a sixth more instructions on code). Elsewhere it is a
// call, which GCC warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] unsigned find_replacement(const char* name, std::size_t length, char (&digits)[digits_room],
                                                 replacement& r) {
  if (length <= short_name) [[likely]] {
    word_pair words = words_of_name(name, length);
    std::uint32_t key = ready_key(words);
    std::size_t set = ready_set(key);
    // Two names of a set seldom share a tag: the first way tagged decides.
    if (unsigned tagged = ways_tagged(ready_tags + set, ready_tag(key))) [[likely]] {
      const ready_entry* entry = ready_cache + set + static_cast<unsigned>(__builtin_ctz(tagged)) / 2;
      if (((entry->name[0] ^ words.low) | (entry->name[1] ^ words.high)) == 0) [[likely]] {
        r = {entry->text, entry->length};
        return entry->defined;
      }
    }
  }
  r = find_replacement_slowly(name, length, digits);
  return 0;  // counted by the slow way itself
}
#pragma GCC diagnostic pop

void output_substitution(FILE* stream, const char* text, std::size_t length) {
  padded_text copy;
  char digits[digits_room];
  replacement r{};
  find_replacement(pad_text(copy, text, length), length, digits, r);
  yy_output(stream, r.text, r.length);
  free_padded(copy);
}

void output_substitution(FILE* stream, const char* text) { output_substitution(stream, text, std::strlen(text)); }
