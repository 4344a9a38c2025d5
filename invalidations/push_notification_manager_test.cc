#include "invalidations/push_notification_manager.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/post_http_delegate.h"
#include "json/value.h"
#include "testing/fake_zorn_implementation.h"
#include "testing/host_doors.h"
#include "testing/push_test_host.h"
#include "testing/wire_cases.h"

namespace orvo {
namespace invalidations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kesta::ds::Status;
using orvo::testing::FakeZornImplementation;
using orvo::testing::TokenAuthData;
using orvo::testing::VersionData;

constexpr int64_t kStartMs = 100;
constexpr int64_t kLimitMs = 1000;
// Long enough for one topic request's token.
constexpr int64_t kTokenWaitMs = 11000;

std::string Name(Status status) { return kesta::ds::Status_Name(status); }

PushNotificationManagerOptions Options() {
  PushNotificationManagerOptions options;
  options.zorn_authorized_entity = "E";
  options.salvik_base_uri = "https://salvik.test";
  options.exponential_backoff_start_ms = kStartMs;
  options.exponential_backoff_limit_ms = kLimitMs;
  options.exponential_backoff_multiplier = 2;
  return options;
}

class PushNotificationManagerTest : public ::testing::Test,
                                           public orvo::testing::PushTestHost {
 protected:
  PushNotificationManagerTest() { Build(Options()); }

  void Build(const PushNotificationManagerOptions& options,
             MetricsDelegate* metrics = nullptr) {
    manager_.reset();
    auto channel = std::make_unique<FakeZornImplementation>();
    channel_ = channel.get();
    manager_ = std::make_unique<PushNotificationManager>(
        options, std::move(channel), &network_,
        metrics ? metrics : &metrics_, &executor_, &http_);
  }

  // Every host callback lands in `events_`, in order.
  void Start(const ZornAuthData& auth_data, int64_t max_retries) {
    manager_->Start(
        auth_data, max_retries,
        [this](Status status, const ZornAuthData& in_use) {
          events_.push_back("connection " + Name(status) + " " +
                            in_use.token.value());
          if (after_connection_) after_connection_();
        },
        [this](const std::string& topic, int64_t change_log) {
          events_.push_back("notification " + topic + " " +
                            std::to_string(change_log));
          if (after_notification_) after_notification_();
        },
        [this](Status status) {
          events_.push_back("failure " + Name(status));
          if (after_failure_) after_failure_();
        });
  }

  std::function<void(Status)> Recorder(const std::string& name) {
    return [this, name](Status status) {
      events_.push_back(name + " " + Name(status));
    };
  }

  FakeZornImplementation::InitializeCall& LastInitialize() {
    return *channel_->initialize_calls().back();
  }
  FakeZornImplementation::ConnectCall& LastConnect() {
    return *channel_->connect_calls().back();
  }

  // Registers from scratch and brings the connection up.
  FakeZornImplementation::ConnectCall& StartConnected(int64_t max_retries) {
    Start(ZornAuthData(), max_retries);
    LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
    LastConnect().Connected();
    events_.clear();
    return LastConnect();
  }

  // Runs the next scheduled retry; returns its delay, or -1 without one.
  int64_t RunRetry() {
    if (executor_.pending() == 0) return -1;
    const int64_t delay = executor_.history().back().delay_ms;
    executor_.AdvanceAndRun(clock_, delay);
    return delay;
  }

  // For Build: runs `inside_assertion_`, once, from inside the report of
  // the next failed assertion.
  std::function<void()> inside_assertion_;
  orvo::testing::AssertionDoor assertion_door_{[this] {
    if (std::function<void()> hook = std::move(inside_assertion_)) hook();
  }};
  FakeZornImplementation* channel_ = nullptr;
  std::unique_ptr<PushNotificationManager> manager_;
  std::vector<std::string> events_;
  // What the host does in its callbacks, once it recorded the call.
  std::function<void()> after_connection_;
  std::function<void()> after_notification_;
  std::function<void()> after_failure_;
};

TEST_F(PushNotificationManagerTest, ConstructorAssertsTheOptionsInOrder) {
  PushNotificationManagerOptions options;
  options.zorn_authorized_entity.clear();
  options.vexil_stream_base_uri.clear();
  log_->Clear();
  Build(options);
  EXPECT_THAT(AssertionTexts(),
              ElementsAre("!options.zorn_authorized_entity.empty()",
                          "!options.vexil_stream_base_uri.empty()",
                          "options.exponential_backoff_start_ms",
                          "options.exponential_backoff_limit_ms",
                          "options.exponential_backoff_multiplier"));
  for (const Location& location : metrics_.assertions()) {
    EXPECT_STREQ(location.function(), "PushNotificationManager");
  }
}

TEST_F(PushNotificationManagerTest, StartReusesSavedCredentialsOrRegisters) {
  Start(TokenAuthData("saved"), 3);
  EXPECT_TRUE(Logged("Reusing Zorn auth_data"));
  EXPECT_TRUE(channel_->initialize_calls().empty());
  EXPECT_EQ(LastConnect().auth_data(), TokenAuthData("saved"));
  LastConnect().Connected();
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS saved"));

  Build(Options());
  events_.clear();
  channel_->Revoke("stale");
  Start(TokenAuthData("stale"), 3);
  EXPECT_EQ(LastInitialize().auth_data(), TokenAuthData("stale"));
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("fresh"));
  EXPECT_TRUE(Logged("Successfully initialized PushNotificationManager."));
  LastConnect().Connected();
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS fresh"));
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(PushNotificationManagerTest, RegistrationStatusesFollowTheRetryPolicy) {
  struct Case {
    Status status;
    bool offline;
    std::vector<std::string> events;
    int64_t retry_delay;  // -1: nothing scheduled
    const char* line;
  };
  const std::vector<Case> cases = {
      {kesta::ds::SUCCESS, false, {}, -1, nullptr},
      {kesta::ds::AUTH_ERROR, false, {"failure AUTH_ERROR"}, -1, nullptr},
      {kesta::ds::CANCELLED, false, {"failure CANCELLED"}, -1, nullptr},
      {kesta::ds::TEMPORARILY_UNAVAILABLE, false, {}, kStartMs,
       "Zorn failed with error TEMPORARILY_UNAVAILABLE, schedule retry"},
      {kesta::ds::GENERIC_ERROR, false, {}, kStartMs,
       "Zorn failed with error GENERIC_ERROR, schedule retry"},
      {kesta::ds::UNAVAILABLE_WHILE_OFFLINE, false, {}, kStartMs, nullptr},
      {kesta::ds::UNAVAILABLE_WHILE_OFFLINE, true, {}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.status) + (c.offline ? " offline" : ""));
    network_.SetOnline(true);
    Build(Options());
    events_.clear();
    log_->Clear();
    if (c.offline) network_.SetOnline(false);
    Start(ZornAuthData(), 3);
    const size_t scheduled = executor_.history().size();
    LastInitialize().Complete(c.status, c.status == kesta::ds::SUCCESS
                                            ? TokenAuthData("new")
                                            : ZornAuthData());
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(executor_.history().size() - scheduled, c.retry_delay < 0 ? 0 : 1);
    if (c.retry_delay >= 0) {
      EXPECT_EQ(executor_.history().back().delay_ms, c.retry_delay);
      EXPECT_STREQ(executor_.history().back().location.function(),
                   "HandleStatus");
      RunRetry();
      EXPECT_EQ(channel_->initialize_calls().size(), 2u);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line));
    } else {
      for (const std::string& m : log_->messages()) {
        EXPECT_THAT(m, ::testing::Not(HasSubstr("Zorn failed")));
      }
    }
    if (c.offline) {
      // Parked until the host reports the network back.
      EXPECT_EQ(channel_->initialize_calls().size(), 1u);
      network_.SetOnline(false);
      EXPECT_EQ(channel_->initialize_calls().size(), 1u);
      network_.SetOnline(true);
      EXPECT_EQ(channel_->initialize_calls().size(), 2u);
    }
  }
}

TEST_F(PushNotificationManagerTest, CountedFailuresStopAfterTheLimit) {
  struct Case {
    int64_t max_retries;
    int retries;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {3, 3}, {-5, 0}}) {
    SCOPED_TRACE(c.max_retries);
    Build(Options());
    events_.clear();
    log_->Clear();
    Start(ZornAuthData(), c.max_retries);
    // The count starts over: a Restart gets the full allowance again, its
    // first registration a paced attempt of its own.
    for (const bool restarted : {false, true}) {
      if (restarted) {
        manager_->Restart();
        ASSERT_GT(RunRetry(), 0);
      }
      // One attempt more than allowed at most: a manager that never gives
      // up fails here rather than retrying for ever.
      int retried = 0;
      for (; retried <= c.retries; ++retried) {
        LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                  ZornAuthData());
        if (RunRetry() < 0) break;
      }
      EXPECT_EQ(retried, c.retries);
      EXPECT_THAT(events_, ElementsAre("failure TEMPORARILY_UNAVAILABLE"));
      events_.clear();
    }
    EXPECT_TRUE(Logged("Zorn failed with error TEMPORARILY_UNAVAILABLE and "
                       "exceeded maximum number of retries (" +
                       std::to_string(c.max_retries) + "), stop"));
  }
}

TEST_F(PushNotificationManagerTest, UnlimitedRetriesGrowToTheLimit) {
  Start(ZornAuthData(), -1);
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; ++i) {
    LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
    clock_.AdvanceMillis(1000);  // steps a second apart double the delay
    delays.push_back(RunRetry());
  }
  EXPECT_THAT(delays, ElementsAre(100, 200, 400, 800, 1000, 1000, 1000, 1000));
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, ARestartAfterAGiveUpKeepsThePace) {
  // Giving up starts the count over and keeps the delay. A Restart or a
  // Start made after it, with no connection proved healthy since, is one
  // more attempt: the delay grows, and its registration goes out from the
  // executor once that delay has passed since the failure, at once (still
  // from the executor) if it already has.
  Start(ZornAuthData(), 0);
  ASSERT_EQ(channel_->initialize_calls().size(), 1u);
  size_t registrations = 1;
  const auto fail = [&] {
    LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                              ZornAuthData());
    EXPECT_EQ(events_.back(), "failure TEMPORARILY_UNAVAILABLE");
    EXPECT_EQ(executor_.pending(), 0u);
  };
  // Registers from the executor, never inside the call; returns the delay.
  const auto paced = [&](const std::function<void()>& call) -> int64_t {
    call();
    EXPECT_EQ(channel_->initialize_calls().size(), registrations);
    EXPECT_EQ(executor_.pending(), 1u);
    const int64_t delay = RunRetry();
    EXPECT_EQ(channel_->initialize_calls().size(), ++registrations);
    return delay;
  };
  const auto restart = [this] { manager_->Restart(); };
  fail();
  clock_.AdvanceMillis(30);
  EXPECT_EQ(paced(restart), kStartMs - 30);
  fail();
  // A new Start at once: the delay has grown.
  EXPECT_GT(paced([this] { Start(ZornAuthData(), 0); }), kStartMs);
  fail();
  // Ten seconds on, the delay has passed.
  clock_.AdvanceMillis(10000);
  EXPECT_EQ(paced(restart), 0);

  // A connection proves healthy (an acknowledged change): the next
  // Restart goes at once, as the first Start did.
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
  LastConnect().Connected();
  LastConnect().Notify("m", "t", VersionData("1"));
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  manager_->Restart();
  channel_->EndCancelledConnections();
  EXPECT_EQ(channel_->initialize_calls().size(), ++registrations);
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(PushNotificationManagerTest, ARestartFromTheFailureCallbackIsPaced) {
  // A host that answers every failure with a Restart ("never give up, but
  // tell me"), against a registration that fails before the channel's call
  // returns: each registration goes out from the executor, never inside the
  // callback, after a delay that grows to the limit as the retries' would,
  // whether the manager gave up on its retries or on a final status.
  const struct {
    Status status;
    int64_t max_retries;
    int64_t attempts_per_failure;
  } kCases[] = {{kesta::ds::TEMPORARILY_UNAVAILABLE, 0, 1},
                {kesta::ds::TEMPORARILY_UNAVAILABLE, 2, 3},
                {kesta::ds::CANCELLED, 2, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << Name(c.status) << ", "
                                      << c.max_retries << " retries");
    Build(Options());
    events_.clear();
    std::vector<int64_t> times;
    bool inside = false;
    channel_->set_initialize_script(
        [&](FakeZornImplementation::InitializeCall& call) {
          // Left unanswered: answering would nest without end.
          if (inside) {
            ADD_FAILURE() << "registered inside the failure callback";
            return;
          }
          times.push_back(SteadyNow().nanos() / 1000000);
          call.Complete(c.status, ZornAuthData());
        });
    after_failure_ = [&] {
      inside = true;
      manager_->Restart();
      inside = false;
    };
    Start(ZornAuthData(), c.max_retries);
    executor_.AdvanceAndRun(clock_, 60000);
    after_failure_ = nullptr;
    ASSERT_GT(times.size(), 2u);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(times[i] - times[i - 1]);
    }
    EXPECT_EQ(gaps.front(), kStartMs);
    for (size_t i = 1; i < gaps.size(); ++i) {
      ASSERT_GE(gaps[i], gaps[i - 1]) << "attempt " << i + 1;
    }
    EXPECT_EQ(gaps.back(), kLimitMs);
    EXPECT_EQ(std::count(events_.begin(), events_.end(),
                         "failure " + Name(c.status)),
              static_cast<int64_t>(times.size()) / c.attempts_per_failure);
  }
}

TEST_F(PushNotificationManagerTest, RefusalsNeitherCountNorResetTheCount) {
  // A peer that alternates a counted failure and a refusal of fresh
  // credentials: the refusals are paced and not counted, and do not start
  // the count over either, so the third failure gives up.
  Start(ZornAuthData(), 2);
  int registered = 0;
  for (int round = 0; round < 3; ++round) {
    LastInitialize().Complete(
        kesta::ds::SUCCESS, TokenAuthData("t" + std::to_string(++registered)));
    LastConnect().Error(kesta::ds::TEMPORARILY_UNAVAILABLE);
    if (round == 2) break;
    ASSERT_GE(RunRetry(), kStartMs);
    LastConnect().Error(kesta::ds::AUTH_ERROR);
    ASSERT_GE(RunRetry(), kStartMs);
  }
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_EQ(events_.back(), "failure TEMPORARILY_UNAVAILABLE");
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const std::string& e) {
                            return e.rfind("failure", 0) == 0;
                          }),
            1);
}

TEST_F(PushNotificationManagerTest, PacedDrainsDoNotCount) {
  // Drains before health wait for the growing delay, but nothing failed:
  // they leave the whole allowance to the failures that follow.
  StartConnected(2);
  for (int round = 0; round < 4; ++round) {
    LastConnect().Drain();
    ASSERT_GE(RunRetry(), kStartMs);
    LastConnect().Connected();
  }
  for (int round = 0; round < 2; ++round) {
    LastConnect().Error(kesta::ds::TEMPORARILY_UNAVAILABLE);
    ASSERT_GE(RunRetry(), kStartMs) << round;
  }
  LastConnect().Error(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_EQ(events_.back(), "failure TEMPORARILY_UNAVAILABLE");
}

TEST_F(PushNotificationManagerTest, HealthResetsTheCountOfflineNeitherCounts) {
  // Two counted registration failures, one that neither counts nor resets,
  // then a registration's SUCCESS and a connection up for less than the
  // start delay: neither proves the service works, so the connection's
  // failure is the third in a row and stops.
  Start(ZornAuthData(), 2);
  const auto two_failures_then_offline = [this] {
    for (Status s : {kesta::ds::GENERIC_ERROR, kesta::ds::GENERIC_ERROR,
                     kesta::ds::UNAVAILABLE_WHILE_OFFLINE}) {
      LastInitialize().Complete(s, ZornAuthData());
      EXPECT_GE(RunRetry(), 0);
    }
    LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
  };
  two_failures_then_offline();
  LastConnect().Connected();
  clock_.AdvanceMillis(kStartMs - 1);
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS tok",
                                   "connection GENERIC_ERROR tok",
                                   "failure GENERIC_ERROR"));

  // A connection that stays up for the start delay starts the count over:
  // its own failure and one more are retried.
  Build(Options());
  events_.clear();
  Start(ZornAuthData(), 2);
  two_failures_then_offline();
  LastConnect().Connected();
  clock_.AdvanceMillis(kStartMs);
  for (int i = 0; i < 2; ++i) {
    LastConnect().Error(kesta::ds::GENERIC_ERROR);
    EXPECT_GE(RunRetry(), 0);
  }
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS tok",
                                   "connection GENERIC_ERROR tok",
                                   "connection GENERIC_ERROR tok"));
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_EQ(events_.back(), "failure GENERIC_ERROR");

  // The offline one did not count: the third counted registration failure
  // after it is the one that stops.
  Build(Options());
  events_.clear();
  Start(ZornAuthData(), 2);
  for (Status s : {kesta::ds::GENERIC_ERROR, kesta::ds::GENERIC_ERROR,
                   kesta::ds::UNAVAILABLE_WHILE_OFFLINE}) {
    LastInitialize().Complete(s, ZornAuthData());
    EXPECT_GE(RunRetry(), 0);
  }
  LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_THAT(events_, ElementsAre("failure GENERIC_ERROR"));
}

TEST_F(PushNotificationManagerTest, ConnectionStatusReachesTheHostFirst) {
  // AUTH_ERROR with saved credentials: the host hears it with those
  // credentials, then a registration from scratch starts at once, from the
  // executor.
  Start(TokenAuthData("saved"), 3);
  channel_->Revoke("saved");
  LastConnect().Error(kesta::ds::AUTH_ERROR);
  EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR saved"));
  EXPECT_TRUE(channel_->initialize_calls().empty());
  EXPECT_THAT(executor_.delays(), ElementsAre(0));
  executor_.RunDue();
  ASSERT_EQ(channel_->initialize_calls().size(), 1u);
  EXPECT_EQ(LastInitialize().auth_data(), ZornAuthData());
  EXPECT_EQ(executor_.pending(), 0u);

  // CANCELLED: connection callback, then the failure callback.
  Build(Options());
  events_.clear();
  Start(TokenAuthData("saved"), 3);
  LastConnect().Error(kesta::ds::CANCELLED);
  EXPECT_THAT(events_, ElementsAre("connection CANCELLED saved",
                                   "failure CANCELLED"));
}

// A native host's connection callback may raise: the manager still acts on
// the status it heard, and the error comes back out once it has.
TEST_F(PushNotificationManagerTest, AConnectionStatusIsActedOnWhateverItsCallbackDoes) {
  struct Case {
    Status status;
    std::function<void()> check;
  };
  const Case cases[] = {
      {kesta::ds::GENERIC_ERROR,
       [this] {
         EXPECT_EQ(RunRetry(), kStartMs);
         EXPECT_EQ(channel_->connect_calls().size(), 2u);
       }},
      {kesta::ds::AUTH_ERROR,
       [this] {
         executor_.RunDue();
         ASSERT_EQ(channel_->initialize_calls().size(), 1u);
         EXPECT_EQ(LastInitialize().auth_data(), ZornAuthData());
       }},
      {kesta::ds::CANCELLED,
       [this] {
         EXPECT_THAT(events_, ElementsAre("connection CANCELLED saved",
                                          "failure CANCELLED"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.status));
    Build(Options());
    events_.clear();
    Start(TokenAuthData("saved"), 3);
    after_connection_ = [] { throw orvo::testing::HostError(); };
    EXPECT_THROW(LastConnect().Error(c.status), orvo::testing::HostError);
    after_connection_ = nullptr;
    c.check();
  }
}

TEST_F(PushNotificationManagerTest, RegistrationAuthErrorRetriesOnceFromScratch) {
  channel_->Revoke("saved");
  Start(TokenAuthData("saved"), 3);
  LastInitialize().Complete(kesta::ds::AUTH_ERROR, TokenAuthData("saved"));
  EXPECT_THAT(executor_.delays(), ElementsAre(0));
  executor_.RunDue();
  ASSERT_EQ(channel_->initialize_calls().size(), 2u);
  EXPECT_EQ(LastInitialize().auth_data(), ZornAuthData());
  EXPECT_THAT(events_, IsEmpty());
  LastInitialize().Complete(kesta::ds::AUTH_ERROR, ZornAuthData());
  EXPECT_THAT(events_, ElementsAre("failure AUTH_ERROR"));
  EXPECT_EQ(channel_->initialize_calls().size(), 2u);
}

TEST_F(PushNotificationManagerTest, DrainReconnectIsNotReportedAgain) {
  auto& first = StartConnected(3);
  // Up for the backoff's start delay: healthy, so the drain reconnects at
  // once.
  clock_.AdvanceMillis(kStartMs);
  first.Drain();
  EXPECT_EQ(channel_->connect_calls().size(), 2u);
  LastConnect().Connected();
  EXPECT_THAT(events_, IsEmpty());
  LastConnect().Notify("m", "t", VersionData("7"));
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("notification t 8"));
}

TEST_F(PushNotificationManagerTest, AcknowledgedChangeResetsRetriesFirst) {
  Start(TokenAuthData("tok"), 2);
  // Two counted failures grow the delay and use up the allowance...
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  RunRetry();
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  RunRetry();
  LastConnect().Connected();
  events_.clear();
  // ...until an acknowledged change resets both before the host hears it.
  LastConnect().Notify("m", "t", VersionData("41"));
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("notification t 42"));
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  EXPECT_EQ(RunRetry(), kStartMs);
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  EXPECT_GE(RunRetry(), 0);
}

TEST_F(PushNotificationManagerTest, AConnectionProvesHealthyByThePeersTime) {
  // A drain connects again at once after a connection that proved healthy,
  // and waits for the backoff after one that did not. Without a message,
  // a connection proves healthy by staying open for the backoff's start
  // delay after its 200, or, when its 200 comes only with its end (a
  // buffering proxy's quiet connection, a host that hands the whole reply
  // over at once), by having been held since its request for clearly
  // longer than the path's quick exchanges take, or, while none is known,
  // for the backoff's limit: at most 10 s, never less than the start delay.
  // A millisecond less proves nothing.
  struct Case {
    const char* name;
    int64_t limit_ms;
    bool up_first;  // the 200 comes at the request, else with the end
    int64_t proves_after_ms;
    int64_t registration_ms = -1;  // -1: saved credentials, no registration
    bool network_change = false;   // reported after the registration
  };
  const Case cases[] = {
      {"open after its 200", kLimitMs, true, kStartMs},
      {"open after its 200, a long limit", 300000, true, kStartMs},
      {"held before its 200", kLimitMs, false, kLimitMs},
      {"held before its 200, a long limit", 300000, false, 10000},
      {"held before its 200, a limit below the start", kStartMs / 2, false,
       kStartMs},
      // Once a registration told the path's time: four times that, never
      // less than the start delay, whatever the limit. The network's change
      // makes it unknown again.
      {"held before its 200, a fast registration", 300000, false, kStartMs,
       10},
      {"held before its 200, a slow registration", kLimitMs, false, 1200,
       300},
      {"held before its 200, a slow registration, then a network change",
       kLimitMs, false, kLimitMs, 300, true},
  };
  for (const Case& c : cases) {
    for (const int64_t short_by : {int64_t{1}, int64_t{0}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << short_by
                                        << " ms short");
      PushNotificationManagerOptions options = Options();
      options.exponential_backoff_limit_ms = c.limit_ms;
      Build(options);
      if (c.registration_ms < 0) {
        Start(TokenAuthData("tok"), 3);
      } else {
        Start(ZornAuthData(), 3);
        clock_.AdvanceMillis(c.registration_ms);
        LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
      }
      if (c.network_change) network_.SetOnline(true);
      ASSERT_EQ(channel_->connect_calls().size(), 1u);
      if (c.up_first) LastConnect().Connected();
      clock_.AdvanceMillis(c.proves_after_ms - short_by);
      if (!c.up_first) LastConnect().Connected();
      LastConnect().Drain();
      executor_.RunDue();
      EXPECT_EQ(channel_->connect_calls().size(), short_by == 0 ? 2u : 1u);
    }
  }
}

