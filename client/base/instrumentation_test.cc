/*
 * Checks the global instrumentation end to end: how level patterns are matched against file names
 * and which one decides, how LogAtLevel builds each line's prefix and hands the finished, redacted
 * line to the installed provider, and what happens when the provider is gone, after Cleanup, on a
 * second Initialize and under concurrent callers. The fixture supplies provider_, which records
 * each line's text and level, and each test starts from a fresh instance at default level kInfo
 * with no patterns. Expected lines start from ThreadTag() because every prefix opens with the
 * calling thread's id.
 */
#include "client/base/instrumentation.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Written to standard error each time the instance is used after Cleanup; tests build their
// expected output by repeating it once per offending call.
constexpr char kCleanupWarning[] =
    "WARNING: Orvo logger is being used after Cleanup!\n";

// Must be called on the thread that logs, since the id in the tag is that thread's own.
std::string ThreadTag() {
  return "[" + std::to_string(CurrentThreadId()) + "] ";
}

class InstrumentationTest : public testing::CapturingInstrumentationTest {
 protected:
  // Drops the levels and keeps arrival order, so whole lines can be compared with ElementsAre or a
  // vector.
  std::vector<std::string> Lines() const {
    std::vector<std::string> texts;
    for (const auto& line : provider_->lines()) texts.push_back(line.text);
    return texts;
  }
};

// '*' spans any run of characters including none, '?' exactly one, and the pattern must consume
// the whole key, so "abc" fails on "abcd" and "push_*" fails on "push".
TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* key;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},  // The empty key matches "*" alone...
      {"**", "", false},  // ...not even "**".
      {"?", "", false},
      {"a", "", false},
      {"*", "abc", true},
      {"**", "abc", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"abc*", "abc", true},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"*a", "a", true},
      {"a*c", "abxc", true},
      {"a*c", "abxd", false},
      {"a*b*c", "a_b_c", true},
      {"a*b*c", "a_c_b", false},
      {"?", "x", true},
      {"?", "xy", false},
      {"a?c", "abc", true},
      {"??", "a", false},
      {"push_*", "push_manager", true},
      {"push_*", "push", false},
      {"*_channel", "vexil_channel", true},
      {"*_channel", "_channel", true},
      {"*_channel", "vexil_stream", false},
      // A '*' facing a '*' of the key is taken as a literal, with no retry
      // as a wildcard.
      {"*x", "*x", true},
      {"*b", "*ab", false},
  };
  // GlobMatch takes explicit lengths rather than relying on terminators; strlen supplies them
  // here, and the streamed text names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, std::strlen(c.pattern), c.key,
                        std::strlen(c.key)),
              c.match)
        << "pattern \"" << c.pattern << "\" key \"" << c.key << "\"";
  }
}

// Any value outside the five enumerators, above or below, yields an empty string.
TEST(LevelNameTest, NamesTheFiveLevelsAndNothingElse) {
  EXPECT_STREQ(Instrumentation::LevelName(LogLevel::kFine), "FINE");
  EXPECT_STREQ(Instrumentation::LevelName(LogLevel::kInfo), "INFO");
  EXPECT_STREQ(Instrumentation::LevelName(LogLevel::kError), "ERROR");
  EXPECT_STREQ(Instrumentation::LevelName(LogLevel::kNone), "NONE");
  EXPECT_STREQ(Instrumentation::LevelName(LogLevel::kUnassigned),
               "UNASSIGNED");
  EXPECT_STREQ(Instrumentation::LevelName(static_cast<LogLevel>(7)), "");
  EXPECT_STREQ(Instrumentation::LevelName(static_cast<LogLevel>(-1)), "");
}

