// The definition table: hashing, growth, chain order, redefinition warnings
// and the alias-cycle flags, checked against direct computations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict.h"
#include "dict/private.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

// Built by appending: GCC 12 warns falsely about "literal" + std::string.
std::string numbered(const char* prefix, long n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

// The names given here are often temporaries, so the table is handed a stashed copy and not the
// string's own bytes.
char* copy_of(const std::string& text) { return stash_str(text.data(), text.size()); }

void define_int(const std::string& name, long value) { add_int_to_dict(copy_of(name), value); }
void define_str(const std::string& name, const std::string& literal) {
  add_str_to_dict(copy_of(name), copy_of(literal));
}
void define_id(const std::string& name, const std::string& target) {
  add_id_to_dict(copy_of(name), copy_of(target));
}

// The bucket of a name as signed 32-bit arithmetic with the remainder taken
// at every step computes it.
int narrow_hash(const std::string& name, std::int32_t buckets) {
  std::int32_t h = 0;
  // The bytes are taken as unsigned, so h stays between 0 and buckets - 1. At the 262144 buckets
  // reached below, h * 37 + c is under ten million, far from overflow.
  for (unsigned char c : name) h = (h * 37 + c) % buckets;
  return h;
}

// Gives the names from the head of the chain on, so a comparison checks their order and not just
// which ones are there.
std::vector<std::string> chain(std::int64_t b) {
  std::vector<std::string> names;
  for (dict_item* item = dict_bucket(b); item != nullptr; item = item->next) names.emplace_back(item->name);
  return names;
}

class DictTest : public testing::Test {
 protected:
  // The table is global to the process, so each test has to begin by emptying what the one before
  // it stored.
  void SetUp() override { init_dict(); }
};

TEST_F(DictTest, NewTableIsEmptyWithEightBuckets) {
  EXPECT_EQ(dict_bucket_count(), 8);
  EXPECT_EQ(dict_item_count(), 0);
  for (int b = 0; b < 8; ++b) EXPECT_EQ(dict_bucket(b), nullptr);
  EXPECT_EQ(get_item("X"), nullptr);
}

// hash depends on the table's present size. "A" is 65 and "Y" is 89: both leave 1 by 8, but by 16
// they leave 1 and 9, so growth parts them.
TEST_F(DictTest, HashExamples) {
  for (auto [name, bucket] : std::map<std::string, std::size_t>{
           {"A", 1}, {"Y", 1}, {"ab", 7}, {"abc", 6}, {"FOO", 0}, {"foo", 0}})
    EXPECT_EQ(hash(name.c_str()), bucket) << name;
  // Eighteen new names are just enough to double the eight buckets.
  for (int i = 0; i < 18; ++i) define_int(numbered("n", i), i);
  ASSERT_EQ(dict_bucket_count(), 16);
  EXPECT_EQ(hash("A"), 1u);
  EXPECT_EQ(hash("Y"), 9u);
  EXPECT_EQ(hash("abc"), 6u);
}

// Names of every length around the sixteen bytes read as one vector and
// the eight of a word, of bytes high and low, each in the chain of its
// bucket once the table has many.
TEST_F(DictTest, BucketOfEveryLength) {
  for (int i = 0; i < 5000; ++i) define_int(numbered("fill", i), i);
  const auto buckets = static_cast<std::int32_t>(dict_bucket_count());
  ASSERT_GE(buckets, 2048);
  const std::string letters = "zZ_9a0Yq";
  for (std::size_t length = 1; length <= 40; ++length) {
    std::string name;
    for (std::size_t k = 0; k < length; ++k) name += letters[(k * 5 + length) % letters.size()];
    if (name[0] >= '0' && name[0] <= '9') name[0] = 'x';
    define_int(name, 1);
    const auto b = static_cast<std::int64_t>(narrow_hash(name, buckets));
    EXPECT_EQ(hash(name.c_str()), static_cast<std::size_t>(b)) << name;
    EXPECT_EQ(chain(b).back(), name) << name;
  }
}

TEST_F(DictTest, GrowsAtTheEighteenthThirtyFourthAndLaterNames) {
  // A table of b buckets holds up to 2b + 1 names and doubles at the next: 8 buckets hold 17 and
  // grow at the 18th, 16 hold 33 and grow at the 34th. The pairs take both sides of the first
  // steps, then later doublings.
  std::map<int, std::int64_t> buckets_after = {{17, 8}, {18, 16}, {33, 16}, {34, 32}, {65, 32},
                                               {66, 64}, {130, 128}, {258, 256}};
  std::vector<std::string> names;
  for (int i = 1; i <= 258; ++i) {
    names.push_back(numbered("name_", i * 7919));
    define_int(names.back(), i);
    if (buckets_after.count(i)) {
      EXPECT_EQ(dict_bucket_count(), buckets_after[i]) << "after " << i << " names";
      EXPECT_EQ(dict_item_count(), i);
      // Every name stored so far is looked up again, as growth relinks all items and could lose
      // one or leave it in the wrong chain.
      for (std::size_t k = 0; k < names.size(); ++k) {
        dict_item* item = get_item(names[k].c_str());
        ASSERT_NE(item, nullptr) << names[k];
        EXPECT_EQ(item->int_value, static_cast<long>(k + 1));
      }
    }
  }
}

TEST_F(DictTest, EveryItemLiesInTheBucketOfTheNarrowHash) {
  std::mt19937 random(7);
  std::set<std::string> names;
  while (names.size() < 300000) {
    std::string name(1 + random() % 12, 'x');
    for (char& c : name) c = "ABCXYZabcxyz_0189"[random() % 17];
    // A fixed letter in front keeps a name from starting with a digit.
    name[0] = 'q';
    names.insert(name);
  }
  for (const std::string& name : names) define_int(name, 1);
  std::int64_t buckets = dict_bucket_count();
  // 131072 buckets hold at most 262145 names, fewer than the 300000 stored, and 262144 buckets
  // hold more than enough.
  ASSERT_EQ(buckets, 262144);
  std::int64_t seen = 0;
  for (std::int64_t b = 0; b < buckets; ++b) {
    for (const std::string& name : chain(b)) {
      ASSERT_EQ(narrow_hash(name, static_cast<std::int32_t>(buckets)), b) << name;
      ++seen;
    }
  }
  // The loop shows that each item met is in its right bucket; the count shows that none is missing
  // from the chains.
  EXPECT_EQ(seen, dict_item_count());
}

// Names of every length up to 40, with every name byte, through growth.
TEST_F(DictTest, LongNamesLieInTheBucketOfTheNarrowHash) {
  std::mt19937 random(11);
  const std::string name_bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
  std::set<std::string> names;
  for (std::size_t length = 1; length <= 40; ++length)
    for (int k = 0; k < 400; ++k) {
      std::string name(length, 'x');
      for (char& c : name) c = name_bytes[random() % name_bytes.size()];
      name[0] = 'z';
      // The set drops repeats: length 1 can only give "z", and length 2 at most 63 names. The
      // number stored is therefore not a round one, and the bucket count is read from the table
      // below.
      names.insert(name);
    }
  for (const std::string& name : names) define_int(name, 1);
  std::int64_t buckets = dict_bucket_count();
  std::int64_t seen = 0;
  for (std::int64_t b = 0; b < buckets; ++b)
    for (const std::string& name : chain(b)) {
      ASSERT_EQ(narrow_hash(name, static_cast<std::int32_t>(buckets)), b) << name;
      ++seen;
    }
  EXPECT_EQ(seen, dict_item_count());
}

TEST_F(DictTest, ChainOrderBeforeAndAfterGrowth) {
  // The codes 65, 89, 97, 105 and 113 all leave 1 by 8, so the five share a chain, each new one at
  // its end.
  for (const char* name : {"A", "Y", "a", "i", "q"}) define_int(name, 1);
  EXPECT_EQ(chain(1), (std::vector<std::string>{"A", "Y", "a", "i", "q"}));
  testing::internal::CaptureStderr();
  // A redefinition changes the value where the item stands; the name does not move to the end.
  define_int("Y", 2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(chain(1), (std::vector<std::string>{"A", "Y", "a", "i", "q"}));
  EXPECT_EQ(get_item("Y")->int_value, 2);
  // Thirteen more names outside bucket 1 bring the count to 18.
  int added = 0;
  for (int i = 0; added < 13; ++i) {
    std::string name = numbered("z", i);
    // Names of bucket 1 are left out because after doubling they could land in bucket 1 or 9, the
    // two chains compared below.
    if (narrow_hash(name, 8) == 1) continue;
    define_int(name, 1);
    ++added;
  }
  ASSERT_EQ(dict_bucket_count(), 16);
  // Growth takes the old chain from the front and puts each item at the front of its new chain,
  // which reverses the order: A, then a before it, then q before both. Y and i go to bucket 9 in
  // the same way.
  EXPECT_EQ(chain(1), (std::vector<std::string>{"q", "a", "A"}));
  EXPECT_EQ(chain(9), (std::vector<std::string>{"i", "Y"}));
}

// Names built of the blocks "Az", "BU" and "C0", which have one base-37
// value, share one chain at every size. The chains must keep the order of
// a plain model (a new name at the end, a redefinition in place, growth
// taking each chain from the front onto the front of the new ones), past
// the length from which the end of a chain is kept rather than walked to,
// and across growths, which move those ends.
TEST_F(DictTest, ChainsOfNamesOfOneValueKeepTheirOrder) {
  std::vector<std::string> colliding;
  for (int i = 0; i < 81; ++i) {
    std::string name;
    // The four base-3 digits of i choose the blocks, lowest digit first, which gives 81 different
    // names. The blocks start 3 bytes apart, each ended by a NUL, so += takes just one. For i = 5
    // the digits are 2, 1, 0, 0 and the name is "C0BUAzAz".
    for (int k = 0, n = i; k < 4; ++k, n /= 3) name += &"Az\0BU\0C0"[3 * (n % 3)];
    colliding.push_back(name);
  }
  std::vector<std::vector<std::string>> model(8);
  auto store_in_model = [&model](const std::string& name) {
    auto& at = model[static_cast<std::size_t>(narrow_hash(name, static_cast<std::int32_t>(model.size())))];
    // Leaves before the count is looked at: a redefinition adds no name and must not bring on
    // growth.
    if (std::find(at.begin(), at.end(), name) != at.end()) return;
    at.push_back(name);
    std::size_t count = 0;
    for (const auto& c : model) count += c.size();
    if (count <= 2 * model.size() + 1) return;
    std::vector<std::vector<std::string>> grown(2 * model.size());
    for (const auto& c : model)
      for (const std::string& each : c) {
        auto& to = grown[static_cast<std::size_t>(narrow_hash(each, static_cast<std::int32_t>(grown.size())))];
        // Inserting at the front while reading from the front turns the order round, as the table
        // does.
        to.insert(to.begin(), each);
      }
    model = grown;
  };
  testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 81; ++i) {
      // Other names between them make the table grow.
      const std::string& name = colliding[static_cast<std::size_t>((i * 7 + round * 5) % 81)];
      define_int(name, round);
      store_in_model(name);
      std::string other = numbered("o", round * 81 + i);
      define_int(other, round);
      store_in_model(other);
      // Must hold before the loop, which uses the model's size to walk the table's buckets.
      ASSERT_EQ(dict_bucket_count(), static_cast<std::int64_t>(model.size()));
      for (std::size_t b = 0; b < model.size(); ++b) ASSERT_EQ(chain(static_cast<std::int64_t>(b)), model[b]) << b;
    }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(get_item(colliding[40].c_str())->int_value, 2);
}

TEST_F(DictTest, HundredStoresOfOneNameGiveNinetyNineWarnings) {
  // The warning quotes this global, which the scanner is not running to set here.
  line_no = 3;
  testing::internal::CaptureStderr();
  // The first store defines the name in silence. The others store the same value again and still
  // warn.
  for (int i = 0; i < 100; ++i) define_int("SAME", 5);
  std::string err = testing::internal::GetCapturedStderr();
  std::string warning = "Warning: redefinition of SAME to 5 at line 3\n";
  std::string expected;
  for (int i = 0; i < 99; ++i) expected += warning;
  EXPECT_EQ(err, expected);
  EXPECT_EQ(dict_item_count(), 1);
  EXPECT_EQ(dict_bucket_count(), 8);
}

TEST_F(DictTest, ReplacementAtTheLimitDoesNotGrow) {
  for (int i = 0; i < 17; ++i) define_int(numbered("k", i), i);
  testing::internal::CaptureStderr();
  // At 17 names the table is full to its limit. Storing k3 again adds none, so it stays at 8
  // buckets; k17 is the 18th name and doubles it.
  define_str("k3", "\"x\"");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dict_bucket_count(), 8);
  EXPECT_EQ(dict_item_count(), 17);
  define_int("k17", 0);
  EXPECT_EQ(dict_bucket_count(), 16);
}

