// Each allocation of the program made to fail in turn: every failure ends the
// run with status 2 and one of the documented out-of-memory messages, after
// the output written so far, and each message is met at least once.

#include <gtest/gtest.h>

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

}  // namespace