// The last added pattern that matches decides: push_manager.cc gets kError while push_manager was
// added after push_*, and a file that no pattern matches gets the default kInfo.
TEST_F(InstrumentationTest, LastMatchingPatternWins) {
  Instrumentation* instance = Instrumentation::Get();
  Instrumentation::AddLevelPattern("push_*", LogLevel::kFine);
  Instrumentation::AddLevelPattern("push_manager", LogLevel::kError);
  EXPECT_EQ(instance->LevelForFile("push_manager.cc"), LogLevel::kError);
  EXPECT_EQ(instance->LevelForFile("push_util.cc"), LogLevel::kFine);
  EXPECT_EQ(instance->LevelForFile("zorn.cc"), LogLevel::kInfo);

  // Re-adding the same two patterns in reverse order flips push_manager.cc to kFine, so order of
  // addition decides, not how specific a pattern is.
  Instrumentation::RemoveLevelPattern("push_*");
  Instrumentation::RemoveLevelPattern("push_manager");
  Instrumentation::AddLevelPattern("push_manager", LogLevel::kError);
  Instrumentation::AddLevelPattern("push_*", LogLevel::kFine);
  EXPECT_EQ(instance->LevelForFile("push_manager.cc"), LogLevel::kFine);
}

// The key is the name up to its first '.', so "zorn" matches zorn.pb.cc and the bare zorn but not
// zorn_test.cc, which falls to the default set here; a null name also gets that default.
TEST_F(InstrumentationTest, KeyIsTheNameBeforeItsFirstDot) {
  Instrumentation* instance = Instrumentation::Get();
  Instrumentation::SetDefaultLevel(LogLevel::kError);
  EXPECT_EQ(Instrumentation::GetDefaultLevel(), LogLevel::kError);
  Instrumentation::AddLevelPattern("zorn", LogLevel::kFine);
  EXPECT_EQ(instance->LevelForFile("zorn.pb.cc"), LogLevel::kFine);
  EXPECT_EQ(instance->LevelForFile("zorn"), LogLevel::kFine);
  EXPECT_EQ(instance->LevelForFile("zorn_test.cc"), LogLevel::kError);
  EXPECT_EQ(instance->LevelForFile(nullptr), LogLevel::kError);

  // A leading '.' leaves an empty key, which only "*" matches.
  Instrumentation::AddLevelPattern("**", LogLevel::kNone);
  EXPECT_EQ(instance->LevelForFile(".hidden"), LogLevel::kError);
  Instrumentation::AddLevelPattern("*", LogLevel::kInfo);
  EXPECT_EQ(instance->LevelForFile(".hidden"), LogLevel::kInfo);
}

// RemoveLevelPattern drops both "a*" entries whatever their levels, and leaves patterns that
// merely match the same files: ab.cc then gets kError from "ab", while ax.cc, matched by nothing
// left, falls to kInfo.
TEST_F(InstrumentationTest, RemoveLevelPatternDropsEveryEqualEntry) {
  Instrumentation* instance = Instrumentation::Get();
  Instrumentation::AddLevelPattern("a*", LogLevel::kFine);
  Instrumentation::AddLevelPattern("ab", LogLevel::kError);
  Instrumentation::AddLevelPattern("a*", LogLevel::kNone);
  Instrumentation::AddLevelPattern("abc", LogLevel::kError);
  Instrumentation::RemoveLevelPattern("a*");
  EXPECT_EQ(instance->LevelForFile("ab.cc"), LogLevel::kError);
  EXPECT_EQ(instance->LevelForFile("ax.cc"), LogLevel::kInfo);
  // Only "abc" remains, which matches the key abc but not ab.
  Instrumentation::RemoveLevelPattern("ab");
  EXPECT_EQ(instance->LevelForFile("ab.cc"), LogLevel::kInfo);
  EXPECT_EQ(instance->LevelForFile("abc.cc"), LogLevel::kError);
}