TEST_F(DictTest, WarningFormFollowsTheNewValue) {
  line_no = 12;
  testing::internal::CaptureStderr();
  define_int("N", 1);
  define_str("N", "\"text\"");
  define_str("S", "\"a\"");
  define_int("S", 7);
  define_id("A", "B");
  define_id("A", "C");
  // The smallest long is written as a difference because 9223372036854775808 on its own does not
  // fit a long. It checks that the value is printed in full, sign included.
  define_int("M", -9223372036854775807L - 1);
  define_int("M", -9223372036854775807L - 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: redefinition of N to \"text\" at line 12\n"
            "Warning: redefinition of S to 7 at line 12\n"
            "Warning: redefinition of A to C at line 12\n"
            "Warning: redefinition of M to -9223372036854775808 at line 12\n");
}

TEST_F(DictTest, NamesAreCaseSensitive) {
  define_int("FOO", 1);
  define_int("foo", 2);
  EXPECT_EQ(dict_item_count(), 2);
  // Both names hash to bucket 0, so only the comparison within the chain can keep them apart.
  EXPECT_EQ(chain(0), (std::vector<std::string>{"FOO", "foo"}));
}

// Whether following aliases from the item leads back to it, by walking at
// most as many steps as there are items.
bool on_cycle(dict_item* item) {
  dict_item* current = item;
  // The limit is needed for an item that leads into a cycle without being on it: that walk never
  // ends and never comes back to its start.
  for (std::int64_t step = 0; step <= dict_item_count(); ++step) {
    if (current->tag != ID_TAG) return false;
    current = get_item(current->text_value);
    // An alias to a name that is not defined ends the walk, so it closes no cycle.
    if (current == nullptr) return false;
    if (current == item) return true;
  }
  return false;
}

