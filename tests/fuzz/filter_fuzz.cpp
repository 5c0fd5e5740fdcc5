// libFuzzer target: arbitrary bytes through the whole filter, in process.
// Besides what the sanitizers catch, each input is checked for
//  - the fast copying of ordinary text: the same outcome as token by token
//    through the actions;
//  - refill independence: the same output, messages and status whether the
//    input arrives whole or in random pieces with interrupted reads;
//  - the table after every store: each item in the bucket of its name, the
//    count and the growth rule kept, and every in_cycle flag equal to what a
//    walk of the alias links says;
//  - plain text: an input without a directive keyword comes out unchanged;
//  - messages: only the documented ones, and a status that matches them.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dict.h"
#include "dict/private.h"
#include "in_process.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  // stderr may be the run's message stream just now: write to fd 2 itself.
  std::string line = std::string("defsub fuzz: ") + what + (detail.empty() ? "" : ": ") + detail + "\n";
  [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  std::abort();
}

// Whether each item lies on an alias cycle, found without the table's own
// walks: follow successors from every item not yet decided, colouring the
// items of this walk; a walk that meets its own colour has closed a cycle.
void check_table() {
  std::int64_t buckets = dict_bucket_count();
  if (buckets < 8 || (buckets & (buckets - 1)) != 0) fail("bucket count not 8 times a power of two");
  std::vector<dict_item*> items;
  std::unordered_map<dict_item*, std::size_t> index;
  for (std::int64_t b = 0; b < buckets; ++b) {
    for (dict_item* item = dict_bucket(b); item != nullptr; item = item->next) {
      if (static_cast<std::int64_t>(hash(item->name)) != b) fail("item outside the bucket of its name", item->name);
      if (get_item(item->name) != item) fail("name stored twice", item->name);
      if (item->in_cycle != 0 && item->in_cycle != 1) fail("in_cycle neither 0 nor 1", item->name);
      index[item] = items.size();
      items.push_back(item);
    }
  }
  auto count = static_cast<std::int64_t>(items.size());
  if (count != dict_item_count()) fail("num_items differs from the items in the chains");
  if (count > 2 * buckets + 1) fail("more than 2 * h_size + 1 items");

  std::vector<std::size_t> colour(items.size(), 0);  // 0: not reached; else the walk that reached it
  std::vector<bool> on_cycle(items.size(), false);
  for (std::size_t start = 0; start < items.size(); ++start) {
    std::size_t walk = start + 1;
    std::size_t i = start;
    while (colour[i] == 0) {
      colour[i] = walk;
      dict_item* target = items[i]->tag == ID_TAG ? get_item(items[i]->text_value) : nullptr;
      if (target == nullptr) break;
      i = index.at(target);
      if (colour[i] == walk) {  // closed a cycle: mark it around once
        std::size_t j = i;
        do {
          on_cycle[j] = true;
          j = index.at(get_item(items[j]->text_value));
        } while (j != i);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if ((items[i]->in_cycle == 1) != on_cycle[i])
      fail(on_cycle[i] ? "cycle member not flagged" : "flag off any cycle", items[i]->name);
}

bool has_keyword(std::string_view s) {
  for (std::size_t at = s.find("#define"); at != std::string_view::npos; at = s.find("#define", at + 1))
    if (at + 7 < s.size() && (s[at + 7] == ' ' || s[at + 7] == '\t')) return true;
  return false;
}

void check_messages(const filter_outcome& o) {
  if (o.status != 0 && o.status != 1) fail("status neither 0 nor 1", std::to_string(o.status));
  static const std::string malformed = "Error: Malformed directive\n";
  static const std::string too_few = "Error: too few items in directive\n";
  static const std::string warning = "Warning: redefinition of ";
  std::string_view err = o.err;
  bool ends_malformed = err.size() >= malformed.size() && err.substr(err.size() - malformed.size()) == malformed;
  if ((o.status == 1) != ends_malformed) fail("status 1 without its message, or the reverse", printable(o.err));
  if (ends_malformed) err.remove_suffix(malformed.size());
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    if (end == std::string_view::npos) fail("message without its newline", printable(o.err));
    std::string_view line = err.substr(0, end + 1);
    bool known = line == too_few ||
                 (line.substr(0, warning.size()) == warning && line.find(" at line ") != std::string_view::npos);
    if (!known) fail("unknown message", printable(std::string(line)));
    err.remove_prefix(end + 1);
  }
}

std::string describe(const filter_outcome& o) {
  return printable(o.out) + " | " + printable(o.err) + " | " + std::to_string(o.status);
}

}  // namespace

void dict_after_store() { check_table(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_plan plan;
  plan.data.assign(reinterpret_cast<const char*>(data), size);
  filter_outcome whole = run_filter(plan);
  check_messages(whole);
  if (!has_keyword(plan.data) && (whole.out != plan.data || !whole.err.empty() || whole.status != 0))
    fail("text without a directive did not come out unchanged");

  filter_outcome by_token = run_filter(plan, true);
  if (!(by_token == whole))
    fail("the fast path differs from token by token",
         "fast: " + describe(whole) + "; token by token: " + describe(by_token));

  yy_narrow_classes = true;  // the fast path's other classifier, where the processor has both
  filter_outcome narrow = run_filter(plan);
  yy_narrow_classes = false;
  if (!(narrow == whole))
    fail("the classes of 16 bytes at a time differ from those of 32",
         "32: " + describe(whole) + "; 16: " + describe(narrow));

  // The pieces follow from the bytes, so that a crash reproduces from the
  // input file alone.
  std::uint64_t seed = 1469598103934665603u;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211u;
  plan.pieces_seed = seed | 1;
  filter_outcome pieces = run_filter(plan);
  if (!(pieces == whole))
    fail("the outcome depends on how the input arrives", "whole: " + describe(whole) + "; pieces: " + describe(pieces));
  return 0;
}
