// Checking: the places of a text's problems and their reports; the scan and
// actions are a run's. A column counts bytes from 1; a line is line_no, as each
// problem is found while its line is read (unused definitions at the end aside).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string_view>

#include "../dict.h"
#include "../dict/replace.h"
#include "classes.h"
#include "private.h"

namespace {

std::jmp_buf* memory_jump;  // where a check that runs out of memory ends
const char* check_label;
std::uint64_t problems;
int read_error;
std::uint64_t buffer_offset;  // input offset of the buffer's first byte
std::uint64_t accounted_to;   // input offset up to which the newlines are counted in line_start
std::uint64_t line_start;     // input offset of the first byte of the line of accounted_to
std::int64_t directive_line;
std::uint64_t directive_column;

// The last directive's value, for what follows it on its line.
std::uint64_t value_end;  // input offset just past it
int value_rule;
constexpr std::size_t shown_room = 40;  // bytes of a text shown in a report, at most
long stored_integer;               // an integer value as stored
const char* stored_huge_integer;  // or its digits, beyond long: the table's, kept while the line lasts
// The closing quote of a string value after a backslash meant as an escape; line 0 for none.
std::int64_t escape_line;
std::uint64_t escape_column;

// Written text is reported once a line, at its end or the next directive on it:
// a malformed directive later on the line is the report that counts, and drops it.
std::int64_t written_line;  // the last line whose written text was reported
struct written_report {
  bool pending;
  std::int64_t line;
  std::uint64_t column;
  bool before_name;      // else after the value
  bool integer_suffix;   // name bytes right after an integer value
  const char* name;      // of the directive, stored: lasts to the line's end
  char shown[4 * shown_room + 4];
  std::size_t shown_length;
};
written_report written;

// A column comes from the offset of its line's start, kept up to date from the
// newlines between one position asked for and the next and from the bytes a
// refill drops, so that each byte is looked at once however long the line.
void account_to(std::size_t q) {
  std::uint64_t at = buffer_offset + q;
  if (at <= accounted_to) return;
  std::size_t from = accounted_to - buffer_offset;
  const void* newline = memrchr(buffer->storage + from, '\n', q - from);
  if (newline != nullptr)
    line_start = buffer_offset + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer->storage) + 1;
  accounted_to = at;
}

std::uint64_t column_at(std::size_t q) {
  account_to(q);
  return buffer_offset + q - line_start + 1;
}

// Written straight into the messages' buffer, with no formatting call: a text
// that redefines its names often has a report for each. Without `whole`, no newline.
void report(std::int64_t line, std::uint64_t column, std::string_view kind, const std::string_view* parts,
            std::size_t count, bool whole = true) {
  ++problems;
  char digits[2][digits_room];
  char* line_digits_end = digits[0] + digits_room;
  char* line_digits = format_decimal(line_digits_end, line);
  char* column_digits_end = digits[1] + digits_room;
  char* column_digits = format_decimal(column_digits_end, static_cast<long>(column));
  const std::string_view head[] = {check_label,
                                   ":",
                                   {line_digits, static_cast<std::size_t>(line_digits_end - line_digits)},
                                   ":",
                                   {column_digits, static_cast<std::size_t>(column_digits_end - column_digits)},
                                   ": ",
                                   kind,
                                   ": "};
  auto add_size = [](std::size_t n, std::string_view part) { return n + part.size(); };
  const std::size_t length = std::accumulate(
      parts, parts + count, std::accumulate(std::begin(head), std::end(head), std::size_t{whole}, add_size), add_size);
  // In one piece where the buffer has room, as for most reports.
  char* room = yy_error_room(length);
  if (room == nullptr) {
    for (std::string_view part : head) error_message(part);
    for (std::size_t k = 0; k < count; ++k) error_message(parts[k]);
    if (whole) error_message("\n");
    return;
  }
  char* p = room;
  for (std::string_view part : head) p = static_cast<char*>(std::memcpy(p, part.data(), part.size())) + part.size();
  for (std::size_t k = 0; k < count; ++k)
    p = static_cast<char*>(std::memcpy(p, parts[k].data(), parts[k].size())) + parts[k].size();
  if (whole) *p = '\n';
  yy_error_written(length);
}