// A failed ASSERT leaves only this function, not the test that called it; a caller that wants to
// stop has to ask HasFatalFailure.
void expect_flags_match_the_links() {
  for (std::int64_t b = 0; b < dict_bucket_count(); ++b)
    for (dict_item* item = dict_bucket(b); item != nullptr; item = item->next)
      ASSERT_EQ(item->in_cycle, on_cycle(item) ? 1 : 0) << item->name;
}

std::set<std::string> flagged() {
  std::set<std::string> names;
  for (std::int64_t b = 0; b < dict_bucket_count(); ++b)
    for (dict_item* item = dict_bucket(b); item != nullptr; item = item->next)
      if (item->in_cycle) names.insert(item->name);
  return names;
}

TEST_F(DictTest, CycleFlagsAfterEachSequence) {
  struct cycle_case {
    std::vector<std::pair<std::string, std::string>> definitions;  // name, alias or integer
    std::set<std::string> flagged;
  };
  // The flag belongs to the items on a cycle, not to those that lead to it: with X -> Y -> X, P ->
  // Y and Q -> P, only X and Y have it. Turning Z from X to Y in X -> Y -> Z -> X leaves Y and Z
  // on a shorter cycle and must clear X.
  const std::vector<cycle_case> cases = {
      {{{"X", "X"}}, {"X"}},
      {{{"X", "Y"}, {"Y", "X"}}, {"X", "Y"}},
      {{{"X", "Y"}, {"Y", "X"}, {"P", "Y"}, {"Q", "P"}}, {"X", "Y"}},
      {{{"P", "X"}, {"X", "Y"}, {"Y", "X"}}, {"X", "Y"}},
      {{{"X", "Y"}, {"Y", "X"}, {"Y", "7"}}, {}},
      {{{"X", "Y"}, {"Y", "Z"}, {"Z", "X"}, {"Z", "Y"}}, {"Y", "Z"}},
      {{{"X", "Y"}, {"Y", "X"}, {"Y", "Y"}}, {"Y"}},
      {{{"X", "Y"}, {"Y", "1"}, {"Y", "X"}}, {"X", "Y"}},
      {{{"X", "Y"}, {"Y", "Z"}, {"Z", "X"}, {"Z", "W"}}, {}},
      {{{"X", "Y"}, {"Y", "X"}, {"P", "X"}, {"X", "5"}}, {}},
      {{{"X", "Y"}, {"Y", "X"}, {"Y", "X"}}, {"X", "Y"}},
  };
  testing::internal::CaptureStderr();
  for (const cycle_case& c : cases) {
    init_dict();
    for (const auto& [name, value] : c.definitions) {
      if (value[0] >= '0' && value[0] <= '9')
        define_int(name, std::stol(value));
      else
        define_id(name, value);
      // Checked after each store, so that a wrong flag is found even where a later store would put
      // it right.
      expect_flags_match_the_links();
    }
    EXPECT_EQ(flagged(), c.flagged) << "sequence ending with " << c.definitions.back().first;
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(DictTest, RandomAliasStoresKeepTheFlagsTrue) {
  std::mt19937 random(11);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 200; ++round) {
    init_dict();
    for (int store = 0; store < 40; ++store) {
      // Eight names take nine possible targets, so cycles form and break often, while the ninth,
      // "i", is never defined and gives aliases that lead nowhere.
      std::string name(1, static_cast<char>('a' + random() % 8));
      if (random() % 5 == 0)
        define_int(name, 1);
      else
        define_id(name, std::string(1, static_cast<char>('a' + random() % 9)));
      expect_flags_match_the_links();
      if (HasFatalFailure()) return;
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(DictTest, LongCycleIsFlaggedInFull) {
  const int n = 5000;
  // Each alias but the last points to a name not yet defined. The last one, c4999 to c0, closes
  // the cycle, and that one store must flag all 5000 items.
  for (int i = 0; i < n; ++i) define_id(numbered("c", i), numbered("c", (i + 1) % n));
  EXPECT_EQ(flagged().size(), static_cast<std::size_t>(n));
  testing::internal::CaptureStderr();
  // Taking out one link in the middle opens the whole cycle, so every flag has to go, not just
  // that of c2500.
  define_int("c2500", 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(flagged().empty());
}

// A long chain stored link by link, then cycles closed again and again
// off it and through it, each followed by a use of the chain's far end:
// the walks go over the noted stretch in one step, unless a cycle flags
// a name that the notes pass over, so the names looked up stay in
// proportion to the stores and uses, and every use still sees the flags.
TEST_F(DictTest, CyclesClosedOffALongChainCostNoWalkAlongIt) {
  const long n = 20000;
  define_int("c0", 7);
  for (long i = 1; i < n; ++i) define_id(numbered("c", i), numbered("c", i - 1));
  char* written = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&written, &size);
  const std::string far_end = numbered("c", n - 1);
  auto use_far_end = [&] {
    output_substitution(stream, far_end.c_str());
    std::fputc(' ', stream);
  };
  testing::internal::CaptureStderr();
  const std::uint64_t before = alias_steps_taken();
  for (long k = 0; k < 2000; ++k) {
    define_id("Q", "Q");  // a cycle of one, off the chain, closed anew
    define_id(numbered("S", k), numbered("S", k));  // and a fresh one
    use_far_end();
  }
  const std::uint64_t off_chain = alias_steps_taken() - before;
  define_id("c0", far_end);  // now the whole chain is one cycle
  use_far_end();
  define_int("c0", 8);  // broken again
  use_far_end();
  define_id("c0", "c5");  // a cycle through the noted stretch
  use_far_end();
  output_substitution(stream, "c3");
  testing::internal::GetCapturedStderr();
  std::fclose(stream);
  std::string expected;
  for (long k = 0; k < 2000; ++k) expected += "7 ";
  expected += far_end + " 8 c5 c3";
  EXPECT_EQ(std::string(written, size), expected);
  std::free(written);
  EXPECT_LT(off_chain, 20u * 2000u) << "names looked up by the walks while cycles closed off the chain";
}

// The NUL-ended forms of the copy and of the substitution, for callers that
// hold a C string: the copy stops at the first NUL, the substitution takes
// the whole string as the identifier.
TEST_F(DictTest, NulEndedFormsOfCopyAndSubstitution) {
  const char text[] = "ab\0cd";
  char* copy = stash_str(text);
  // Three bytes are compared, so the NUL that ends the copy is checked along with "ab".
  EXPECT_EQ(std::string(copy, 3), std::string("ab\0", 3));
  define_id("X", "Y");
  define_str("Y", "\"why\"");
  char* written = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&written, &size);
  // X is followed through Y to the string, which is written with its quotes; Z is not defined and
  // comes out as it is.
  output_substitution(stream, "X");
  output_substitution(stream, "Z");
  // The stream must be closed before `written` and `size` are read, as they are only brought up to
  // date by a flush or a close. The buffer then belongs to the caller, who frees it.
  std::fclose(stream);
  EXPECT_EQ(std::string(written, size), "\"why\"Z");
  std::free(written);
}

}  // namespace