TEST_F(InstrumentationTest, PrefixForms) {
  Location with_line("Run", "dir/x.ext", "x.ext", 105);
  Location line_zero("trace_end", "", "", 0);
  LogAtLevel(LogLevel::kInfo, &with_line, "hello %s", "there");
  LogAtLevel(LogLevel::kFine, &line_zero, "< span");
  LogAtLevel(LogLevel::kError, nullptr, "bare %d", 7);
  Location negative("Run", "x.ext", "x.ext", INT32_MIN);
  LogAtLevel(LogLevel::kInfo, &negative, "%s", "");

  std::string tag = ThreadTag();
  EXPECT_THAT(Lines(), ElementsAre(tag + "x.ext:105:Run hello there",
                                   tag + ":trace_end < span", tag + "bare 7",
                                   tag + "x.ext:-2147483648:Run "));
  // Each line keeps the level it was logged at, whatever the site's own threshold.
  auto lines = provider_->lines();
  EXPECT_EQ(lines[0].level, LogLevel::kInfo);
  EXPECT_EQ(lines[1].level, LogLevel::kFine);
  EXPECT_EQ(lines[2].level, LogLevel::kError);
}

// Lines of any length arrive whole: the message around the 1000-byte first
// pass, a megabyte message, and prefixes longer than the scratch buffer.
TEST_F(InstrumentationTest, LongLinesArriveWhole) {
  Location site("Run", "x.ext", "x.ext", 1);
  std::string tag = ThreadTag() + "x.ext:1:Run ";
  std::vector<std::string> expected;
  // The last byte is set to 'E' so that a line cut short by even one byte would differ from the
  // expected text.
  for (size_t size : {998, 999, 1000, 1001, 1 << 20}) {
    std::string message(size, 'm');
    message.back() = 'E';
    LogAtLevel(LogLevel::kInfo, &site, "%s", message.c_str());
    expected.push_back(tag + message);
  }
  // Function names of these lengths push the prefix itself to or past the scratch buffer's size,
  // with a short message after it.
  for (size_t size : {990, 999, 1000, 5000}) {
    std::string function(size, 'f');
    Location long_site(function.c_str(), "x.ext", "x.ext", 1);
    LogAtLevel(LogLevel::kInfo, &long_site, "after %s", "prefix");
    expected.push_back(ThreadTag() + "x.ext:1:" + function + " after prefix");
  }
  EXPECT_EQ(Lines(), expected);
}

// A %ls argument that cannot be converted makes formatting of the message fail; the line is still
// delivered, holding only the prefix and its trailing space.
TEST_F(InstrumentationTest, EncodingErrorLeavesThePrefixOnly) {
  Location site("Run", "x.ext", "x.ext", 1);
  const wchar_t unencodable[] = {0x20AC, 0};  // No byte form in the C locale.
  LogAtLevel(LogLevel::kInfo, &site, "lost %ls", unencodable);
  EXPECT_THAT(Lines(), ElementsAre(ThreadTag() + "x.ext:1:Run "));
}

// Only the message is redacted: the function name client_id=abc in the prefix survives. The value
// secret12 is 8 bytes, so just the first 8 bytes of the replacement fit, leaving "<Redacte" before
// &x=1.
TEST_F(InstrumentationTest, RedactsTheMessageButNotThePrefix) {
  Location site("client_id=abc", "x.ext", "x.ext", 1);
  LogAtLevel(LogLevel::kInfo, &site, "GET /?client_id=%s&x=1", "secret12");
  EXPECT_THAT(Lines(), ElementsAre(ThreadTag() +
                                   "x.ext:1:client_id=abc "
                                   "GET /?client_id=<Redacte&x=1"));
}

