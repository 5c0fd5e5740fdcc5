// The directive interpreter: the seven actions over one small state,
// directive_items, that copy text, replace identifiers and read `#define` lines
// into the table; and the same actions for a whole common directive line at once.

#include <algorithm>
#include <cstdlib>

#include "../dict.h"
#include "../dict/replace.h"
#include "classes.h"
#include "knobs.h"
#include "private.h"

int directive_items;

namespace {

char* the_key;  // name of the directive being read

void forget_lines_ahead();

// Inline: left to the compiler, it became a call once end_line was inlined, and long lines paid.
[[gnu::always_inline]] inline void echo() { write_out(yytext, yyleng); }

void write_replacement() {  // as the skimmer does: the token lies in the buffer, the slack behind it
  char digits[digits_room];
  replacement r{};
  find_replacement(yytext, yyleng, digits, r);
  write_out(r.text, r.length);
}

std::size_t token_offset() { return static_cast<std::size_t>(yytext - buffer->storage); }

void drop_unused_key() {  // never stored without a value: the copy goes back to the table's storage
  if (directive_items != 2) return;
  release_dict_text(the_key, std::strlen(the_key) + 1);
  the_key = nullptr;
}

void malformed_directive() {  // ends defsub; a check reports it and passes over the rest of its line
  if (checker == nullptr) {
    error_message("Error: Malformed directive\n");
    flush_output();
    end_run(1);
  }
  if (directive_items == skipping_line) return;
  checker->malformed(token_offset());
  drop_unused_key();
  directive_items = skipping_line;
}

struct integer_digits {
  bool negative;
  const char* first;  // past leading zeros; the last digit is always kept
};

integer_digits digits_of_integer(const char* text, const char* end) {
  const char* p = text;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  while (p < end - 1 && *p == '0') ++p;
  return {negative, p};
}

// 1 to 8 digits at `p`, eight bytes readable (the slack): the bytes past them are
// shifted out, and the digits summed in pairs, fours and eights, each a product.
std::uint64_t value_of_digits(const char* p, std::size_t count) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  w = (w << (8 * (8 - count))) & 0x0F0F0F0F0F0F0F0FULL;  // leading zeros where the bytes were shifted out
  w = (w * (1 + (10 << 8))) >> 8 & 0x00FF00FF00FF00FFULL;
  w = (w * (1 + (100 << 16))) >> 16 & 0x0000FFFF0000FFFFULL;
  return (w * (1 + (10000ULL << 32))) >> 32;
}

bool long_of_integer(const char* text, const char* end, long& value) {
  // Most values have no sign and a few digits, whose leading zeros add nothing.
  if (end - text <= 8 && is_digit(static_cast<unsigned char>(*text))) {
    value = static_cast<long>(value_of_digits(text, static_cast<std::size_t>(end - text)));
    return true;
  }
  integer_digits n = digits_of_integer(text, end);
  auto count = static_cast<std::size_t>(end - n.first);
  if (count > 19) return false;
  // The digits before the last eight, then those: at most 19 fit 64 bits.
  std::uint64_t magnitude = 0;
  if (count > 16) {
    magnitude = value_of_digits(n.first, count - 16) * 100000000;
    count = 16;
  }
  if (count > 8) magnitude = (magnitude + value_of_digits(end - count, count - 8)) * 100000000;
  magnitude += value_of_digits(end - std::min<std::size_t>(count, 8), std::min<std::size_t>(count, 8));
  std::uint64_t limit = n.negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  value = n.negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
  return true;
}

void store_integer() {  // beyond long's range the value is kept exactly, as normalised decimal text
  const char* end = yytext + yyleng;
  long value = 0;
  char* text = nullptr;
  if (long_of_integer(yytext, end, value)) {
    add_int_to_dict(the_key, value);
  } else {
    integer_digits n = digits_of_integer(yytext, end);
    auto digits = static_cast<std::size_t>(end - n.first);
    text = alloc_dict_text(digits + 2);
    char* q = text;
    if (n.negative) *q++ = '-';
    std::memcpy(q, n.first, digits);
    q[digits] = 0;
    add_huge_int_to_dict(the_key, text);
  }
  if (checker != nullptr) checker->integer_stored(value, text);
}

