// The table's face: init_dict and the stores, each of which makes one item, hands it to
// insert_or_update and warns when it replaced a definition. In dict/: chains and cycle flags
// (table.cpp), index (index.cpp), items and texts (storage.cpp), values used lately
// (ready.cpp), substitution (substitute.cpp), long alias walks (walks.cpp).

#include "dict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dict/private.h"
#include "lex.yy.h"

namespace {

// When checking: each name's definition line by item number, for the redefinition warning.
std::int64_t* defined_at;
std::size_t defined_at_room;

// With unused definitions reported: by item number, the definition's column and whether text
// has reached it since; then the definitions replaced before any use.
struct definition_use {
  std::uint64_t column;
  bool used;
};
definition_use* uses;
std::size_t uses_room;
struct unused_definition {
  std::int64_t line;
  std::uint64_t column;
  const dict_item* item;  // whose name it defined
};
unused_definition* unused;
std::size_t unused_count;
std::size_t unused_room;

template <typename T>
void make_room(T*& array, std::size_t& room, std::size_t n) {
  if (n < room) return;
  std::size_t grown = std::max<std::size_t>(2 * room, n + 1024);
  auto* fresh = static_cast<T*>(std::realloc(static_cast<void*>(array), grown * sizeof(T)));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in new_item()");
  std::fill(fresh + room, fresh + grown, T{});
  array = fresh;
  room = grown;
}

void add_unused(std::int64_t line, std::uint64_t column, const dict_item* item) {
  make_room(unused, unused_room, unused_count);
  unused[unused_count++] = {line, column, item};
}

// Item n is defined here, unused so far; the one it replaced goes on record if never used.
void record_definition_use(std::uint32_t n, bool replaced, std::int64_t before) {
  make_room(uses, uses_room, n);
  if (replaced && !uses[n].used) add_unused(before, uses[n].column, last_stored_item());
  uses[n] = {check_directive_column(), false};
}

// Returns the line that the last store's record held before.
std::int64_t record_definition_line(bool replaced) {
  std::uint32_t n = number_of_item(last_stored_item());
  make_room(defined_at, defined_at_room, n);
  std::int64_t before = defined_at[n];
  defined_at[n] = line_no;
  if (checking_uses()) record_definition_use(n, replaced, before);
  return before;
}

void check_redefinition(const char* name, std::string_view value, std::int64_t before) {
  char digits[digits_room];
  char* end = digits + sizeof digits;
  char* start = format_decimal(end, before);
  const std::string_view parts[] = {"redefinition of ",
                                    name,
                                    " to ",
                                    value,
                                    "; it was defined at line ",
                                    {start, static_cast<std::size_t>(end - start)}};
  check_warning_at_directive(parts, sizeof parts / sizeof *parts);
}

// A part of a message, which has sixteen readable bytes behind it.
char* put_part(char* p, std::string_view part) {
  copy_with_slack(p, part.data(), part.size());
  return p + part.size();
}

// Written once the store is complete: into the message buffer during a scan, else in one write
// where it fits a line. Name, value and digits all have the sixteen bytes put_part reads.
void warn_redefinition(const char* name, std::string_view value, std::int64_t before) {
  if (checker != nullptr) {
    check_redefinition(name, value, before);
    return;
  }
  char digits[digits_room];
  char* end = digits + sizeof digits - 16;
  char* start = format_decimal(end, line_no);
  std::string_view name_part = name;
  std::string_view line_part{start, static_cast<std::size_t>(end - start)};
  static constexpr std::string_view head = "Warning: redefinition of ";
  static constexpr std::string_view to = " to ";
  static constexpr std::string_view at = " at line ";
  const std::size_t most = head.size() + name_part.size() + to.size() + value.size() + at.size() + line_part.size() +
                           1 + 16;  // and the room a last vector touches
  char line[256];
  char* room = yy_error_room(most);
  const bool in_place = room != nullptr;
  if (!in_place) {
    if (most > sizeof line) {  // a long name or value: part by part
      for (std::string_view each : {head, name_part, to, value, at, line_part, std::string_view{"\n"}})
        yy_error_output(each.data(), each.size());
      return;
    }
    room = line;
  }
  char* p = room;
  p = static_cast<char*>(std::memcpy(p, head.data(), head.size())) + head.size();
  p = put_part(p, name_part);
  p = static_cast<char*>(std::memcpy(p, to.data(), to.size())) + to.size();
  p = put_part(p, value);
  p = static_cast<char*>(std::memcpy(p, at.data(), at.size())) + at.size();
  p = put_part(p, line_part);
  *p++ = '\n';
  auto length = static_cast<std::size_t>(p - room);
  if (in_place) {
    yy_error_written(length);
  } else {
    yy_error_output(line, length);
  }
}

// After every store: when checking, the line that the definition replaces.
std::int64_t line_replaced(int result) { return checker != nullptr ? record_definition_line(result == 0) : 0; }

// The value's length only for a warning: a string value can be megabytes long.
void add_text_to_dict(char* name, item_tag tag, char* value) {
  dict_item* item = new_item(name, tag);
  item->text_value = value;
  int result = insert_or_update(item);
  std::int64_t before = line_replaced(result);
  if (result == 0)
    warn_redefinition(name, {value, tag == STR_TAG ? literal_length(value) : std::strlen(value)}, before);
}

// Out of line: the digits' room would give every integer's store a frame and a stack guard.
[[gnu::noinline]] void warn_int_redefinition(const char* name, long value, std::int64_t before) {
  char digits[digits_room];
  char* end = digits + sizeof digits - 16;  // the warning reads sixteen bytes behind a part
  char* start = format_decimal(end, value);
  warn_redefinition(name, {start, static_cast<std::size_t>(end - start)}, before);
}

}  // namespace

void init_dict() {
  unused_count = 0;
  forget_ready_entries();
  init_storage();
  init_table();
  init_index();
  init_walk_notes();
}

void note_uses_from(const dict_item* item) {
  // Name by name, never through the walk notes, which pass over the names between.
  for (;;) {
    uses[number_of_item(item)].used = true;
    if (item->tag != ID_TAG || item->in_cycle != 0) return;
    item = find_item(item->text_value, std::strlen(item->text_value));  // a stored text
    if (item == nullptr) return;
  }
}

void report_unused_definitions() {
  for (std::int64_t b = 0; b < dict_bucket_count(); ++b)
    for (const dict_item* item = dict_bucket(b); item != nullptr; item = item->next)
      if (std::uint32_t n = number_of_item(item); !uses[n].used) add_unused(defined_at[n], uses[n].column, item);
  std::sort(unused, unused + unused_count, [](const unused_definition& a, const unused_definition& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  for (std::size_t k = 0; k < unused_count; ++k) check_unused_at(unused[k].line, unused[k].column, unused[k].item->name);
  unused_count = 0;
}

void add_int_to_dict(char* name, long value) {
  dict_item* item = new_item(name, INT_TAG);
  item->int_value = value;
  int result = insert_or_update(item);
  std::int64_t before = line_replaced(result);
  if (result == 0) warn_int_redefinition(name, value, before);
}

void add_str_to_dict(char* name, char* value) { add_text_to_dict(name, STR_TAG, value); }

void add_id_to_dict(char* name, char* value) { add_text_to_dict(name, ID_TAG, value); }

void add_huge_int_to_dict(char* name, char* digits) { add_text_to_dict(name, HUGE_INT_TAG, digits); }
