#include "client/base/location.h"

#include <string>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr char kCleanupWarning[] =
    "WARNING: Orvo logger is being used after Cleanup!\n";

// Every test starts from a fresh global instance: default level kInfo, no
// patterns.
class LocationTest : public testing::CapturingInstrumentationTest {};

TEST(FileBasenameTest, CutsAfterTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    const char* base;
    size_t stem_length;
  };
  const Case cases[] = {
      {"c.ext", "c.ext", 1},
      {"a/b\\c.ext", "c.ext", 1},
      {"a\\b/c.ext", "c.ext", 1},
      {"client/base/timer.cc", "timer.cc", 5},
      {"noext", "noext", 5},
      {"dir/.hidden", ".hidden", 0},
      {"dir/a.b.c", "a.b.c", 1},
      {"dir/", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    size_t length = 99;
    EXPECT_STREQ(FileBasename(c.path, &length), c.base) << c.path;
    EXPECT_EQ(length, c.stem_length) << c.path;
    EXPECT_EQ(FileBasename(c.path), FileBasename(c.path, &length));
  }
}

TEST_F(LocationTest, TextForm) {
  EXPECT_EQ(Location("Run", "dir/x.ext", "x.ext", 105).ToString(),
            "x.ext:105:Run");
  EXPECT_EQ(Location("Run", "dir/x.ext", "x.ext", -7).ToString(),
            "x.ext:-7:Run");
  EXPECT_EQ(Location("Run", "dir/x.ext", "x.ext", 0).ToString(), "x.ext:0:Run");
  EXPECT_EQ(Location(nullptr, nullptr, nullptr, 0).ToString(), "");
}

TEST_F(LocationTest, ThreeArgumentFormLooksTheLevelUpByTheWholePath) {
  Instrumentation::AddLevelPattern("dir/push_manager", LogLevel::kError);
  Instrumentation::AddLevelPattern("push_manager", LogLevel::kNone);

  Location by_path("Run", "dir/push_manager.cc", 3);
  EXPECT_STREQ(by_path.file_basename(), "push_manager.cc");
  EXPECT_EQ(by_path.level(), LogLevel::kError);

  Location by_base("Run", "dir/push_manager.cc", "push_manager.cc", 3);
  EXPECT_EQ(by_base.level(), LogLevel::kNone);
}

TEST_F(LocationTest, SiteMacroNamesTheEnclosingFunction) {
  const Location& here = ORVO_HERE;
  EXPECT_STREQ(here.function(), "TestBody");
  EXPECT_STREQ(here.file(), "client/base/location_test.cc");
  EXPECT_STREQ(here.file_basename(), "location_test.cc");
  EXPECT_GT(here.line(), 0);
  EXPECT_EQ(here.level(), LogLevel::kInfo);

  auto in_lambda = [] { return ORVO_HERE.function(); };
  EXPECT_STREQ(in_lambda(), "operator()");
}

// A site's level is fixed when its record is built: later changes to the
// level table do not reach it, while a site built afterwards sees them.
TEST_F(LocationTest, SiteLevelIsFixedAtFirstUse) {
  auto first_site = [](int n) { ORVO_LOG(kFine, "first %d", n); };
  auto second_site = [](int n) { ORVO_LOG(kFine, "second %d", n); };

  first_site(1);  // Built at the default kInfo: silent from now on.
  Instrumentation::AddLevelPattern("location_test", LogLevel::kFine);
  first_site(2);
  second_site(3);  // Built under the pattern.
  Instrumentation::RemoveLevelPattern("location_test");
  second_site(4);

  EXPECT_THAT(provider_->messages(), ElementsAre("second 3", "second 4"));
}

TEST_F(LocationTest, SuppressedStatementDoesNotEvaluateItsArguments) {
  int evaluated = 0;
  for (int i = 0; i < 3; ++i) {
    ORVO_LOG(kFine, "%d", ++evaluated);
    ORVO_LOG(kInfo, "info %d", ++evaluated);
  }
  EXPECT_EQ(evaluated, 3);
  EXPECT_THAT(provider_->messages(),
              ElementsAre("info 1", "info 2", "info 3"));
}

TEST_F(LocationTest, ThresholdsNoneAndUnassignedSilenceEveryLevel) {
  Instrumentation::AddLevelPattern("location_test", LogLevel::kNone);
  auto none_site = [] { ORVO_LOG(kError, "none"); };
  none_site();
  Instrumentation::AddLevelPattern("location_test", LogLevel::kUnassigned);
  auto unassigned_site = [] { ORVO_LOG(kError, "unassigned"); };
  unassigned_site();
  Instrumentation::AddLevelPattern("location_test", LogLevel::kError);
  auto error_site = [] {
    ORVO_LOG(kInfo, "info");
    ORVO_LOG(kError, "error");
  };
  error_site();
  EXPECT_THAT(provider_->messages(), ElementsAre("error"));
  EXPECT_EQ(provider_->lines()[0].level, LogLevel::kError);
}

// A site first reached after Cleanup warns while it is built and gets kFine;
// each statement there then warns again and its line is dropped.
TEST_F(LocationTest, SiteBuiltAfterCleanupWarnsAndDropsItsLines) {
  auto site = [](int n) { ORVO_LOG(kFine, "after cleanup %d", n); };
  // The site lives for the process: a repeated run finds it built.
  static bool site_built = false;
  Instrumentation::Cleanup();

  CaptureStderr();
  site(1);
  EXPECT_EQ(GetCapturedStderr(),
            (site_built ? "" : std::string(kCleanupWarning)) + kCleanupWarning);
  site_built = true;

  CaptureStderr();
  site(2);
  EXPECT_EQ(GetCapturedStderr(), kCleanupWarning);

  // A new instance does not rebuild the site: it keeps kFine.
  provider_ = testing::CapturingInstrumentationProvider::Install();
  site(3);
  EXPECT_THAT(provider_->messages(), ElementsAre("after cleanup 3"));
}

}  // namespace
}  // namespace orvo