void report(std::int64_t line, std::uint64_t column, std::string_view kind, std::string_view text) {
  report(line, column, kind, &text, 1);
}

// A byte as C writes it in a character constant.
std::string_view printable(unsigned char c, char (&room)[8]) {
  switch (c) {
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  int n = c >= 0x20 && c < 0x7f ? std::snprintf(room, sizeof room, "'%c'", c) : std::snprintf(room, sizeof room, "'\\x%02x'", c);
  return {room, static_cast<std::size_t>(n)};
}

// To the line's end, a `#` (the next directive or a malformed byte) or the fill, trailing blanks
// left out, as C writes a string, cut to shown_room; the token at `at` has a NUL behind it.
std::size_t show_text_at(std::size_t at, std::size_t length, char* into) {
  const char* s = buffer->storage;
  const std::size_t behind = at + length;
  auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(k == behind ? byte_behind_token() : s[k]); };
  std::size_t end = at;
  while (end < buffer->fill && byte_at(end) != '\n' && byte_at(end) != '#' && end - at <= shown_room) ++end;
  bool cut = end - at > shown_room;
  if (cut) end = at + shown_room;
  while (!cut && end > at && is_blank(byte_at(end - 1))) --end;
  char* q = into;
  for (std::size_t k = at; k < end; ++k) {
    unsigned char c = byte_at(k);
    if (c == '\'' || c == '\\') {
      *q++ = '\\';
      *q++ = static_cast<char>(c);
    } else if (c == '\t') {
      *q++ = '\\';
      *q++ = 't';
    } else if (c >= 0x20 && c < 0x7f) {
      *q++ = static_cast<char>(c);
    } else {
      q += std::snprintf(q, 5, "\\x%02x", c);
    }
  }
  for (int dots = cut ? 3 : 0; dots > 0; --dots) *q++ = '.';
  return static_cast<std::size_t>(q - into);
}

void report_written() {
  if (!written.pending) return;
  written.pending = false;
  const std::string_view shown{written.shown, written.shown_length};
  if (written.before_name) {
    const std::string_view parts[] = {"text before the name is written to the output: '", shown,
                                      "'; the next line follows it directly"};
    report(written.line, written.column, "warning", parts, sizeof parts / sizeof *parts);
  } else if (written.integer_suffix) {
    char digits[digits_room];
    char* digits_end = digits + sizeof digits;
    char* start = format_decimal(digits_end, stored_integer);
    std::string_view value{start, static_cast<std::size_t>(digits_end - start)};
    if (stored_huge_integer != nullptr) value = stored_huge_integer;
    const bool cut = value.size() > shown_room;
    const std::string_view parts[] = {"text after the value is written to the output: '",
                                      shown,
                                      "'; ",
                                      written.name,
                                      " is defined as ",
                                      value.substr(0, shown_room),
                                      cut ? "..." : "",
                                      ", as integer values are decimal only; the next line follows it directly"};
    report(written.line, written.column, "warning", parts, sizeof parts / sizeof *parts);
  } else {
    const std::string_view parts[] = {"text after the value is written to the output: '", shown,
                                      "'; the next line follows it directly"};
    report(written.line, written.column, "warning", parts, sizeof parts / sizeof *parts);
  }
}

// ---- The hooks, which the scan calls at its events ----

void check_read_failure() { read_error = errno != 0 ? errno : EIO; }

void check_dropping(std::size_t start) {
  account_to(start);
  buffer_offset += start;
}

void check_directive_start(std::size_t line) {
  report_written();
  std::size_t sign = line;
  while (buffer->storage[sign] != '#') ++sign;
  // After an earlier directive on the line, nothing before it is written.
  bool text_before = directive_items == 0 && column_at(line) > 1;
  directive_line = line_no;
  directive_column = column_at(sign);
  if (text_before)
    report(directive_line, directive_column, "warning",
           "directive after other text on its line: the text is written, and the next line follows it directly");
}

