// The byte classes the token rules are written in: one at a time from a table,
// and 64 at a time as bit masks for the skimmer and the directive lines, 16 or
// 32 bytes a step (with AVX2, 32 take half the instructions).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if !defined(__SSE2__)
#error "the classes are worked out with SSE2, which every x86-64 processor has"
#endif
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#define DEFSUB_WIDE_CLASSES
#include <immintrin.h>
#endif

// ORDER CLASSES: the enum and make_class_table
enum byte_class : unsigned char {
  OTHER_CLASS,    // NUL, control bytes, punctuation not named below, 127-255
  BLANK_CLASS,    // space, tab
  NEWLINE_CLASS,  // line feed
  QUOTE_CLASS,    // "
  HASH_CLASS,     // #
  SIGN_CLASS,     // + -
  DIGIT_CLASS,    // 0-9
  LETTER_CLASS,   // A-Z a-z _
};

constexpr std::array<unsigned char, 256> make_class_table() {
  std::array<unsigned char, 256> table{};  // OTHER_CLASS everywhere else
  table[' '] = table['\t'] = BLANK_CLASS;
  table['\n'] = NEWLINE_CLASS;
  table['"'] = QUOTE_CLASS;
  table['#'] = HASH_CLASS;
  table['+'] = table['-'] = SIGN_CLASS;
  for (int c = '0'; c <= '9'; ++c) table[c] = DIGIT_CLASS;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = LETTER_CLASS;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = LETTER_CLASS;
  table['_'] = LETTER_CLASS;
  return table;
}

inline constexpr std::array<unsigned char, 256> byte_classes = make_class_table();
static_assert(byte_classes['_'] == LETTER_CLASS && byte_classes[0] == OTHER_CLASS);
static_assert(byte_classes[0x80] == OTHER_CLASS && byte_classes['\r'] == OTHER_CLASS);

inline bool is_blank(unsigned char c) { return byte_classes[c] == BLANK_CLASS; }
inline bool is_digit(unsigned char c) { return byte_classes[c] == DIGIT_CLASS; }
inline bool is_letter(unsigned char c) { return byte_classes[c] == LETTER_CLASS; }
// ORDER CLASSES: digits and letters are the last two classes.
inline bool is_name_byte(unsigned char c) { return byte_classes[c] >= DIGIT_CLASS; }
static_assert(DIGIT_CLASS + 1 == LETTER_CLASS && LETTER_CLASS == 7);

struct block {  // bit k for byte k of a 64-byte block
  std::uint64_t letters;   // letters and underscores: an identifier may start
  std::uint64_t names;     // letters, underscores and digits: it goes on
  std::uint64_t stops;     // letters, quotes, `#` and NUL: where the skimmer looks
  std::uint64_t newlines;
};

// Letters (with '_') and digits of 16 bytes as byte masks: x lies in
// [lo, lo + n] when x - lo, taken unsigned, is its own minimum with n.
struct letters_and_digits {
  __m128i letter, digit;
};
[[gnu::always_inline]] inline letters_and_digits letters_and_digits_of(__m128i v) {
  __m128i folded = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  __m128i alpha = _mm_cmpeq_epi8(_mm_min_epu8(folded, _mm_set1_epi8(25)), folded);
  __m128i from_zero = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return {_mm_or_si128(alpha, _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))),
          _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero)};
}

[[gnu::always_inline]] inline block classify_block_narrow(const unsigned char* p) {
  auto bytes = [](char c) { return _mm_set1_epi8(c); };
  block b{0, 0, 0, 0};
  for (unsigned q = 0; q < 4; ++q) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{16} * q));
    auto [letter, digit] = letters_and_digits_of(v);
    __m128i looks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bytes('"')), _mm_cmpeq_epi8(v, bytes('#'))),
                                 _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    auto bits = [](__m128i m) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))); };
    unsigned shift = 16 * q;
    b.letters |= bits(letter) << shift;
    b.names |= bits(_mm_or_si128(letter, digit)) << shift;
    b.stops |= bits(_mm_or_si128(letter, looks)) << shift;
    b.newlines |= bits(_mm_cmpeq_epi8(v, bytes('\n'))) << shift;
  }
  return b;
}

// A directive's name is found to its end 16 bytes a step, as its block's would be.
inline unsigned name_bytes_at(const unsigned char* p) {
  auto [letter, digit] = letters_and_digits_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
}