TEST_F(PushNotificationManagerTest, AnAcknowledgedChangeVouchesForItsCredentialsWhateverTheHostDoes) {
  // The acknowledgement proves its connection before the host hears of the
  // change, so the connection's fresh credentials are vouched for even when
  // the host's callback raises: their later refusal (they may just have
  // expired) registers again at once, not after the backoff.
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "the callback raises" : "the callback returns");
    Build(Options());
    auto& call = StartConnected(3);
    after_notification_ = [raises] {
      if (raises) throw orvo::testing::HostError();
    };
    call.Notify("m", "t", VersionData("1"));
    if (raises) {
      EXPECT_THROW(channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS),
                   orvo::testing::HostError);
    } else {
      channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
    }
    after_notification_ = nullptr;
    call.Error(kesta::ds::AUTH_ERROR);
    executor_.RunDue();
    ASSERT_EQ(channel_->initialize_calls().size(), 2u) << "not at once";
    EXPECT_EQ(LastInitialize().auth_data(), ZornAuthData());
  }
}

TEST_F(PushNotificationManagerTest, FailedAcknowledgementIsAConnectionError) {
  auto& call = StartConnected(3);
  call.Notify("m1", "t", VersionData("1"));
  call.Notify("m2", "t", VersionData("2"));
  channel_->ack_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_EQ(channel_->ack_calls().size(), 1u);
  EXPECT_TRUE(
      Logged("Zorn failed with error TEMPORARILY_UNAVAILABLE, schedule retry"));
  // The retry connects again: the live connection is ended first, silently.
  RunRetry();
  EXPECT_TRUE(call.cancelled());
  channel_->EndCancelledConnections();
  ASSERT_EQ(channel_->connect_calls().size(), 2u);
  LastConnect().Connected();
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS tok"));
}

TEST_F(PushNotificationManagerTest, TopicRequestsRetryUntilAFinalStatus) {
  manager_->SubscribeToMyKesta("access", "subscriber", Recorder("my"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.Body(0), "{'public_topic_name': 'Kesta'}");
  // Failures are retried without limit and without a call.
  for (size_t i = 0; i < 4; ++i) {
    http_.Respond(i, 400, "bad");
    executor_.AdvanceAndRun(clock_, kLimitMs + kTokenWaitMs);
    ASSERT_EQ(http_.size(), i + 2);
  }
  EXPECT_THAT(events_, IsEmpty());
  http_.Respond(4, 200, "{}");
  EXPECT_THAT(events_, ElementsAre("my SUCCESS"));

  manager_->SubscribeToTeamKesta("access", "subscriber", "7", Recorder("team"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 6u);
  EXPECT_EQ(http_.Body(5),
            "{'public_topic_name': 'team-kesta-7', 'is_public': true}");
  http_.Respond(5, 401, "no");
  manager_->UnsubscribeFromTeamKesta("access", "subscriber", "7",
                                     Recorder("leave"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 7u);
  EXPECT_EQ(http_.context(6).http_method, HttpMethod::DELETE);
  EXPECT_THAT(http_.context(6).url, HasSubstr("/team-kesta-7?"));
  http_.Respond(6, 200, "{}");
  EXPECT_THAT(events_,
              ElementsAre("my SUCCESS", "team AUTH_ERROR", "leave SUCCESS"));
}

TEST_F(PushNotificationManagerTest, TopicRequestAssertsButIsStillMade) {
  manager_->SubscribeToMyKesta("", "subscriber", Recorder("my"));
  manager_->SubscribeToTeamKesta("a", "", "", Recorder("team"));
  EXPECT_THAT(AssertionTexts(),
              ElementsAre("!access_token.empty()", "!subscriber_token.empty()",
                          "!team_kesta_id.empty()"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  EXPECT_EQ(http_.size(), 1u);
}

TEST_F(PushNotificationManagerTest, RegistrationCancelsQueuedTopicRequests) {
  Start(TokenAuthData("tok"), 3);
  manager_->SubscribeToMyKesta("a", "s", Recorder("first"));
  manager_->SubscribeToTeamKesta("a", "s", "1", Recorder("second"));
  manager_->Restart();
  EXPECT_THAT(events_, ElementsAre("second CANCELLED", "first CANCELLED"));
}

TEST_F(PushNotificationManagerTest, PurgeWhileConnectedEndsTheConnection) {
  auto& call = StartConnected(3);
  manager_->PurgeAuthData(TokenAuthData("tok"), 1, Recorder("purge"));
  EXPECT_TRUE(call.cancelled());
  EXPECT_TRUE(channel_->purge_calls().empty());
  channel_->EndCancelledConnections();
  ASSERT_EQ(channel_->purge_calls().size(), 1u);
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("purge SUCCESS"));
  executor_.AdvanceAndRun(clock_, 60000);
  EXPECT_EQ(channel_->connect_calls().size(), 1u);
}

TEST_F(PushNotificationManagerTest, PurgeHasItsOwnRetryLimit) {
  Start(ZornAuthData(), 1);
  LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
  executor_.DropPending();
  manager_->PurgeAuthData(TokenAuthData("tok"), 1, Recorder("purge"));
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_GE(RunRetry(), 0);
  ASSERT_EQ(channel_->purge_calls().size(), 2u);
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_THAT(events_, ElementsAre("purge TEMPORARILY_UNAVAILABLE"));
  // The registration's count still holds its one failure: the next one
  // exhausts it.
  manager_->Restart();
  LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_THAT(events_, ElementsAre("purge TEMPORARILY_UNAVAILABLE",
                                   "failure GENERIC_ERROR"));
}

TEST_F(PushNotificationManagerTest, EmptyHostCallbacksAreSkipped) {
  // Restart before Start: reported, and the callbacks that were never given
  // are not called.
  manager_->Restart();
  EXPECT_THAT(AssertionTexts(), ElementsAre("on_connection_callback_",
                                            "notification_callback_"));
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
  LastConnect().Connected();
  LastConnect().Notify("m", "t", VersionData("1"));
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  LastConnect().Error(kesta::ds::CANCELLED);

  // Start with empty callbacks of every kind.
  Build(Options());
  log_->Clear();
  manager_->Start(TokenAuthData("tok"), 0, nullptr, nullptr, nullptr);
  EXPECT_THAT(AssertionTexts(),
              ElementsAre("on_connection_callback", "notification_callback"));
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  manager_->SubscribeToMyKesta("a", "s", nullptr);
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  http_.Respond(0, 200, "{}");
}

TEST_F(PushNotificationManagerTest, SecondStartReplacesCallbacksAndRegisters) {
  Start(TokenAuthData("tok"), 3);
  log_->Clear();
  Start(TokenAuthData("tok"), 3);
  EXPECT_THAT(AssertionTexts(), ElementsAre("!on_connection_callback_",
                                            "!notification_callback_"));
}

TEST_F(PushNotificationManagerTest, DestroyedManagerIgnoresLateCalls) {
  // A retry handed to the executor, a topic request at the host and the
  // host's network listener all outlive the manager.
  Start(TokenAuthData("tok"), -1);
  manager_->SubscribeToMyKesta("a", "s", Recorder("my"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 1u);
  LastConnect().Error(kesta::ds::GENERIC_ERROR);
  ASSERT_EQ(executor_.pending(), 1u);
  auto connect = channel_->connect_calls().back();
  events_.clear();

  manager_.reset();
  executor_.AdvanceAndRun(clock_, 60000);
  network_.SetOnline(false);
  network_.SetOnline(true);
  http_.Respond(0, 200, "{}");
  executor_.AdvanceAndRun(clock_, 60000);
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(PushNotificationManagerTest, HostMayDropTheManagerInItsCallbacks) {
  // The host drops the manager from inside one of its callbacks, then still
  // uses what that callback captured; nothing may touch the manager, its
  // Zorn or its notifier on the way back out. Failures come from inside a
  // channel call that a retry or an online report started.
  enum Case { kRetry, kOnlineReport, kConnected, kNotified, kRestart, kPurge };
  for (const Case c :
       {kRetry, kOnlineReport, kConnected, kNotified, kRestart, kPurge}) {
    SCOPED_TRACE(c);
    Build(Options());
    auto drop = [this](const std::string& what) {
      return [this, what](auto status, auto&&...) {
        manager_.reset();
        events_.push_back(what + " " + Name(status));
      };
    };
    network_.SetOnline(c != kOnlineReport);
    channel_->set_ack_script([](FakeZornImplementation::StatusCall& call) {
      call.Complete(kesta::ds::SUCCESS);
    });
    manager_->Start(
        TokenAuthData("tok"), c == kRetry ? 1 : 0,
        c == kConnected ? std::function<void(Status, const ZornAuthData&)>(
                              drop("connection"))
                        : [](Status, const ZornAuthData&) {},
        [this, c, what = std::string("notification")](
            const std::string&, int64_t) {
          if (c != kNotified) return;
          manager_.reset();
          events_.push_back(what);
        },
        drop("failure"));
    manager_->SubscribeToMyKesta("a", "s", drop("topic"));
    events_.clear();
    switch (c) {
      case kRetry:
      case kOnlineReport:
        LastConnect().Error(c == kRetry ? kesta::ds::GENERIC_ERROR
                                        : kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
        channel_->set_connect_script(
            [](FakeZornImplementation::ConnectCall& call) {
              call.Error(kesta::ds::GENERIC_ERROR);
            });
        if (c == kRetry) {
          RunRetry();
        } else {
          network_.SetOnline(true);
        }
        EXPECT_THAT(events_, ElementsAre("failure GENERIC_ERROR"));
        break;
      case kConnected:
        LastConnect().Connected();
        EXPECT_THAT(events_, ElementsAre("connection SUCCESS"));
        break;
      case kNotified:
        LastConnect().Connected();
        LastConnect().Notify("m", "t", VersionData("1"));
        EXPECT_THAT(events_, ElementsAre("notification"));
        break;
      case kRestart:
        manager_->Restart();
        EXPECT_THAT(events_, ElementsAre("topic CANCELLED"));
        break;
      case kPurge:
        manager_->PurgeAuthData(TokenAuthData("tok"), 1, Recorder("purge"));
        EXPECT_THAT(events_, ElementsAre("topic CANCELLED"));
        break;
    }
    EXPECT_EQ(manager_, nullptr);
  }
}

// The stream channel over the recording HTTP client, as a host drives it.
class PushNotificationManagerStreamTest : public PushNotificationManagerTest {
 protected:
  PushNotificationManagerStreamTest() {
    manager_.reset();
    PushNotificationManagerOptions options = Options();
    options.vexil_stream_base_uri = "https://stream.test";
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_);
    channel_ = nullptr;
  }

  static std::string Frame(const std::string& json) {
    return std::to_string(json.size()) + "\n" + json;
  }
  static std::string Message(const std::string& id,
                             const std::string& version) {
    return R"([[1,[{"message_id":")" + id +
           R"(","from":"/topics/Kesta","data":{"version":")" + version +
           R"("}}]]])";
  }
};

TEST_F(PushNotificationManagerStreamTest, RegistersConnectsAndAcknowledges) {
  Start(ZornAuthData(), 3);
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_THAT(http_.context(0).url, HasSubstr("/vexil/connect/subscribe"));
  http_.Respond(0, 200, R"({"token":"T1"})");
  ASSERT_EQ(http_.size(), 2u);
  EXPECT_THAT(http_.context(1).url, HasSubstr("/vexil/connect/bind?token=T1"));
  EXPECT_FALSE(http_.context(1).bounded_duration);
  http_.Code(1, 200);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1"));

  // Two messages in one chunk: the second waits for the first ack, then
  // both reach the host with one more than the version sent.
  http_.Chunk(1, Frame(Message("m1", "41")) + Frame(Message("m2", "7")));
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_THAT(http_.Body(2), HasSubstr("m1"));
  http_.Respond(2, 200, "");
  ASSERT_EQ(http_.size(), 4u);
  EXPECT_THAT(http_.Body(3), HasSubstr("m2"));
  http_.Respond(3, 200, "");
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1",
                                   "notification /topics/Kesta 42",
                                   "notification /topics/Kesta 8"));

  // Restart ends the open request through its flag; the host ends it, and
  // only then does the new registration go out.
  manager_->Restart();
  EXPECT_TRUE(http_.Cancelled(1));
  EXPECT_EQ(http_.size(), 4u);
  http_.Complete(1, kesta::ds::CANCELLED);
  ASSERT_EQ(http_.size(), 5u);
  EXPECT_THAT(http_.context(4).url, HasSubstr("/vexil/connect/subscribe"));
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(PushNotificationManagerStreamTest, RestartWhileSubscribingBindsOnce) {
  Start(ZornAuthData(), 3);
  manager_->Restart();
  ASSERT_EQ(http_.size(), 1u);
  http_.Respond(0, 200, R"({"token":"T1"})");
  // The restart's own subscribe, and no bind for the one it replaced.
  ASSERT_EQ(http_.size(), 2u);
  EXPECT_THAT(http_.context(1).url, HasSubstr("/vexil/connect/subscribe"));
  http_.Respond(1, 200, R"({"token":"T2"})");
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_THAT(http_.context(2).url, HasSubstr("/vexil/connect/bind?token=T2"));
  http_.Code(2, 200);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T2"));
  manager_->Restart();
  EXPECT_TRUE(http_.Cancelled(2));
}

TEST_F(PushNotificationManagerStreamTest, NothingBindsAfterAPurge) {
  Start(TokenAuthData("T1"), 3);
  http_.Respond(0, 503, "");
  manager_->PurgeAuthData(TokenAuthData("T1"), 0, Recorder("purge"));
  EXPECT_THAT(events_, ElementsAre("connection TEMPORARILY_UNAVAILABLE T1",
                                   "purge SUCCESS"));
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  EXPECT_EQ(http_.size(), 1u);
}

TEST_F(PushNotificationManagerStreamTest, ErrorPagesOnTheBindAreJudgedByTheirCode) {
  // 401 with a chunked page: register afresh; 503: retry after the backoff.
  const std::string page = "<html><body>" + std::string(300, 'x') + "</body>";
  Start(TokenAuthData("T1"), 3);
  http_.Code(0, 401);
  EXPECT_TRUE(http_.Cancelled(0));
  http_.Chunk(0, page.substr(0, 100));
  http_.Chunk(0, page.substr(100));
  http_.Complete(0);
  EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR T1"));
  executor_.RunDue();
  ASSERT_EQ(http_.size(), 2u);
  EXPECT_THAT(http_.context(1).url, HasSubstr("/vexil/connect/subscribe"));
  http_.Respond(1, 200, R"({"token":"T2"})");
  ASSERT_EQ(http_.size(), 3u);
  http_.Code(2, 503);
  EXPECT_TRUE(http_.Cancelled(2));
  http_.Chunk(2, R"({"error":)");
  http_.Chunk(2, R"("unavailable"})");
  http_.Complete(2);
  EXPECT_EQ(RunRetry(), kStartMs);
  ASSERT_EQ(http_.size(), 4u);
  EXPECT_THAT(http_.context(3).url, HasSubstr("/vexil/connect/bind?token=T2"));
  http_.Code(3, 200);
  EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR T1",
                                   "connection TEMPORARILY_UNAVAILABLE T2",
                                   "connection SUCCESS T2"));
}

TEST_F(PushNotificationManagerStreamTest, DestructionCancelsTheOpenRequest) {
  Start(TokenAuthData("saved"), 3);
  ASSERT_EQ(http_.size(), 1u);
  http_.Code(0, 200);
  EXPECT_FALSE(http_.Cancelled(0));
  manager_.reset();
  EXPECT_TRUE(http_.Cancelled(0));
  // The host's late calls on that request reach nothing.
  http_.Chunk(0, Frame(Message("m1", "1")));
  http_.Complete(0, kesta::ds::CANCELLED);
  EXPECT_EQ(http_.size(), 1u);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS saved"));
}

TEST_F(PushNotificationManagerStreamTest, DroppedInsideASynchronousBindEndsIt) {
  // A host whose client reports the code before Execute returns, and which
  // drops the manager on hearing it connected.
  class AnsweringClient : public HttpClient {
   public:
    explicit AnsweringClient(testing::RecordingHttpClient* http) : http_(http) {}
    void Execute(RequestContext context,
                 std::unique_ptr<HttpDelegate> delegate) override {
      http_->Execute(std::move(context), std::move(delegate));
      http_->Code(http_->size() - 1, 200);
    }

   private:
    testing::RecordingHttpClient* const http_;
  } client(&http_);
  PushNotificationManagerOptions options = Options();
  options.vexil_stream_base_uri = "https://stream.test";
  manager_ = std::make_unique<PushNotificationManager>(
      options, &network_, &metrics_, &executor_, &client);
  manager_->Start(
      TokenAuthData("saved"), 3,
      [this](Status status, const ZornAuthData&) {
        events_.push_back("connection " + Name(status));
        manager_.reset();
      },
      [](const std::string&, int64_t) {}, [](Status) {});
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS"));
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_TRUE(http_.Cancelled(0));
}

TEST_F(PushNotificationManagerStreamTest, LateRequestsLeaveTheHostInterfaces) {
  // The host may destroy its network and metrics delegates together with
  // the manager while it still holds requests: the bind, an
  // acknowledgement and a topic request of either channel, answered late.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    SCOPED_TRACE(type);
    manager_.reset();
    http_ = testing::RecordingHttpClient();
    PushNotificationManagerOptions options = Options();
    options.zorn_implementation_type = type;
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_);
    Start(ZornAuthData(), 3);
    if (type == VEXIL_STREAM) {
      http_.Respond(0, 200, R"({"token":"T1"})");
    } else {
      http_.Respond(0, 200,
                    R"({"verdan_id":"1","security_token":"2",)"
                    R"("version_info":"3"})");
      http_.Respond(1, 200, "token=T1");
    }
    const size_t bind = http_.size() - 1;
    http_.Code(bind, 200);
    http_.Chunk(bind, type == VEXIL_STREAM
                          ? Frame(Message("m1", "41"))
                          : testing::FromHex("0A100A0E0A016D22060A016B120176320174"));
    manager_->SubscribeToMyKesta("a", "s", Recorder("my"));
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    ASSERT_EQ(http_.size(), bind + 3);

    manager_.reset();
    const size_t http_errors = network_.http_errors().size();
    const int online_calls = network_.is_online_calls();
    const int assertions = metrics_.assertion_count();
    for (size_t i = bind; i < http_.size(); ++i) {
      http_.delegate(i).IsOnline();
      http_.Code(i, i == bind ? 0 : 500);
      http_.Complete(i);
    }
    EXPECT_EQ(network_.http_errors().size(), http_errors);
    EXPECT_EQ(network_.is_online_calls(), online_calls);
    EXPECT_EQ(metrics_.assertion_count(), assertions);
  }
}


// Refusals whose body never ends (a proxy that holds its error page open, a
// page trickled out), over both real channels and the recording HTTP client.
class PushNotificationManagerEndlessRefusalTest
    : public PushNotificationManagerStreamTest {
 protected:
  // A manager over the real channel of `type`, started from `auth_data`.
  void StartOver(ZornImplementationType type,
                 const ZornAuthData& auth_data = ZornAuthData(),
                 int64_t max_retries = 3, int64_t limit_ms = kLimitMs,
                 int64_t start_ms = kStartMs) {
    manager_.reset();
    http_ = testing::RecordingHttpClient();
    executor_.DropPending();
    events_.clear();
    PushNotificationManagerOptions options = Options();
    options.exponential_backoff_start_ms = start_ms;
    options.exponential_backoff_limit_ms = limit_ms;
    options.zorn_implementation_type = type;
    options.vexil_stream_base_uri = "https://stream.test";
    options.vexil_connection_base_uri = "https://conn.test";
    options.device_checkin_base_uri = "https://checkin.test";
    options.device_registration_base_uri = "https://register.test";
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_);
    Start(auth_data, max_retries);
  }

  // Answers the registration that went out last with `token`, each of its
  // requests `path_ms` after it went out; returns the index of the
  // downstream request that follows.
  size_t Register(ZornImplementationType type, const std::string& token,
                  int64_t path_ms = 0) {
    clock_.AdvanceMillis(path_ms);
    if (type == VEXIL_CONNECTION) {
      http_.Respond(http_.size() - 1, 200, kCheckinReply);
      clock_.AdvanceMillis(path_ms);
      http_.Respond(http_.size() - 1, 200, "token=" + token);
    } else {
      http_.Respond(http_.size() - 1, 200, R"({"token":")" + token + "\"}");
    }
    return http_.size() - 1;
  }

  // The first request of a registration from scratch.
  static std::string RegistrationUrl(ZornImplementationType type) {
    return type == VEXIL_CONNECTION
               ? "https://checkin.test/checkin"
               : "https://stream.test/vexil/connect/subscribe";
  }

  static constexpr char kCheckinReply[] =
      R"({"verdan_id":"1","security_token":"2","version_info":"3"})";
  const std::string page_ = "<p>" + std::string(4000, 'x') + "</p>";

  // Pushes one change into downstream request `i`; returns what the host
  // hears once it is acknowledged.
  std::string Push(ZornImplementationType type, size_t i) {
    if (type == VEXIL_CONNECTION) {
      http_.Chunk(i, testing::FromHex("0A100A0E0A016D22060A016B120176320174"));
      return "notification t 0";
    }
    http_.Chunk(i, Frame(Message("m1", "41")));
    return "notification /topics/Kesta 42";
  }

  // Answers short request `i` with `code` and `head`, then with more of
  // `filler` than a short reply may hold, delivery after delivery, as a
  // proxy that holds its page open sends it; the request must be ended
  // once the reply passed the bound. The host then ends it with `host`.
  void Overflow(size_t i, int code, const std::string& head, char filler,
                Status host) {
    http_.Code(i, code);
    http_.Chunk(i, head);
    int64_t sent = static_cast<int64_t>(head.size());
    const std::string piece(4096, filler);
    while (sent <= internal::kMaxShortReplyBytes) {
      EXPECT_FALSE(http_.Cancelled(i)) << sent;
      http_.Chunk(i, piece);
      sent += static_cast<int64_t>(piece.size());
    }
    EXPECT_TRUE(http_.Cancelled(i));
    for (int n = 0; n < 4; ++n) http_.Chunk(i, piece);
    http_.Complete(i, host);
  }

  // Runs `test` over each real channel and each status a host may end a
  // request with that the client ended, each time on a fresh manager.
  void ForEachChannelAndEnd(
      const std::function<void(ZornImplementationType, Status)>& test) {
    for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
      for (const Status completion : {kesta::ds::CANCELLED,
                                      kesta::ds::GENERIC_ERROR,
                                      kesta::ds::SUCCESS}) {
        SCOPED_TRACE(::testing::Message() << "channel " << type << ", ended "
                                          << Name(completion));
        StartOver(type);
        test(type, completion);
      }
    }
  }
};

constexpr char PushNotificationManagerEndlessRefusalTest::kCheckinReply[];

