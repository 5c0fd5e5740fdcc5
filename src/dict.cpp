// The definition table's face: its creation and the three stores, each of
// which makes one item, hands it to insert_or_update and warns when it
// replaced a definition. The rooms are in dict/: the chains and the cycle
// flags (table.cpp), the index that finds names (index.cpp), the storage of
// items and texts (storage.cpp) and the substitution (substitute.cpp).

#include "dict.h"

#include <cstring>
#include <string_view>

#include "dict/private.h"
#include "lex.yy.h"

namespace {

// The warning shows the new value, written after the store is complete, in
// one write where it fits a line's room.
void warn_redefinition(const char* name, std::string_view value) {
  char digits[digits_room];
  char* end = digits + sizeof digits;
  char* start = format_decimal(end, line_no);
  const std::string_view parts[] = {"Warning: redefinition of ", name, " to ", value, " at line ",
                              {start, static_cast<std::size_t>(end - start)}, "\n"};
  char line[256];
  std::size_t used = 0;
  for (std::string_view part : parts) {
    if (part.size() > sizeof line - used) {  // a long name or value: part by part
      for (std::string_view each : parts) yy_error_output(each.data(), each.size());
      return;
    }
    std::memcpy(line + used, part.data(), part.size());
    used += part.size();
  }
  yy_error_output(line, used);
}

void add_text_to_dict(char* name, item_tag tag, char* value, std::size_t length) {
  dict_item* item = new_item(name, tag);
  item->text_value = value;
  if (insert_or_update(item) == 0) warn_redefinition(name, {value, length});
}

}  // namespace

void init_dict() {
  forget_all_ready();
  init_storage();
  init_table();
  init_index();
}

void add_int_to_dict(char* name, long value) {
  dict_item* item = new_item(name, INT_TAG);
  item->int_value = value;
  if (insert_or_update(item) == 0) {
    char digits[digits_room];
    char* end = digits + sizeof digits;
    char* start = format_decimal(end, value);
    warn_redefinition(name, {start, static_cast<std::size_t>(end - start)});
  }
}

void add_str_to_dict(char* name, char* value) { add_text_to_dict(name, STR_TAG, value, literal_length(value)); }

void add_id_to_dict(char* name, char* value) { add_text_to_dict(name, ID_TAG, value, std::strlen(value)); }

void add_huge_int_to_dict(char* name, char* digits) {
  add_text_to_dict(name, HUGE_INT_TAG, digits, std::strlen(digits));
}
