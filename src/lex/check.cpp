// Checking: where the problems of a text lie. The scan and the actions are
// those of a run; here are only the places, line and column, and the
// reports. A column counts bytes from 1. The line of a position is the
// current line_no, since every problem is reported while its line is read;
// its column comes from the input offset of the line's start, which is
// kept up to date from the newlines between the last position asked for
// and the next, and from the bytes that a refill drops, so that every byte
// is looked at once however long the line.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "../dict/lookup.h"
#include "private.h"

bool yy_checking;

namespace {

const char* check_label;
std::uint64_t problems;
int read_error;
std::uint64_t buffer_offset;  // input offset of the buffer's first byte
std::uint64_t accounted_to;   // input offset up to which the newlines are counted in line_start
std::uint64_t line_start;     // input offset of the first byte of the line of accounted_to
std::int64_t directive_line;
std::uint64_t directive_column;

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

// A text that redefines its names often has a report for each: they are
// written part by part into the messages' buffer, with no formatting call.
void report(std::int64_t line, std::uint64_t column, std::string_view kind, const std::string_view* parts,
            std::size_t count) {
  ++problems;
  char digits[2][digits_room];
  char* line_digits_end = digits[0] + digits_room;
  char* line_digits = format_decimal(line_digits_end, line);
  char* column_digits_end = digits[1] + digits_room;
  char* column_digits = format_decimal(column_digits_end, static_cast<long>(column));
  error_message(check_label);
  error_message(":");
  error_message({line_digits, static_cast<std::size_t>(line_digits_end - line_digits)});
  error_message(":");
  error_message({column_digits, static_cast<std::size_t>(column_digits_end - column_digits)});
  error_message(": ");
  error_message(kind);
  error_message(": ");
  for (std::size_t k = 0; k < count; ++k) error_message(parts[k]);
  error_message("\n");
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

}  // namespace

void init_check(FILE* in, const char* label) {
  init_lex(in);
  yy_checking = true;
  check_label = label;
  problems = 0;
  read_error = 0;
  buffer_offset = accounted_to = line_start = 0;
  directive_line = 0;
  directive_column = 0;
}

std::uint64_t check_problem_count() { return problems; }
int check_read_error() { return read_error; }

void check_read_failure() { read_error = errno != 0 ? errno : EIO; }

void check_dropping(std::size_t start) {
  account_to(start);
  buffer_offset += start;
}

void check_directive_start(std::size_t line) {
  std::size_t hash = line;
  while (buffer->storage[hash] != '#') ++hash;
  bool text_before = column_at(line) > 1;
  directive_line = line_no;
  directive_column = column_at(hash);
  if (text_before)
    report(directive_line, directive_column, "warning",
           "directive after other text on its line: the text is written, and the next line follows it directly");
}

void check_malformed(std::size_t at) {
  char room[8];
  auto byte = static_cast<unsigned char>(buffer->storage[at]);
  const std::string_view parts[] = {"malformed directive: ", printable(byte, room),
                                    byte == '"' ? " opens a string that does not end on its line"
                                                : " cannot stand in a directive",
                                    "; the rest of the line is skipped"};
  report(line_no, column_at(at), "error", parts, sizeof parts / sizeof *parts);
}

void check_too_few_items() {
  report(directive_line, directive_column, "warning", "too few items in directive: it needs a name and a value; nothing is defined");
}

void check_warning_at_directive(const std::string_view* parts, std::size_t count) {
  report(directive_line, directive_column, "warning", parts, count);
}