TEST_F(PushNotificationManagerEndlessRefusalTest, ADownstreamRefusalIsEndedAtItsCode) {
  // Nothing in the page is needed: the request is ended at its code, and the
  // next step (a registration after 401, a connection after 503) waits for
  // the backoff only, not for the page, whatever status the host ends it
  // with.
  const Status completions[] = {
      kesta::ds::CANCELLED, kesta::ds::GENERIC_ERROR,
      kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::UNAVAILABLE_WHILE_OFFLINE,
      kesta::ds::SUCCESS};
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const int code : {401, 503}) {
      for (const Status completion : completions) {
        SCOPED_TRACE(::testing::Message()
                     << "channel " << type << ", " << code << ", ended "
                     << Name(completion));
        StartOver(type);
        const size_t downstream = Register(type, "T1");
        http_.Code(downstream, code);
        EXPECT_TRUE(http_.Cancelled(downstream));
        for (int n = 0; n < 3; ++n) http_.Chunk(downstream, page_);
        EXPECT_THAT(events_, IsEmpty());
        http_.Complete(downstream, completion);
        if (code == 401) {
          EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR T1"));
          // Fresh credentials that proved nothing: paced.
          EXPECT_EQ(RunRetry(), kStartMs);
          ASSERT_EQ(http_.size(), downstream + 2);
          EXPECT_EQ(http_.context(downstream + 1).url, RegistrationUrl(type));
        } else {
          EXPECT_THAT(events_,
                      ElementsAre("connection TEMPORARILY_UNAVAILABLE T1"));
          EXPECT_EQ(RunRetry(), kStartMs);
          ASSERT_EQ(http_.size(), downstream + 2);
          EXPECT_EQ(http_.context(downstream + 1).url,
                    http_.context(downstream).url);
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerEndlessRefusalTest, AShortRefusalPastItsBoundIsJudgedByItsCode) {
  // A registration, an acknowledgement, a topic request and a purge refused
  // with a page that keeps coming: each is ended once its reply passes the
  // bound, and reports what the same refusal with a short page would,
  // whatever status the host ends it with.
  ForEachChannelAndEnd([this](ZornImplementationType type,
                              Status completion) {
    // The registration is tried again after the backoff, unheard.
    const size_t registration = http_.size() - 1;
    Overflow(registration, 503, "<html>", ' ', completion);
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_EQ(RunRetry(), kStartMs);
    ASSERT_EQ(http_.size(), registration + 2);
    EXPECT_EQ(http_.context(registration + 1).url,
              http_.context(registration).url);

    // A refused acknowledgement drops its change and connects again after
    // the backoff, which goes on growing: the connection proved nothing.
    const size_t downstream = Register(type, "T1");
    http_.Code(downstream, 200);
    Push(type, downstream);
    const size_t ack = http_.size() - 1;
    Overflow(ack, 503, "<html>", ' ', completion);
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1"));
    EXPECT_GT(RunRetry(), kStartMs);
    EXPECT_TRUE(http_.Cancelled(downstream));
    http_.Complete(downstream, kesta::ds::CANCELLED);
    ASSERT_EQ(http_.size(), ack + 2);
    EXPECT_EQ(http_.context(ack + 1).url, http_.context(downstream).url);
    http_.Code(ack + 1, 200);
    events_.clear();

    // A topic request's own callback hears its code's status.
    manager_->SubscribeToMyKesta("a", "s", Recorder("my"));
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    const size_t topic = http_.size() - 1;
    ASSERT_THAT(http_.context(topic).url, HasSubstr("salvik.test"));
    Overflow(topic, 401, "<html>", ' ', completion);
    EXPECT_THAT(events_, ElementsAre("my AUTH_ERROR"));
    events_.clear();

    // So does a purge, which only the connection channel sends.
    if (type != VEXIL_CONNECTION) return;
    ZornAuthData registered;
    registered.credentials.set_client_id("1");
    registered.credentials.set_security_token("2");
    registered.credentials.set_version_info("3");
    manager_->PurgeAuthData(registered, 0, Recorder("purge"));
    http_.Complete(ack + 1, kesta::ds::CANCELLED);
    const size_t purge = http_.size() - 1;
    ASSERT_THAT(http_.Body(purge), HasSubstr("&delete=1"));
    Overflow(purge, 503, "<html>", ' ', completion);
    EXPECT_THAT(events_, ElementsAre("purge INVALID_ARGUMENT"));
  });
}

TEST_F(PushNotificationManagerEndlessRefusalTest, AnOverlongReplyIsNeverASuccessfulRegistration) {
  // Accepted codes with a reply that keeps coming: the part kept may read
  // as a sound reply, yet no sound registration reply is that long. It is a
  // malformed reply, tried again after the backoff; an acknowledgement is
  // judged by its code alone and succeeds.
  ForEachChannelAndEnd([this](ZornImplementationType type,
                              Status completion) {
    size_t registration = http_.size() - 1;
    if (type == VEXIL_CONNECTION) {
      // The check-in, then the registration it leads to.
      Overflow(registration, 200, kCheckinReply, ' ', completion);
      EXPECT_EQ(RunRetry(), kStartMs);
      ASSERT_EQ(http_.size(), registration + 2);
      EXPECT_EQ(http_.context(registration + 1).url,
                RegistrationUrl(type));
      http_.Respond(registration + 1, 200, kCheckinReply);
      registration = http_.size() - 1;
      Overflow(registration, 201, "token=T0", 'x', completion);
    } else {
      Overflow(registration, 200, R"({"token":"T0"})", ' ', completion);
    }
    EXPECT_THAT(events_, IsEmpty());
    // The backoff grows over the failures in a row.
    EXPECT_GE(RunRetry(), kStartMs);
    ASSERT_EQ(http_.size(), registration + 2);
    EXPECT_EQ(http_.context(registration + 1).url,
              http_.context(registration).url);

    // The credentials of the check-in stay: only the registration again.
    http_.Respond(registration + 1, 200,
                  type == VEXIL_CONNECTION ? "token=T1" : R"({"token":"T1"})");
    const size_t downstream = http_.size() - 1;
    http_.Code(downstream, 200);
    const std::string heard = Push(type, downstream);
    Overflow(http_.size() - 1, 200, "", ' ', completion);
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1", heard));
    EXPECT_FALSE(http_.Cancelled(downstream));
  });
}

TEST_F(PushNotificationManagerEndlessRefusalTest, ADownstreamEndedAtItsCodeIsNeverADrain) {
  // The code that ended the request decides, whatever codes follow it (a
  // redirect's hop, a second reply) and whatever the host ends it with: the
  // host hears of it, as it would not of a drain.
  struct Case {
    std::vector<int> codes;
    Status status;
  };
  const Case cases[] = {
      {{503, 200}, kesta::ds::TEMPORARILY_UNAVAILABLE},
      {{302, 200}, kesta::ds::TEMPORARILY_UNAVAILABLE},
      {{401, 200}, kesta::ds::AUTH_ERROR},
      {{503, 401, 200}, kesta::ds::TEMPORARILY_UNAVAILABLE},
      {{100, 503, 200}, kesta::ds::TEMPORARILY_UNAVAILABLE},
  };
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const Case& c : cases) {
      for (const Status completion :
           {kesta::ds::CANCELLED, kesta::ds::SUCCESS}) {
        SCOPED_TRACE(::testing::Message()
                     << "channel " << type << ", " << c.codes[0] << ".."
                     << c.codes.size() << " codes, ended " << Name(completion));
        StartOver(type);
        const size_t downstream = Register(type, "T1");
        for (int code : c.codes) http_.Code(downstream, code);
        EXPECT_TRUE(http_.Cancelled(downstream));
        Push(type, downstream);
        http_.Complete(downstream, completion);
        EXPECT_THAT(events_, ElementsAre("connection " + Name(c.status) + " T1"));
        if (c.status == kesta::ds::AUTH_ERROR) {
          EXPECT_EQ(RunRetry(), kStartMs);
          ASSERT_EQ(http_.size(), downstream + 2);
          EXPECT_EQ(http_.context(downstream + 1).url, RegistrationUrl(type));
        } else {
          EXPECT_EQ(http_.size(), downstream + 1);
          EXPECT_EQ(RunRetry(), kStartMs);
          ASSERT_EQ(http_.size(), downstream + 2);
          EXPECT_EQ(http_.context(downstream + 1).url,
                    http_.context(downstream).url);
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerEndlessRefusalTest, AReaderCutIsRetriedAfterTheBackoff) {
  // A 200 downstream whose body the reader cannot read, and ends: the
  // client's own error, retried after the backoff delay and counted against
  // max_retries, whatever status the host ends the request with; never the
  // server's drain, which connects again at once, and never the final
  // failure of a cancel.
  struct Case {
    ZornImplementationType type;
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {VEXIL_STREAM, "bad length line", "<html><body>maintenance"},
      {VEXIL_STREAM, "frame past the bound", "20000\n[[" + page_},
      {VEXIL_CONNECTION, "unreadable envelope",
       "<html><body>" + page_ + page_ + page_},
      {VEXIL_CONNECTION, "a short page", page_},
      {VEXIL_CONNECTION, "frame past the bound",
       "\x0A\xA0\x9C\x01" + page_ + page_ + page_},
  };
  for (const Case& c : cases) {
    for (const Status completion :
         {kesta::ds::CANCELLED, kesta::ds::SUCCESS, kesta::ds::GENERIC_ERROR}) {
      SCOPED_TRACE(::testing::Message() << "channel " << c.type << ", "
                                        << c.name << ", ended "
                                        << Name(completion));
      StartOver(c.type);
      const size_t downstream = Register(c.type, "T1");
      http_.Code(downstream, 200);
      http_.Chunk(downstream, c.body);
      EXPECT_TRUE(http_.Cancelled(downstream));
      http_.Complete(downstream, completion);
      EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1",
                                       "connection TEMPORARILY_UNAVAILABLE T1"));
      // Nothing at once: the retry waits for the backoff delay.
      executor_.RunDue();
      EXPECT_EQ(http_.size(), downstream + 1);
      EXPECT_GT(RunRetry(), 0);
      ASSERT_EQ(http_.size(), downstream + 2);
      EXPECT_EQ(http_.context(downstream + 1).url,
                http_.context(downstream).url);
      EXPECT_EQ(events_.size(), 2u);

      // Counted: without retries the manager gives up on the status.
      StartOver(c.type, ZornAuthData(), 0);
      const size_t last = Register(c.type, "T1");
      http_.Code(last, 200);
      http_.Chunk(last, c.body);
      http_.Complete(last, completion);
      EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1",
                                       "connection TEMPORARILY_UNAVAILABLE T1",
                                       "failure TEMPORARILY_UNAVAILABLE"));
    }
  }

  // The service's message of death keeps its meaning: the host's end.
  StartOver(VEXIL_STREAM);
  const size_t downstream = Register(VEXIL_STREAM, "T1");
  http_.Code(downstream, 200);
  const std::string death =
      R"([[0,[{"category":"DataMessageOfDeath","message_id":"x"}]]])";
  http_.Chunk(downstream, Frame(death) + "<html>");
  EXPECT_TRUE(http_.Cancelled(downstream));
  http_.Complete(downstream, kesta::ds::CANCELLED);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1",
                                   "connection CANCELLED T1",
                                   "failure CANCELLED"));
}

TEST_F(PushNotificationManagerEndlessRefusalTest, AnInterimCodeDoesNotEndTheDownstream) {
  // A 1xx code announces the final one: the connection is made at the 200
  // that follows, and its changes arrive.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const int interim : {100, 103}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", "
                                        << interim);
      StartOver(type);
      const size_t downstream = Register(type, "T1");
      http_.Code(downstream, interim);
      EXPECT_FALSE(http_.Cancelled(downstream));
      http_.Code(downstream, 200);
      EXPECT_FALSE(http_.Cancelled(downstream));
      const std::string heard = Push(type, downstream);
      http_.Respond(http_.size() - 1, 200, "");
      EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1", heard));
    }
  }
}

// A peer that keeps answering the same wrong way, over both real channels:
// every loop back to it waits for a delay that grows, until a connection
// proves healthy (it delivered a message, or stayed up for the backoff's
// start delay).
class PushNotificationManagerPacingTest
    : public PushNotificationManagerEndlessRefusalTest {
 protected:
  // Saved auth data that the channel of `type` reuses.
  static ZornAuthData Saved(ZornImplementationType type,
                            const std::string& token) {
    ZornAuthData auth_data = TokenAuthData(token);
    if (type == VEXIL_CONNECTION) {
      auth_data.credentials.set_client_id("1");
      auth_data.credentials.set_security_token("2");
      auth_data.credentials.set_version_info("3");
      auth_data.token.set_creation_time_ms(WallNowMillis());
    }
    return auth_data;
  }

  // The one step scheduled goes out at its delay and not a millisecond
  // before, as one request. Returns the delay, or -1 without one step.
  int64_t AwaitPacedRequest() {
    if (executor_.pending() != 1) {
      ADD_FAILURE() << executor_.pending() << " steps scheduled, not one";
      return -1;
    }
    const size_t sent = http_.size();
    const int64_t delay = executor_.history().back().delay_ms;
    executor_.AdvanceAndRun(clock_, delay - 1);
    EXPECT_EQ(http_.size(), sent) << "sent before its delay of " << delay;
    executor_.AdvanceAndRun(clock_, 1);
    EXPECT_EQ(http_.size(), sent + 1);
    return delay;
  }

  // Requests sent without any time passing.
  size_t SentAtOnce() {
    const size_t sent = http_.size();
    executor_.RunDue();
    return http_.size() - sent;
  }

  // The backoff's start delay, then each one longer than the last.
  static void ExpectGrowing(const std::vector<int64_t>& delays) {
    ASSERT_FALSE(delays.empty());
    EXPECT_EQ(delays[0], kStartMs);
    for (size_t i = 1; i < delays.size(); ++i) {
      EXPECT_GT(delays[i], delays[i - 1]) << "step " << i;
    }
  }
};

TEST_F(PushNotificationManagerPacingTest, ARefusedDownstreamIsPacedAndNeverGivenUp) {
  // Fresh credentials refused before they proved anything (a deny rule, a
  // path no proxy routes, a service that refuses this client): each new
  // registration, check-in included, waits for a delay that grows. Refusals
  // do not count against max_retries.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const int code : {401, 403, 404}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", " << code);
      StartOver(type);
      std::vector<int64_t> delays;
      for (int round = 0; round < 6; ++round) {
        const std::string token = "T" + std::to_string(round);
        const size_t downstream = Register(type, token);
        http_.Code(downstream, code);
        http_.Complete(downstream, kesta::ds::CANCELLED);
        ASSERT_EQ(events_.back(), "connection AUTH_ERROR " + token);
        delays.push_back(AwaitPacedRequest());
        ASSERT_GE(delays.back(), 0);
        ASSERT_EQ(http_.context(http_.size() - 1).url, RegistrationUrl(type));
      }
      ExpectGrowing(delays);
      EXPECT_THAT(events_, ::testing::Each(
                               ::testing::StartsWith("connection AUTH_ERROR")));
    }
  }
}

TEST_F(PushNotificationManagerPacingTest, ADrainBeforeHealthIsPacedSilently) {
  // A downstream answered 200 whose body ends without a message: empty,
  // keep-alives only, or the service draining at once. Each new connection
  // waits for a delay that grows; the host hears of the first one only.
  struct Case {
    const char* name;
    ZornImplementationType type;
    std::string body;
  };
  const Case cases[] = {
      {"empty", VEXIL_STREAM, ""},
      {"a drain message", VEXIL_STREAM,
       Frame(R"([[1,[{"message_type":"control",)"
             R"("control_type":"CONNECTION_DRAINING"}]]])")},
      {"empty", VEXIL_CONNECTION, ""},
      {"keep-alives", VEXIL_CONNECTION, std::string("\x7A\x00\x7A\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "channel " << c.type << ", " << c.name);
    StartOver(c.type);
    const size_t first = Register(c.type, "T1");
    size_t downstream = first;
    std::vector<int64_t> delays;
    for (int round = 0; round < 6; ++round) {
      http_.Code(downstream, 200);
      if (!c.body.empty()) http_.Chunk(downstream, c.body);
      EXPECT_FALSE(http_.Cancelled(downstream));
      http_.Complete(downstream);
      EXPECT_EQ(http_.size(), downstream + 1) << "connected again at once";
      delays.push_back(AwaitPacedRequest());
      ASSERT_GE(delays.back(), 0);
      downstream = http_.size() - 1;
      ASSERT_EQ(http_.context(downstream).url, http_.context(first).url);
    }
    ExpectGrowing(delays);
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1"));
  }
}

TEST_F(PushNotificationManagerPacingTest, A200ThenACutIsAFailedAttempt) {
  // The 200 reaches the host at once, yet proves nothing: the delay grows
  // over the cuts, and they count against max_retries like any failure,
  // until a connection stays up for the start delay. Its cut is retried
  // after the start delay again, as the first failure of a new allowance.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    SCOPED_TRACE(::testing::Message() << "channel " << type);
    StartOver(type, ZornAuthData(), /*max_retries=*/3);
    size_t downstream = Register(type, "T1");
    std::vector<std::string> heard;
    std::vector<int64_t> delays;
    const auto cut = [&](int64_t up_ms) {
      http_.Code(downstream, 200);
      clock_.AdvanceMillis(up_ms);
      http_.Complete(downstream, kesta::ds::GENERIC_ERROR);
      heard.push_back("connection SUCCESS T1");
      heard.push_back("connection GENERIC_ERROR T1");
    };
    for (int round = 0; round < 3; ++round) {
      cut(kStartMs - 1);
      delays.push_back(AwaitPacedRequest());
      ASSERT_GE(delays.back(), 0);
      downstream = http_.size() - 1;
    }
    ExpectGrowing(delays);
    cut(kStartMs);
    EXPECT_EQ(AwaitPacedRequest(), kStartMs);
    downstream = http_.size() - 1;
    for (int round = 0; round < 2; ++round) {
      cut(0);
      ASSERT_GE(AwaitPacedRequest(), kStartMs);
      downstream = http_.size() - 1;
    }
    cut(0);
    heard.push_back("failure GENERIC_ERROR");
    EXPECT_EQ(events_, heard);
    EXPECT_EQ(executor_.pending(), 0u);
  }
}

TEST_F(PushNotificationManagerPacingTest, AReplyTheClientCutNeverProvesHealthyByTime) {
  // A 200 whose body is not the protocol: the reader ends the request
  // itself, however long after the 200, and whatever status the host then
  // ends it with, the connection proved nothing.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const Status completion :
         {kesta::ds::SUCCESS, kesta::ds::GENERIC_ERROR}) {
      SCOPED_TRACE(::testing::Message()
                   << "channel " << type << ", ended " << Name(completion));
      StartOver(type, ZornAuthData(), -1);
      size_t downstream = Register(type, "T1");
      std::vector<int64_t> delays;
      for (int round = 0; round < 4; ++round) {
        http_.Code(downstream, 200);
        clock_.AdvanceMillis(2 * kLimitMs);
        // The connection channel reads past a page up to its frame limit.
        for (int n = 0; n < 3 && !http_.Cancelled(downstream); ++n) {
          http_.Chunk(downstream, page_);
        }
        EXPECT_TRUE(http_.Cancelled(downstream));
        http_.Complete(downstream, completion);
        EXPECT_EQ(http_.size(), downstream + 1) << "connected again at once";
        delays.push_back(AwaitPacedRequest());
        ASSERT_GE(delays.back(), 0);
        downstream = http_.size() - 1;
      }
      ExpectGrowing(delays);
    }
  }
}

TEST_F(PushNotificationManagerPacingTest, AHealthyConnectionStillRecoversAtOnce) {
  // After two drains before health grew the delay, a connection proves
  // healthy, by a message or by staying up for the start delay. The
  // service's drain then connects again at once, unheard; the first refusal
  // of its credentials registers again at once; fresh credentials refused
  // in turn wait for the start delay again.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const bool by_message : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type
                                        << (by_message ? ", a message"
                                                       : ", the time up"));
      StartOver(type);
      const size_t first = Register(type, "T1");
      size_t downstream = first;
      for (int round = 0; round < 2; ++round) {
        http_.Code(downstream, 200);
        http_.Complete(downstream);
        ASSERT_GE(AwaitPacedRequest(), 0);
        downstream = http_.size() - 1;
      }
      http_.Code(downstream, 200);
      std::vector<std::string> heard = {"connection SUCCESS T1"};
      if (by_message) {
        heard.push_back(Push(type, downstream));
        http_.Respond(http_.size() - 1, 200, "");
      } else {
        clock_.AdvanceMillis(kStartMs);
      }
      const size_t before = http_.size();
      http_.Complete(downstream);
      ASSERT_EQ(http_.size(), before + 1) << "not connected again at once";
      downstream = before;
      EXPECT_EQ(http_.context(downstream).url, http_.context(first).url);

      http_.Code(downstream, 401);
      http_.Complete(downstream, kesta::ds::CANCELLED);
      heard.push_back("connection AUTH_ERROR T1");
      ASSERT_EQ(SentAtOnce(), 1u);
      EXPECT_EQ(http_.context(http_.size() - 1).url, RegistrationUrl(type));

      downstream = Register(type, "T2");
      http_.Code(downstream, 401);
      http_.Complete(downstream, kesta::ds::CANCELLED);
      heard.push_back("connection AUTH_ERROR T2");
      EXPECT_EQ(AwaitPacedRequest(), kStartMs);
      EXPECT_EQ(events_, heard);
    }
  }
}

TEST_F(PushNotificationManagerPacingTest, SavedCredentialsRefusedRegisterAtOnce) {
  // Credentials the host saved may have expired since: their refusal
  // registers again at once. A 503 waits for the backoff.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    SCOPED_TRACE(::testing::Message() << "channel " << type);
    StartOver(type, Saved(type, "S"));
    ASSERT_EQ(http_.size(), 1u);
    http_.Code(0, 401);
    http_.Complete(0, kesta::ds::CANCELLED);
    ASSERT_EQ(SentAtOnce(), 1u);
    EXPECT_EQ(http_.context(1).url, RegistrationUrl(type));

    const size_t downstream = Register(type, "T1");
    http_.Code(downstream, 503);
    http_.Complete(downstream, kesta::ds::CANCELLED);
    EXPECT_EQ(AwaitPacedRequest(), kStartMs);
    EXPECT_EQ(http_.context(http_.size() - 1).url,
              http_.context(downstream).url);
    EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR S",
                                     "connection TEMPORARILY_UNAVAILABLE T1"));
  }

  // Saved device credentials whose token expired register again with them;
  // the new token's refusal is still one of the host's credentials.
  ZornAuthData expired = Saved(VEXIL_CONNECTION, "S");
  expired.token.set_creation_time_ms(1234);
  StartOver(VEXIL_CONNECTION, expired);
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.context(0).url, "https://register.test/register");
  http_.Respond(0, 200, "token=T1");
  ASSERT_EQ(http_.size(), 2u);
  http_.Code(1, 401);
  http_.Complete(1, kesta::ds::CANCELLED);
  ASSERT_EQ(SentAtOnce(), 1u);
  EXPECT_EQ(http_.context(2).url, RegistrationUrl(VEXIL_CONNECTION));
}