void check_malformed(std::size_t at) {
  written.pending = false;  // this is the report of the line
  char room[8];
  auto byte = static_cast<unsigned char>(buffer->storage[at]);
  // A backslash before the value's closing quote meant an escape: what follows is the string's rest.
  char digits[digits_room];
  char* digits_end = digits + sizeof digits;
  char* escape_digits = digits_end;
  if (directive_items == 3 && escape_line == line_no)
    escape_digits = format_decimal(digits_end, static_cast<long>(escape_column));
  const bool escaped = escape_digits != digits_end;
  const std::string_view parts[] = {
      "malformed directive: ",
      printable(byte, room),
      byte == '"' ? " opens a string that does not end on its line" : " cannot stand in a directive",
      escaped ? "; a string has no escapes, so the value ended at the quote after the backslash, column " : "",
      {escape_digits, static_cast<std::size_t>(digits_end - escape_digits)},
      "; the rest of the line is skipped"};
  report(line_no, column_at(at), "error", parts, sizeof parts / sizeof *parts);
}

void check_value_stored(int rule, std::size_t end) {
  value_rule = rule;
  value_end = buffer_offset + end;
  const char* s = buffer->storage;
  if (rule == STRING_RULE && end >= 3 && s[end - 2] == '\\') {
    escape_line = line_no;
    escape_column = column_at(end - 1);
  }
}

void check_integer_stored(long value, const char* huge) {
  stored_integer = value;
  stored_huge_integer = huge;
}

void check_written(std::size_t at, std::size_t length, const char* name) {
  if (written_line == line_no) return;
  written_line = line_no;
  written.pending = true;
  written.line = line_no;
  written.column = column_at(at);
  written.before_name = directive_items == 1;
  written.integer_suffix = directive_items == 3 && value_rule == INTEGER_RULE && buffer_offset + at == value_end &&
                           is_letter(static_cast<unsigned char>(buffer->storage[at]));
  written.name = name;
  written.shown_length = show_text_at(at, length, written.shown);
}

void check_too_few_items() {
  report_written();
  report(directive_line, directive_column, "warning", "too few items in directive: it needs a name and a value; nothing is defined");
}

void check_end_of_input() {
  report_written();
  if (checking_uses()) report_unused_definitions();
}

void check_out_of_memory() {
  if (memory_jump != nullptr) std::longjmp(*memory_jump, 1);
}

void forget_check() { checker = nullptr; }

check_hooks hooks = {.directive_start = check_directive_start,
                     .malformed = check_malformed,
                     .too_few_items = check_too_few_items,
                     .value_stored = check_value_stored,
                     .integer_stored = check_integer_stored,
                     .written = check_written,
                     .directive_end = report_written,
                     .read_failure = check_read_failure,
                     .dropping = check_dropping,
                     .end_of_input = check_end_of_input,
                     .out_of_memory = check_out_of_memory,
                     .forget = forget_check,
                     .reports_unused = false};

}  // namespace

const check_hooks* checker;

void init_check(FILE* in, const char* label) {
  init_lex(in);
  checker = &hooks;
  check_label = label;
  problems = 0;
  read_error = 0;
  buffer_offset = accounted_to = line_start = 0;
  directive_line = 0;
  directive_column = 0;
  value_end = 0;
  value_rule = NO_RULE;
  stored_huge_integer = nullptr;
  escape_line = 0;
  written_line = 0;
  written.pending = false;
}

std::uint64_t check_problem_count() { return problems; }
int check_read_error() { return read_error; }

void set_check_memory_jump(std::jmp_buf* jump) { memory_jump = jump; }

void check_unused_definitions(bool on) { hooks.reports_unused = on; }

std::uint64_t check_directive_column() { return directive_column; }

void check_unused_at(std::int64_t line, std::uint64_t column, std::string_view name) {
  const std::string_view parts[] = {name, " is defined and never used: no text after this definition reaches it, "
                                          "itself or through an alias"};
  report(line, column, "warning", parts, sizeof parts / sizeof *parts);
}

void check_warning_at_directive(const std::string_view* parts, std::size_t count) {
  report(directive_line, directive_column, "warning", parts, count);
}

void check_warning_begin(const std::string_view* parts, std::size_t count) {
  report(directive_line, directive_column, "warning", parts, count, false);
}