#ifdef DEFSUB_WIDE_CLASSES
[[gnu::target("avx2")]] inline std::uint64_t mask_of(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

// The wide trick: each byte's two halves index two tables of kind bits, and the
// kinds both halves allow are the byte's: two look-ups give every class at once,
// where comparisons took two or three instructions each. Bit 7, which a byte
// mask reads directly, is the newline's.
namespace wide_kinds {
constexpr std::uint8_t letter_a = 0x01;    // A-O, a-o: high half 4 or 6, low 1 to F
constexpr std::uint8_t letter_b = 0x02;    // P-Z, p-z: high half 5 or 7, low 0 to A
constexpr std::uint8_t underscore = 0x04;  // high half 5, low F
constexpr std::uint8_t digit = 0x08;
constexpr std::uint8_t quote = 0x10;
constexpr std::uint8_t number_sign = 0x20;
constexpr std::uint8_t nul = 0x40;
constexpr std::uint8_t newline = 0x80;
constexpr std::uint8_t letters = letter_a | letter_b | underscore;
constexpr std::uint8_t names = letters | digit;
constexpr std::uint8_t stops = letters | quote | number_sign | nul;
}  // namespace wide_kinds

// In memory: set up in registers, these took as many instructions as a block's
// classes, at every block, since the skimmer needs its registers for itself.
struct wide_constants {
  std::uint8_t by_low_half[32], by_high_half[32], low_half[32], letters[32], names[32], stops[32], to_top_bit[32];
};
extern const wide_constants wide_bytes;  // opaque here, so that no block sets them up again

[[gnu::target("avx2")]] inline __m256i wide_constant(const std::uint8_t (&bytes)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The bits of `wanted` kept, all below bit 7, carry into it when added to 0x7F.
[[gnu::target("avx2")]] inline std::uint64_t mask_of_kinds(__m256i kinds, const std::uint8_t (&wanted)[32],
                                                           const std::uint8_t (&to_top_bit)[32]) {
  return mask_of(_mm256_add_epi8(_mm256_and_si256(kinds, wide_constant(wanted)), wide_constant(to_top_bit)));
}

[[gnu::target("avx2")]] inline block classify_block_wide(const unsigned char* p) {
  block b{0, 0, 0, 0};
  const wide_constants& c = wide_bytes;
#pragma GCC unroll 2
  for (unsigned q = 0; q < 2; ++q) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + std::size_t{32} * q));
    __m256i low = _mm256_and_si256(v, wide_constant(c.low_half));
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), wide_constant(c.low_half));
    __m256i kinds = _mm256_and_si256(_mm256_shuffle_epi8(wide_constant(c.by_low_half), low),
                                     _mm256_shuffle_epi8(wide_constant(c.by_high_half), high));
    unsigned shift = 32 * q;
    b.letters |= mask_of_kinds(kinds, c.letters, c.to_top_bit) << shift;
    b.names |= mask_of_kinds(kinds, c.names, c.to_top_bit) << shift;
    b.stops |= mask_of_kinds(kinds, c.stops, c.to_top_bit) << shift;
    b.newlines |= mask_of(kinds) << shift;
  }
  return b;
}
#endif

template <bool wide>
[[gnu::always_inline]] inline block classify_at(const unsigned char* p) {
#ifdef DEFSUB_WIDE_CLASSES
  if constexpr (wide) return classify_block_wide(p);
#endif
  return classify_block_narrow(p);
}

// Guarded: a shift by 64 is undefined.
inline std::uint64_t bits_from(std::size_t k) { return k < 64 ? ~std::uint64_t{0} << k : 0; }

#ifdef DEFSUB_WIDE_CLASSES
// skip_string_body_wide's steps: the first quote, newline or NUL from `i`, else where fewer
// than 32 bytes are left. The skimmer takes them in its own body: a call there spills its
// registers wherever the link puts the two in different partitions.
[[gnu::target("avx2")]] inline std::size_t skip_32_at_a_time(const unsigned char* s, std::size_t i, std::size_t fill) {
  for (; i + 32 <= fill; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i ends = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
        _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
    if (auto found = static_cast<unsigned>(_mm256_movemask_epi8(ends)))
      return i + static_cast<unsigned>(__builtin_ctz(found));
  }
  return i;
}
#endif