// A host whose HTTP client performs a request before its Execute returns,
// and a service that holds, redelivers or ends its replies as proxies and
// real services do, over both real channels: what proves a connection
// healthy, and what follows.
class PushNotificationManagerHealthTest
    : public PushNotificationManagerPacingTest {
 protected:
  bool IsDownstream(size_t i) {
    return http_.context(i).http_method == HttpMethod::GET;
  }
  bool IsAck(size_t i) {
    return http_.context(i).url.find("ack") != std::string::npos;
  }
  // The downstream request that went out last.
  size_t LastDownstream() {
    size_t i = http_.size() - 1;
    while (!IsDownstream(i)) --i;
    return i;
  }
  // Runs the one step scheduled, as the executor would once its delay has
  // passed, and nothing it schedules in turn; returns the delay.
  int64_t RunStep() {
    if (executor_.pending() != 1) {
      ADD_FAILURE() << executor_.pending() << " steps scheduled, not one";
      return -1;
    }
    const int64_t delay = executor_.history().back().delay_ms;
    clock_.AdvanceMillis(delay);
    executor_.RunDue(1);
    return delay;
  }
  bool Failed() const {
    return std::any_of(events_.begin(), events_.end(),
                       [](const std::string& e) {
                         return e.rfind("failure", 0) == 0;
                       });
  }

  // A downstream request answered 200 together with its `end` after `ms`,
  // as a buffering proxy or a far path answers.
  std::function<void(size_t i)> AnsweredWithItsEndAfter(int64_t ms,
                                                        Status end) {
    return [this, ms, end](size_t i) {
      clock_.AdvanceMillis(ms);
      http_.Code(i, 200);
      http_.Complete(i, end);
    };
  }

  // Registers, each of its requests answered `path_ms` after it went out,
  // then plays `rounds` downstream requests one after another: the host
  // delivers `reply` to each, inside its Execute or (not `inside`) once it
  // went out, and `step` (given the round) lets the next one go.
  void EveryDownstream(ZornImplementationType type, bool inside, int rounds,
                       std::function<void(size_t i)> reply,
                       const std::function<void(int round)>& step,
                       int64_t path_ms = 0) {
    if (inside) {
      http_.InsideEveryExecute([this, reply](size_t i) {
        if (IsDownstream(i) && http_.depth() < kTooDeep) reply(i);
      });
    }
    size_t downstream = Register(type, "T1", path_ms);
    for (int round = 0; round < rounds; ++round) {
      if (!inside) reply(downstream);
      step(round);
      ASSERT_EQ(http_.size(), downstream + 2) << round;
      downstream = http_.size() - 1;
      ASSERT_TRUE(IsDownstream(downstream));
    }
  }

  // A host that nests this deep has lost the thread: its client stops
  // answering rather than overflow the stack.
  static constexpr int kTooDeep = 4;

  // Counted failures of a downstream request, as a deploy or an outage
  // brings them: each one's name, the status the host hears of it, and how
  // the host delivers it.
  struct Failure {
    const char* name;
    Status status;
    std::function<void(size_t i)> fail;
  };
  std::vector<Failure> Failures() {
    return {
        {"503", kesta::ds::TEMPORARILY_UNAVAILABLE,
         [this](size_t i) {
           http_.Code(i, 503);
           http_.Complete(i, kesta::ds::CANCELLED);
         }},
        {"a refused connect", kesta::ds::GENERIC_ERROR,
         [this](size_t i) { http_.Complete(i, kesta::ds::GENERIC_ERROR); }},
    };
  }

  int64_t NowMillis() { return clock_.SteadyNanos() / 1000000; }

  // Runs the scheduled steps in due order, as the executor would as time
  // passes, until a request goes out; returns how long that took, or -1
  // when nothing is left to run.
  int64_t UntilNextRequest() {
    const size_t sent = http_.size();
    const int64_t from = NowMillis();
    while (http_.size() == sent) {
      const int64_t due = executor_.NextDueMillis();
      if (due < 0) return -1;
      executor_.AdvanceAndRun(clock_, due);
    }
    return NowMillis() - from;
  }

  // Starts over with the production backoff (1 s to five minutes,
  // doubling, no limit on retries), from saved credentials or registering,
  // and fails every downstream request with 503 for `outage_ms`; returns
  // the delay the outage grew.
  int64_t AfterAnOutage(ZornImplementationType type, bool saved,
                        int64_t outage_ms) {
    StartOver(type, saved ? Saved(type, "S") : ZornAuthData(), -1,
              kFiveMinutesMs, 1000);
    if (!saved) Register(type, "T1");
    const int64_t began = NowMillis();
    int64_t grown = 0;
    while (NowMillis() - began < outage_ms) {
      Failures()[0].fail(LastDownstream());
      grown = RunStep();
      if (grown <= 0) return grown;
    }
    return grown;
  }

  static constexpr int64_t kFiveMinutesMs = 5 * 60000;
};