// Once provider_ is reset the library's weak reference no longer reaches a provider, and the line
// goes to standard error with a newline added.
TEST_F(InstrumentationTest, FallsBackToStandardErrorWhenTheProviderIsGone) {
  Location site("Run", "x.ext", "x.ext", 2);
  provider_.reset();
  CaptureStderr();
  LogAtLevel(LogLevel::kInfo, &site, "to stderr");
  EXPECT_EQ(GetCapturedStderr(), ThreadTag() + "x.ext:2:Run to stderr\n");

  // A null provider passed to Initialize leads to the same fallback.
  Instrumentation::Initialize(nullptr);
  CaptureStderr();
  LogAtLevel(LogLevel::kInfo, &site, "still stderr");
  EXPECT_EQ(GetCapturedStderr(), ThreadTag() + "x.ext:2:Run still stderr\n");
}

// After Cleanup, the six calls below produce six warnings in all and change nothing;
// GetDefaultLevel reports kUnassigned, and the provider receives no line.
TEST_F(InstrumentationTest, UseAfterCleanupWarnsAndDoesNothing) {
  Instrumentation::AddLevelPattern("x", LogLevel::kError);
  Location site("Run", "x.ext", "x.ext", 3);
  Instrumentation::Cleanup();

  CaptureStderr();
  EXPECT_EQ(Instrumentation::Get(), nullptr);
  LogAtLevel(LogLevel::kError, &site, "dropped");
  Instrumentation::SetDefaultLevel(LogLevel::kFine);
  Instrumentation::AddLevelPattern("y", LogLevel::kFine);
  Instrumentation::RemoveLevelPattern("x");
  EXPECT_EQ(Instrumentation::GetDefaultLevel(), LogLevel::kUnassigned);
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += kCleanupWarning;
  EXPECT_EQ(GetCapturedStderr(), expected);
  EXPECT_TRUE(provider_->lines().empty());

  // Initialize makes a fresh instance: default level, no patterns.
  Instrumentation::Initialize(provider_);
  EXPECT_EQ(Instrumentation::GetDefaultLevel(), LogLevel::kInfo);
  // The pattern "x" added before Cleanup did not survive, so x.ext falls to the default.
  EXPECT_EQ(Instrumentation::Get()->LevelForFile("x.ext"), LogLevel::kInfo);
  LogAtLevel(LogLevel::kError, &site, "back");
  // messages() holds the message part of each line, without the prefix.
  EXPECT_EQ(provider_->messages(), std::vector<std::string>{"back"});
}

// Installing a second provider while the instance lives keeps the default level and patterns and
// sends every later line to the new provider only.
TEST_F(InstrumentationTest, SecondInitializeOnlyReplacesTheProvider) {
  Instrumentation::SetDefaultLevel(LogLevel::kError);
  Instrumentation::AddLevelPattern("x", LogLevel::kFine);
  auto second = testing::CapturingInstrumentationProvider::Install();
  EXPECT_EQ(Instrumentation::GetDefaultLevel(), LogLevel::kError);
  EXPECT_EQ(Instrumentation::Get()->LevelForFile("x.ext"), LogLevel::kFine);

  Location site("Run", "x.ext", "x.ext", 4);
  LogAtLevel(LogLevel::kInfo, &site, "to second");
  EXPECT_TRUE(provider_->lines().empty());
  EXPECT_EQ(second->messages(), std::vector<std::string>{"to second"});
}

// Eight threads log 200 lines each through one shared site; all 1600 must arrive and each must be
// redacted.
TEST_F(InstrumentationTest, ConcurrentLinesAllArrive) {
  Location site("Run", "x.ext", "x.ext", 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&site, t] {
      for (int i = 0; i < 200; ++i) {
        LogAtLevel(LogLevel::kInfo, &site, "access_token=secret%d_%d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto messages = provider_->messages();
  ASSERT_EQ(messages.size(), 1600u);
  for (const auto& message : messages) {
    // Only 21 bytes are compared, the 13-byte marker plus "<Redacte": values run from 9 bytes
    // (secret0_0) to 11 (secret7_199), so their replacements differ past the eighth byte.
    EXPECT_EQ(message.compare(0, 21, "access_token=<Redacte"), 0) << message;
  }
}

}  // namespace
}  // namespace orvo