// The adoption trick: a very long token fills the buffer from its start, as the
// buffer grew for it. The storage itself goes to the table, and the scan goes on
// in fresh storage of the same capacity, the bytes after the token in place: no
// copy as large as the token, nor its memory. Short of memory, it is copied.
char* stash_token() {
  input_buffer* b = buffer;
  std::size_t end = yyleng;
  if (yytext != b->storage || end < least_adopted_size) return stash_str(yytext, yyleng);
  auto* fresh = static_cast<char*>(std::calloc(b->capacity + 2 + input_slack, 1));
  if (fresh == nullptr) return stash_str(yytext, yyleng);
  if (!adopt_dict_text(b->storage)) {
    std::free(fresh);
    return stash_str(yytext, yyleng);
  }
  std::memcpy(fresh + end, b->storage + end, b->fill + 2 - end);  // the NUL behind the token included
  char* token = b->storage;
  b->storage = fresh;
  return token;  // ends in the NUL that the scan put behind it
}

void store_value(int rule) {
  if (rule == INTEGER_RULE) {
    store_integer();
  } else if (rule == STRING_RULE) {
    add_str_to_dict(the_key, stash_token());
  } else {
    add_id_to_dict(the_key, stash_str(yytext, yyleng));
  }
  directive_items = 3;
  if (checker != nullptr) checker->value_stored(rule, token_offset() + yyleng);
}

// An integer or string where the name should be, or any item after the value:
// the line then does not vanish, and the next line follows the text directly.
void write_in_directive(int rule) {
  if (directive_items == skipping_line) return;
  if (checker != nullptr) checker->written(token_offset(), yyleng, the_key);
  if (rule == IDENTIFIER_RULE)
    write_replacement();
  else
    echo();
}

// Inline also where a whole directive line is taken, whose call it was.
[[gnu::always_inline]] inline void end_line() {
  count_lines(1);
  if (directive_items == 0) {
    echo();
    if (out_is_terminal) flush_output();
  } else if (directive_items < 3) {
    if (checker != nullptr)
      checker->too_few_items();
    else
      error_message("Error: too few items in directive\n");
    drop_unused_key();
  } else if (checker != nullptr) {
    checker->directive_end();
  }
  directive_items = 0;
}

}  // namespace

void reset_interpreter() {
  forget_lines_ahead();
  directive_items = 0;
  the_key = nullptr;
  line_no = 1;
}

void count_lines(std::size_t n) { line_no += static_cast<std::int64_t>(n); }

void run_action(int rule) {
  if (knobs::trace_tokens) {
    knobs::trace_token(rule, yytext, yyleng);
    return;
  }
  switch (rule) {  // ORDER RULES
    case KEYWORD_RULE:
      if (directive_items == skipping_line) break;
      if (checker != nullptr) checker->directive_start(token_offset());
      drop_unused_key();
      directive_items = 1;
      break;
    case INTEGER_RULE:
    case STRING_RULE:
      if (directive_items == 0) {
        echo();
      } else if (directive_items == 2) {
        store_value(rule);
      } else {
        write_in_directive(rule);
      }
      break;
    case IDENTIFIER_RULE:
      if (directive_items == 0) {
        write_replacement();
      } else if (directive_items == 1) {
        the_key = stash_str(yytext, yyleng);
        directive_items = 2;
      } else if (directive_items == 2) {
        store_value(rule);
      } else {
        write_in_directive(rule);
      }
      break;
    case BLANKS_RULE:
      if (directive_items == 0) echo();
      break;
    case NEWLINE_RULE:
      end_line();
      break;
    case OTHER_RULE:
      if (directive_items != 0) malformed_directive();
      echo();
      break;
  }
}

// ---- Directive lines taken whole ----