TEST_F(PushNotificationManagerHealthTest, QuietConnectionsEndedByAProxyAreRiddenOut) {
  // A proxy ends a quiet downstream after a while (the start delay, a few
  // of them, a minute), with a cut or cleanly, and (buffering) sends its 200
  // only together with that end; the host delivers the whole reply inside
  // Execute, or later. On an ordinary path, where a registration's request
  // takes a tenth of the start delay, each connection was held for clearly
  // longer than the path alone takes, so each proves healthy: a cut is
  // retried after the start delay, a clean end connects again at once (from
  // the executor when it came inside Execute), nothing nests, and
  // max_retries is never reached.
  for (const int64_t hold : {kStartMs, 3 * kStartMs, int64_t{60000}}) {
    for (const int64_t max_retries : {2, -1}) {
      for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
        for (const bool inside : {true, false}) {
          for (const Status end :
               {kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::SUCCESS}) {
            SCOPED_TRACE(::testing::Message()
                         << "held " << hold << " ms, " << max_retries
                         << " retries, channel " << type << ", ended "
                         << Name(end)
                         << (inside ? " inside Execute" : " later"));
            StartOver(type, ZornAuthData(), max_retries);
            const auto step = [&](int round) {
              if (end != kesta::ds::SUCCESS || inside) {
                EXPECT_EQ(RunStep(), end == kesta::ds::SUCCESS ? 0 : kStartMs)
                    << round;
              }
            };
            EveryDownstream(type, inside, 8,
                            AnsweredWithItsEndAfter(hold, end), step,
                            kStartMs / 10);
            EXPECT_FALSE(Failed());
            EXPECT_EQ(http_.deepest(), 1);
          }
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, RoundTripsBeforeThe200ProveNothing) {
  // A far path: connecting, a TLS handshake and the request take three
  // start delays before the 200, which comes with the end (a server that
  // answers and closes, or cuts), and the host delivers both inside
  // Execute, or later in one go; or 600 ms round trips, four of them, past
  // the backoff's limit. That time is the path's, not the peer's, as the
  // registration's requests, each on a connection of its own, show: no
  // connection proves healthy, and each new one waits for a delay that
  // grows.
  for (const int64_t path_ms : {3 * kStartMs, int64_t{4 * 600}}) {
    for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
      for (const bool inside : {true, false}) {
        for (const Status end :
             {kesta::ds::SUCCESS, kesta::ds::TEMPORARILY_UNAVAILABLE}) {
          SCOPED_TRACE(::testing::Message()
                       << path_ms << " ms a request, channel " << type
                       << ", ended " << Name(end)
                       << (inside ? " inside Execute" : " later"));
          StartOver(type, ZornAuthData(), -1);
          std::vector<int64_t> delays;
          EveryDownstream(type, inside, 5,
                          AnsweredWithItsEndAfter(path_ms, end),
                          [&](int) { delays.push_back(RunStep()); },
                          path_ms);
          ExpectGrowing(delays);
          EXPECT_FALSE(Failed());
          EXPECT_EQ(http_.deepest(), 1);
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AConnectionTheServiceAnsweredIsNeverGivenUpOn) {
  // A slow path (each registration request takes three start delays) and a
  // buffering proxy that cuts quiet requests sooner than four times that:
  // the connections, held since their request the start delay or more,
  // prove nothing, yet the service answered each. Each cut is paced like a
  // failure, the delay growing, but none counts against max_retries: the
  // misjudged hold costs time, never a final stop.
  for (const int64_t hold : {kStartMs, 5 * kStartMs}) {
    for (const int64_t max_retries : {0, 2, -1}) {
      for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
        for (const bool inside : {true, false}) {
          SCOPED_TRACE(::testing::Message()
                       << "held " << hold << " ms, " << max_retries
                       << " retries, channel " << type
                       << (inside ? ", inside Execute" : ", later"));
          StartOver(type, ZornAuthData(), max_retries);
          std::vector<int64_t> delays;
          EveryDownstream(
              type, inside, 5,
              AnsweredWithItsEndAfter(hold, kesta::ds::TEMPORARILY_UNAVAILABLE),
              [&](int) { delays.push_back(RunStep()); }, 3 * kStartMs);
          ExpectGrowing(delays);
          EXPECT_FALSE(Failed());
          EXPECT_EQ(http_.deepest(), 1);
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AnAnsweredEndBreaksTheRowOfFailures) {
  // A start from saved credentials, so no time of the path is known, behind
  // a proxy that ends each quiet downstream (with a cut, or cleanly) after
  // five start delays, short of the hold that would prove it: the service
  // answered each. Between those answered ends, as many counted failures in
  // a row as max_retries allows (a 503 during a deploy, a refused connect),
  // again and again: each answered end breaks the row, so the manager never
  // gives up. One failure more in a row, right after an answered end, still
  // gives up.
  for (const int64_t max_retries : {0, 2, -1}) {
    for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
      for (const Status end :
           {kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::SUCCESS}) {
        for (const Failure& failure : Failures()) {
          SCOPED_TRACE(::testing::Message()
                       << max_retries << " retries, channel " << type
                       << ", answered ends " << Name(end) << ", failures "
                       << failure.name);
          StartOver(type, Saved(type, "S"), max_retries);
          const auto answered = AnsweredWithItsEndAfter(5 * kStartMs, end);
          const int64_t in_a_row = max_retries < 0 ? 4 : max_retries;
          for (int round = 0; round < 4; ++round) {
            answered(LastDownstream());
            ASSERT_GE(RunStep(), kStartMs) << round;
            for (int64_t n = 0; n < in_a_row; ++n) {
              failure.fail(LastDownstream());
              ASSERT_GE(RunStep(), kStartMs) << round << ", " << n;
            }
          }
          EXPECT_FALSE(Failed());
          if (max_retries < 0) continue;
          answered(LastDownstream());
          ASSERT_GE(RunStep(), kStartMs);
          for (int64_t n = 0; n < max_retries; ++n) {
            failure.fail(LastDownstream());
            ASSERT_GE(RunStep(), kStartMs) << n;
          }
          failure.fail(LastDownstream());
          EXPECT_EQ(executor_.pending(), 0u);
          EXPECT_EQ(events_.back(), "failure " + Name(failure.status));
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AnAnsweredEndWaitsAtMostTheHoldThatWouldHaveProvedIt) {
  // A backoff of 100 ms to five minutes, and a peer that answers each
  // downstream 200 and ends it (with a cut, or cleanly) after a hold that
  // proves nothing: a proxy that ends quiet requests after two seconds, or
  // a failing peer over a far path. However little the manager knows of the
  // path, the delay grows as before but never past the hold that would have
  // proved the connection: four times the path's time, or 10 s while it
  // knows none. Once there, each attempt follows the one before by the
  // peer's hold plus that proving hold, no sooner and no later. A peer that
  // ends before the start delay, or answers 503, is not answered: its delay
  // grows to the limit.
  constexpr int64_t kFiveMinutesMs = 300000;
  const auto saved = [this](ZornImplementationType type) {
    StartOver(type, Saved(type, "S"), -1, kFiveMinutesMs);
  };
  const auto cold = [this](ZornImplementationType type, int64_t path_ms) {
    StartOver(type, ZornAuthData(), -1, kFiveMinutesMs);
    Register(type, "T1", path_ms);
  };
  struct Case {
    const char* name;
    std::function<void(ZornImplementationType type)> begin;
    int64_t hold_ms;
    int code;
    int64_t most_ms;  // the delays grow to this, and stay
  };
  const Case cases[] = {
      {"from saved credentials, no time of the path known", saved, 2000, 200,
       10000},
      {"after a cold start, the host reports the network again",
       [&](ZornImplementationType type) {
         cold(type, 10);
         network_.SetOnline(true);
       },
       2000, 200, 10000},
      {"a registration answered late once, kept as the path's time",
       [&](ZornImplementationType type) { cold(type, 1500); }, 2000, 200,
       6000},
      {"a cold start over a far path",
       [&](ZornImplementationType type) { cold(type, 600); }, 1800, 200,
       2400},
      {"registered inside the host's report that it is online",
       [&](ZornImplementationType type) {
         network_.SetOnline(false);
         StartOver(type, ZornAuthData(), -1, kFiveMinutesMs);
         http_.Complete(0, kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
         ASSERT_EQ(executor_.pending(), 0u);
         http_.InsideEveryExecute([this, type](size_t i) {
           if (http_.context(i).url == RegistrationUrl(type)) {
             Register(type, "T1", 1000);
           }
         });
         network_.SetOnline(true);
         http_.InsideEveryExecute(nullptr);
         ASSERT_TRUE(IsDownstream(http_.size() - 1));
       },
       2000, 200, 4000},
      {"ended at once", saved, 0, 200, kFiveMinutesMs},
      {"a 503", saved, 2000, 503, kFiveMinutesMs},
  };
  for (const Case& c : cases) {
    for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
      for (const bool inside : {false, true}) {
        for (const Status end :
             {kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::SUCCESS}) {
          SCOPED_TRACE(::testing::Message()
                       << c.name << ", channel " << type << ", ended "
                       << Name(end) << (inside ? " inside Execute" : " later"));
          c.begin(type);
          const auto reply = [this, &c, end](size_t i) {
            clock_.AdvanceMillis(c.hold_ms);
            http_.Code(i, c.code);
            http_.Complete(i, c.code == 200 ? end : kesta::ds::CANCELLED);
          };
          if (inside) {
            http_.InsideEveryExecute([&](size_t i) {
              if (IsDownstream(i) && http_.depth() < kTooDeep) reply(i);
            });
          }
          // The first went out before the host could answer it inside.
          reply(LastDownstream());
          std::vector<int64_t> delays;
          while (delays.size() < 64 &&
                 (delays.empty() || delays.back() < kFiveMinutesMs)) {
            const size_t before = LastDownstream();
            delays.push_back(RunStep());
            ASSERT_GT(LastDownstream(), before);
            if (!inside) reply(LastDownstream());
          }
          http_.InsideEveryExecute(nullptr);
          const auto most = std::find(delays.begin(), delays.end(), c.most_ms);
          ASSERT_TRUE(most != delays.end())
              << ::testing::PrintToString(delays);
          EXPECT_EQ(delays.front(), kStartMs);
          EXPECT_TRUE(std::is_sorted(delays.begin(), most))
              << ::testing::PrintToString(delays);
          EXPECT_TRUE(std::all_of(most, delays.end(),
                                  [&](int64_t d) { return d == c.most_ms; }))
              << ::testing::PrintToString(delays);
          EXPECT_FALSE(Failed());
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AfterAnOutageAnAnsweredEndWaitsAtMostItsHoldAgain) {
  // The production backoff (1 s to five minutes, doubling). An outage of
  // 503s or refused connects, from half a minute to an hour, grows the
  // delay past the hold that would prove a connection. Then the service
  // answers again, behind a peer that ends each downstream after a hold
  // that proves nothing: a buffering proxy's 2 s while no time of the path
  // is known (10 s would prove it), or a failing peer over a far path
  // (600 ms a request: 2.4 s would). The delay after each answered end
  // comes down to that proving hold at once and stays there: the peer is
  // asked once per its hold plus its proving hold, no sooner, no later.
  // Where one counted failure follows each answered end, it doubles the
  // delay from there, and the attempts stay well under a minute apart. A
  // change pushed five minutes after the recovery, just as a connection
  // ended, goes out on the next downstream request, whose 200 the peer
  // holds as long as any: heard within the hold plus 12 s, or a minute.
  constexpr int64_t kMinuteMs = 60000;
  constexpr int64_t kFiveMinutesMs = 5 * kMinuteMs;
  const struct {
    const char* name;
    int64_t path_ms;  // of a cold start's requests; 0: saved credentials
    int64_t hold_ms;
    int64_t proving_ms;   // the hold that would have proved a connection
    bool then_a_failure;  // after each answered end
    int64_t heard_within_ms;
  } peers[] = {
      {"a buffering proxy, no time of the path known", 0, 2000, 10000, false,
       2000 + 12000},
      {"a failing peer over a far path", 600, 1800, 2400, false, 1800 + 12000},
      {"a buffering proxy, each end followed by one more failure", 0, 2000,
       10000, true, kMinuteMs},
  };
  for (const auto& peer : peers) {
    for (const int64_t outage_ms :
         {kMinuteMs / 2, 2 * kMinuteMs, 10 * kMinuteMs, 60 * kMinuteMs}) {
      for (const Failure& failure : Failures()) {
        for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
          for (const Status end :
               {kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::SUCCESS}) {
            SCOPED_TRACE(::testing::Message()
                         << peer.name << ", after " << outage_ms / 1000
                         << " s of failures: " << failure.name << ", channel "
                         << type
                         << ", answered ends " << Name(end));
            if (peer.path_ms == 0) {
              StartOver(type, Saved(type, "S"), -1, kFiveMinutesMs, 1000);
            } else {
              StartOver(type, ZornAuthData(), -1, kFiveMinutesMs, 1000);
              Register(type, "T1", peer.path_ms);
            }
            const int64_t outage_began = NowMillis();
            int64_t grown = 0;
            while (NowMillis() - outage_began < outage_ms) {
              failure.fail(LastDownstream());
              grown = RunStep();
              ASSERT_GT(grown, 0);
            }
            ASSERT_GT(grown, peer.proving_ms);

            const int64_t recovered = NowMillis();
            std::vector<int64_t> attempts = {recovered};
            std::vector<int64_t> delays;  // after each answered end
            int64_t pushed = -1;
            const auto next_attempt = [&] {
              if (pushed < 0 && NowMillis() - recovered >= kFiveMinutesMs) {
                pushed = NowMillis();
              }
              const int64_t delay = RunStep();
              attempts.push_back(NowMillis());
              return delay;
            };
            while (pushed < 0) {
              ASSERT_LT(attempts.size(), 500u);
              AnsweredWithItsEndAfter(peer.hold_ms, end)(LastDownstream());
              delays.push_back(next_attempt());
              if (peer.then_a_failure && pushed < 0) {
                failure.fail(LastDownstream());
                ASSERT_GT(next_attempt(), 0);
              }
            }
            clock_.AdvanceMillis(peer.hold_ms);
            http_.Code(LastDownstream(), 200);
            const std::string change = Push(type, LastDownstream());
            http_.Respond(http_.size() - 1, 200, "");
            EXPECT_EQ(events_.back(), change);
            EXPECT_LE(NowMillis() - pushed, peer.heard_within_ms);

            std::vector<int64_t> gaps(attempts.size());
            std::adjacent_difference(attempts.begin(), attempts.end(),
                                     gaps.begin());
            gaps.erase(gaps.begin());
            const std::string figures =
                "grown to " + std::to_string(grown) + " ms, then delays " +
                ::testing::PrintToString(delays) + ", attempts apart " +
                ::testing::PrintToString(gaps);
            EXPECT_THAT(delays, ::testing::Each(peer.proving_ms)) << figures;
            EXPECT_THAT(gaps, ::testing::Each(::testing::Lt(kMinuteMs)))
                << figures;
            EXPECT_FALSE(Failed());
          }
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AMessageOfDeathPacesAHostThatRestartsOnCancelled) {
  // The stream service stops every downstream request with a message of
  // death, long after its 200, and the host answers each final CANCELLED
  // with a Restart: the service asked the client to stop, which proves
  // nothing, so each registration waits for a delay that grows to the
  // backoff's limit. So too when a change comes just before the stop and
  // its acknowledgement succeeds only after it, before the request ends:
  // the host hears the change, and the acknowledgement proves nothing of a
  // connection the service stopped.
  const std::string death = Frame(
      R"([[0,[{"message_id":"d","from":"t",)"
      R"("category":"DataMessageOfDeath"}]]])");
  const std::string change = Frame(
      R"([[1,[{"message_id":"m","from":"/topics/Kesta",)"
      R"("data":{"version":"41"}}]]])");
  for (const bool with_change : {false, true}) {
    SCOPED_TRACE(with_change ? "a change before the stop" : "the stop alone");
    StartOver(VEXIL_STREAM, ZornAuthData(), -1);
    std::vector<size_t> acks;
    http_.InsideEveryExecute([&](size_t i) {
      if (IsAck(i)) {
        acks.push_back(i);
        return;
      }
      if (!IsDownstream(i) || http_.depth() >= kTooDeep) return;
      http_.Code(i, 200);
      clock_.AdvanceMillis(kLimitMs);
      http_.Chunk(i, with_change ? change + death : death);
      EXPECT_TRUE(http_.Cancelled(i));
      for (const size_t ack : acks) http_.Respond(ack, 200, "");
      acks.clear();
      http_.Complete(i, kesta::ds::CANCELLED);
    });
    after_failure_ = [this] { manager_->Restart(); };
    Register(VEXIL_STREAM, "T0");
    std::vector<int64_t> delays;
    for (int round = 1; round < 8; ++round) {
      delays.push_back(RunStep());
      ASSERT_EQ(http_.context(http_.size() - 1).url,
                RegistrationUrl(VEXIL_STREAM));
      Register(VEXIL_STREAM, "T" + std::to_string(round));
    }
    after_failure_ = nullptr;
    EXPECT_EQ(delays.front(), kStartMs);
    for (size_t i = 1; i < delays.size(); ++i) {
      EXPECT_GE(delays[i], delays[i - 1]) << "round " << i;
    }
    EXPECT_EQ(delays.back(), kLimitMs);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "failure CANCELLED"),
              8);
    EXPECT_EQ(std::count(events_.begin(), events_.end(),
                         "notification /topics/Kesta 42"),
              with_change ? 8 : 0);
    // An acknowledgement goes out from inside the downstream's delivery.
    EXPECT_EQ(http_.deepest(), with_change ? 2 : 1);
  }
}

TEST_F(PushNotificationManagerHealthTest, ABacklogHandedOverOneChangePerDownstreamGoesAtTheStartDelay) {
  // The service hands a backlog over one change per downstream and ends
  // each right after its change, before the acknowledgement returns (the
  // host delivers the downstream inside Execute, or later). Each
  // acknowledgement that succeeds after its connection ended proves that
  // connection: the next downstream waits for the start delay, not for a
  // delay that grows, every change is heard once, and the credentials it
  // vouched for register again at once when the service refuses them.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type
                                        << (inside ? ", inside Execute"
                                                   : ", later"));
      StartOver(type, ZornAuthData(), 2);
      std::vector<size_t> acks;
      std::string change;
      const auto deliver = [&](size_t i) {
        http_.Code(i, 200);
        change = Push(type, i);
        acks.push_back(http_.size() - 1);
        http_.Complete(i);
      };
      if (inside) {
        http_.InsideEveryExecute([&](size_t i) {
          if (IsDownstream(i) && http_.depth() < kTooDeep) deliver(i);
        });
      }
      Register(type, "T1");
      size_t downstream = LastDownstream();
      std::vector<int64_t> delays;
      for (int round = 0; round < 6; ++round) {
        if (!inside) deliver(downstream);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(LastDownstream(), downstream) << "connected again at once";
        http_.Respond(acks.back(), 200, "");
        acks.clear();
        // The last one the service refuses.
        if (round == 5) http_.InsideEveryExecute(nullptr);
        delays.push_back(RunStep());
        downstream = LastDownstream();
      }
      EXPECT_THAT(delays, ::testing::Each(kStartMs));
      EXPECT_EQ(std::count(events_.begin(), events_.end(), change), 6);
      EXPECT_FALSE(Failed());
      http_.Code(downstream, 401);
      http_.Complete(downstream, kesta::ds::CANCELLED);
      ASSERT_EQ(SentAtOnce(), 1u);
      EXPECT_EQ(http_.context(http_.size() - 1).url, RegistrationUrl(type));
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, ALateProofBringsTheWaitingReconnectForward) {
  // After an outage grew the delay, the service works off its backlog one
  // change per downstream request, and ends each one, drained or cut,
  // before the change's acknowledgement returns: the end schedules its
  // reconnect or retry after the grown delay. The acknowledgement then
  // proves that connection, however late: the step already waiting goes
  // out the start delay after it, no later and no sooner, once, and the
  // one it replaced starts nothing; a step whose own delay ends sooner goes
  // at its own time. A change pushed half a minute after the last proof is
  // heard within the start delay.
  constexpr int64_t kStart = 1000;
  constexpr int64_t kAckMs = 500;
  constexpr int64_t kMinuteMs = 60000;
  const struct {
    const char* name;
    bool saved;
    int64_t held_ms;  // each downstream, before its 200 and change
  } starts[] = {
      {"registered", false, 0},
      {"saved credentials", true, 0},
      // Held past the start delay, short of four times the
      // acknowledgement's 500 ms: each end is answered, and the first,
      // with no time of the path known yet, would wait the 10 s that would
      // have proved it.
      {"saved credentials, each downstream held 1.5 s", true, 1500},
  };
  for (const auto& start : starts) {
    for (const int64_t outage_ms :
         {kMinuteMs / 2, 10 * kMinuteMs, 60 * kMinuteMs}) {
      for (const Status end : {kesta::ds::SUCCESS, kesta::ds::GENERIC_ERROR}) {
        for (const int backlog : {1, 3}) {
          for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
            SCOPED_TRACE(::testing::Message()
                         << start.name << ", after " << outage_ms / 1000
                         << " s of 503s, " << backlog << " changes, each "
                         << (end == kesta::ds::SUCCESS ? "drained" : "cut")
                         << ", channel " << type);
            const int64_t grown = AfterAnOutage(type, start.saved, outage_ms);
            ASSERT_GT(grown, 10 * kStart);
            std::map<size_t, int64_t> sent_at;
            http_.InsideEveryExecute(
                [&](size_t i) { sent_at[i] = NowMillis(); });
            const size_t recovered = http_.size();
            // From each proof to the request after it, and to the end of the
            // delay its step waited for.
            std::vector<int64_t> waits;
            std::vector<int64_t> own;
            int64_t pushed = -1;
            for (int round = 0; round < backlog; ++round) {
              const size_t downstream = LastDownstream();
              clock_.AdvanceMillis(start.held_ms);
              http_.Code(downstream, 200);
              const std::string change = Push(type, downstream);
              const size_t ack = http_.size() - 1;
              ASSERT_TRUE(IsAck(ack));
              const size_t posts = executor_.history().size();
              http_.Complete(downstream, end);
              ASSERT_EQ(http_.size(), ack + 1) << "round " << round;
              ASSERT_EQ(executor_.history().size(), posts + 1)
                  << "round " << round;
              const int64_t due =
                  NowMillis() + executor_.history().back().delay_ms;
              clock_.AdvanceMillis(kAckMs);
              http_.Respond(ack, 200, "");
              EXPECT_EQ(events_.back(), change) << "round " << round;
              const int64_t proved = NowMillis();
              own.push_back(due - proved);
              if (round == backlog - 1) {
                executor_.AdvanceAndRun(clock_, kMinuteMs / 2);
                pushed = NowMillis();
              }
              if (http_.size() == ack + 1) {
                ASSERT_GE(UntilNextRequest(), 0);
              }
              ASSERT_EQ(http_.size(), ack + 2) << "round " << round;
              ASSERT_TRUE(IsDownstream(ack + 1)) << "round " << round;
              waits.push_back(sent_at[ack + 1] - proved);
            }
            EXPECT_THAT(waits, ::testing::Each(::testing::AllOf(
                                   ::testing::Ge(0), ::testing::Le(kStart))))
                << "grown to " << grown << " ms, then waits "
                << ::testing::PrintToString(waits);
            // No sooner than the start delay after the proof, unless the
            // step's own delay ended sooner: the first one's, grown, did
            // not; those after it waited the start delay from their end.
            ASSERT_GT(own.front(), kStart);
            for (size_t i = 0; i < waits.size(); ++i) {
              EXPECT_GE(waits[i], std::min(kStart, own[i]))
                  << "round " << i << ": its step's own delay ended "
                  << own[i] << " ms after the proof";
            }

            // The service pushes a change half a minute on: it goes out on
            // the downstream request open since the last proof, the only
            // one.
            const size_t open = LastDownstream();
            http_.Code(open, 200);
            const std::string change = Push(type, open);
            clock_.AdvanceMillis(kAckMs);
            http_.Respond(http_.size() - 1, 200, "");
            EXPECT_EQ(events_.back(), change);
            EXPECT_LE(NowMillis() - pushed, kStart);

            // Every step the proofs replaced comes due and starts nothing.
            executor_.AdvanceAndRun(clock_, 2 * kFiveMinutesMs);
            EXPECT_EQ(http_.size(), open + 2);
            EXPECT_FALSE(http_.Cancelled(open));
            EXPECT_EQ(executor_.pending(), 0u);
            size_t downstreams = 0;
            for (size_t i = recovered; i < http_.size(); ++i) {
              downstreams += IsDownstream(i);
            }
            EXPECT_EQ(downstreams, static_cast<size_t>(backlog));
            EXPECT_FALSE(Failed());
            http_.InsideEveryExecute(nullptr);
          }
        }
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, ALateProofThatPostsIntoAHostDoorLosesNothing) {
  // The late proof posts the step it brings forward: a call into the
  // host's executor, which may raise, call the manager again, or drop it.
  // The change is heard all the same (but after the drop), the
  // acknowledgements go on, and exactly one next step follows: the one
  // already waiting, at its own time, if the post failed, or the start
  // delay after a later proof, which posts it again; the host's Restart,
  // if it made one; nothing once the manager is gone.
  constexpr int64_t kStart = 1000;
  constexpr int64_t kMinuteMs = 60000;
  const struct {
    const char* name;
    std::function<void()> inside;
    bool raises;
    // The proof of a later connection follows: its change waited for the
    // acknowledgement of the first.
    bool proved_again;
  } doors[] = {
      {"raises", [] { throw orvo::testing::HostError(); }, true, false},
      {"raises, and a later proof follows",
       [] { throw orvo::testing::HostError(); }, true, true},
      {"restarts", [this] { manager_->Restart(); }, false, false},
      {"drops the manager", [this] { manager_.reset(); }, false, false},
  };
  for (const auto& door : doors) {
    for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
      SCOPED_TRACE(::testing::Message() << "the executor " << door.name
                                        << ", channel " << type);
      const int64_t grown = AfterAnOutage(type, false, kMinuteMs / 2);
      ASSERT_GT(grown, kStart);
      const size_t downstream = LastDownstream();
      http_.Code(downstream, 200);
      const std::string change = Push(type, downstream);
      const size_t ack = http_.size() - 1;
      http_.Complete(downstream);
      int64_t waiting = 0;
      if (door.proved_again) {
        // Its acknowledgement still out, the reconnect goes at its delay;
        // that connection's change waits for the acknowledgement before
        // it, and the connection drains before either returns.
        ASSERT_GT(RunStep(), grown);
        const size_t later = http_.size() - 1;
        ASSERT_TRUE(IsDownstream(later));
        http_.Code(later, 200);
        ASSERT_EQ(Push(type, later), change);
        ASSERT_EQ(http_.size(), later + 1);
        http_.Complete(later);
        ASSERT_EQ(executor_.pending(), 1u);
        waiting = executor_.history().back().delay_ms;
        ASSERT_GT(waiting, 10 * kStart);
      }
      events_.clear();
      size_t before = http_.size();
      executor_.InsideNextScheduleWork(door.inside);
      if (door.raises) {
        EXPECT_THROW(http_.Respond(ack, 200, ""), orvo::testing::HostError);
      } else {
        http_.Respond(ack, 200, "");
      }
      EXPECT_EQ(events_, std::vector<std::string>(
                             manager_ ? 1 : 0, change));
      if (door.proved_again) {
        // The later connection's acknowledgement went out, and proves it.
        ASSERT_EQ(http_.size(), before + 1);
        ASSERT_TRUE(IsAck(before));
        http_.Respond(before, 200, "");
        EXPECT_EQ(events_, std::vector<std::string>(2, change));
        before = http_.size();
        EXPECT_EQ(UntilNextRequest(), kStart)
            << "the wait had grown to " << waiting << " ms";
        ASSERT_EQ(http_.size(), before + 1);
      }
      executor_.AdvanceAndRun(clock_, 2 * kFiveMinutesMs);
      if (!manager_) {
        EXPECT_EQ(http_.size(), before);
        continue;
      }
      ASSERT_EQ(http_.size(), before + 1);
      const size_t next = before;
      if (std::string(door.name) == "restarts") {
        EXPECT_EQ(http_.context(next).url, RegistrationUrl(type));
        Register(type, "T2");
        ASSERT_TRUE(IsDownstream(http_.size() - 1));
      } else {
        ASSERT_TRUE(IsDownstream(next));
      }
      // Nothing else came due meanwhile, and the next change is heard.
      executor_.AdvanceAndRun(clock_, 2 * kFiveMinutesMs);
      const size_t open = LastDownstream();
      ASSERT_EQ(open, http_.size() - 1);
      http_.Code(open, 200);
      const std::string next_change = Push(type, open);
      http_.Respond(http_.size() - 1, 200, "");
      EXPECT_EQ(events_.back(), next_change);
      EXPECT_FALSE(Failed());
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, ATaskOfAReplacedWaitRunsNothing) {
  // An outage grew the delay; the connection after it ends with a change
  // whose acknowledgement is still out, and its reconnect waits four
  // seconds. The acknowledgement proves that connection, however late, and
  // brings the reconnect forward; the task the wait posted first stays on
  // the host's executor. The connection the reconnect opens ends before it
  // proves anything, and a new wait begins, paced again from the start
  // delay; the first wait's own task comes due half-way through it. It runs
  // nothing: the next request goes out at the new wait's delay, not a
  // millisecond sooner, and nothing else follows.
  constexpr int64_t kStart = 1000;
  const struct {
    const char* name;
    std::function<void(size_t i)> end;
  } ends[] = {
      {"a 503", [this](size_t i) { Failures()[0].fail(i); }},
      {"a refused connect", [this](size_t i) { Failures()[1].fail(i); }},
      {"a drain with nothing in it",
       [this](size_t i) {
         http_.Code(i, 200);
         http_.Complete(i);
       }},
      {"a cut after the 200",
       [this](size_t i) {
         http_.Code(i, 200);
         http_.Complete(i, kesta::ds::GENERIC_ERROR);
       }},
  };
  for (const Status first_end :
       {kesta::ds::SUCCESS, kesta::ds::GENERIC_ERROR}) {
    for (const auto& end : ends) {
      for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
        SCOPED_TRACE(::testing::Message()
                     << "the first connection "
                     << (first_end == kesta::ds::SUCCESS ? "drained" : "cut")
                     << ", the next one ends with " << end.name
                     << ", channel " << type);
        // 1 s, then 2 s of 503s.
        ASSERT_EQ(AfterAnOutage(type, false, 2500), 2 * kStart);
        const size_t first = LastDownstream();
        http_.Code(first, 200);
        const std::string change = Push(type, first);
        const size_t ack = http_.size() - 1;
        ASSERT_TRUE(IsAck(ack));
        http_.Complete(first, first_end);
        ASSERT_EQ(executor_.pending(), 1u);
        const int64_t first_wait = executor_.history().back().delay_ms;
        ASSERT_EQ(first_wait, 4 * kStart);
        const int64_t first_due = NowMillis() + first_wait;

        // The acknowledgement returns with the start delay and a half of
        // the wait left: the step goes out the start delay after it, and
        // the first task stays queued.
        clock_.AdvanceMillis(first_wait - kStart - kStart / 2);
        http_.Respond(ack, 200, "");
        EXPECT_EQ(events_.back(), change);
        const int64_t proved = NowMillis();
        ASSERT_EQ(executor_.pending(), 2u);
        std::map<size_t, int64_t> sent_at;
        http_.InsideEveryExecute(
            [&](size_t i) { sent_at[i] = NowMillis(); });
        const size_t second = http_.size();
        ASSERT_GE(UntilNextRequest(), 0);
        ASSERT_EQ(http_.size(), second + 1);
        ASSERT_TRUE(IsDownstream(second));
        ASSERT_EQ(sent_at[second] - proved, kStart);

        // It ends having proved nothing: a new wait, paced from the start
        // delay, during which the first wait's task comes due.
        end.end(second);
        const int64_t ended = NowMillis();
        const int64_t paced = executor_.history().back().delay_ms;
        ASSERT_EQ(paced, kStart);
        ASSERT_EQ(executor_.pending(), 2u);
        ASSERT_GT(first_due, ended);
        ASSERT_LT(first_due, ended + paced);
        const size_t next = http_.size();
        ASSERT_GE(UntilNextRequest(), 0);
        ASSERT_EQ(http_.size(), next + 1);
        EXPECT_TRUE(IsDownstream(next));
        EXPECT_EQ(sent_at[next] - ended, paced)
            << "the first wait's task came due " << first_due - ended
            << " ms after the end";

        executor_.AdvanceAndRun(clock_, 2 * kFiveMinutesMs);
        EXPECT_EQ(http_.size(), next + 1);
        EXPECT_EQ(executor_.pending(), 0u);
        EXPECT_FALSE(Failed());
        http_.InsideEveryExecute(nullptr);
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AfterAnOutageOnlyAProofBringsTheWaitForward) {
  // After an outage, ends that prove nothing wait as they did: a drain
  // with nothing in it, a cut after the 200, a change whose
  // acknowledgement fails. Nor does anything else that comes while the
  // retry waits bring it forward: a network report, a topic answer. A
  // service that ends every connection so is paced by the delay growing to
  // the limit.
  constexpr int64_t kMinuteMs = 60000;
  const struct {
    const char* name;
    std::function<void(ZornImplementationType type, size_t i)> end;
  } ends[] = {
      {"a drain with nothing in it",
       [this](ZornImplementationType, size_t i) {
         http_.Code(i, 200);
         http_.Complete(i);
       }},
      {"a cut after the 200",
       [this](ZornImplementationType, size_t i) {
         http_.Code(i, 200);
         http_.Complete(i, kesta::ds::GENERIC_ERROR);
       }},
      {"a change whose acknowledgement fails",
       [this](ZornImplementationType type, size_t i) {
         http_.Code(i, 200);
         Push(type, i);
         http_.Respond(http_.size() - 1, 503, "");
         if (!http_.Cancelled(i)) http_.Complete(i);
       }},
  };
  const struct {
    const char* name;
    std::function<void()> come;
  } meanwhile[] = {
      {"nothing", [] {}},
      {"a network report", [this] { network_.SetOnline(true); }},
      {"a topic answer",
       [this] {
         manager_->SubscribeToMyKesta("a", "s", Recorder("topic"));
         executor_.AdvanceAndRun(clock_, kTokenWaitMs);
         http_.Respond(http_.size() - 1, 200, "{}");
       }},
  };
  for (const auto& end : ends) {
    for (const auto& event : meanwhile) {
      for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
        SCOPED_TRACE(::testing::Message() << end.name << ", then "
                                          << event.name << ", channel "
                                          << type);
        const int64_t grown = AfterAnOutage(type, false, 2 * kMinuteMs);
        ASSERT_GT(grown, 0);
        // The event comes while the first retry waits; the rest go on
        // ending alike.
        std::vector<int64_t> delays;
        for (int round = 0; round < 5; ++round) {
          end.end(type, LastDownstream());
          const int64_t ended = NowMillis();
          if (round == 0) event.come();
          ASSERT_GE(UntilNextRequest(), 0) << "round " << round;
          ASSERT_TRUE(IsDownstream(http_.size() - 1)) << "round " << round;
          delays.push_back(NowMillis() - ended);
        }
        // At the backoff's pace or slower: each at least double the one
        // before, up to the limit.
        int64_t previous = grown;
        for (const int64_t delay : delays) {
          EXPECT_GE(delay, std::min(2 * previous, kFiveMinutesMs))
              << "grown to " << grown << " ms, then "
              << ::testing::PrintToString(delays);
          previous = delay;
          // The event's answer may start the delay over for the next end.
          if (std::string(event.name) != "nothing") break;
        }
        EXPECT_FALSE(Failed());
      }
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AHealthyDrainInsideExecuteDoesNotNest) {
  // Whatever proved the connection (an acknowledged change, its time open),
  // a drain the host delivers inside the request's own Execute connects
  // again from the executor: connecting from inside it would nest one level
  // deeper per connection, until the stack overflows.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const bool by_message : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type
                                        << (by_message ? ", a change"
                                                       : ", its time"));
      StartOver(type);
      http_.InsideEveryExecute([&](size_t i) {
        if (http_.depth() >= kTooDeep) return;
        if (IsAck(i)) {
          http_.Respond(i, 200, "");
        } else if (IsDownstream(i)) {
          http_.Code(i, 200);
          if (by_message) {
            Push(type, i);
          } else {
            clock_.AdvanceMillis(kStartMs);
          }
          http_.Complete(i);
        }
      });
      Register(type, "T1");
      for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(RunStep(), 0) << round;
      }
      EXPECT_EQ(http_.deepest(), by_message ? 2 : 1);
      EXPECT_EQ(events_.front(), "connection SUCCESS T1");
      EXPECT_EQ(events_.size(), by_message ? 1002u : 1u);
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, ACallWhileTheHostPerformsTheDownstreamEndsItAtOnce) {
  // A host on greenlets performs the downstream request inside its Execute,
  // for as long as the request lasts; another greenlet calls the manager
  // meanwhile. That call must set the request's cancel flag before it
  // returns: the host would otherwise perform the request until the service
  // ends it, minutes later, and hold what waits for its end (a fresh
  // registration, a logout's purge) as long. The change whose
  // acknowledgement was in flight is still heard.
  struct Call {
    const char* name;
    std::function<void(ZornImplementationType)> make;
    // What the host hears.
    std::vector<std::string> heard;
  };
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    const std::string change = type == VEXIL_CONNECTION
                                   ? "notification t 0"
                                   : "notification /topics/Kesta 42";
    const Call calls[] = {
        {"Restart", [this](ZornImplementationType) { manager_->Restart(); },
         {"connection SUCCESS T1", change, "connection SUCCESS T2"}},
        {"PurgeAuthData",
         [this](ZornImplementationType type) {
           manager_->PurgeAuthData(Saved(type, "T1"), 0, Recorder("purge"));
         },
         {"connection SUCCESS T1", "purge SUCCESS", change}},
        {"destruction",
         [this](ZornImplementationType) { manager_.reset(); },
         {"connection SUCCESS T1"}},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", "
                                        << call.name);
      StartOver(type);
      size_t downstream = 0;
      bool cancelled = false;
      size_t sent_at_call = 0;
      size_t sent_at_end = 0;
      http_.InsideEveryExecute([&](size_t i) {
        if (!IsDownstream(i) || downstream != 0) return;
        downstream = i;
        http_.Code(i, 200);
        Push(type, i);
        sent_at_call = http_.size();
        call.make(type);
        cancelled = http_.Cancelled(i);
        // Else performed on, until the service ends it.
        if (!cancelled) return;
        // The host saw the flag at its next look.
        sent_at_end = http_.size();
        http_.Complete(i, kesta::ds::CANCELLED);
      });
      Register(type, "T1");
      ASSERT_NE(downstream, 0u);
      EXPECT_TRUE(cancelled)
          << "the flag was not set while the host performed the request";
      if (!cancelled) continue;
      // Nothing went out before the end: what the call asked for waited.
      EXPECT_EQ(sent_at_end, sent_at_call);
      const size_t ack = downstream + 1;
      ASSERT_TRUE(IsAck(ack));
      ASSERT_EQ(sent_at_call, ack + 1);
      const std::string name = call.name;
      if (name == "Restart") {
        ASSERT_EQ(http_.size(), sent_at_end + 1);
        EXPECT_EQ(http_.context(sent_at_end).url, RegistrationUrl(type));
        http_.Respond(ack, 200, "");
        const size_t next = Register(type, "T2");
        ASSERT_TRUE(IsDownstream(next));
        http_.Code(next, 200);
      } else if (name == "PurgeAuthData") {
        if (type == VEXIL_CONNECTION) {
          ASSERT_EQ(http_.size(), sent_at_end + 1);
          EXPECT_THAT(http_.Body(sent_at_end), HasSubstr("&delete=1"));
          http_.Respond(sent_at_end, 200, "token=deleted");
        } else {
          EXPECT_EQ(http_.size(), sent_at_end);
        }
        http_.Respond(ack, 200, "");
      } else {
        EXPECT_EQ(http_.size(), sent_at_end);
        http_.Respond(ack, 200, "");
      }
      executor_.AdvanceAndRun(clock_, 60000);
      EXPECT_THAT(events_, ::testing::ElementsAreArray(call.heard));
      // No second downstream request while the first was performed, nor
      // after a purge.
      size_t downstreams = 0;
      for (size_t i = 0; i < http_.size(); ++i) downstreams += IsDownstream(i);
      EXPECT_EQ(downstreams, name == "Restart" ? 2u : 1u);
      EXPECT_EQ(metrics_.assertion_count(), 0);
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, ARestartFromTheFailureCallbackDoesNotRecurse) {
  // A client that fails every registration inside Execute, and a host that
  // answers every failure with a Restart: each registration goes out from
  // the executor, after a delay that grows as the retries' would, never
  // inside the failure callback of the one before.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const int64_t max_retries : {0, 2}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", "
                                        << max_retries << " retries");
      StartOver(type, ZornAuthData(), max_retries);
      std::vector<int64_t> times = {SteadyNow().nanos() / 1000000};
      http_.InsideEveryExecute([&](size_t i) {
        if (http_.depth() >= kTooDeep) return;
        times.push_back(SteadyNow().nanos() / 1000000);
        http_.Respond(i, 503, "");
      });
      after_failure_ = [this] { manager_->Restart(); };
      http_.Respond(0, 503, "");
      executor_.AdvanceAndRun(clock_, 60000);
      after_failure_ = nullptr;
      EXPECT_EQ(http_.deepest(), 1);
      ASSERT_GT(times.size(), 3u);
      std::vector<int64_t> gaps;
      for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(times[i] - times[i - 1]);
        ASSERT_EQ(http_.context(i).url, RegistrationUrl(type));
      }
      EXPECT_EQ(gaps.front(), kStartMs);
      for (size_t i = 1; i < gaps.size(); ++i) {
        ASSERT_GE(gaps[i], gaps[i - 1]) << "attempt " << i + 1;
      }
      EXPECT_EQ(gaps.back(), kLimitMs);
    }
  }
}

TEST_F(PushNotificationManagerHealthTest, AMessageProvesNothingUntilItsAcknowledgementSucceeds) {
  // The service delivers one unacknowledged change again on every new
  // downstream, and refuses every acknowledgement: each connection proves
  // nothing, neither by the change nor by the time it stays open while the
  // retry waits. 503 is a counted failure, paced and given up on after
  // max_retries; 403 a refusal of fresh credentials, paced.
  struct Case {
    int ack_code;
    int64_t max_retries;
    size_t rounds;  // connections until the manager gives up, or watched
  };
  const Case cases[] = {{503, 3, 4}, {503, -1, 7}, {403, 3, 7}};
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", "
                                        << c.ack_code << ", " << c.max_retries
                                        << " retries");
      StartOver(type, ZornAuthData(), c.max_retries);
      http_.InsideEveryExecute([&](size_t i) {
        if (http_.depth() >= kTooDeep) return;
        if (IsAck(i)) {
          http_.Respond(i, c.ack_code, "");
        } else if (IsDownstream(i)) {
          http_.Code(i, 200);
          Push(type, i);
        }
      });
      Register(type, "T0");
      std::vector<int64_t> delays;
      for (size_t round = 1; round < c.rounds; ++round) {
        const size_t downstream = LastDownstream();
        delays.push_back(RunStep());
        // The live connection is ended first.
        ASSERT_TRUE(http_.Cancelled(downstream)) << round;
        http_.Complete(downstream, kesta::ds::CANCELLED);
        if (c.ack_code == 403) {
          ASSERT_EQ(http_.context(http_.size() - 1).url,
                    RegistrationUrl(type));
          Register(type, "T" + std::to_string(round));
        }
        ASSERT_GT(LastDownstream(), downstream);
      }
      ExpectGrowing(delays);
      if (c.max_retries == 3 && c.ack_code == 503) {
        EXPECT_EQ(executor_.pending(), 0u);
        EXPECT_EQ(events_.back(), "failure TEMPORARILY_UNAVAILABLE");
      } else {
        EXPECT_FALSE(Failed());
      }
    }
  }
}

TEST_F(PushNotificationManagerPacingTest, ARegistrationRefusedOnAColdStartIsPaced) {
  // A cold start on the connection channel whose registration the host
  // completes with AUTH_ERROR after a sound check-in: the device credentials
  // were never good, and nobody vouched for empty ones. Each new check-in
  // waits for the growing delay.
  StartOver(VEXIL_CONNECTION);
  std::vector<int64_t> delays;
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(http_.context(http_.size() - 1).url,
              RegistrationUrl(VEXIL_CONNECTION));
    http_.Respond(http_.size() - 1, 200, kCheckinReply);
    http_.Complete(http_.size() - 1, kesta::ds::AUTH_ERROR);
    delays.push_back(AwaitPacedRequest());
    ASSERT_GE(delays.back(), 0);
  }
  ExpectGrowing(delays);
  EXPECT_THAT(events_, IsEmpty());
}

// Overlapping operations.

TEST_F(PushNotificationManagerTest, RestartWhileRegisteringLeavesOneConnection) {
  Start(ZornAuthData(), 3);
  manager_->Restart();
  // The restart's registration waits for the one in flight, which then
  // leads nowhere.
  ASSERT_EQ(channel_->initialize_calls().size(), 1u);
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("first"));
  ASSERT_EQ(channel_->initialize_calls().size(), 2u);
  EXPECT_TRUE(channel_->connect_calls().empty());
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("second"));
  ASSERT_EQ(channel_->connect_calls().size(), 1u);
  EXPECT_EQ(LastConnect().auth_data(), TokenAuthData("second"));
  LastConnect().Connected();
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS second"));

  // The one connection is the one a purge ends, and the purge answers.
  manager_->PurgeAuthData(TokenAuthData("second"), 0, Recorder("purge"));
  EXPECT_TRUE(LastConnect().cancelled());
  channel_->EndCancelledConnections();
  ASSERT_EQ(channel_->purge_calls().size(), 1u);
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS second",
                                   "purge SUCCESS"));
}

TEST_F(PushNotificationManagerTest, RetriesFromBeforeARestartDoNothing) {
  // A connection retry waiting for its backoff, and one parked until the
  // network is back.
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "parked" : "scheduled");
    Build(Options());
    StartConnected(3);
    if (offline) network_.SetOnline(false);
    LastConnect().Error(offline ? kesta::ds::UNAVAILABLE_WHILE_OFFLINE
                                : kesta::ds::TEMPORARILY_UNAVAILABLE);
    manager_->Restart();
    LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("new"));
    LastConnect().Connected();
    const size_t connects = channel_->connect_calls().size();
    network_.SetOnline(true);
    executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
    EXPECT_EQ(channel_->connect_calls().size(), connects);
    EXPECT_FALSE(LastConnect().cancelled());
    LastConnect().Notify("m", "t", VersionData("1"));
    channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
    EXPECT_THAT(events_,
                ElementsAre(offline ? "connection UNAVAILABLE_WHILE_OFFLINE tok"
                                    : "connection TEMPORARILY_UNAVAILABLE tok",
                            "connection SUCCESS new", "notification t 2"));
    events_.clear();
  }
}

TEST_F(PushNotificationManagerTest, AckFailureThenRefusedConnectionRegistersOnce) {
  StartConnected(3);
  LastConnect().Notify("m", "t", VersionData("1"));
  channel_->ack_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  // The connection is refused while the ack's retry waits: one way back.
  channel_->Revoke("tok");
  LastConnect().Error(kesta::ds::AUTH_ERROR);
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  ASSERT_EQ(channel_->initialize_calls().size(), 2u);
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("new"));
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  ASSERT_EQ(channel_->connect_calls().size(), 2u);
  LastConnect().Connected();
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  EXPECT_EQ(channel_->initialize_calls().size(), 2u);
  EXPECT_EQ(channel_->connect_calls().size(), 2u);
  EXPECT_FALSE(LastConnect().cancelled());
  // The host hears the refused connection's end, which the manager leaves
  // alone, then the ack's retry finding the credentials refused, which
  // registers.
  EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR tok",
                                   "connection AUTH_ERROR tok",
                                   "connection SUCCESS new"));
  EXPECT_THAT(AssertionTexts(), IsEmpty());
}

TEST_F(PushNotificationManagerTest, NothingReconnectsAfterAPurge) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"retry scheduled",
       [this] {
         StartConnected(3);
         LastConnect().Error(kesta::ds::TEMPORARILY_UNAVAILABLE);
       }},
      {"retry waiting for the network",
       [this] {
         StartConnected(3);
         network_.SetOnline(false);
         LastConnect().Error(kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
       }},
      {"registration in flight", [this] { Start(ZornAuthData(), 3); }},
      {"registration retry scheduled",
       [this] {
         Start(ZornAuthData(), 3);
         LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                   ZornAuthData());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network_.SetOnline(true);
    Build(Options());
    c.setup();
    events_.clear();
    manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("purge"));
    for (const auto& call : channel_->initialize_calls()) {
      if (!call->done()) call->Complete(kesta::ds::SUCCESS, TokenAuthData("new"));
    }
    ASSERT_EQ(channel_->purge_calls().size(), 1u);
    channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
    EXPECT_THAT(events_, ElementsAre("purge SUCCESS"));
    const size_t initializes = channel_->initialize_calls().size();
    const size_t connects = channel_->connect_calls().size();
    network_.SetOnline(true);
    executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
    EXPECT_EQ(channel_->initialize_calls().size(), initializes);
    EXPECT_EQ(channel_->connect_calls().size(), connects);
    // Until the host starts again.
    manager_->Restart();
    EXPECT_EQ(channel_->initialize_calls().size(), initializes + 1);
  }
}

