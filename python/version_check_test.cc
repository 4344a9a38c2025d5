/*
 * Checks CheckInterpreterVersion against the rule its header states: a version is accepted only
 * when it begins with the compiled series and the next character is not a digit, and a refusal
 * returns the ImportError text.
 */
#include "python/version_check.h"

#include <gtest/gtest.h>

namespace orvo {
namespace python {
namespace {

TEST(CheckInterpreterVersionTest, AcceptsTheCompiledSeriesOnly) {
  struct Case {
    const char* version;
    bool accepted;
  };
  const Case cases[] = {
      {"2.7.18 (default, May  9 2026, 07:29:50) \n[GCC 12.2.0]", true},
      {"2.7", true},
      {"2.7+", true},
      {"2.70", false},
      {"2.71.0", false},
      {"3.6.9 (default)", false},
      {"2.6.9", false},
      {"2.", false},
      {"", false},
  };
  // Accepted means no message comes back. "2.7+" passes because '+' is not a digit, while "2.70"
  // fails because a digit follows the series. "2." and "" fail the prefix comparison itself.
  for (const Case& c : cases) {
    EXPECT_EQ(!CheckInterpreterVersion(c.version).has_value(), c.accepted)
        << c.version;
  }
}

// The refusal keeps the whole interpreter string, newline included, and ends it with a period.
TEST(CheckInterpreterVersionTest, RefusalNamesTheSeriesAndQuotesTheWholeVersion) {
  EXPECT_EQ(CheckInterpreterVersion("3.6.9 (default, Jan 1 2020)\n[GCC 8]"),
            "Python version mismatch: module was compiled for Python 2.7, but "
            "the interpreter version is incompatible: 3.6.9 (default, Jan 1 "
            "2020)\n[GCC 8].");
  EXPECT_EQ(CheckInterpreterVersion("2.71"),
            "Python version mismatch: module was compiled for Python 2.7, but "
            "the interpreter version is incompatible: 2.71.");
}

}  // namespace
}  // namespace python
}  // namespace orvo
