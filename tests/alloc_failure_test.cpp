// Each allocation of the program made to fail in turn: every failure ends the
// run with status 2 and one of the documented out-of-memory messages, after
// the output written so far, and each message is met at least once; and of
// the checker, whose failures end one file's check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "run_process.h"

namespace {

TEST(AllocationFailure, EachGivesItsMessageAndStatus2) {
  const std::set<std::string> messages = {
      "out of dynamic memory in resize()\n",        "out of dynamic memory in yyensure_buffer_stack()\n",
      "out of dynamic memory in yy_create_buffer()\n", "out of dynamic memory in alloc_dict_text()\n",
      "out of dynamic memory in new_item()\n",      "fatal error - scanner input buffer overflow\n",
  };
  // Text first, then enough names to grow the table, then a token longer
  // than the first input buffer.
  std::string input = "text\n";
  std::string expected = "text\n";
  for (int i = 0; i < 20; ++i) input += "#define N" + std::to_string(i) + " " + std::to_string(i) + "\n";
  input += "N19 " + std::string(40000, 'w') + "\n";
  expected += "19 " + std::string(40000, 'w') + "\n";

  std::set<std::string> met;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 100) << "the program never ran to its end";
    setenv("DEFSUB_FAIL_ALLOCATION", std::to_string(n).c_str(), 1);
    run_options o;
    o.mode = STDIN_FILE;
    o.input = input;
    run_result r = run_defsub(o);
    if (r.status == 0) {  // n is past the last allocation
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "");
      break;
    }
    EXPECT_EQ(r.status, 2) << "allocation " << n;
    EXPECT_TRUE(messages.count(r.err) == 1) << "allocation " << n << ": " << r.err;
    EXPECT_EQ(r.out, expected.substr(0, r.out.size())) << "allocation " << n;
    met.insert(r.err);
  }
  unsetenv("DEFSUB_FAIL_ALLOCATION");
  EXPECT_EQ(met, messages);
}

// The same for the checker over two files: a failure ends the check of its
// own file only, after the reports found so far, with a message of its
// own; the next file is checked whole, from an empty table; the status is 2.
TEST(AllocationFailure, EndsTheCheckOfItsFileOnly) {
  std::string first_text;
  for (int i = 0; i < 20; ++i) first_text += "#define N" + std::to_string(i) + " " + std::to_string(i) + "\n";
  first_text += "N19 " + std::string(40000, 'w') + "\n#define N0 1 x\n";
  const std::string first = write_temp_file(first_text);
  // More names than the first, so that its table needs more memory.
  std::string second_text;
  for (int i = 0; i < 60; ++i) second_text += "#define M" + std::to_string(i) + " N0\n";
  const std::string second = write_temp_file(second_text + "#define N0\n");
  const std::string first_report = first + ":22:1: warning: redefinition of N0 to 1; it was defined at line 1\n" +
                                   first + ":22:14: warning: text after the value is written to the output: 'x'; the "
                                           "next line follows it directly\n";
  const std::string second_report =
      second + ":61:1: warning: too few items in directive: it needs a name and a value; nothing is defined\n";
  std::set<std::string> files_met;
  // Some failures cost only speed (the notes of long walks, a long token's
  // storage kept in place): the run ends whole there too, and ten of those
  // in a row are past the last allocation.
  for (int n = 1, whole = 0; whole < 10; ++n) {
    ASSERT_LT(n, 300) << "the check never ran to its end";
    setenv("DEFSUB_FAIL_ALLOCATION", std::to_string(n).c_str(), 1);
    run_options o;
    o.program = DEFSUB_CHECK_BINARY;
    o.args = {first, second};
    run_result r = run_defsub(o);
    if (r.status == 1) {
      EXPECT_EQ(r.err, first_report + second_report) << "allocation " << n;
      ++whole;
      continue;
    }
    whole = 0;
    ASSERT_EQ(r.status, 2) << "allocation " << n << ": " << r.err;
    const std::string head = "defsub-check: cannot check ";
    std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << "allocation " << n << ": " << r.err;
    std::size_t end = r.err.find('\n', at) + 1;
    std::string message = r.err.substr(at, end - at);
    std::string file = message.substr(head.size(), message.find(" past line ") - head.size());
    EXPECT_EQ(message.substr(message.size() - 16), ": out of memory\n") << message;
    files_met.insert(file);
    if (file == first) {
      EXPECT_EQ(first_report.substr(0, at), r.err.substr(0, at)) << "allocation " << n;
      EXPECT_EQ(r.err.substr(end), second_report) << "allocation " << n;
    } else {
      EXPECT_EQ(file, second);
      EXPECT_EQ(r.err.substr(0, first_report.size()), first_report) << "allocation " << n;
      EXPECT_EQ(end, r.err.size()) << "allocation " << n;
    }
  }
  unsetenv("DEFSUB_FAIL_ALLOCATION");
  EXPECT_EQ(files_met, (std::set<std::string>{first, second}));
  std::remove(first.c_str());
  std::remove(second.c_str());
}

}  // namespace