TEST_F(PushNotificationManagerTest, AReplacedPurgeIsAnsweredOnce) {
  struct Case {
    const char* name;
    std::function<void()> replace;
    std::vector<std::string> events;
    size_t purges;
  };
  const std::vector<Case> cases = {
      {"by Restart", [this] { manager_->Restart(); },
       {"first CANCELLED"}, 0},
      {"by a second purge",
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("second"));
       },
       {"first CANCELLED", "second SUCCESS"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(Options());
    StartConnected(3);
    manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("first"));
    c.replace();
    channel_->EndCancelledConnections();
    for (const auto& call : channel_->purge_calls()) {
      if (!call->done()) call->Complete(kesta::ds::SUCCESS);
    }
    EXPECT_EQ(channel_->purge_calls().size(), c.purges);
    EXPECT_EQ(events_, c.events);
  }

  // A purge whose retry a Restart overtakes is answered, not run again.
  Build(Options());
  StartConnected(3);
  manager_->PurgeAuthData(TokenAuthData("tok"), 3, Recorder("purge"));
  channel_->EndCancelledConnections();
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  manager_->Restart();
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  EXPECT_EQ(channel_->purge_calls().size(), 1u);
  EXPECT_THAT(events_, ElementsAre("purge CANCELLED"));
}

// A native host's log hook may raise on the line that goes with a step of
// the retry policy. The host's call gets the error, and the step is taken all
// the same: the retry, the give-up, the connection after a registration, the
// answer to a purge the call overtook, the retries that waited for the
// network.
TEST_F(PushNotificationManagerTest, AStepIsTakenWhateverItsLineDoes) {
  struct Case {
    // Each line in turn raises, in a case of its own.
    std::vector<const char*> lines;
    std::function<void()> before;
    // The host's call whose line raises.
    std::function<void()> call;
    // What shows the step was taken.
    std::function<void()> check;
  };
  const Case cases[] = {
      {{"Zorn failed with error TEMPORARILY_UNAVAILABLE, schedule retry",
        "Scheduling HandleStatus with delay 100 (ms)"},
       [this] { Start(ZornAuthData(), 3); },
       [this] {
         LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                   ZornAuthData());
       },
       [this] {
         EXPECT_EQ(RunRetry(), kStartMs);
         EXPECT_EQ(channel_->initialize_calls().size(), 2u);
       }},
      {{"exceeded maximum number of retries (0), stop"},
       [this] { Start(ZornAuthData(), 0); },
       [this] {
         LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                   ZornAuthData());
       },
       [this] {
         EXPECT_THAT(events_, ElementsAre("failure TEMPORARILY_UNAVAILABLE"));
       }},
      {{"Successfully initialized PushNotificationManager."},
       [this] { Start(ZornAuthData(), 3); },
       [this] {
         LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
       },
       [this] { EXPECT_EQ(channel_->connect_calls().size(), 1u); }},
      {{"Reusing Zorn auth_data"}, [] {},
       [this] { Start(TokenAuthData("saved"), 3); },
       [this] { EXPECT_EQ(channel_->connect_calls().size(), 1u); }},
      // A purge whose retry the Start overtakes.
      {{"Reusing Zorn auth_data"},
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 3, Recorder("purge"));
         channel_->purge_calls().back()->Complete(
             kesta::ds::TEMPORARILY_UNAVAILABLE);
       },
       [this] { Start(TokenAuthData("saved"), 3); },
       [this] {
         EXPECT_THAT(events_, ElementsAre("purge CANCELLED"));
         EXPECT_EQ(channel_->connect_calls().size(), 1u);
       }},
      // A failed acknowledgement: retried, and the next connection's
      // messages are acknowledged.
      {{"Zorn failed with error TEMPORARILY_UNAVAILABLE, schedule retry"},
       [this] {
         StartConnected(3).Notify("m1", "t", VersionData("1"));
       },
       [this] {
         channel_->ack_calls().back()->Complete(
             kesta::ds::TEMPORARILY_UNAVAILABLE);
       },
       [this] {
         EXPECT_EQ(RunRetry(), kStartMs);
         channel_->EndCancelledConnections();
         LastConnect().Connected();
         LastConnect().Notify("m2", "t", VersionData("2"));
         EXPECT_EQ(channel_->ack_calls().back()->message_id(), "m2");
       }},
      // Two retries wait for the network; the first one's line raises. The
      // second is made, and answered: the registration the first leads to
      // cancels it.
      {{"Zorn connect failure: auth data is not valid"},
       [this] {
         network_.SetOnline(false);
         Start(TokenAuthData("saved"), 3);
         LastConnect().Error(kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
         manager_->SubscribeToMyKesta("a", "s", Recorder("topic"));
         executor_.AdvanceAndRun(clock_, kTokenWaitMs);
         http_.Complete(http_.size() - 1, kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
         channel_->Revoke("saved");
         events_.clear();
       },
       [this] { network_.SetOnline(true); },
       [this] {
         executor_.AdvanceAndRun(clock_, kTokenWaitMs);
         EXPECT_THAT(events_, ElementsAre("connection AUTH_ERROR saved",
                                          "topic CANCELLED"));
       }},
  };
  for (const Case& c : cases) {
    for (const char* line : c.lines) {
      SCOPED_TRACE(line);
      network_.SetOnline(true);
      Build(Options());
      events_.clear();
      c.before();
      auto door = std::make_shared<orvo::testing::LineDoor>(
          orvo::testing::RaiseInside(line));
      Instrumentation::Initialize(door);
      EXPECT_THROW(c.call(), orvo::testing::HostError);
      Instrumentation::Initialize(log_);
      c.check();
    }
  }
}

// The same for a native host's metrics delegate that raises on an
// assertion's report: what the manager or Zorn reports and then carries on
// with is done all the same.
TEST_F(PushNotificationManagerTest, AStepIsTakenWhateverItsAssertionDoes) {
  orvo::testing::AssertionDoor raising(
      [] { throw orvo::testing::HostError(); });
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> call;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a Restart while registering",
       [this] { Start(ZornAuthData(), 3); },
       [this] { manager_->Restart(); },
       [this] {
         LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("old"));
         ASSERT_EQ(channel_->initialize_calls().size(), 2u);
         LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("new"));
         ASSERT_EQ(channel_->connect_calls().size(), 1u);
         EXPECT_EQ(LastConnect().auth_data(), TokenAuthData("new"));
       }},
      {"a Restart before Start", [] {}, [this] { manager_->Restart(); },
       [this] { EXPECT_EQ(channel_->initialize_calls().size(), 1u); }},
      {"a second Start", [this] { Start(TokenAuthData("saved"), 3); },
       [this] { Start(ZornAuthData(), 3); },
       [this] {
         channel_->EndCancelledConnections();
         EXPECT_EQ(channel_->initialize_calls().size(), 1u);
       }},
      {"a topic request without a token", [] {},
       [this] { manager_->SubscribeToMyKesta("", "s", Recorder("topic")); },
       [this] {
         executor_.AdvanceAndRun(clock_, kTokenWaitMs);
         ASSERT_EQ(http_.size(), 1u);
         http_.Respond(0, 200, "{}");
         EXPECT_THAT(events_, ElementsAre("topic SUCCESS"));
       }},
      {"a team's topic requests without an id", [] {},
       [this] {
         EXPECT_THROW(manager_->SubscribeToTeamKesta("a", "s", "",
                                                     Recorder("join")),
                      orvo::testing::HostError);
         manager_->UnsubscribeFromTeamKesta("a", "s", "", Recorder("leave"));
       },
       [this] {
         for (size_t i = 0; i < 2; ++i) {
           executor_.AdvanceAndRun(clock_, kTokenWaitMs);
           ASSERT_EQ(http_.size(), i + 1);
           http_.Respond(i, 200, "{}");
         }
         EXPECT_THAT(events_, ElementsAre("leave SUCCESS", "join SUCCESS"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(Options(), &raising);
    http_ = orvo::testing::RecordingHttpClient();
    events_.clear();
    c.before();
    EXPECT_THROW(c.call(), orvo::testing::HostError);
    c.check();
  }
}

TEST_F(PushNotificationManagerTest, ARefusedTopicRequestLetsTheNextOneGo) {
  Start(TokenAuthData("tok"), 3);
  manager_->SubscribeToMyKesta("a", "s", Recorder("mine"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 1u);
  manager_->SubscribeToTeamKesta("a", "s", "1", Recorder("team"));
  http_.Respond(0, 401, "denied");
  EXPECT_THAT(events_, ElementsAre("mine AUTH_ERROR"));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 2u);
  http_.Respond(1, 200, "{}");
  EXPECT_THAT(events_, ElementsAre("mine AUTH_ERROR", "team SUCCESS"));
}

TEST_F(PushNotificationManagerTest, RefusedConnectionsDoNotRecurse) {
  // A host whose requests complete before they return: every registration
  // succeeds and every connection is refused at once. Each round trip is one
  // executor task, however many there are, after a delay that grows to the
  // limit.
  int registrations = 0;
  channel_->set_initialize_script(
      [&registrations](FakeZornImplementation::InitializeCall& call) {
        call.Complete(kesta::ds::SUCCESS,
                      TokenAuthData("t" + std::to_string(++registrations)));
      });
  channel_->set_connect_script([](FakeZornImplementation::ConnectCall& call) {
    call.Error(kesta::ds::AUTH_ERROR);
  });
  Start(ZornAuthData(), 3);
  EXPECT_EQ(registrations, 1);
  int64_t delay = 0;
  for (int round = 2; round <= 20000; ++round) {
    ASSERT_EQ(executor_.pending(), 1u);
    ASSERT_GE(executor_.history().back().delay_ms, delay);
    delay = executor_.history().back().delay_ms;
    clock_.AdvanceMillis(delay);
    ASSERT_EQ(executor_.RunDue(1), 1u);
    ASSERT_EQ(registrations, round);
  }
  EXPECT_EQ(delay, kLimitMs);
  EXPECT_THAT(events_, ::testing::Each(HasSubstr("connection AUTH_ERROR")));
}

// The host acting again from inside the manager's callbacks.

// Plays the host's part in the callbacks: records every event and, once,
// makes a call of its own when a given event arrives.
class ReenteringHost {
 public:
  explicit ReenteringHost(std::vector<std::string>* events) : events_(events) {}

  void ReenterOn(std::string event, std::function<void()> call) {
    on_ = std::move(event);
    call_ = std::move(call);
  }
  bool reentered() const { return !call_; }

  void Record(const std::string& event) {
    events_->push_back(event);
    if (call_ && event == on_) {
      std::function<void()> call = std::move(call_);
      call_ = nullptr;
      call();
    }
  }

  void Start(PushNotificationManager* manager, const ZornAuthData& auth_data,
             int64_t max_retries) {
    manager->Start(
        auth_data, max_retries,
        [this](Status status, const ZornAuthData& in_use) {
          Record("connection " + Name(status) + " " + in_use.token.value());
        },
        [this](const std::string& topic, int64_t change_log) {
          Record("notification " + topic + " " + std::to_string(change_log));
        },
        [this](Status status) { Record("failure " + Name(status)); });
  }

  std::function<void(Status)> Answer(const std::string& name) {
    return [this, name](Status status) { Record(name + " " + Name(status)); };
  }

 private:
  std::vector<std::string>* events_;
  std::string on_;
  std::function<void()> call_;
};

class PushNotificationManagerReentryTest : public PushNotificationManagerTest {
 protected:
  enum class Call { kRestart, kPurge };

  // The host's own call from inside a callback; the newest of all.
  void Inner(Call call) {
    inner_ = call;
    inner_events_ = events_.size();
    inner_registrations_ = channel_->initialize_calls().size();
    if (call == Call::kRestart) {
      manager_->Restart();
    } else {
      manager_->PurgeAuthData(TokenAuthData("tok"), 0, host_.Answer("inner"));
    }
  }

  // A healthy service answers everything until nothing moves. Registration
  // i hands out token "r<i>".
  void Settle() {
    for (int round = 0; round < 20; ++round) {
      const auto& registrations = channel_->initialize_calls();
      for (size_t i = 0; i < registrations.size(); ++i) {
        if (!registrations[i]->done()) {
          registrations[i]->Complete(kesta::ds::SUCCESS,
                                     TokenAuthData("r" + std::to_string(i)));
        }
      }
      for (const auto& purge : channel_->purge_calls()) {
        if (!purge->done()) purge->Complete(kesta::ds::SUCCESS);
      }
      channel_->EndCancelledConnections();
      executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
    }
  }

  // The inner call won: after a Restart one live connection, with a token
  // of a registration made after it; after a purge none, and nothing sent
  // after the purge. No final failure followed it, and the inner purge was
  // answered with its own outcome.
  void ExpectTheInnerCallWon() {
    ASSERT_TRUE(host_.reentered());
    std::vector<std::shared_ptr<FakeZornImplementation::ConnectCall>> live;
    for (const auto& call : channel_->connect_calls()) {
      if (!call->ended() && !call->cancelled()) live.push_back(call);
    }
    const std::vector<std::string> after(events_.begin() + inner_events_,
                                         events_.end());
    for (const std::string& event : after) {
      EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("failure")));
    }
    if (inner_ == Call::kRestart) {
      ASSERT_EQ(live.size(), 1u);
      const std::string& token = live[0]->auth_data().token.value();
      ASSERT_EQ(token[0], 'r') << token;
      EXPECT_GE(std::stoul(token.substr(1)), inner_registrations_) << token;
      return;
    }
    EXPECT_THAT(live, IsEmpty());
    EXPECT_THAT(after, ::testing::Contains("inner SUCCESS"));
    const std::vector<std::string>& calls = channel_->calls();
    const auto purge = std::find(calls.rbegin(), calls.rend(), "PurgeAuthData");
    ASSERT_NE(purge, calls.rend());
    for (auto call = calls.rbegin(); call != purge; ++call) {
      EXPECT_NE(*call, "Initialize") << "registered after the purge";
      EXPECT_NE(*call, "Connect") << "connected after the purge";
    }
  }

  ReenteringHost host_{&events_};
  Call inner_ = Call::kRestart;
  size_t inner_events_ = 0;
  size_t inner_registrations_ = 0;
};

TEST_F(PushNotificationManagerReentryTest, TheNewestHostCallWinsFromAnyCallback) {
  enum Setup { kConnected, kRegistering, kRetryWaiting };
  const std::map<Setup, const char*> setup_names = {
      {kConnected, "connected"},
      {kRegistering, "registering"},
      {kRetryWaiting, "idle with a registration retry waiting"}};
  struct Case {
    Setup setup;
    const char* outer_name;
    // What the test does; it leads to `trigger`, inside which the host
    // makes its inner call.
    std::function<void()> outer;
    const char* trigger;
    Call inner;
  };
  const auto restart_with_topic = [this] {
    manager_->SubscribeToMyKesta("a", "s", host_.Answer("topic"));
    manager_->Restart();
  };
  const auto purge_with_topic = [this] {
    manager_->SubscribeToMyKesta("a", "s", host_.Answer("topic"));
    manager_->PurgeAuthData(TokenAuthData("tok"), 0, host_.Answer("outer"));
  };
  std::vector<Case> cases;
  for (Setup setup : {kConnected, kRegistering, kRetryWaiting}) {
    for (Call inner : {Call::kRestart, Call::kPurge}) {
      cases.push_back(
          {setup, "Restart", restart_with_topic, "topic CANCELLED", inner});
      cases.push_back(
          {setup, "purge", purge_with_topic, "topic CANCELLED", inner});
    }
  }
  // The other callbacks the host may act from.
  cases.push_back({kConnected, "two purges",
                   [this] {
                     manager_->PurgeAuthData(TokenAuthData("tok"), 0,
                                             host_.Answer("first"));
                     manager_->PurgeAuthData(TokenAuthData("tok"), 0,
                                             host_.Answer("second"));
                   },
                   "first CANCELLED", Call::kRestart});
  cases.push_back({kConnected, "connection error",
                   [this] { LastConnect().Error(kesta::ds::GENERIC_ERROR); },
                   "connection GENERIC_ERROR tok", Call::kRestart});
  cases.push_back({kRegistering, "registration cancelled",
                   [this] {
                     LastInitialize().Complete(kesta::ds::CANCELLED,
                                               ZornAuthData());
                   },
                   "failure CANCELLED", Call::kRestart});
  cases.push_back({kConnected, "notification",
                   [this] {
                     LastConnect().Notify("m", "t", VersionData("1"));
                     channel_->ack_calls().back()->Complete(
                         kesta::ds::SUCCESS);
                   },
                   "notification t 2", Call::kPurge});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(setup_names.at(c.setup)) + ", " + c.outer_name +
                 ", then " +
                 (c.inner == Call::kRestart ? "Restart" : "a purge") +
                 " from '" + c.trigger + "'");
    Build(Options());
    events_.clear();
    host_ = ReenteringHost(&events_);
    host_.Start(manager_.get(), ZornAuthData(), 3);
    if (c.setup == kConnected) {
      LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
      LastConnect().Connected();
    } else if (c.setup == kRetryWaiting) {
      LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                ZornAuthData());
    }
    host_.ReenterOn(c.trigger, [this, &c] { Inner(c.inner); });
    c.outer();
    Settle();
    ExpectTheInnerCallWon();
  }
}

TEST_F(PushNotificationManagerReentryTest, AnOvertakenPurgeLeavesNoRetryCount) {
  Start(ZornAuthData(), 3);
  manager_->PurgeAuthData(TokenAuthData("tok"), 3, Recorder("first"));
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
  ASSERT_EQ(channel_->purge_calls().size(), 1u);
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  // The first purge's retry waits when Restart overtakes it.
  manager_->Restart();
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok2"));
  LastConnect().Connected();
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  // The next purge gets the one retry its own limit allows.
  manager_->PurgeAuthData(TokenAuthData("tok2"), 1, Recorder("second"));
  channel_->EndCancelledConnections();
  ASSERT_EQ(channel_->purge_calls().size(), 2u);
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_GE(RunRetry(), 0);
  ASSERT_EQ(channel_->purge_calls().size(), 3u);
  channel_->purge_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(RunRetry(), -1);
  EXPECT_THAT(events_, ElementsAre("first CANCELLED", "connection SUCCESS tok2",
                                   "second TEMPORARILY_UNAVAILABLE"));
}

TEST_F(PushNotificationManagerReentryTest,
       AConnectionsEndAfterAFailedAckStillReachesTheHost) {
  for (Status end : {kesta::ds::GENERIC_ERROR, kesta::ds::CANCELLED,
                     kesta::ds::AUTH_ERROR}) {
    SCOPED_TRACE(Name(end));
    Build(Options());
    StartConnected(3);
    LastConnect().Notify("m", "t", VersionData("1"));
    channel_->ack_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
    ASSERT_EQ(executor_.pending(), 1u);
    // The manager already reacted to the failed ack; the connection's own
    // end is told to the host and changes nothing else.
    LastConnect().Error(end);
    EXPECT_THAT(events_, ElementsAre("connection " + Name(end) + " tok"));
    EXPECT_EQ(executor_.pending(), 1u);
    RunRetry();
    executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
    EXPECT_EQ(channel_->initialize_calls().size(), 1u);
    ASSERT_EQ(channel_->connect_calls().size(), 2u);
    LastConnect().Connected();
    EXPECT_THAT(events_, ElementsAre("connection " + Name(end) + " tok",
                                     "connection SUCCESS tok"));
  }
}

