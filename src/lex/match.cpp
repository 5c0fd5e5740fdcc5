// The matcher: the seven token rules as one automaton over the byte classes,
// longest match with back-up, resumable where a refill stopped it. It touches
// no stream and no scan state, so the split can be tested on plain bytes.

#include "classes.h"
#include "private.h"

#ifdef DEFSUB_WIDE_CLASSES
// Here, away from the skimmer, whose compiler would set the values up in registers again.
alignas(32) const wide_constants wide_bytes = [] {
  using namespace wide_kinds;
  wide_constants c{};
  // Both 16-byte lanes alike: the shuffle looks up within each lane.
  for (int k = 0; k < 32; ++k) {
    int half = k % 16;
    std::uint8_t by_low = 0;
    if (half >= 1) by_low |= letter_a;
    if (half <= 0xA) by_low |= letter_b;
    if (half == 0xF) by_low |= underscore;
    if (half <= 9) by_low |= digit;
    if (half == 2) by_low |= quote;
    if (half == 3) by_low |= number_sign;
    if (half == 0) by_low |= nul;
    if (half == 0xA) by_low |= newline;
    c.by_low_half[k] = by_low;
    static constexpr std::uint8_t by_high[16] = {nul | newline,         0,        quote | number_sign, digit, letter_a,
                                                 letter_b | underscore, letter_a, letter_b};
    c.by_high_half[k] = by_high[half];
    c.low_half[k] = 0x0F;
    c.letters[k] = wide_kinds::letters;
    c.names[k] = wide_kinds::names;
    c.stops[k] = wide_kinds::stops;
    c.to_top_bit[k] = 0x7F;
  }
  return c;
}();
#endif

namespace {

// The newline makes it no string; a NUL may be the end-of-buffer mark.
bool ends_string_body(unsigned char c) { return c == '"' || c == '\n' || c == 0; }

int complete(match& m, int rule, std::size_t end) {
  m.rule = rule;
  m.end = end;
  return rule;
}

int back_up(match& m) { return complete(m, m.backup_rule, m.backup_end); }

int need_more(match& m, std::size_t cursor) {
  m.cursor = cursor;
  return NO_RULE;
}

}  // namespace

std::size_t skip_string_body(const unsigned char* s, std::size_t i, std::size_t fill) {
  for (;;) {
    // Bodies can be long: sixteen bytes at a time while they lie before the mark.
    while (i + 16 <= fill) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i ends =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                       _mm_cmpeq_epi8(v, _mm_setzero_si128()));
      auto found = static_cast<unsigned>(_mm_movemask_epi8(ends));
      if (found != 0) {
        i += static_cast<unsigned>(__builtin_ctz(found));
        break;
      }
      i += 16;
    }
    while (!ends_string_body(s[i])) ++i;
    // Only here is a NUL of the input told from the mark, by its position.
    if (s[i] != 0 || i == fill) return i;
    ++i;
  }
}

#ifdef DEFSUB_WIDE_CLASSES
namespace {
bool wide_strings;  // the matcher skips string bodies 32 bytes a step
}  // namespace

void skip_strings_wide(bool wide) { wide_strings = wide; }

std::size_t skip_string_body_wide(const unsigned char* s, std::size_t i, std::size_t fill) {
  i = skip_32_at_a_time(s, i, fill);
  // The 16-byte code after must not start with the vector registers' upper
  // halves dirty, as the compiler leaves them across the tail call: where the
  // change costs, a skim over a long line of strings ran at half its speed.
  _mm256_zeroupper();
  return skip_string_body(s, i, fill);  // which tells a NUL of the input from the mark
}
#endif

// The loops stop at the mark because NUL belongs to no class they take.
int run_match(match& m, const unsigned char* s, std::size_t fill) {
  std::size_t i = m.cursor;
  for (;;) {
    switch (m.state) {
      case START_STATE: {
        unsigned char c = s[i];
        if (i == fill) return need_more(m, i);
        ++i;
        switch (byte_classes[c]) {
          case LETTER_CLASS:
            m.state = IDENTIFIER_STATE;
            break;
          case DIGIT_CLASS:
            m.state = INTEGER_STATE;
            break;
          case BLANK_CLASS:
            m.state = BLANKS_STATE;
            break;
          case NEWLINE_CLASS:
            return complete(m, NEWLINE_RULE, i);  // no look-ahead
          case QUOTE_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.state = STRING_STATE;
            break;
          case HASH_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.keyword_seen = 1;
            m.state = KEYWORD_STATE;
            break;
          case SIGN_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.state = SIGN_STATE;
            break;
          default:
            return complete(m, OTHER_RULE, i);
        }
        break;
      }
      case IDENTIFIER_STATE:
        while (is_name_byte(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, IDENTIFIER_RULE, i);
      case INTEGER_STATE:
        while (is_digit(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, INTEGER_RULE, i);
      case BLANKS_STATE:
        while (is_blank(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        if (s[i] != '#') return complete(m, BLANKS_RULE, i);
        m.backup_rule = BLANKS_RULE, m.backup_end = i;
        m.keyword_seen = 1;
        m.state = KEYWORD_STATE;
        ++i;
        break;
      case KEYWORD_STATE:
        while (m.keyword_seen < keyword.size() && s[i] == static_cast<unsigned char>(keyword[m.keyword_seen])) {
          ++i;
          ++m.keyword_seen;
        }
        if (i == fill) return need_more(m, i);
        if (m.keyword_seen < keyword.size() || !is_blank(s[i])) return back_up(m);
        m.state = KEYWORD_BLANKS_STATE;
        ++i;
        break;
      case KEYWORD_BLANKS_STATE:
        while (is_blank(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, KEYWORD_RULE, i);
      case SIGN_STATE:
        if (i == fill) return need_more(m, i);
        if (!is_digit(s[i])) return back_up(m);
        m.state = INTEGER_STATE;
        ++i;
        break;
      case STRING_STATE:
#ifdef DEFSUB_WIDE_CLASSES
        i = wide_strings ? skip_string_body_wide(s, i, fill) : skip_string_body(s, i, fill);
#else
        i = skip_string_body(s, i, fill);
#endif
        if (s[i] == '"') return complete(m, STRING_RULE, i + 1);  // no look-ahead
        if (s[i] == '\n') return back_up(m);
        return need_more(m, i);
    }
  }
}

int finish_at_end(match& m) {
  switch (m.state) {
    case IDENTIFIER_STATE:
      return complete(m, IDENTIFIER_RULE, m.cursor);
    case INTEGER_STATE:
      return complete(m, INTEGER_RULE, m.cursor);
    case BLANKS_STATE:
      return complete(m, BLANKS_RULE, m.cursor);
    case KEYWORD_BLANKS_STATE:
      return complete(m, KEYWORD_RULE, m.cursor);
    default:
      return back_up(m);
  }
}