namespace {

// The slack behind the mark ends every name. Inline: a directive has one or two, most one step.
[[gnu::always_inline]] inline std::size_t end_of_name(const unsigned char* s, std::size_t p) {
  for (;; p += 16)
    if (unsigned others = ~name_bytes_at(s + p) & 0xFFFFu) return p + static_cast<unsigned>(__builtin_ctz(others));
}

std::size_t end_of_digits(const unsigned char* s, std::size_t p) {  // and every integer
  for (;; p += 16) {
    __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p)), _mm_set1_epi8('0'));
    auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v)));
    if (unsigned others = ~digits & 0xFFFFu) return p + static_cast<unsigned>(__builtin_ctz(others));
  }
}

struct plain_directive {
  std::size_t name, name_end;
  std::size_t value, value_end;
  int rule;
  std::size_t newline;
};

// The keyword, blanks and a name; the loops stop at the mark, in no class they take.
bool directive_name_at(const unsigned char* s, std::size_t p, std::size_t fill, std::size_t& name,
                       std::size_t& name_end) {
  while (is_blank(s[p])) ++p;
  if (fill - p < keyword.size() + 1 || std::memcmp(s + p, keyword.data(), keyword.size()) != 0 ||
      !is_blank(s[p + keyword.size()]))
    return false;
  p += keyword.size();
  while (is_blank(s[p])) ++p;
  if (!is_letter(s[p])) return false;
  name = p;
  name_end = end_of_name(s, p);
  return true;
}

bool find_plain_value(plain_directive& d) {
  const auto* s = reinterpret_cast<const unsigned char*>(buffer->storage);
  const std::size_t fill = buffer->fill;
  std::size_t p = d.name_end;
  while (is_blank(s[p])) ++p;
  d.value = p;
  if (is_digit(s[p]) || (byte_classes[s[p]] == SIGN_CLASS && is_digit(s[p + 1]))) {
    p = end_of_digits(s, p + 1);
    d.rule = INTEGER_RULE;
  } else if (s[p] == '"') {
    p = skip_string_body(s, p + 1, fill);
    if (s[p] != '"') return false;
    ++p;
    d.rule = STRING_RULE;
  } else if (is_letter(s[p])) {
    p = end_of_name(s, p);
    d.rule = IDENTIFIER_RULE;
  } else {
    return false;
  }
  d.value_end = p;
  while (is_blank(s[p])) ++p;
  if (p >= fill || s[p] != '\n') return false;
  d.newline = p;
  return true;
}

// ---- The directives ahead ----

// A store into a large table waits for memory at each step: the index's group,
// the bucket, its chain's items. Where directive lines follow one another, as in
// a generated header, lines are read ahead of their stores, the places they need
// asked for as each is read and the items those lead to a few lines later, so
// that the waits overlap. Every common line is read once, into this queue; only
// speed depends on how far ahead it reads.
constexpr unsigned lines_ahead = 8;  // a power of two
constexpr unsigned second_ask = 3;   // lines ahead: the items their places lead to
struct line_ahead {
  std::size_t start;
  plain_directive d;        // where it is a directive line of the common shape,
  store_request name_keys;  // which its name's keys tell: none elsewhere
  look_up_request target;   // of the name its alias stands for; none when the value is no identifier
};
line_ahead ahead[lines_ahead];
// Lines read since the queue began, and of those taken or passed: the lines
// between are ahead[n % lines_ahead], in buffer order.
std::uint64_t lines_found, lines_passed;
std::size_t ahead_scanned;    // where the next line to read starts
std::uint64_t ahead_refills;  // the buffer's refills when the queue began, whose positions it holds

void forget_lines_ahead() {
  lines_found = lines_passed = 0;
  ahead_scanned = 0;
  ahead_refills = 0;
}