TEST_F(PushNotificationManagerReentryTest, DisplacingAWaitingPurgeKeepsTheDelay) {
  // Four failed registrations grow the delay to 800 ms.
  Start(ZornAuthData(), -1);
  for (int64_t delay : {100, 200, 400, 800}) {
    LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
    clock_.AdvanceMillis(1000);
    ASSERT_EQ(RunRetry(), delay);
  }
  // A purge waits for the registration in flight; Restart takes its place.
  manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("purge"));
  manager_->Restart();
  EXPECT_THAT(events_, ElementsAre("purge CANCELLED"));
  LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
  ASSERT_EQ(channel_->initialize_calls().size(), 6u);
  clock_.AdvanceMillis(1000);
  LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
  EXPECT_EQ(RunRetry(), kLimitMs);
}

// Topic requests that a Restart or a purge drops before they went out say
// nothing of the service: the delay grown by three failed connections stays.
// A topic's own SUCCESS or AUTH_ERROR does reset it.
TEST_F(PushNotificationManagerTest, DroppedTopicRequestsKeepTheDelay) {
  // The row's topic request, after those of earlier rows.
  size_t topic = 0;
  const auto answer_topic = [this, &topic](int code) {
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    ASSERT_EQ(http_.size(), topic + 1);
    http_.Respond(topic, code, code == 200 ? "{}" : "denied");
    clock_.AdvanceMillis(1000);
    LastConnect().Error(kesta::ds::GENERIC_ERROR);
  };
  const struct {
    const char* name;
    // Ends with a failure that takes the next backoff step.
    std::function<void()> steps;
    int64_t delay_ms;
  } kCases[] = {
      {"dropped by Restart",
       [this] {
         manager_->Restart();
         LastInitialize().Complete(kesta::ds::GENERIC_ERROR, ZornAuthData());
       },
       800},
      {"dropped by a purge",
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), -1, Recorder("purge"));
         ASSERT_EQ(channel_->purge_calls().size(), 1u);
         channel_->purge_calls().back()->Complete(
             kesta::ds::TEMPORARILY_UNAVAILABLE);
       },
       800},
      {"answered SUCCESS", [&] { answer_topic(200); }, kStartMs},
      {"answered AUTH_ERROR", [&] { answer_topic(401); }, kStartMs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(Options());
    topic = http_.size();
    StartConnected(-1);
    for (int64_t delay : {100, 200, 400}) {
      // Each step a second after the last: the delay doubles.
      clock_.AdvanceMillis(1000);
      LastConnect().Error(kesta::ds::GENERIC_ERROR);
      ASSERT_EQ(executor_.history().back().delay_ms, delay);
      if (delay < 400) RunRetry();
    }
    // Queued behind a token while the third retry waits.
    manager_->SubscribeToMyKesta("a", "s", Recorder("topic"));
    clock_.AdvanceMillis(1000);
    c.steps();
    EXPECT_EQ(executor_.history().back().delay_ms, c.delay_ms);
  }
}

TEST_F(PushNotificationManagerReentryTest, AParkedPurgeRetryIsAnsweredWhenOvertaken) {
  Start(ZornAuthData(), 3);
  manager_->PurgeAuthData(TokenAuthData("tok"), 3, Recorder("purge"));
  LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
  network_.SetOnline(false);
  channel_->purge_calls().back()->Complete(
      kesta::ds::UNAVAILABLE_WHILE_OFFLINE);
  EXPECT_THAT(events_, IsEmpty());
  manager_->Restart();
  EXPECT_THAT(events_, ElementsAre("purge CANCELLED"));
  clock_.AdvanceMillis(3600 * 1000);
  network_.SetOnline(true);
  EXPECT_THAT(events_, ElementsAre("purge CANCELLED"));
  EXPECT_EQ(channel_->purge_calls().size(), 1u);
}

TEST_F(PushNotificationManagerStreamTest, RestartFromATopicAnswerBindsOnce) {
  ReenteringHost host(&events_);
  host.Start(manager_.get(), ZornAuthData(), 3);
  http_.Respond(0, 200, R"({"token":"T1"})");
  http_.Code(1, 200);
  manager_->SubscribeToMyKesta("a", "s", host.Answer("topic"));
  host.ReenterOn("topic CANCELLED", [this] { manager_->Restart(); });
  manager_->Restart();
  EXPECT_TRUE(http_.Cancelled(1));
  http_.Complete(1, kesta::ds::CANCELLED);
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_THAT(http_.context(2).url, HasSubstr("/vexil/connect/subscribe"));
  http_.Respond(2, 200, R"({"token":"T2"})");
  executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
  ASSERT_EQ(http_.size(), 4u);
  EXPECT_THAT(http_.context(3).url, HasSubstr("/vexil/connect/bind?token=T2"));
  http_.Code(3, 200);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1", "topic CANCELLED",
                                   "connection SUCCESS T2"));
}

// Any call into the host is a door back in: a host call made from inside a
// log line of a step still under way is the newest, and wins over what that
// step was still to do (connect, reconnect, give up, answer a purge the
// newer call has answered).
TEST_F(PushNotificationManagerReentryTest, TheNewestHostCallWinsFromInsideALine) {
  struct Case {
    const char* line;
    std::function<void()> steps;
  };
  const Case cases[] = {
      {"Reusing Zorn auth_data",
       [this] { host_.Start(manager_.get(), TokenAuthData("saved"), 3); }},
      {"Successfully initialized PushNotificationManager.",
       [this] {
         host_.Start(manager_.get(), ZornAuthData(), 3);
         LastInitialize().Complete(kesta::ds::SUCCESS, TokenAuthData("tok"));
       }},
      {"exceeded maximum number of retries (0), stop",
       [this] {
         host_.Start(manager_.get(), ZornAuthData(), 0);
         LastInitialize().Complete(kesta::ds::TEMPORARILY_UNAVAILABLE,
                                   ZornAuthData());
       }},
      {"exceeded maximum number of retries (0), stop",
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 0,
                                 host_.Answer("outer"));
         channel_->purge_calls().back()->Complete(
             kesta::ds::TEMPORARILY_UNAVAILABLE);
       }},
      {"Zorn connection drained, re-connecting",
       [this] {
         host_.Start(manager_.get(), TokenAuthData("saved"), 3);
         LastConnect().Connected();
         LastConnect().Drain();
       }},
      {"Zorn connection error: TEMPORARILY_UNAVAILABLE",
       [this] {
         host_.Start(manager_.get(), TokenAuthData("saved"), 3);
         LastConnect().Connected();
         LastConnect().Error(kesta::ds::TEMPORARILY_UNAVAILABLE);
       }},
  };
  for (const Case& c : cases) {
    for (Call call : {Call::kRestart, Call::kPurge}) {
      SCOPED_TRACE(c.line);
      SCOPED_TRACE(call == Call::kRestart ? "Restart" : "purge");
      Build(Options());
      events_.clear();
      auto door = std::make_shared<orvo::testing::LineDoor>(
          orvo::testing::OnceInside(c.line, [this, call] { Inner(call); }));
      Instrumentation::Initialize(door);
      c.steps();
      Instrumentation::Initialize(log_);
      Settle();
      ExpectTheInnerCallWon();
      EXPECT_LE(std::count_if(events_.begin(), events_.end(),
                              [](const std::string& event) {
                                return event.rfind("outer ", 0) == 0;
                              }),
                1);
    }
  }
}

// A Start made from inside the report of an assertion of another Start, or
// of a Restart before any Start, is the newer call: its callbacks and retry
// limit are those in force, and the older call sends nothing.
TEST_F(PushNotificationManagerTest, AStartMadeInsideAnAssertionIsTheNewerCall) {
  struct Case {
    const char* name;
    bool started;
    std::function<void()> older;
  };
  const Case cases[] = {
      {"second Start", true,
       [this] {
         // Without a failure callback and with no retry.
         manager_->Start(
             ZornAuthData(), 0, [](Status, const ZornAuthData&) {},
             [](const std::string&, int64_t) {}, nullptr);
       }},
      {"Restart before Start", false, [this] { manager_->Restart(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(Options(), &assertion_door_);
    events_.clear();
    if (c.started) Start(ZornAuthData(), 3);
    const size_t registrations = channel_->initialize_calls().size();
    inside_assertion_ = [this] {
      manager_->Start(
          ZornAuthData(), 1, [](Status, const ZornAuthData&) {},
          [](const std::string&, int64_t) {},
          [this](Status status) { events_.push_back("newer " + Name(status)); });
    };
    c.older();
    ASSERT_FALSE(inside_assertion_);
    for (int i = 0; i < 3 && events_.empty(); ++i) {
      for (const auto& call : channel_->initialize_calls()) {
        if (!call->done()) {
          call->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE, ZornAuthData());
        }
      }
      RunRetry();
    }
    EXPECT_THAT(events_, ElementsAre("newer TEMPORARILY_UNAVAILABLE"));
    // The newer Start's registration and its one retry.
    EXPECT_EQ(channel_->initialize_calls().size() - registrations, 2u);
  }
}

// The count is back at the start before the host hears that an operation
// gave up: a Restart or a purge made from inside that line, whose attempts
// fail before the channel's call returns, gets every retry its limit allows,
// at growing delays. A purge's delay starts over; a Restart's goes on from
// where the registrations left it, its first attempt included.
TEST_F(PushNotificationManagerTest, ACallFromInsideTheGiveUpLineGetsItsRetries) {
  const struct {
    const char* name;
    // Leads to the give-up line, from inside which `inner` is called.
    std::function<void()> outer;
    std::function<void()> inner;
    const char* answer;
    std::vector<int64_t> delays;
  } kCases[] = {
      {"Restart from a registration's line",
       [this] { Start(ZornAuthData(), 2); }, [this] { manager_->Restart(); },
       "failure TEMPORARILY_UNAVAILABLE", {4 * kStartMs, 8 * kStartMs, kLimitMs}},
      {"purge from a purge's line",
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("outer"));
       },
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 2, Recorder("inner"));
       },
       "inner TEMPORARILY_UNAVAILABLE", {kStartMs, 2 * kStartMs}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(Options());
    events_.clear();
    channel_->set_initialize_script(
        [](FakeZornImplementation::InitializeCall& call) {
          call.Complete(kesta::ds::TEMPORARILY_UNAVAILABLE, ZornAuthData());
        });
    channel_->set_purge_script([](FakeZornImplementation::StatusCall& call) {
      call.Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
    });
    const auto attempts = [this] {
      return channel_->initialize_calls().size() +
             channel_->purge_calls().size();
    };
    size_t attempts_before = 0;
    size_t retries_before = 0;
    bool inside = false;
    auto door = std::make_shared<orvo::testing::LineDoor>(
        orvo::testing::OnceInside("exceeded maximum number of retries", [&] {
          inside = true;
          attempts_before = attempts();
          retries_before = executor_.history().size();
          c.inner();
        }));
    Instrumentation::Initialize(door);
    c.outer();
    // A second between failures: each delay doubles. Both give up within
    // seconds; a minute bounds a manager that never does.
    for (int second = 0; second < 60 && executor_.pending() > 0; ++second) {
      clock_.AdvanceMillis(1000);
      executor_.RunDue();
    }
    Instrumentation::Initialize(log_);
    ASSERT_EQ(executor_.pending(), 0u) << "never gave up";
    ASSERT_TRUE(inside);
    EXPECT_EQ(attempts() - attempts_before, 3u);
    const std::vector<int64_t> delays = executor_.delays();
    EXPECT_EQ(std::vector<int64_t>(delays.begin() + retries_before,
                                   delays.end()),
              c.delays);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), c.answer);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), c.answer), 1);
  }
}

// A Start's retry limit and callbacks are in force before the host hears of
// its failed assertions: a Restart or a purge made from inside one comes
// after the Start and runs with them, and the callbacks of the Start before
// it (here without a failure callback or a retry) are heard no more.
TEST_F(PushNotificationManagerTest, AStartIsInForceInsideItsAssertions) {
  const struct {
    const char* name;
    // What the host does from inside the second Start's first assertion.
    std::function<void()> inside;
    // Whether the host restarts once the Start has returned.
    bool restart_after;
    std::vector<std::string> events;
  } kCases[] = {
      {"Restart", [this] { manager_->Restart(); }, false,
       {"connection SUCCESS new"}},
      {"Restart inside the line of a purge",
       [this] {
         auto door = std::make_shared<orvo::testing::LineDoor>(
             orvo::testing::OnceInside("Zorn auth data successfully purged.",
                                       [this] { manager_->Restart(); }));
         Instrumentation::Initialize(door);
         manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("purge"));
         Instrumentation::Initialize(log_);
       },
       false, {"purge SUCCESS", "connection SUCCESS new"}},
      {"purge",
       [this] {
         manager_->PurgeAuthData(TokenAuthData("tok"), 0, Recorder("purge"));
       },
       true, {"purge SUCCESS", "connection SUCCESS new"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(Options(), &assertion_door_);
    events_.clear();
    // Registrations fail before the channel's call returns until the second
    // Start has returned; purges succeed so.
    bool failing = true;
    channel_->set_initialize_script(
        [&failing](FakeZornImplementation::InitializeCall& call) {
          if (failing) {
            call.Complete(kesta::ds::TEMPORARILY_UNAVAILABLE, ZornAuthData());
          }
        });
    channel_->set_purge_script([](FakeZornImplementation::StatusCall& call) {
      call.Complete(kesta::ds::SUCCESS);
    });
    manager_->Start(
        ZornAuthData(), 0,
        [this](Status status, const ZornAuthData&) {
          events_.push_back("old connection " + Name(status));
        },
        [this](const std::string&, int64_t) {
          events_.push_back("old notification");
        },
        nullptr);
    inside_assertion_ = c.inside;
    Start(ZornAuthData(), 3);
    ASSERT_FALSE(inside_assertion_);
    failing = false;
    if (c.restart_after) manager_->Restart();
    for (int round = 0; round < 5; ++round) {
      for (const auto& call : channel_->initialize_calls()) {
        if (!call->done()) {
          call->Complete(kesta::ds::SUCCESS, TokenAuthData("new"));
        }
      }
      for (const auto& call : channel_->connect_calls()) {
        if (!call->connected() && !call->ended()) call->Connected();
      }
      executor_.AdvanceAndRun(clock_, 10 * kLimitMs);
    }
    EXPECT_EQ(events_, c.events);
  }
}

// Host operations, channel events and executor steps in any order, late and
// interleaved, from a seeded random driver; the manager's promises are
// checked after every step. Inside every callback the host may act again:
// Restart, a purge, a topic request, or dropping the manager; inside a log
// line or a failed assertion (any call into the host is a door back in) it
// may call Restart, a purge or a topic request. In a third of the
// sequences the host's log hook, metrics delegate and callbacks also raise
// now and then, as a native host's may; the host catches what its own calls
// raise back, and every promise below holds all the same. The channel
// sometimes reports a connection's code or first frame before its Connect
// returns. Checked:
// - at most one downstream request open without its cancel flag, and none
//   cancelled without a cause (a host call since it opened, a failed
//   acknowledgement while it was open, revoked credentials); none at all
//   once the manager is gone;
// - nothing registers or connects after a purge's SUCCESS until the next
//   Start or Restart;
// - a final failure CANCELLED comes from a CANCELLED of the transport, and a
//   purge answered CANCELLED has a newer host call or such a CANCELLED
//   behind it;
// - nothing registers or connects again before the backoff's start delay
//   after the end of a connection that never proved healthy (no message
//   acknowledged by then, and without a 200, or held for less than that
//   delay since its request, or cut by its reader, for a reply it could not
//   read or after a message of death, or with an acknowledgement that
//   failed), unless a
//   newer host call came, or the service refused credentials that had
//   proved healthy or that Start was given;
// - nothing registers sooner than the backoff's start delay after the
//   manager gave up, whatever the host calls, unless a connection proved
//   healthy since;
// - every operation answered once, every acknowledged change reported once;
// - every purge the channel sends carries the data of the newest host purge;
// - host callbacks nest no deeper than a few calls, also for a host that
//   asks again from inside every answer that cancels it;
// - once everything settled: after a purge, or once the manager is gone, no
//   live connection; after Start or Restart, unless the manager gave up
//   since, exactly one, with credentials of a registration made after it
//   (or those Start reused).
class Interleaving : public orvo::testing::PushTestHost {
 public:
  explicit Interleaving(uint32_t seed, bool raises = false)
      : random_(seed),
        lines_(std::make_shared<orvo::testing::LineDoor>(
            [this](const std::string& line) {
              // A Restart from inside the line comes after the give-up,
              // whose failure callback it overtakes.
              if (line.find("exceeded maximum number of retries") !=
                  std::string::npos) {
                ever_gave_up_ = true;
              }
              MaybeComeThroughADoor();
              MaybeRaise();
            })),
        assertions_([this] {
          MaybeComeThroughADoor();
          MaybeRaise();
        }) {
    Instrumentation::Initialize(lines_);
    auto channel = std::make_unique<FakeZornImplementation>();
    fake_ = channel.get();
    fake_->set_connect_script([this](ConnectCall& call) {
      Opened();
      // A host's HTTP client may report the code, or a frame, before
      // Execute returns.
      if (Pick(6) == 0) DeliverInsideConnect(call);
    });
    fake_->set_initialize_script([this](InitializeCall&) {
      paced_restart_pending_ = false;
      if (gave_up_at_nanos_ < 0) return;
      EXPECT_GE(SteadyNow().nanos() - gave_up_at_nanos_, kStartMs * 1000000)
          << "registered sooner than the backoff after giving up";
      gave_up_at_nanos_ = -1;
    });
    fake_->set_purge_script([this](StatusCall& call) {
      EXPECT_EQ(call.auth_data().credentials.client_id(), last_purge_)
          << "a purge sent with the data of an older host purge";
    });
    // Some hosts ask again from inside every answer that cancels them.
    if (Pick(4) == 0) requeues_ = 30;
    manager_ = std::make_unique<PushNotificationManager>(
        Options(), std::move(channel), &network_, &assertions_, &executor_,
        &http_);
    // Once there is a manager: a constructor that raises makes none.
    raising_ = raises;
  }

  void Run(int steps) {
    const bool saved = Pick(2) != 0;
    start_token_ = saved ? NewToken() : "";
    Steered(Steer::kStart);
    Note("Start " + start_token_);
    Call([&] {
      manager_->Start(
          saved ? TokenAuthData(start_token_) : ZornAuthData(), Pick(4) - 1,
          [this](Status status, const ZornAuthData& in_use) {
            const Nested nested(this);
            Note("connection " + Name(status) + " " + in_use.token.value());
            MaybeActAgain();
          },
          [this](const std::string&, int64_t change_log) {
            const Nested nested(this);
            Reported(change_log);
            MaybeActAgain();
          },
          [this](Status status) {
            const Nested nested(this);
            Failed(status);
          });
    });
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      Step();
      Check();
    }
    if (!::testing::Test::HasFailure()) Settle();
    if (::testing::Test::HasFailure()) {
      std::string trace;
      for (const std::string& line : trace_) trace += "\n  " + line;
      ADD_FAILURE() << "last steps:" << trace;
    }
  }

 private:
  using InitializeCall = FakeZornImplementation::InitializeCall;
  using ConnectCall = FakeZornImplementation::ConnectCall;
  using StatusCall = FakeZornImplementation::StatusCall;
  enum class Steer { kStart, kRestart, kPurge };

  // What the channel was asked for; kept past the manager, which owns the
  // fake, so that late events can still be delivered.
  struct Calls {
    std::deque<std::shared_ptr<InitializeCall>> registrations;
    std::deque<std::shared_ptr<ConnectCall>> connections;
    std::deque<std::shared_ptr<StatusCall>> acks;
    std::deque<std::shared_ptr<StatusCall>> purges;
  };
  // How a downstream request came to be, to judge its end.
  struct Connection {
    int steered_at;          // host calls made before it opened
    ConnectCall* drained_from;  // the connection whose drain opened it
    // A Restart made after a give-up had not registered yet: it may end
    // this connection later, when its delay has passed.
    bool paced_restart_pending = false;
    int64_t requested_at_nanos = SteadyNow().nanos();
    bool up = false;            // its 200 came
    bool acknowledged = false;  // the acknowledgement of a message it
                                // delivered succeeded
    bool cut = false;           // its reader cut it while Zorn followed it
  };

  // A host callback, counted while it runs. A host call made from inside
  // one may lead to another inside it, but answers go out from one loop,
  // whatever the host starts from inside them: the nesting stays shallow.
  class Nested {
   public:
    explicit Nested(Interleaving* driver) : driver_(driver) {
      if (++driver_->depth_ == kMostNested + 1) {
        ADD_FAILURE() << "host callbacks nested " << driver_->depth_
                      << " deep";
      }
    }
    ~Nested() { --driver_->depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Interleaving* const driver_;
  };
  static constexpr int kMostNested = 4;

  size_t Pick(size_t n) { return random_() % n; }

  // What a raising host's hook does, now and then.
  void MaybeRaise() {
    if (raising_ && Pick(8) == 0) {
      Note("(raises)");
      throw orvo::testing::HostError();
    }
  }

  // A call into the module: a host whose hooks raise gets their errors back
  // from its own calls, and catches them there.
  template <typename F>
  void Call(F call) {
    try {
      call();
    } catch (const orvo::testing::HostError&) {
      Note("(raised back)");
    }
  }
  template <typename T>
  T PickOf(std::initializer_list<T> values) {
    return *(values.begin() + Pick(values.size()));
  }

  void Note(std::string line) {
    trace_.push_back(std::string(2 * acting_again_, ' ') + line);
    if (trace_.size() > 60) trace_.pop_front();
  }

  std::string NewToken() {
    tokens_.push_back("t" + std::to_string(tokens_.size()));
    return tokens_.back();
  }

  const std::deque<std::shared_ptr<InitializeCall>>& Registrations() const {
    return fake_ ? fake_->initialize_calls() : late_.registrations;
  }
  const std::deque<std::shared_ptr<ConnectCall>>& Connections() const {
    return fake_ ? fake_->connect_calls() : late_.connections;
  }
  const std::deque<std::shared_ptr<StatusCall>>& Acks() const {
    return fake_ ? fake_->ack_calls() : late_.acks;
  }
  const std::deque<std::shared_ptr<StatusCall>>& Purges() const {
    return fake_ ? fake_->purge_calls() : late_.purges;
  }

  // Start, Restart and purges: the host's calls that steer the connection.
  void Steered(Steer steer) {
    ++host_calls_;
    last_steer_ = steer;
    gave_up_ = false;
    if (steer != Steer::kPurge) {
      ++host_epoch_;
      quiet_ = false;
      registrations_at_steer_ = Registrations().size();
    }
  }

  void Restart() {
    if (ever_gave_up_) paced_restart_pending_ = true;
    Steered(Steer::kRestart);
    Note("Restart");
    Call([this] { manager_->Restart(); });
  }

  void Purge() {
    const size_t id = answers_.size();
    purges_[id] = {host_epoch_, host_calls_ + 1};
    Steered(Steer::kPurge);
    Note("purge " + std::to_string(id));
    ZornAuthData auth_data = tokens_.empty()
                                 ? ZornAuthData()
                                 : TokenAuthData(tokens_[Pick(tokens_.size())]);
    // This host purge's own: every channel purge sent from now on carries it.
    last_purge_ = "purge " + std::to_string(id);
    auth_data.credentials.set_client_id(last_purge_);
    const int64_t max_retries = static_cast<int64_t>(Pick(4)) - 1;
    std::function<void(Status)> answer = Answer("purge");
    Call([&] { manager_->PurgeAuthData(auth_data, max_retries, answer); });
  }

  void TopicRequest() {
    Note("topic request " + std::to_string(answers_.size()));
    std::function<void(Status)> answer = Answer("topic");
    if (Pick(2)) {
      Call([&] { manager_->SubscribeToMyKesta("a", "s", answer); });
    } else if (Pick(2)) {
      Call([&] { manager_->SubscribeToTeamKesta("a", "s", "1", answer); });
    } else {
      Call([&] {
        manager_->UnsubscribeFromTeamKesta("a", "s", "1", answer);
      });
    }
  }

  // The host drops the manager, perhaps from inside one of its callbacks.
  void Destroy() {
    Note("destroy");
    late_ = {fake_->initialize_calls(), fake_->connect_calls(),
             fake_->ack_calls(), fake_->purge_calls()};
    fake_ = nullptr;
    manager_.reset();
  }

  // What a host may do from inside a log line or a failed assertion, once
  // the manager exists: a host call, now and then. Not from inside a call
  // made through such a door.
  void MaybeComeThroughADoor() {
    if (settling_ || !manager_ || in_door_ || Pick(8) != 0) return;
    in_door_ = true;
    ++acting_again_;
    Note("(through a door)");
    switch (Pick(3)) {
      case 0:
        Restart();
        break;
      case 1:
        Purge();
        break;
      default:
        TopicRequest();
        break;
    }
    --acting_again_;
    in_door_ = false;
  }

  // What a host may do from inside any callback: act again, or not.
  void MaybeActAgain() {
    if (settling_ || !manager_) return;
    ++acting_again_;
    switch (Pick(24)) {
      case 0:
      case 1:
        Restart();
        break;
      case 2:
      case 3:
        Purge();
        break;
      case 4:
        TopicRequest();
        break;
      case 5:
        // Not from inside a call through a door: a host may drop the
        // manager from its callbacks, not from the log line or assertion
        // report of a step still under way (the module's binding keeps a
        // dropped manager until no call is under way inside it).
        if (Pick(3) == 0 && !in_door_) Destroy();
        break;
      default:
        break;
    }
    --acting_again_;
    MaybeRaise();
  }

  // A CANCELLED from the transport is the one excuse, besides a newer host
  // call, for a CANCELLED answer.
  template <typename F>
  void Deliver(Status status, F deliver) {
    if (status == kesta::ds::CANCELLED) ++transport_cancelled_;
    Call(deliver);
    if (status == kesta::ds::CANCELLED) --transport_cancelled_;
  }

  // A host callback for one operation: each must be called exactly once.
  std::function<void(Status)> Answer(std::string what) {
    const size_t id = answers_.size();
    answers_.push_back(0);
    return [this, id, what](Status status) {
      const Nested nested(this);
      Note(what + " " + std::to_string(id) + " " + Name(status));
      if (++answers_[id] > 1) ADD_FAILURE() << what << " answered twice";
      if (what == "purge") {
        const PurgeCall& purge = purges_[id];
        if (status == kesta::ds::CANCELLED && host_calls_ == purge.number &&
            transport_cancelled_ == 0) {
          ADD_FAILURE() << "purge " << id
                        << " answered CANCELLED with nothing newer behind it";
        }
        if (status == kesta::ds::SUCCESS && purge.epoch == host_epoch_) {
          // Purged, and the host has not started anything since it asked.
          quiet_ = true;
          quiet_initializes_ = Registrations().size();
          quiet_connects_ = Connections().size();
          for (const auto& call : Connections()) {
            EXPECT_TRUE(call->ended() || call->cancelled())
                << "a connection stays open after the purge";
          }
        }
      }
      if (what == "topic" && status == kesta::ds::CANCELLED &&
          requeues_ > 0 && !settling_ && manager_) {
        // Queued again, and cancelled again by a Restart.
        --requeues_;
        ++acting_again_;
        TopicRequest();
        Restart();
        --acting_again_;
        return;
      }
      MaybeActAgain();
    };
  }

  void Failed(Status status) {
    Note("failure " + Name(status));
    gave_up_ = true;
    gave_up_at_nanos_ = SteadyNow().nanos();
    ever_gave_up_ = true;
    if (status == kesta::ds::CANCELLED && transport_cancelled_ == 0) {
      ADD_FAILURE() << "final failure CANCELLED without a CANCELLED from the "
                       "transport behind it";
    }
    MaybeActAgain();
  }

  void Reported(int64_t change_log) {
    Note("notification " + std::to_string(change_log));
    if (acked_.count(change_log) == 0) {
      ADD_FAILURE() << "change " << change_log << " reported unacknowledged";
    }
    if (!reported_.insert(change_log).second) {
      ADD_FAILURE() << "change " << change_log << " reported twice";
    }
  }

  void Opened() {
    ConnectCall* call = fake_->connect_calls().back().get();
    connections_[call] = {host_calls_, draining_, paced_restart_pending_};
    draining_ = nullptr;
  }

  template <typename Call>
  std::vector<std::shared_ptr<Call>> Pending(
      const std::deque<std::shared_ptr<Call>>& calls) {
    std::vector<std::shared_ptr<Call>> out;
    for (const auto& call : calls) {
      if (!call->done()) out.push_back(call);
    }
    return out;
  }
  std::vector<std::shared_ptr<ConnectCall>> Open() {
    std::vector<std::shared_ptr<ConnectCall>> out;
    for (const auto& call : Connections()) {
      if (!call->ended()) out.push_back(call);
    }
    return out;
  }
  std::vector<std::shared_ptr<ConnectCall>> Live() {
    std::vector<std::shared_ptr<ConnectCall>> out;
    for (const auto& call : Open()) {
      if (!call->cancelled()) out.push_back(call);
    }
    return out;
  }
  std::vector<size_t> UnansweredRequests() {
    for (size_t i = responded_.size(); i < http_.size(); ++i) {
      responded_.push_back(false);
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < http_.size(); ++i) {
      if (!responded_[i]) out.push_back(i);
    }
    return out;
  }

  void Register(const std::shared_ptr<InitializeCall>& call, Status status) {
    const auto& all = Registrations();
    const size_t index = static_cast<size_t>(
        std::find(all.begin(), all.end(), call) - all.begin());
    std::string token;
    if (status == kesta::ds::SUCCESS) {
      token = NewToken();
      registered_by_[token] = index;
    }
    Note("registration " + std::to_string(index) + " " + Name(status) + " " +
         token);
    Deliver(status, [&] {
      call->Complete(status, token.empty() ? ZornAuthData()
                                           : TokenAuthData(token));
    });
  }

  void Ack(const std::shared_ptr<StatusCall>& call, Status status) {
    const int64_t change_log = std::stoll(call->message_id()) + 1;
    ConnectCall* connection = notified_on_[call->message_id()];
    if (status == kesta::ds::SUCCESS) {
      acked_.insert(change_log);
      connections_[connection].acknowledged = true;
      // Proof, judged generously: the manager paces a later Restart no
      // more.
      gave_up_at_nanos_ = -1;
    }
    if (status != kesta::ds::SUCCESS && !connection->ended()) {
      failed_while_open_.insert(connection);
    }
    Note("ack " + call->message_id() + " " + Name(status));
    Deliver(status, [&] { call->Complete(status); });
  }

  void EndCancelled() {
    for (const auto& call : Open()) {
      if (!call->cancelled() || call->ended()) continue;
      if (call->cut()) {
        EndCut(call.get());
      } else {
        Call([&] { call->Error(kesta::ds::CANCELLED); });
      }
    }
  }

  void RespondTopic(size_t i, int code) {
    responded_[i] = true;
    Note("topic reply " + std::to_string(code));
    Call([&] {
      if (code == 0) {
        http_.Complete(i, kesta::ds::TEMPORARILY_UNAVAILABLE);
      } else {
        http_.Respond(i, code, code == 200 ? "{}" : "denied");
      }
    });
  }

  enum Action {
    kRestart,
    kPurge,
    kTopic,
    kNetwork,
    kRegistration,
    kConnection,
    kAck,
    kPurgeReply,
    kTopicReply,
    kEndCancelled,
    kRevoke,
    kTime,
  };

  // Connection events and time come most often; a purge or a restart ends
  // everything else, so they are rarer.
  Action NextAction() {
    static const std::vector<std::pair<Action, int>> kWeights = {
        {kRestart, 2},      {kPurge, 2},         {kTopic, 3},
        {kNetwork, 3},      {kRegistration, 6},  {kConnection, 16},
        {kAck, 8},          {kPurgeReply, 3},    {kTopicReply, 4},
        {kEndCancelled, 4}, {kRevoke, 1},        {kTime, 8}};
    int total = 0;
    for (const auto& w : kWeights) total += w.second;
    int pick = static_cast<int>(Pick(static_cast<size_t>(total)));
    for (const auto& w : kWeights) {
      if (pick < w.second) return w.first;
      pick -= w.second;
    }
    return kTime;
  }

  void Step() {
    switch (NextAction()) {
      case kRestart:
        if (manager_) Restart();
        break;
      case kPurge:
        if (manager_) Purge();
        break;
      case kTopic:
        if (manager_) TopicRequest();
        break;
      case kNetwork: {
        const bool online = Pick(3) != 0;
        Note(online ? "online" : "offline");
        Call([&] { network_.SetOnline(online); });
        break;
      }
      case kRegistration: {
        auto pending = Pending(Registrations());
        if (pending.empty()) break;
        Register(pending[Pick(pending.size())],
                 PickOf({kesta::ds::SUCCESS, kesta::ds::SUCCESS,
                         kesta::ds::TEMPORARILY_UNAVAILABLE,
                         kesta::ds::AUTH_ERROR,
                         kesta::ds::UNAVAILABLE_WHILE_OFFLINE,
                         kesta::ds::CANCELLED}));
        break;
      }
      case kConnection: {
        auto open = Open();
        if (open.empty()) break;
        const std::shared_ptr<ConnectCall> call = open[Pick(open.size())];
        const std::string name = "connection " + call->auth_data().token.value();
        // A reader that cut its reply reads nothing more: its end follows.
        if (call->cut()) {
          EndCut(call.get());
          break;
        }
        switch (Pick(7)) {
          case 0:
            if (!call->connected()) {
              const Status status = Pick(4) ? kesta::ds::SUCCESS
                                             : kesta::ds::TEMPORARILY_UNAVAILABLE;
              Note(name + " up " + Name(status));
              Up(call.get(), status);
            }
            break;
          case 1:
          case 2:
            Message(call.get(), name);
            break;
          case 3:
            Note(name + " drained");
            Ending(call.get(), kesta::ds::SUCCESS, [&] {
              draining_ = call.get();
              Call([&] { call->Drain(); });
              draining_ = nullptr;
            });
            break;
          case 4:
            Cut(call.get(), name);
            break;
          default:
            EndWithError(call.get(), name);
            break;
        }
        break;
      }
      case kAck: {
        auto pending = Pending(Acks());
        if (pending.empty()) break;
        Ack(pending[Pick(pending.size())],
            PickOf({kesta::ds::SUCCESS, kesta::ds::SUCCESS,
                    kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::AUTH_ERROR,
                    kesta::ds::CANCELLED}));
        break;
      }
      case kPurgeReply: {
        auto pending = Pending(Purges());
        if (pending.empty()) break;
        const Status status =
            PickOf({kesta::ds::SUCCESS, kesta::ds::SUCCESS,
                    kesta::ds::TEMPORARILY_UNAVAILABLE, kesta::ds::AUTH_ERROR,
                    kesta::ds::UNAVAILABLE_WHILE_OFFLINE,
                    kesta::ds::CANCELLED});
        Note("purge reply " + Name(status));
        Deliver(status,
                [&] { pending[Pick(pending.size())]->Complete(status); });
        break;
      }
      case kTopicReply: {
        auto pending = UnansweredRequests();
        if (pending.empty()) break;
        RespondTopic(pending[Pick(pending.size())], PickOf({200, 401, 500, 0}));
        break;
      }
      case kEndCancelled:
        Note("end cancelled");
        EndCancelled();
        break;
      case kRevoke:
        if (!tokens_.empty() && fake_ != nullptr) {
          const std::string& token = tokens_[Pick(tokens_.size())];
          Note("revoke " + token);
          revoked_.insert(token);
          fake_->Revoke(token);
        }
        break;
      case kTime: {
        // Often short of a retry's delay, sometimes past a topic's token.
        const int64_t ms = static_cast<int64_t>(Pick(Pick(4) ? 1500 : 15000));
        Note("time +" + std::to_string(ms));
        Call([&] { executor_.AdvanceAndRun(clock_, ms); });
        break;
      }
    }
  }

  void Message(ConnectCall* call, const std::string& name) {
    const std::string version = std::to_string(++last_version_);
    notified_on_[version] = call;
    Note(name + " message " + version);
    Call([&] { call->Notify(version, "t", VersionData(version)); });
  }

  void EndWithError(ConnectCall* call, const std::string& name) {
    const Status status = PickOf(
        {kesta::ds::CANCELLED, kesta::ds::TEMPORARILY_UNAVAILABLE,
         kesta::ds::AUTH_ERROR, kesta::ds::GENERIC_ERROR});
    Note(name + " ends " + Name(status));
    Ending(call, status,
           [&] { Deliver(status, [&] { call->Error(status); }); });
  }

  void Up(ConnectCall* call, Status status) {
    Connection& connection = connections_[call];
    if (status == kesta::ds::SUCCESS) connection.up = true;
    Call([&] { call->Connected(status); });
  }

  // The channel's reader cuts a reply it cannot read, which it reads only
  // after a 200; the end follows later (EndCut).
  void Cut(ConnectCall* call, const std::string& name) {
    if (!connections_[call].up) return;
    Note(name + " cut");
    if (!call->cancelled()) connections_[call].cut = true;
    Call([&] { call->Cut(); });
  }

  // The end a channel reports after its reader's cut: its own status for
  // a reply it could not read, or the host's CANCELLED after the service's
  // message of death.
  void EndCut(ConnectCall* call) {
    const Status status = Pick(3) ? kesta::ds::TEMPORARILY_UNAVAILABLE
                                  : kesta::ds::CANCELLED;
    Note("connection " + call->auth_data().token.value() + " ends cut " +
         Name(status));
    Ending(call, status,
           [&] { Deliver(status, [&] { call->Error(status); }); });
  }

  // Whether credentials with `token` came from Start or were of a
  // connection that proved healthy.
  bool Vouched(const std::string& token) {
    if (token == start_token_) return true;
    for (const auto& connection : connections_) {
      if (connection.first->auth_data().token.value() == token &&
          Healthy(connection.first)) {
        return true;
      }
    }
    return false;
  }

  // Whether `call` proved healthy, judged as generously as the rule allows:
  // up, it may prove from the start delay after its request on (the fake's
  // quick exchanges may all have been instant), and by an acknowledgement
  // however late.
  bool Healthy(ConnectCall* call) {
    const Connection& connection = connections_[call];
    return connection.acknowledged ||
           (connection.up && !connection.cut &&
            failed_while_open_.count(call) == 0 &&
            SteadyNow().nanos() - connection.requested_at_nanos >=
                kStartMs * 1000000);
  }

  // Delivers the end of `call` with `end`, and checks that the manager
  // waits for the backoff's start delay before it registers or connects
  // again, unless the connection proved healthy, or its credentials did or
  // came from Start and the service refused them, or the host made a newer
  // call meanwhile. A connection Zorn asked to end is not judged: its end
  // runs the host's call that waited for it.
  template <typename F>
  void Ending(ConnectCall* call, Status status, F end) {
    const std::string& token = call->auth_data().token.value();
    // A request cut by its reader alone is still followed by Zorn.
    const bool followed = !call->cancelled() ||
                          (connections_[call].cut && !CauseToEnd(call));
    const bool paced =
        followed && !Healthy(call) &&
        !(status == kesta::ds::AUTH_ERROR && Vouched(token));
    // Judged generously: a connection that proved healthy lets a later
    // Restart go at once.
    if (Healthy(call)) gave_up_at_nanos_ = -1;
    const int host_calls = host_calls_;
    const size_t registrations = Registrations().size();
    const size_t connections = Connections().size();
    const size_t scheduled = executor_.history().size();
    end();
    if (!paced || !manager_ || host_calls_ != host_calls) return;
    EXPECT_EQ(Registrations().size(), registrations)
        << "registered at once after a connection that proved nothing";
    EXPECT_EQ(Connections().size(), connections)
        << "connected at once after a connection that proved nothing";
    for (size_t i = scheduled; i < executor_.history().size(); ++i) {
      const auto& step = executor_.history()[i];
      if (std::string(step.location.file()).find(
              "push_notification_manager") == std::string::npos) {
        continue;
      }
      EXPECT_GE(step.delay_ms, kStartMs)
          << "a step scheduled by " << step.location.function()
          << " without the backoff after a connection that proved nothing";
    }
  }

  // The downstream's code or first frame, before Connect returns. The host
  // may drop the manager from inside, with the channel call still running.
  void DeliverInsideConnect(ConnectCall& call) {
    const std::string name =
        "connection " + call.auth_data().token.value() + " (in Connect)";
    switch (Pick(4)) {
      case 0: {
        const Status status =
            Pick(4) ? kesta::ds::SUCCESS : kesta::ds::TEMPORARILY_UNAVAILABLE;
        Note(name + " up " + Name(status));
        Up(&call, status);
        break;
      }
      case 1:
        Message(&call, name);
        break;
      case 2:
        // The whole reply inside Execute: a page the reader cuts.
        Note(name + " up SUCCESS");
        Up(&call, kesta::ds::SUCCESS);
        if (call.ended()) break;
        Cut(&call, name);
        if (!call.ended()) EndCut(&call);
        break;
      default:
        EndWithError(&call, name);
        break;
    }
  }

  // Whether the host or the connection itself gave the manager cause to end
  // a connection: a host call since it opened, a failed acknowledgement
  // while it (or the connection it was drained from) was open, or credentials
  // the service revoked.
  bool CauseToEnd(ConnectCall* call) {
    if (host_calls_ > connections_[call].steered_at ||
        connections_[call].paced_restart_pending) {
      return true;
    }
    for (ConnectCall* c = call; c != nullptr;
         c = connections_[c].drained_from) {
      if (failed_while_open_.count(c) != 0 ||
          revoked_.count(c->auth_data().token.value()) != 0) {
        return true;
      }
    }
    return false;
  }

  void Check() {
    if (!manager_) {
      // Whatever the manager left behind was told to end.
      EXPECT_EQ(Live().size(), 0u)
          << "a downstream request open without its flag after the manager "
             "was destroyed";
      return;
    }
    EXPECT_LE(Live().size(), 1u)
        << "downstream requests open without a cancel flag";
    for (const auto& call : Connections()) {
      if (!call->cancelled() || call->cut() ||
          !judged_.insert(call.get()).second) {
        continue;
      }
      EXPECT_TRUE(CauseToEnd(call.get()))
          << "connection " << call->auth_data().token.value()
          << " cancelled without a cause";
    }
    if (quiet_) {
      EXPECT_EQ(Registrations().size(), quiet_initializes_)
          << "registered after a purge";
      EXPECT_EQ(Connections().size(), quiet_connects_)
          << "connected after a purge";
    }
  }

  // Lets every operation finish as a healthy service and network would, then
  // checks that each was answered, each acknowledged change reported, and
  // the connection is where the host's last call put it.
  void Settle() {
    settling_ = true;
    Note("settle");
    Call([this] { network_.SetOnline(true); });
    for (int round = 0; round < 400; ++round) {
      for (const auto& call : Pending(Registrations())) {
        Register(call, kesta::ds::SUCCESS);
      }
      for (const auto& call : Pending(Purges())) {
        Call([&] { call->Complete(kesta::ds::SUCCESS); });
      }
      for (const auto& call : Pending(Acks())) {
        Ack(call, kesta::ds::SUCCESS);
      }
      EndCancelled();
      for (size_t i : UnansweredRequests()) RespondTopic(i, 200);
      Call([this] { executor_.AdvanceAndRun(clock_, 20000); });
      Check();
    }
    for (size_t id = 0; id < answers_.size(); ++id) {
      if (manager_) {
        EXPECT_EQ(answers_[id], 1) << "operation " << id;
      } else {
        EXPECT_LE(answers_[id], 1) << "operation " << id;
      }
    }
    if (manager_) {
      EXPECT_EQ(reported_, acked_);
    }
    const auto live = Live();
    if (!manager_ || last_steer_ == Steer::kPurge) {
      EXPECT_THAT(live, IsEmpty());
      return;
    }
    if (gave_up_) return;
    ASSERT_EQ(live.size(), 1u) << "no connection after the last Restart";
    const std::string& token = live[0]->auth_data().token.value();
    const auto registration = registered_by_.find(token);
    if (registration == registered_by_.end()) {
      EXPECT_TRUE(last_steer_ == Steer::kStart && token == start_token_)
          << "connected with " << token;
    } else {
      EXPECT_GE(registration->second, registrations_at_steer_)
          << "connected with " << token
          << " of a registration older than the last Restart";
    }
  }

  struct PurgeCall {
    int epoch;   // Start and Restart calls before it
    int number;  // host calls up to and including it
  };

  std::mt19937 random_;
  bool raising_ = false;
  // Both outlive the manager, which they reach.
  std::shared_ptr<orvo::testing::LineDoor> lines_;
  orvo::testing::AssertionDoor assertions_;
  bool in_door_ = false;
  int depth_ = 0;
  int requeues_ = 0;
  // The data of the newest host purge, by its client id.
  std::string last_purge_;
  FakeZornImplementation* fake_ = nullptr;
  std::unique_ptr<PushNotificationManager> manager_;
  Calls late_;
  // The last steps, indented by how deep inside callbacks each was made.
  std::deque<std::string> trace_;
  int acting_again_ = 0;
  std::vector<std::string> tokens_;
  std::set<std::string> revoked_;
  std::string start_token_;
  std::map<std::string, size_t> registered_by_;
  std::vector<int> answers_;
  std::map<size_t, PurgeCall> purges_;
  int host_calls_ = 0;
  int host_epoch_ = 0;
  Steer last_steer_ = Steer::kStart;
  size_t registrations_at_steer_ = 0;
  bool gave_up_ = false;
  // When the manager last gave up, until the next registration (or a proof
  // of health); -1 for none.
  int64_t gave_up_at_nanos_ = -1;
  // Once the manager gave up (or a purge did: judged generously), it may
  // pace a Restart (whether a connection proved healthy since is not always
  // known here); one so made has not registered yet.
  bool ever_gave_up_ = false;
  bool paced_restart_pending_ = false;
  bool settling_ = false;
  int transport_cancelled_ = 0;
  std::map<ConnectCall*, Connection> connections_;
  ConnectCall* draining_ = nullptr;
  std::map<std::string, ConnectCall*> notified_on_;
  std::set<ConnectCall*> failed_while_open_;
  std::set<ConnectCall*> judged_;
  bool quiet_ = false;
  size_t quiet_initializes_ = 0;
  size_t quiet_connects_ = 0;
  int64_t last_version_ = 0;
  std::set<int64_t> acked_;
  std::set<int64_t> reported_;
  std::vector<bool> responded_;
};

TEST(PushNotificationManagerInterleavingTest, PromisesHoldInEveryOrder) {
  // A fixed seed keeps CI repeatable; ORVO_INTERLEAVING_SEED explores others.
  uint32_t seed = 20261214;
  if (const char* env = std::getenv("ORVO_INTERLEAVING_SEED")) {
    seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  }
  std::mt19937 seeds(seed);
  for (int sequence = 0; sequence < 3000 && !::testing::Test::HasFailure();
       ++sequence) {
    const uint32_t sequence_seed = seeds();
    SCOPED_TRACE("sequence " + std::to_string(sequence) + ", seed " +
                 std::to_string(sequence_seed));
    Interleaving(sequence_seed, sequence % 3 == 0).Run(80);
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace orvo