// With `ask`, the places of a directive's store are asked for; returns the next line.
std::size_t read_line_ahead(line_ahead& line, std::size_t p, bool ask) {
  line.start = p;
  line.name_keys = store_request{};
  line.target = look_up_request{};
  plain_directive& d = line.d;
  if (directive_name_at(reinterpret_cast<const unsigned char*>(buffer->storage), p, buffer->fill, d.name,
                        d.name_end) &&
      find_plain_value(d)) {
    if (ask) {
      line.name_keys = ask_for_store(buffer->storage + d.name, d.name_end - d.name);
      // An alias's store walks to the name it stands for.
      if (d.rule == IDENTIFIER_RULE) line.target = ask_for_place(buffer->storage + d.value, d.value_end - d.value);
    }
    return d.newline + 1;
  }
  d.rule = NO_RULE;
  const std::size_t fill = buffer->fill;
  const void* newline = std::memchr(buffer->storage + p, '\n', fill - p);
  return newline == nullptr ? fill : static_cast<std::size_t>(static_cast<const char*>(newline) - buffer->storage) + 1;
}

// The queue's counts stay in registers over the reads, which cannot change them.
void read_ahead(unsigned most, bool ask) {
  const std::size_t fill = buffer->fill;
  std::uint64_t found = lines_found;
  std::size_t scanned = ahead_scanned;
  for (unsigned k = 0; k < most && found - lines_passed < lines_ahead && scanned < fill; ++k)
    scanned = read_line_ahead(ahead[found++ % lines_ahead], scanned, ask);
  lines_found = found;
  ahead_scanned = scanned;
}

// Read now where the queue does not hold it, its entries stale after a refill
// or a jump elsewhere; asking for nothing, as its store follows at once.
const line_ahead& line_at(std::size_t line) {
  if (ahead_refills == buffer_refills)
    while (lines_passed != lines_found && ahead[lines_passed % lines_ahead].start < line) ++lines_passed;
  if (ahead_refills != buffer_refills || lines_passed == lines_found ||
      ahead[lines_passed % lines_ahead].start != line) {
    ahead_refills = buffer_refills;
    lines_passed = 0;
    lines_found = 1;
    ahead_scanned = read_line_ahead(ahead[0], line, false);
  }
  return ahead[lines_passed % lines_ahead];
}

// Only a directive line that follows another makes reading ahead pay: one alone
// among other lines, as in code, has no store ahead to ask for. The mark stops the blanks.
bool next_line_may_be_directive(std::size_t next) {
  const auto* s = reinterpret_cast<const unsigned char*>(buffer->storage);
  while (is_blank(s[next])) ++next;
  return s[next] == '#';
}

// The same tokens and actions in the same order, with no match and dispatch for
// each; blanks do nothing in a directive. The line stays at the queue's head
// until taken, so that reading ahead does not overwrite it.
void take_directive_line(const line_ahead& line, bool more) {
  const plain_directive& d = line.d;
  if (checker != nullptr) checker->directive_start(line.start);
  if (more) {
    read_ahead(1, true);  // a series of directives needs one each, and a second while the queue grows
    if (lines_found - lines_passed < lines_ahead) [[unlikely]]
      read_ahead(1, true);
    if (lines_found - lines_passed > second_ask)
      ask_for_store_records(ahead[(lines_passed + second_ask) % lines_ahead].name_keys,
                            ahead[(lines_passed + second_ask) % lines_ahead].target);
  }
  if (line.name_keys.name.fingerprint != 0) expect_store(line.name_keys);
  char* text = buffer->storage;
  the_key = stash_str(text + d.name, d.name_end - d.name);
  directive_items = 2;
  yytext = text + d.value;  // no NUL behind it, which no store needs
  yyleng = d.value_end - d.value;
  store_value(d.rule);  // which takes the keys expected
  end_line();
}

}  // namespace

std::size_t take_plain_directive(std::size_t line) {
  for (const line_ahead* head = &line_at(line); head->d.rule != NO_RULE;) {
    line = head->d.newline + 1;
    const bool more = next_line_may_be_directive(line);
    take_directive_line(*head, more);
    ++lines_passed;
    if (!more) break;
    if (lines_passed == lines_found) read_ahead(1, true);
    if (lines_passed == lines_found) break;  // the buffered bytes end here
    head = &ahead[lines_passed % lines_ahead];
  }
  return line;
}
