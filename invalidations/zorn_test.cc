#include "invalidations/zorn.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/base/instrumentation_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "json/value.h"
#include "nimbra/rpc/stream_body.pb.h"
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"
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
using nimbra::ventor::vexil::connection::v1alpha1::ConnectDownstreamResponse;
using orvo::testing::AssertionDoor;
using orvo::testing::FakeZornImplementation;
using orvo::testing::LineDoor;
using orvo::testing::OnceInside;
using orvo::testing::TokenAuthData;
using orvo::testing::VersionData;
using State = Zorn::State;

// Waits for one subscription token: 11 tokens at one per window.
constexpr int64_t kTokenWaitMs = 11000;
// How long a connection must stay up after its 200 to prove healthy, or be
// held since its request while the path's time is unknown.
constexpr int64_t kHealthyAfterMs = 100;
constexpr int64_t kHeldMs = 1000;

struct Notification {
  Status status;
  std::string topic;
  int64_t change_log;
  bool operator==(const Notification& o) const {
    return status == o.status && topic == o.topic && change_log == o.change_log;
  }
};

void PrintTo(const Notification& n, std::ostream* os) {
  *os << kesta::ds::Status_Name(n.status) << " " << n.topic << " "
      << n.change_log;
}

class ZornTest : public ::testing::Test,
                        public orvo::testing::PushTestHost {
 protected:
  ZornTest() {
    Instrumentation::SetDefaultLevel(LogLevel::kFine);
    auto channel = std::make_unique<FakeZornImplementation>();
    channel_ = channel.get();
    zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
  }

  std::unique_ptr<Zorn> MakeZorn(
      ZornImplementationType type,
      std::unique_ptr<internal::ZornImplementation> channel,
      int64_t token_ttl_secs = PushNotificationManagerOptions()
                                   .zorn_token_ttl_secs,
      MetricsDelegate* metrics = nullptr, NetworkDelegate* network = nullptr) {
    PushNotificationManagerOptions o;
    o.zorn_token_ttl_secs = token_ttl_secs;
    o.zorn_authorized_entity = "E";
    o.salvik_base_uri = "https://salvik.test";
    return std::make_unique<Zorn>(
        type, o.zorn_web_api_key, o.app_identifier, o.zorn_authorized_entity,
        o.vexil_stream_base_uri, o.vexil_connection_base_uri,
        o.device_checkin_base_uri, o.device_registration_base_uri,
        o.zorn_token_ttl_secs, o.salvik_base_uri,
        network ? network : &network_,
        metrics ? metrics : &metrics_, &executor_, &http_, std::move(channel));
  }

  // Connects with `auth_data` and brings the connection up.
  FakeZornImplementation::ConnectCall& ConnectAndUp(
      const ZornAuthData& auth_data = TokenAuthData("tok")) {
    zorn_->Connect(auth_data, Recorder(&connects_),
                   NotificationRecorder(), Paced());
    auto& call = *channel_->connect_calls().back();
    call.Connected();
    return call;
  }

  // An operation of the state machine, named as the channel call it leads
  // to; its outcomes go to `out`.
  struct Operation {
    const char* name;
    std::function<void(Zorn&, std::vector<Status>*)> run;
  };
  static std::vector<Operation> Operations() {
    return {
        {"Initialize",
         [](Zorn& zorn, std::vector<Status>* out) {
           zorn.Initialize(ZornAuthData(),
                           [out](Status s, const ZornAuthData&) {
                             out->push_back(s);
                           });
         }},
        {"Connect",
         [](Zorn& zorn, std::vector<Status>* out) {
           zorn.Connect(TokenAuthData("tok"),
                        [out](Status s) { out->push_back(s); },
                        [](Status, const std::string&, int64_t) {},
                        AtOnce());
         }},
        {"PurgeAuthData",
         [](Zorn& zorn, std::vector<Status>* out) {
           zorn.PurgeAuthData(TokenAuthData("tok"),
                              [out](Status s) { out->push_back(s); });
         }},
    };
  }
  // The state while the channel call `op` led to is under way.
  static State InFlight(const Operation& op) {
    const std::string name = op.name;
    if (name == "Initialize") return State::kInitializing;
    if (name == "Connect") return State::kConnecting;
    return State::kPurgingAuthData;
  }
  // Completes the channel call `op` led to with success.
  void Finish(const Operation& op) {
    const std::string name = op.name;
    if (name == "Initialize") {
      channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                    TokenAuthData("tok"));
    } else if (name == "Connect") {
      channel_->connect_calls().back()->Connected();
    } else {
      channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
    }
  }

  // What an operation waits for ends: the connection it cancelled, or the
  // registration in flight, which succeeds.
  void LetTheWaitingOperationRun(bool connected) {
    if (connected) {
      channel_->EndCancelledConnections();
    } else {
      channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                    TokenAuthData("tok"));
    }
  }

  // The operations the channel was asked for from call `from` on.
  std::vector<std::string> ChannelOperationsFrom(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < channel_->calls().size(); ++i) {
      if (channel_->calls()[i] != "CanReuseAuthData") {
        out.push_back(channel_->calls()[i]);
      }
    }
    return out;
  }

  std::function<void(Status)> Recorder(std::vector<Status>* out) {
    return [out](Status status) { out->push_back(status); };
  }
  // Waits for one token; the body of the request that went out then, or
  // "none".
  std::string NextRequestBody() {
    const size_t before = http_.size();
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    return http_.size() == before ? "none" : http_.Body(http_.size() - 1);
  }

  // Records "topic STATUS" into `done`.
  static std::function<void(Status)> TopicRecorder(
      std::vector<std::string>* done, const std::string& topic) {
    return [done, topic](Status status) {
      done->push_back(topic + " " + kesta::ds::Status_Name(status));
    };
  }
  // Paces as the manager does: each reconnect handed over waits in `paced_`
  // for the test to run it.
  Zorn::Pacing Paced() {
    Zorn::Pacing pacing;
    pacing.healthy_after_ms = kHealthyAfterMs;
    pacing.held_ms = kHeldMs;
    pacing.after_backoff = [this](std::function<void()> reconnect) {
      paced_.push_back(std::move(reconnect));
    };
    return pacing;
  }
  // For tests of other matters: any drain reconnects at once.
  static Zorn::Pacing AtOnce() {
    Zorn::Pacing pacing;
    pacing.after_backoff = [](std::function<void()> reconnect) {
      reconnect();
    };
    return pacing;
  }

  Zorn::NotificationCallback NotificationRecorder() {
    return [this](Status status, const std::string& topic, int64_t change_log) {
      notifications_.push_back({status, topic, change_log});
    };
  }

  // "function text" of every line, to check where a line was logged.
  std::vector<std::string> SitesAndMessages() {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      size_t colon = line.text.find(':');
      colon = line.text.find(':', colon + 1);
      out.push_back(line.text.substr(colon + 1));
    }
    return out;
  }

  FakeZornImplementation* channel_ = nullptr;
  std::unique_ptr<Zorn> zorn_;
  std::vector<Status> connects_;
  std::vector<Notification> notifications_;
  std::vector<std::function<void()>> paced_;
};

TEST_F(ZornTest, ChannelTypeSelectsChannelAndOutOfRangeFallsBackToStream) {
  struct Case {
    int type;
    std::vector<std::string> lines;
    int assertions;
  };
  const std::vector<Case> cases = {
      {UNKNOWN_ZORN_IMPLEMENTATION_TYPE,
       {"Zorn Zorn implementation unknown, defaulting to Vexil Stream.",
        "Zorn Using Vexil Stream implementation."},
       0},
      {VEXIL_STREAM, {"Zorn Using Vexil Stream implementation."}, 0},
      {VEXIL_CONNECTION, {"Zorn Using Vexil Connection implementation."}, 0},
      {7, {"Zorn Assertion failed: zorn_implementation_"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_->Clear();
    const int before = metrics_.assertion_count();
    auto zorn = MakeZorn(static_cast<ZornImplementationType>(c.type), nullptr);
    std::vector<std::string> lines = SitesAndMessages();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                 return l.find("TokenBucket") !=
                                        std::string::npos;
                               }),
                lines.end());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(metrics_.assertion_count() - before, c.assertions);
    // A real channel is there: empty credentials are never reusable.
    EXPECT_FALSE(zorn->CanReuseAuthData(ZornAuthData()));
  }
}

TEST_F(ZornTest, InitializeReportsOutcomeAndMovesState) {
  struct Case {
    Status status;
    State state;
    std::string line;
  };
  const std::vector<Case> cases = {
      {kesta::ds::SUCCESS, State::kInitialized,
       "operator() Zorn successfully initiated."},
      {kesta::ds::TEMPORARILY_UNAVAILABLE, State::kUninitialized,
       "operator() Zorn initialize failure: TEMPORARILY_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kesta::ds::Status_Name(c.status));
    log_->Clear();
    std::vector<Status> statuses;
    ZornAuthData reported;
    zorn_->Initialize(TokenAuthData("old"),
                      [&](Status status, const ZornAuthData& auth_data) {
                        statuses.push_back(status);
                        reported = auth_data;
                      });
    EXPECT_EQ(zorn_->state(), State::kInitializing);
    EXPECT_EQ(channel_->initialize_calls().back()->auth_data(),
              TokenAuthData("old"));
    channel_->initialize_calls().back()->Complete(c.status, TokenAuthData("new"));
    EXPECT_THAT(statuses, ElementsAre(c.status));
    EXPECT_EQ(reported, TokenAuthData("new"));
    EXPECT_EQ(zorn_->state(), c.state);
    EXPECT_THAT(SitesAndMessages(), ElementsAre(c.line));
  }
}

TEST_F(ZornTest, ConnectReportsSuccessOnceAndMasksTheToken) {
  ConnectAndUp(TokenAuthData("secret-token"));
  EXPECT_EQ(zorn_->state(), State::kConnected);
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
  EXPECT_TRUE(Logged("Zorn successfully connected."));
  bool token_line = false;
  for (const std::string& m : log_->messages()) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("secret-token")));
    if (m.rfind("Zorn token = ", 0) == 0) token_line = true;
  }
  EXPECT_TRUE(token_line);
}

TEST_F(ZornTest, ConnectWithUnusableAuthDataFailsWithoutTheChannel) {
  channel_->Revoke("tok");
  zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                 NotificationRecorder(), Paced());
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::AUTH_ERROR));
  EXPECT_TRUE(channel_->connect_calls().empty());
  EXPECT_EQ(zorn_->state(), State::kInitialized);
  EXPECT_TRUE(Logged("Zorn connect failure: auth data is not valid"));
  EXPECT_TRUE(Logged("Zorn connection error: AUTH_ERROR"));
}

TEST_F(ZornTest, FailedConnectionResultIsOnlyLoggedAndErrorEndsIt) {
  zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                 NotificationRecorder(), Paced());
  auto& call = *channel_->connect_calls().back();
  call.Connected(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(zorn_->state(), State::kConnecting);
  EXPECT_THAT(connects_, IsEmpty());
  EXPECT_TRUE(Logged("Zorn connect failure: TEMPORARILY_UNAVAILABLE"));

  call.Error(kesta::ds::GENERIC_ERROR);
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::GENERIC_ERROR));
  EXPECT_EQ(zorn_->state(), State::kInitialized);
  EXPECT_TRUE(Logged("Zorn connection error: GENERIC_ERROR"));
}

TEST_F(ZornTest, OperationsWhileConnectedDisconnectFirstThenRun) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto& call = ConnectAndUp();
    connects_.clear();
    const size_t calls = channel_->calls().size();
    std::vector<Status> results;
    op.run(*zorn_, &results);
    EXPECT_TRUE(call.cancelled());
    EXPECT_EQ(zorn_->state(), State::kDisconnecting);
    EXPECT_EQ(channel_->calls().size(), calls);
    EXPECT_TRUE(Logged("Signaling Zorn connection to disconnect"));

    call.Error(kesta::ds::CANCELLED);
    EXPECT_EQ(channel_->calls().back(), op.name);
    EXPECT_THAT(connects_, IsEmpty());
    EXPECT_TRUE(
        Logged("Zorn connection successfully disconnected, running callback"));
    Finish(op);
    EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
    EXPECT_EQ(metrics_.assertion_count(), 0);
    // Back to no connection for the next operation.
    if (zorn_->state() == State::kConnected) {
      channel_->connect_calls().back()->Error(kesta::ds::GENERIC_ERROR);
    }
  }
}

TEST_F(ZornTest, AConnectionEndingInsideItsDisconnectStillLetsTheOperationRun) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto& call = ConnectAndUp();
    connects_.clear();
    // Held here: the instrumentation keeps only a weak reference.
    auto ends = std::make_shared<LineDoor>(
        OnceInside("Signaling Zorn connection to disconnect",
                   [&call] { call.Error(kesta::ds::TEMPORARILY_UNAVAILABLE); }));
    Instrumentation::Initialize(ends);
    std::vector<Status> results;
    op.run(*zorn_, &results);
    Instrumentation::Initialize(log_);
    EXPECT_EQ(channel_->calls().back(), op.name);
    EXPECT_THAT(connects_, IsEmpty());
    Finish(op);
    EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
    if (zorn_->state() == State::kConnected) {
      channel_->connect_calls().back()->Error(kesta::ds::GENERIC_ERROR);
    }
  }
}

// Whatever the host starts from inside a line about a connection's end
// finds the end recorded: it runs as on a closed connection, in place of the
// reconnect a drain would make, and the end is still reported.
TEST_F(ZornTest, AnOperationStartedInsideTheLineOfAConnectionsEndRuns) {
  using ConnectCall = FakeZornImplementation::ConnectCall;
  struct End {
    const char* line;
    std::function<void(ConnectCall&)> end;
    std::vector<Status> reported;
  };
  const End ends[] = {
      {"Zorn connection drained, re-connecting",
       [](ConnectCall& call) { call.Drain(); },
       {}},
      {"Zorn connection error: TEMPORARILY_UNAVAILABLE",
       [](ConnectCall& call) { call.Error(kesta::ds::TEMPORARILY_UNAVAILABLE); },
       {kesta::ds::TEMPORARILY_UNAVAILABLE}},
  };
  for (const End& end : ends) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(end.line);
      SCOPED_TRACE(op.name);
      auto& call = ConnectAndUp();
      connects_.clear();
      const size_t calls = channel_->calls().size();
      std::vector<Status> results;
      auto door = std::make_shared<LineDoor>(
          OnceInside(end.line, [&] { op.run(*zorn_, &results); }));
      Instrumentation::Initialize(door);
      end.end(call);
      Instrumentation::Initialize(log_);
      ASSERT_THAT(ChannelOperationsFrom(calls), ElementsAre(op.name));
      EXPECT_EQ(zorn_->state(), InFlight(op));
      EXPECT_THAT(connects_, ::testing::ElementsAreArray(end.reported));
      Finish(op);
      EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
      if (zorn_->state() == State::kConnected) {
        channel_->connect_calls().back()->Error(kesta::ds::GENERIC_ERROR);
      }
    }
  }
}

// An operation waiting for a registration or purge in flight is older than
// one the host starts from inside the line about that call's end: the newer
// one runs, and the waiting one is answered as replaced.
TEST_F(ZornTest, AnOperationStartedInsideTheLineOfAFinishedCallReplacesTheWaitingOne) {
  struct InFlight {
    const char* name;
    const char* line;
    std::function<void()> finish;
  };
  const InFlight in_flight[] = {
      {"Initialize", "Zorn successfully initiated.",
       [this] {
         channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                       TokenAuthData("tok"));
       }},
      {"PurgeAuthData", "Zorn auth data successfully purged.",
       [this] { channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS); }},
  };
  for (const InFlight& first : in_flight) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(first.name);
      SCOPED_TRACE(op.name);
      std::vector<Status> ignored, waiting, results;
      for (const Operation& o : Operations()) {
        if (o.name == std::string(first.name)) o.run(*zorn_, &ignored);
      }
      // Waits for the call in flight.
      zorn_->PurgeAuthData(TokenAuthData("older"), Recorder(&waiting));
      const size_t calls = channel_->calls().size();
      auto door = std::make_shared<LineDoor>(
          OnceInside(first.line, [&] { op.run(*zorn_, &results); }));
      Instrumentation::Initialize(door);
      first.finish();
      Instrumentation::Initialize(log_);
      EXPECT_THAT(waiting, ElementsAre(kesta::ds::CANCELLED));
      ASSERT_THAT(ChannelOperationsFrom(calls), ElementsAre(op.name));
      Finish(op);
      EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
      if (zorn_->state() == State::kConnected) {
        channel_->connect_calls().back()->Error(kesta::ds::GENERIC_ERROR);
      }
    }
  }
}

// An operation whose assertion's report lets the host in is older than the
// operation the host starts from there, which takes its place.
TEST_F(ZornTest, AnOperationStartedInsideTheAssertionOfAnOlderOneTakesItsPlace) {
  for (const Operation& older : Operations()) {
    for (const Operation& newer : Operations()) {
      SCOPED_TRACE(older.name);
      SCOPED_TRACE(newer.name);
      std::function<void()> inside;
      AssertionDoor door([&inside] {
        if (std::function<void()> hook = std::move(inside)) hook();
      });
      auto channel = std::make_unique<FakeZornImplementation>();
      channel_ = channel.get();
      zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel),
                       PushNotificationManagerOptions().zorn_token_ttl_secs,
                       &door);
      std::vector<Status> registration, older_results, newer_results;
      zorn_->Initialize(ZornAuthData(),
                        [&registration](Status s, const ZornAuthData&) {
                          registration.push_back(s);
                        });
      // Each operation asserts that no registration is in flight.
      inside = [&] { newer.run(*zorn_, &newer_results); };
      older.run(*zorn_, &older_results);
      if (older.name != std::string("Connect")) {
        EXPECT_THAT(older_results, ElementsAre(kesta::ds::CANCELLED));
      }
      const size_t calls = channel_->calls().size();
      channel_->initialize_calls().front()->Complete(kesta::ds::SUCCESS,
                                                     TokenAuthData("tok"));
      EXPECT_THAT(registration, ElementsAre(kesta::ds::SUCCESS));
      ASSERT_THAT(ChannelOperationsFrom(calls), ElementsAre(newer.name));
      Finish(newer);
      EXPECT_THAT(newer_results, ElementsAre(kesta::ds::SUCCESS));
      zorn_.reset();
    }
  }
}

TEST_F(ZornTest, OnlyTheNewestDeferredOperationRuns) {
  auto& first = ConnectAndUp();
  std::vector<Status> a, b;
  zorn_->Connect(TokenAuthData("a"), Recorder(&a),
                 NotificationRecorder(), Paced());
  zorn_->Connect(TokenAuthData("b"), Recorder(&b),
                 NotificationRecorder(), Paced());
  EXPECT_TRUE(first.cancelled());
  channel_->EndCancelledConnections();
  ASSERT_EQ(channel_->connect_calls().size(), 2u);
  EXPECT_EQ(channel_->connect_calls().back()->auth_data(), TokenAuthData("b"));
  channel_->connect_calls().back()->Connected();
  EXPECT_THAT(a, IsEmpty());
  EXPECT_THAT(b, ElementsAre(kesta::ds::SUCCESS));
}

TEST_F(ZornTest, ConnectionResultAfterDisconnectIsIgnored) {
  zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                 NotificationRecorder(), Paced());
  auto& call = *channel_->connect_calls().back();
  zorn_->PurgeAuthData(TokenAuthData("tok"), [](Status) {});
  call.Connected();
  EXPECT_EQ(zorn_->state(), State::kDisconnecting);
  EXPECT_THAT(connects_, IsEmpty());
}

TEST_F(ZornTest, DrainReconnectsWithoutSecondCallback) {
  auto& first = ConnectAndUp();
  clock_.AdvanceMillis(kHealthyAfterMs);
  first.Drain();
  EXPECT_TRUE(Logged("Zorn connection drained, re-connecting"));
  ASSERT_EQ(channel_->connect_calls().size(), 2u);
  EXPECT_EQ(zorn_->state(), State::kConnecting);
  channel_->connect_calls().back()->Connected();
  EXPECT_EQ(zorn_->state(), State::kConnected);
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));

  // The new connection still reports messages and errors.
  channel_->connect_calls().back()->Notify("m", "t", VersionData("1"));
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::SUCCESS, "t", 2}));

  // Credentials that expired meanwhile: the reconnect reports AUTH_ERROR.
  channel_->Revoke("tok");
  channel_->connect_calls().back()->Drain();
  EXPECT_THAT(connects_,
              ElementsAre(kesta::ds::SUCCESS, kesta::ds::AUTH_ERROR));
}

TEST_F(ZornTest, DrainCrossingADisconnectRunsTheDeferredOperation) {
  auto& call = ConnectAndUp();
  std::vector<Status> purged;
  zorn_->PurgeAuthData(TokenAuthData("tok"), Recorder(&purged));
  call.Drain();
  EXPECT_THAT(AssertionTexts(), ElementsAre("state_ == State::kConnected"));
  EXPECT_EQ(channel_->connect_calls().size(), 1u);
  ASSERT_EQ(channel_->purge_calls().size(), 1u);
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(purged, ElementsAre(kesta::ds::SUCCESS));
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
}

TEST_F(ZornTest, AHoldProvesHealthyWhenClearlyLongerThanThePathsQuickExchanges) {
  // A connection whose 200 comes only with its end (a buffering proxy's
  // quiet connection, or a peer that answers and ends at once over a far
  // path) proves healthy by its hold since its request once that is four
  // times what the slowest recent quick exchange took, from its request to
  // the service's reply, never less than the start delay; while none is
  // known, by the hold the caller gives. Exchanges that failed (a host's
  // timeout measures the host) tell nothing, nor those from before the
  // network changed. One held short of that hold is told to the caller as
  // answered, with the hold, just before its end is acted on.
  const auto registration = [this](Status status, int64_t ms) {
    zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    clock_.AdvanceMillis(ms);
    channel_->initialize_calls().back()->Complete(status,
                                                  TokenAuthData("tok"));
  };
  const auto acknowledgement = [this](Status status, int64_t ms) {
    zorn_->Connect(TokenAuthData("tok"), [](Status) {},
                   NotificationRecorder(), AtOnce());
    auto& call = *channel_->connect_calls().back();
    call.Connected();
    call.Notify("m", "t", VersionData("1"));
    clock_.AdvanceMillis(ms);
    channel_->ack_calls().back()->Complete(status);
    call.Error(kesta::ds::GENERIC_ERROR);
  };
  const auto topic_request = [this](int code, int64_t ms) {
    const size_t sent = http_.size();
    zorn_->Subscribe("a", "s", "t", [](Status) {});
    for (int64_t waited = 0; http_.size() == sent && waited < kTokenWaitMs;
         ++waited) {
      executor_.AdvanceAndRun(clock_, 1);
    }
    ASSERT_EQ(http_.size(), sent + 1);
    clock_.AdvanceMillis(ms);
    http_.Respond(sent, code, code == 200 ? "{}" : "");
  };
  constexpr int64_t kSlowMs = 300;
  constexpr int64_t kFastMs = 10;
  struct Case {
    const char* name;
    std::function<void()> before;
    int64_t proving_hold_ms;
  };
  const Case cases[] = {
      {"nothing measured", [] {}, kHeldMs},
      {"a registration on a fast path",
       [&] { registration(kesta::ds::SUCCESS, kFastMs); }, kHealthyAfterMs},
      {"a registration on a slow path",
       [&] { registration(kesta::ds::SUCCESS, kSlowMs); }, 4 * kSlowMs},
      {"an acknowledgement on a slow path",
       [&] { acknowledgement(kesta::ds::SUCCESS, kSlowMs); }, 4 * kSlowMs},
      {"a topic request on a slow path", [&] { topic_request(200, kSlowMs); },
       4 * kSlowMs},
      {"the slowest of several",
       [&] {
         registration(kesta::ds::SUCCESS, kFastMs);
         acknowledgement(kesta::ds::SUCCESS, kSlowMs);
         topic_request(200, kFastMs);
       },
       4 * kSlowMs},
      {"a registration that failed",
       [&] { registration(kesta::ds::TEMPORARILY_UNAVAILABLE, kSlowMs); },
       kHeldMs},
      {"an acknowledgement that failed",
       [&] { acknowledgement(kesta::ds::TEMPORARILY_UNAVAILABLE, kSlowMs); },
       kHeldMs},
      {"a topic request that failed", [&] { topic_request(503, kSlowMs); },
       kHeldMs},
      {"a registration that failed after a fast one",
       [&] {
         registration(kesta::ds::SUCCESS, kFastMs);
         registration(kesta::ds::TEMPORARILY_UNAVAILABLE, kSlowMs);
       },
       kHealthyAfterMs},
      {"a slow path, then the network changed",
       [&] {
         registration(kesta::ds::SUCCESS, kSlowMs);
         zorn_->NetworkChanged();
       },
       kHeldMs},
      {"measured anew on the new network",
       [&] {
         registration(kesta::ds::SUCCESS, kSlowMs);
         zorn_->NetworkChanged();
         registration(kesta::ds::SUCCESS, kFastMs);
       },
       kHealthyAfterMs},
  };
  for (const Case& c : cases) {
    for (const int64_t short_by : {int64_t{1}, int64_t{0}}) {
      for (const bool cut : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << short_by
                                          << " ms short"
                                          << (cut ? ", cut" : ", drained"));
        paced_.clear();
        auto channel = std::make_unique<FakeZornImplementation>();
        channel_ = channel.get();
        zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
        c.before();
        int proofs = 0;
        // What the caller hears of the end, in order.
        std::vector<std::string> heard;
        Zorn::Pacing pacing = Paced();
        pacing.proved_healthy = [&proofs] { ++proofs; };
        pacing.answered = [&heard](int64_t proving_hold_ms) {
          heard.push_back("answered " + std::to_string(proving_hold_ms));
        };
        pacing.after_backoff = [&](std::function<void()> reconnect) {
          heard.push_back("paced");
          paced_.push_back(std::move(reconnect));
        };
        zorn_->Connect(
            TokenAuthData("tok"),
            [&heard](Status status) {
              if (status != kesta::ds::SUCCESS) heard.push_back("error");
            },
            NotificationRecorder(), pacing);
        auto& call = *channel_->connect_calls().back();
        clock_.AdvanceMillis(c.proving_hold_ms - short_by);
        call.Connected();
        if (cut) {
          call.Error(kesta::ds::GENERIC_ERROR);
        } else {
          call.Drain();
        }
        EXPECT_EQ(proofs, short_by == 0 ? 1 : 0);
        EXPECT_EQ(paced_.size(), short_by == 0 || cut ? 0u : 1u);
        // Held short of it, yet for the start delay since its request: the
        // service answered, and the caller hears the hold that would have
        // proved it just before it acts on the end.
        std::vector<std::string> told;
        if (short_by != 0 && c.proving_hold_ms > kHealthyAfterMs) {
          told.push_back("answered " + std::to_string(c.proving_hold_ms));
        }
        if (cut) {
          told.push_back("error");
        } else if (short_by != 0) {
          told.push_back("paced");
        }
        EXPECT_EQ(heard, told);
      }
    }
  }
}

// Auth data that the real channel of `type` can use now.
ZornAuthData UsableBy(ZornImplementationType type) {
  ZornAuthData auth_data = TokenAuthData("reg");
  if (type == VEXIL_CONNECTION) {
    auth_data.credentials.set_client_id("id");
    auth_data.credentials.set_security_token("secret");
    auth_data.credentials.set_version_info("v");
    auth_data.token.set_creation_time_ms(WallNowMillis());
  }
  return auth_data;
}

// A connection's health and what follows its end, over both real channels
// as a host drives them.
class ZornPacingTest : public ZornTest {
 protected:
  // A Zorn over the real channel of `type`, connecting with credentials the
  // channel reuses. Returns the downstream request's index.
  size_t ConnectOver(ZornImplementationType type) {
    zorn_.reset();
    channel_ = nullptr;
    http_ = orvo::testing::RecordingHttpClient();
    events_.clear();
    paced_.clear();
    zorn_ = MakeZorn(type, nullptr);
    Zorn::Pacing pacing = Paced();
    pacing.proved_healthy = [this] { events_.push_back("healthy"); };
    zorn_->Connect(
        UsableBy(type),
        [this](Status status) {
          events_.push_back("connection " + kesta::ds::Status_Name(status));
        },
        NotificationRecorder(), pacing);
    return http_.size() - 1;
  }

  // One pushed message on request `i`.
  void Push(ZornImplementationType type, size_t i) {
    if (type == VEXIL_CONNECTION) {
      http_.Chunk(i, orvo::testing::FromHex(
                         "0A100A0E0A016D22060A016B120176320174"));
      return;
    }
    const std::string json =
        R"([[1,[{"message_id":"m","from":"t","data":{"version":"1"}}]]])";
    http_.Chunk(i, std::to_string(json.size()) + "\n" + json);
  }

  // A body that is not the protocol, until the reader ends request `i`.
  void NotTheProtocol(size_t i) {
    const std::string page = "<html>" + std::string(4000, 'x');
    for (int n = 0; n < 4 && !http_.Cancelled(i); ++n) http_.Chunk(i, page);
    EXPECT_TRUE(http_.Cancelled(i));
  }

  bool Heard(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

  std::vector<std::string> events_;
  // The acknowledgement requests that went out, in order.
  std::vector<size_t> acks_;
};

TEST_F(ZornPacingTest, AConnectionProvesHealthyByAnAcknowledgedMessageOrThePeersTime) {
  // What happens between the request and the end, and how the connection
  // ends: the server drains it, the host reports it cut, or Zorn gives up on
  // it (for a registration), the host ending it much later. Time counts
  // from the 200, or from the request for a connection held past the hold:
  // a buffering proxy sends the 200 of a quiet connection only with its
  // end, but round trips before a 200 are the path's. An acknowledgement
  // that succeeds after the end still proves the connection, once, unless
  // its reader ended it or an acknowledgement of it failed.
  enum class End { kDrain, kCut, kGiveUp };
  struct Case {
    const char* name;
    std::function<void(ZornImplementationType type, size_t i)> open;
    End end;
    bool healthy;
    // After the end: the service answers the acknowledgements still out.
    std::function<void()> late = nullptr;
    bool proved_late = false;
  };
  const auto up_then_wait = [this](int64_t ms) {
    return [this, ms](ZornImplementationType, size_t i) {
      http_.Code(i, 200);
      clock_.AdvanceMillis(ms);
    };
  };
  const auto wait_then_up = [this](int64_t ms) {
    return [this, ms](ZornImplementationType, size_t i) {
      clock_.AdvanceMillis(ms);
      http_.Code(i, 200);
    };
  };
  // A message whose acknowledgement the service answers with `code`, or
  // not yet (0).
  const auto message = [this](int code) {
    return [this, code](ZornImplementationType type, size_t i) {
      http_.Code(i, 200);
      Push(type, i);
      acks_.push_back(http_.size() - 1);
      if (code != 0) http_.Respond(acks_.back(), code, "");
    };
  };
  // Two messages, neither acknowledged yet: one acknowledgement goes out,
  // the other waits for it.
  const auto two_messages = [this](ZornImplementationType type, size_t i) {
    http_.Code(i, 200);
    Push(type, i);
    acks_.push_back(http_.size() - 1);
    Push(type, i);
  };
  const auto message_then_not_the_protocol = [&](ZornImplementationType type,
                                                 size_t i) {
    message(0)(type, i);
    clock_.AdvanceMillis(10 * kHealthyAfterMs);
    NotTheProtocol(i);
  };
  // The service answers the acknowledgement out, then the one it let go.
  const auto answer_acks = [this](int first, int second) {
    return [this, first, second] {
      const size_t sent = http_.size();
      http_.Respond(acks_.back(), first, "");
      if (second == 0) return;
      ASSERT_EQ(http_.size(), sent + 1) << "the next acknowledgement";
      http_.Respond(sent, second, "");
    };
  };
  const auto failed_ack = [&](ZornImplementationType type, size_t i) {
    message(503)(type, i);
    clock_.AdvanceMillis(10 * kHealthyAfterMs);
  };
  const auto not_the_protocol = [this](ZornImplementationType, size_t i) {
    http_.Code(i, 200);
    clock_.AdvanceMillis(10 * kHealthyAfterMs);
    NotTheProtocol(i);
  };
  const Case cases[] = {
      {"an acknowledged message", message(200), End::kDrain, true},
      {"a message not yet acknowledged", message(0), End::kDrain, false},
      {"up for the delay", up_then_wait(kHealthyAfterMs), End::kDrain, true},
      {"up 1 ms short", up_then_wait(kHealthyAfterMs - 1), End::kDrain,
       false},
      {"the 200 with its end, after round trips of three delays",
       wait_then_up(3 * kHealthyAfterMs), End::kDrain, false},
      {"held for the hold before its 200", wait_then_up(kHeldMs),
       End::kDrain, true},
      {"held 1 ms short", wait_then_up(kHeldMs - 1), End::kDrain, false},
      {"up for the delay", up_then_wait(kHealthyAfterMs), End::kCut, true},
      {"up 1 ms short", up_then_wait(kHealthyAfterMs - 1), End::kCut, false},
      {"the 200 with its cut, after round trips of three delays",
       wait_then_up(3 * kHealthyAfterMs), End::kCut, false},
      {"held for the hold before its 200", wait_then_up(kHeldMs), End::kCut,
       true},
      {"held 1 ms short", wait_then_up(kHeldMs - 1), End::kCut, false},
      {"a message whose acknowledgement failed, up long after", failed_ack,
       End::kCut, false},
      {"not the protocol, long after", not_the_protocol, End::kCut, false},
      {"up for the delay", up_then_wait(kHealthyAfterMs), End::kGiveUp, true},
      {"up 1 ms short", up_then_wait(kHealthyAfterMs - 1), End::kGiveUp,
       false},
      {"up after round trips of three delays",
       wait_then_up(3 * kHealthyAfterMs), End::kGiveUp, false},
      {"held for the hold before its 200", wait_then_up(kHeldMs),
       End::kGiveUp, true},
      {"not the protocol, long after", not_the_protocol, End::kGiveUp, false},
      {"a message whose acknowledgement failed, up long after", failed_ack,
       End::kGiveUp, false},
      {"a message acknowledged after the end", message(0), End::kDrain, false,
       answer_acks(200, 0), true},
      {"a message acknowledged after the end", message(0), End::kCut, false,
       answer_acks(200, 0), true},
      {"a message acknowledged after the end", message(0), End::kGiveUp,
       false, answer_acks(200, 0), true},
      {"two messages acknowledged after the end", two_messages, End::kDrain,
       false, answer_acks(200, 200), true},
      {"two messages, the first one's acknowledgement failing after the end",
       two_messages, End::kDrain, false, answer_acks(503, 200), false},
      {"a message, then not the protocol, acknowledged after the end",
       message_then_not_the_protocol, End::kCut, false, answer_acks(200, 0),
       false},
      {"a message, then not the protocol, acknowledged after the end",
       message_then_not_the_protocol, End::kGiveUp, false,
       answer_acks(200, 0), false},
  };
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "channel " << type << ", " << c.name << ", ended by "
                   << static_cast<int>(c.end));
      const size_t downstream = ConnectOver(type);
      acks_.clear();
      c.open(type, downstream);
      const auto late = [&] {
        if (!c.late) return;
        c.late();
        EXPECT_EQ(std::count(events_.begin(), events_.end(), "healthy"),
                  c.healthy || c.proved_late ? 1 : 0)
            << "after the end";
      };
      if (c.end == End::kGiveUp) {
        zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
        // Judged when Zorn gave up on it, not when the host ends it.
        EXPECT_EQ(Heard("healthy"), c.healthy);
        clock_.AdvanceMillis(10 * kHealthyAfterMs);
        http_.Complete(downstream, kesta::ds::CANCELLED);
        EXPECT_EQ(Heard("healthy"), c.healthy);
        late();
        continue;
      }
      const size_t sent = http_.size();
      http_.Complete(downstream, c.end == End::kDrain
                                     ? kesta::ds::SUCCESS
                                     : kesta::ds::GENERIC_ERROR);
      EXPECT_EQ(Heard("healthy"), c.healthy);
      if (c.end == End::kDrain) {
        // Connected again at once after a healthy one, else paced.
        EXPECT_EQ(http_.size() - sent, c.healthy ? 1u : 0u);
        EXPECT_EQ(paced_.size(), c.healthy ? 0u : 1u);
      } else {
        // The caller learns of the health before the end it retries.
        EXPECT_EQ(events_.back().rfind("connection ", 0), 0u);
        EXPECT_TRUE(paced_.empty());
      }
      EXPECT_EQ(events_.front(), "connection SUCCESS");
      EXPECT_EQ(std::count(events_.begin(), events_.end(), "healthy"),
                c.healthy ? 1 : 0);
      late();
    }
  }
}

TEST_F(ZornPacingTest, EachRequestOfARegistrationIsOneQuickExchange) {
  // The path's time is what one request takes over it, from the request to
  // the reply: the connection channel registers with a check-in and then a
  // registration request, and a hold of four times what each took proves,
  // as after the stream channel's one request; the registration as a whole
  // is not one exchange of the path.
  constexpr int64_t kRequestMs = 300;
  const std::string checkin =
      R"({"verdan_id": "id", "security_token": "secret",)"
      R"( "version_info": "v"})";
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    const std::vector<std::string> replies =
        type == VEXIL_CONNECTION
            ? std::vector<std::string>{checkin, "token=reg"}
            : std::vector<std::string>{R"({"token": "reg"})"};
    for (const int64_t short_by : {int64_t{1}, int64_t{0}}) {
      SCOPED_TRACE(::testing::Message() << "channel " << type << ", "
                                        << short_by << " ms short");
      zorn_.reset();
      http_ = orvo::testing::RecordingHttpClient();
      events_.clear();
      paced_.clear();
      zorn_ = MakeZorn(type, nullptr);
      std::vector<Status> registered;
      ZornAuthData auth_data;
      zorn_->Initialize(ZornAuthData(),
                        [&](Status status, const ZornAuthData& result) {
                          registered.push_back(status);
                          auth_data = result;
                        });
      for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(http_.size(), i + 1);
        clock_.AdvanceMillis(kRequestMs);
        http_.Respond(i, 200, replies[i]);
      }
      ASSERT_THAT(registered, ElementsAre(kesta::ds::SUCCESS));
      Zorn::Pacing pacing = Paced();
      pacing.proved_healthy = [this] { events_.push_back("healthy"); };
      zorn_->Connect(auth_data, [](Status) {}, NotificationRecorder(),
                     pacing);
      const size_t downstream = http_.size() - 1;
      clock_.AdvanceMillis(4 * kRequestMs - short_by);
      http_.Code(downstream, 200);
      http_.Complete(downstream, kesta::ds::SUCCESS);
      EXPECT_EQ(Heard("healthy"), short_by == 0);
      EXPECT_EQ(paced_.size(), short_by == 0 ? 0u : 1u);
    }
  }
}

TEST_F(ZornPacingTest, AMessageOfDeathProvesNothingHoweverLate) {
  // The stream service stops a connection with a message of death: the
  // reader ends the request, which the host completes CANCELLED. However
  // long after the 200 or the request it comes, the service's stop proves
  // nothing, and the caller hears the end; nor does the acknowledgement of
  // a change just before it, answered after the end; nor does a host whose
  // log hook raises on the stop's line lose the stop.
  const std::string death =
      R"([[0,[{"message_id":"d","from":"t",)"
      R"("category":"DataMessageOfDeath"}]]])";
  for (const bool held : {false, true}) {
    for (const int64_t after :
         {int64_t{0}, kHealthyAfterMs, kHeldMs, int64_t{60000}}) {
      for (const std::string with :
           {"nothing", "a change before it", "a line that raises"}) {
        SCOPED_TRACE(::testing::Message()
                     << (held ? "held, then " : "") << "dead " << after
                     << " ms after its 200, with " << with);
        const bool change = with == "a change before it";
        const size_t downstream = ConnectOver(VEXIL_STREAM);
        if (held) clock_.AdvanceMillis(kHeldMs);
        http_.Code(downstream, 200);
        if (change) Push(VEXIL_STREAM, downstream);
        clock_.AdvanceMillis(after);
        const std::string frame =
            std::to_string(death.size()) + "\n" + death;
        if (with == "a line that raises") {
          auto door = std::make_shared<LineDoor>(
              orvo::testing::RaiseInside("Got DataMessageOfDeath"));
          Instrumentation::Initialize(door);
          EXPECT_THROW(http_.Chunk(downstream, frame),
                       orvo::testing::HostError);
          Instrumentation::Initialize(log_);
        } else {
          http_.Chunk(downstream, frame);
        }
        EXPECT_TRUE(http_.Cancelled(downstream));
        clock_.AdvanceMillis(kHealthyAfterMs);
        http_.Complete(downstream, kesta::ds::CANCELLED);
        // The change's acknowledgement, answered after the end.
        if (change) http_.Respond(downstream + 1, 200, "");
        EXPECT_THAT(events_, ElementsAre("connection SUCCESS",
                                         "connection CANCELLED"));
        EXPECT_THAT(notifications_, ::testing::SizeIs(change ? 1 : 0));
        notifications_.clear();
        EXPECT_TRUE(paced_.empty());
      }
    }
  }
}

TEST_F(ZornPacingTest, APacedReconnectIsSilentAndGivesWayToANewerOperation) {
  // A drain before health hands its reconnect over; run later, it connects
  // again as a drain's reconnect does, unheard.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    SCOPED_TRACE(::testing::Message() << "channel " << type);
    const size_t first = ConnectOver(type);
    http_.Code(first, 200);
    http_.Complete(first);
    ASSERT_EQ(paced_.size(), 1u);
    EXPECT_EQ(http_.size(), first + 1);
    EXPECT_EQ(zorn_->state(), State::kInitialized);
    paced_[0]();
    ASSERT_EQ(http_.size(), first + 2);
    EXPECT_EQ(http_.context(first + 1).url, http_.context(first).url);
    http_.Code(first + 1, 200);
    EXPECT_EQ(zorn_->state(), State::kConnected);
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS"));

    // A registration asked for while the reconnect waits takes its place.
    http_.Complete(first + 1);
    ASSERT_EQ(paced_.size(), 2u);
    zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    EXPECT_EQ(zorn_->state(), State::kInitializing);
    const size_t sent = http_.size();
    paced_[1]();
    EXPECT_EQ(http_.size(), sent);
    EXPECT_EQ(zorn_->state(), State::kInitializing);
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS"));
  }
}

TEST_F(ZornTest, AcknowledgementsRunOneAtATimeNewestQueuedFirst) {
  auto& call = ConnectAndUp();
  call.Notify("m1", "t", VersionData("1"));
  call.Notify("m2", "t", VersionData("2"));
  call.Notify("m3", "t", VersionData("3"));
  EXPECT_EQ(channel_->ack_calls().size(), 1u);
  while (!channel_->ack_calls().back()->done()) {
    channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  }
  std::vector<std::string> acked;
  for (const auto& ack : channel_->ack_calls()) {
    acked.push_back(ack->message_id());
  }
  EXPECT_THAT(acked, ElementsAre("m1", "m3", "m2"));
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::SUCCESS, "t", 2},
                          Notification{kesta::ds::SUCCESS, "t", 4},
                          Notification{kesta::ds::SUCCESS, "t", 3}));
}

TEST_F(ZornTest, FailedAcknowledgementDropsTheQueue) {
  auto& call = ConnectAndUp();
  call.Notify("m1", "t", VersionData("1"));
  call.Notify("m2", "t", VersionData("2"));
  call.Notify("m3", "t", VersionData("3"));
  channel_->ack_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(channel_->ack_calls().size(), 1u);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::TEMPORARILY_UNAVAILABLE,
                                       "t", 2}));
  // The queue is empty: the next message is acknowledged at once.
  call.Notify("m4", "t", VersionData("4"));
  EXPECT_EQ(channel_->ack_calls().back()->message_id(), "m4");
}

TEST_F(ZornTest, ConnectionErrorDropsQueuedAcksButNotTheOneInFlight) {
  auto& call = ConnectAndUp();
  call.Notify("m1", "t", VersionData("1"));
  call.Notify("m2", "t", VersionData("2"));
  call.Notify("m3", "t", VersionData("3"));
  call.Error(kesta::ds::GENERIC_ERROR);
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_EQ(channel_->ack_calls().size(), 1u);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::SUCCESS, "t", 2}));
}

TEST_F(ZornTest, AcksOfAnEndedConnectionLeaveTheNextOneAlone) {
  auto& first = ConnectAndUp();
  first.Notify("m1", "t", VersionData("1"));
  first.Notify("m2", "t", VersionData("2"));
  // Up for the delay: the drain connects again at once.
  clock_.AdvanceMillis(kHealthyAfterMs);
  first.Drain();
  auto& second = *channel_->connect_calls().back();
  second.Connected();
  second.Notify("m3", "t", VersionData("3"));
  second.Notify("m4", "t", VersionData("4"));
  // m1's ack fails after its connection ended: not reported, and the queue
  // it shares with the live connection is kept.
  channel_->ack_calls()[0]->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(notifications_, IsEmpty());
  // Newest first; m2, from before the drain, still reports its success.
  for (const char* id : {"m4", "m3", "m2"}) {
    ASSERT_EQ(channel_->ack_calls().back()->message_id(), id);
    channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  }
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::SUCCESS, "t", 5},
                          Notification{kesta::ds::SUCCESS, "t", 4},
                          Notification{kesta::ds::SUCCESS, "t", 3}));
  EXPECT_EQ(zorn_->state(), State::kConnected);
  EXPECT_FALSE(second.cancelled());
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
}

TEST_F(ZornTest, AnAckOfAnEndedConnectionJudgesThatOneAlone) {
  // An acknowledgement still in flight when its connection drained
  // completes while the next connection is open. A failure ends what the
  // drained connection could prove, which is over, and leaves the next one
  // free to prove itself by its time, and its drain to connect again at
  // once. A success proves the drained connection, late, and not the next
  // one, whose drain before the start delay is still paced.
  struct Case {
    Status ack;
    int64_t first_up_ms;   // the drained connection's time up
    int64_t second_up_ms;  // the next one's
    int proofs;
    bool second_paced;
    std::vector<Notification> heard;
  };
  const Case cases[] = {
      {kesta::ds::TEMPORARILY_UNAVAILABLE, kHealthyAfterMs, kHealthyAfterMs,
       2, false, {}},
      {kesta::ds::SUCCESS, 0, kHealthyAfterMs - 1, 1, true,
       {{kesta::ds::SUCCESS, "t", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kesta::ds::Status_Name(c.ack));
    auto channel = std::make_unique<FakeZornImplementation>();
    channel_ = channel.get();
    zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
    notifications_.clear();
    paced_.clear();
    int proofs = 0;
    Zorn::Pacing pacing = Paced();
    pacing.proved_healthy = [&proofs] { ++proofs; };
    zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                   NotificationRecorder(), pacing);
    auto& first = *channel_->connect_calls().back();
    first.Connected();
    first.Notify("m1", "t", VersionData("1"));
    clock_.AdvanceMillis(c.first_up_ms);
    first.Drain();
    // At once after a healthy one, else when the pace lets it.
    if (!paced_.empty()) paced_[0]();
    ASSERT_EQ(channel_->connect_calls().size(), 2u);
    auto& second = *channel_->connect_calls().back();
    second.Connected();
    channel_->ack_calls().back()->Complete(c.ack);
    clock_.AdvanceMillis(c.second_up_ms);
    second.Drain();
    EXPECT_EQ(proofs, c.proofs);
    EXPECT_EQ(channel_->connect_calls().size(), c.second_paced ? 2u : 3u);
    EXPECT_EQ(paced_.size(), (c.first_up_ms < kHealthyAfterMs ? 1u : 0u) +
                                 (c.second_paced ? 1u : 0u));
    EXPECT_THAT(notifications_, ::testing::ElementsAreArray(c.heard));
  }
}

TEST_F(ZornTest, OperationsWaitForTheRegistrationOrPurgeInFlight) {
  for (bool purging : {false, true}) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(std::string(op.name) +
                   (purging ? " purging" : " initializing"));
      std::vector<std::string> order;
      if (purging) {
        zorn_->PurgeAuthData(TokenAuthData("tok"), [&order](Status) {
          order.push_back("first done");
        });
      } else {
        zorn_->Initialize(ZornAuthData(),
                          [&order](Status, const ZornAuthData&) {
                            order.push_back("first done");
                          });
      }
      const size_t calls = channel_->calls().size();
      std::vector<Status> results;
      op.run(*zorn_, &results);
      EXPECT_EQ(channel_->calls().size(), calls) << "ran while in flight";
      if (purging) {
        channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
      } else {
        channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                      TokenAuthData("tok"));
      }
      EXPECT_EQ(channel_->calls().back(), op.name);
      EXPECT_THAT(order, ElementsAre("first done"));
      Finish(op);
      EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
      if (zorn_->state() == State::kConnected) {
        channel_->connect_calls().back()->Error(kesta::ds::GENERIC_ERROR);
      }
    }
  }
}

TEST_F(ZornTest, AReplacedOperationIsAnsweredAndNeverRuns) {
  // Waiting for a connection to end, and for a registration in flight.
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "registering");
    std::vector<std::string> done;
    auto record = [&done](const std::string& what) {
      return [&done, what](Status s) {
        done.push_back(what + " " + kesta::ds::Status_Name(s));
      };
    };
    if (connected) {
      ConnectAndUp();
    } else {
      zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    }
    const size_t purges = channel_->purge_calls().size();
    zorn_->PurgeAuthData(TokenAuthData("tok"), record("purge1"));
    zorn_->PurgeAuthData(TokenAuthData("tok"), record("purge2"));
    EXPECT_THAT(done, ElementsAre("purge1 CANCELLED"));
    zorn_->Initialize(ZornAuthData(), [&done](Status s, const ZornAuthData&) {
      done.push_back("initialize " + kesta::ds::Status_Name(s));
    });
    EXPECT_THAT(done, ElementsAre("purge1 CANCELLED", "purge2 CANCELLED"));
    LetTheWaitingOperationRun(connected);
    EXPECT_EQ(channel_->purge_calls().size(), purges);
    channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                  TokenAuthData("tok"));
    EXPECT_THAT(done, ElementsAre("purge1 CANCELLED", "purge2 CANCELLED",
                                  "initialize SUCCESS"));
  }
}

TEST_F(ZornTest, DestructionEndsEveryOpenConnection) {
  ConnectAndUp();
  // Kept past the channel, which the state machine destroys.
  auto call = channel_->connect_calls().back();
  zorn_.reset();
  EXPECT_TRUE(call->cancelled());
}

TEST_F(ZornTest, ACallWhileTheChannelsConnectIsUnderWayEndsTheConnectionAtOnce) {
  // A host that performs the downstream request inside its Execute keeps
  // the channel's Connect under way for as long as the request lasts, and
  // its other greenlets call meanwhile. An operation, or the destruction,
  // must reach the request's flag then: the host ends the request only
  // once it sees the flag, and the operation waits for that end.
  std::vector<Operation> calls = Operations();
  calls.push_back({"destruction", [this](Zorn&, std::vector<Status>*) {
                     zorn_.reset();
                   }});
  for (const Operation& op : calls) {
    SCOPED_TRACE(op.name);
    auto fresh = std::make_unique<FakeZornImplementation>();
    channel_ = fresh.get();
    zorn_ = MakeZorn(VEXIL_STREAM, std::move(fresh));
    connects_.clear();
    const bool destroyed = std::string(op.name) == "destruction";
    std::vector<Status> results;
    bool cancelled = false;
    std::vector<std::string> channel_calls;
    channel_->set_connect_script(
        [&](FakeZornImplementation::ConnectCall& call) {
          // Kept past the channel, which the destruction takes with it.
          const auto keep = call.shared_from_this();
          channel_->set_connect_script(nullptr);
          call.Connected();
          op.run(*zorn_, &results);
          cancelled = call.cancelled();
          if (!cancelled) return;
          call.Error(kesta::ds::CANCELLED);
          if (!destroyed) channel_calls = ChannelOperationsFrom(0);
        });
    zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                   NotificationRecorder(), Paced());
    EXPECT_TRUE(cancelled)
        << "the flag was not set while Connect was under way";
    if (!cancelled) continue;
    EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
    if (destroyed) {
      EXPECT_THAT(results, IsEmpty());
      continue;
    }
    // Once the host ended the request, the operation ran, from inside.
    EXPECT_THAT(channel_calls, ElementsAre("Connect", op.name));
    Finish(op);
    EXPECT_THAT(results, ElementsAre(kesta::ds::SUCCESS));
    EXPECT_EQ(metrics_.assertion_count(), 0);
  }
}

TEST_F(ZornTest, AnUnusableTokenLifetimeFallsBackToTheDefault) {
  for (int64_t ttl : {int64_t{0}, int64_t{-1}, INT64_MIN,
                      INT64_MAX / 1000 + 1, INT64_MAX}) {
    SCOPED_TRACE(ttl);
    log_->Clear();
    const size_t sent = http_.size();
    auto stream = MakeZorn(VEXIL_STREAM, nullptr, ttl);
    EXPECT_TRUE(Logged("Zorn token TTL " + std::to_string(ttl) +
                       " seconds is out of range, changing to 604800"));
    stream->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    ASSERT_EQ(http_.size(), sent + 1);
    EXPECT_THAT(http_.Body(sent), ::testing::EndsWith("&ttl=604800"));

    // Credentials the connection channel has just made are reusable, so the
    // manager connects instead of registering for ever.
    auto connection = MakeZorn(VEXIL_CONNECTION, nullptr, ttl);
    ZornAuthData fresh = TokenAuthData("reg");
    fresh.credentials.set_client_id("id");
    fresh.credentials.set_security_token("secret");
    fresh.credentials.set_version_info("v");
    fresh.token.set_creation_time_ms(WallNowMillis());
    EXPECT_TRUE(connection->CanReuseAuthData(fresh));
  }
  log_->Clear();
  MakeZorn(VEXIL_CONNECTION, nullptr, INT64_MAX / 1000);
  EXPECT_FALSE(Logged("Zorn token TTL " + std::to_string(INT64_MAX / 1000) +
                      " seconds is out of range, changing to 604800"));
}

TEST_F(ZornTest, AckWithUnusableAuthDataReportsAuthError) {
  auto& call = ConnectAndUp();
  channel_->Revoke("tok");
  call.Notify("m1", "t", VersionData("1"));
  EXPECT_TRUE(channel_->ack_calls().empty());
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::AUTH_ERROR, "t", 2}));
  EXPECT_TRUE(Logged("Zorn ack failure: auth data is not valid"));
}

TEST_F(ZornTest, ChangeLogIsOneMoreThanAWholeVersion) {
  Json::Value array(Json::arrayValue);
  array.append(41);
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  struct Case {
    const char* name;
    Json::Value data;
    int64_t change_log;
  };
  Json::Value missing(Json::objectValue);
  missing["other"] = "x";
  const std::vector<Case> cases = {
      {"text", VersionData("41"), 42},
      {"negative", VersionData("-5"), -4},
      {"minus one", VersionData("-1"), 0},
      {"integer", VersionData(41), 42},
      {"leading blank", VersionData(" 41"), 42},
      {"largest below overflow", VersionData("9223372036854775806"),
       INT64_C(9223372036854775807)},
      {"letters", VersionData("abc"), 0},
      {"trailing letters", VersionData("41x"), 0},
      {"trailing blank", VersionData("41 "), 0},
      {"sign only", VersionData("-"), 0},
      {"empty", VersionData(""), 0},
      {"missing", missing, 0},
      {"overflow result", VersionData("9223372036854775807"), 0},
      {"above range", VersionData("92233720368547758070"), 0},
      {"below range", VersionData("-92233720368547758070"), 0},
      {"fraction", VersionData(41.5), 0},
      {"array version", VersionData(array), 0},
      {"object version", VersionData(object), 0},
      {"data not an object", Json::Value("41"), 0},
      {"data an array", array, 0},
  };
  auto& call = ConnectAndUp();
  channel_->set_ack_script([](FakeZornImplementation::StatusCall& ack) {
    ack.Complete(kesta::ds::SUCCESS);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    notifications_.clear();
    call.Notify("m", "t", c.data);
    ASSERT_EQ(notifications_.size(), 1u);
    EXPECT_EQ(notifications_[0].change_log, c.change_log);
    const bool parsed = c.change_log != 0 || std::string(c.name) == "minus one";
    EXPECT_EQ(Logged("Notification didn't contain change log, using 0"),
              !parsed);
  }
}

TEST_F(ZornTest, ComplianceMessageGetsItsOwnTopic) {
  auto& call = ConnectAndUp();
  Json::Value data = VersionData("1");
  data["title"] = "SYNC_WITH_EMM";
  call.Notify("m1", "/topics/anything", data);
  data["title"] = Json::Value(Json::arrayValue);
  call.Notify("m2", "/topics/anything", data);
  while (!channel_->ack_calls().back()->done()) {
    channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  }
  ASSERT_EQ(notifications_.size(), 2u);
  EXPECT_EQ(notifications_[0].topic, "/topics/private/compliance");
  EXPECT_EQ(notifications_[1].topic, "/topics/anything");
}

TEST_F(ZornTest, DrainingAHugeAckQueueDoesNotNest) {
  auto& call = ConnectAndUp();
  constexpr int kQueued = 100000;
  call.Notify("first", "t", VersionData("1"));
  for (int i = 0; i < kQueued; ++i) call.Notify("m", "t", VersionData("1"));
  channel_->set_ack_script([](FakeZornImplementation::StatusCall& ack) {
    ack.Complete(kesta::ds::SUCCESS);
  });
  channel_->ack_calls().front()->Complete(kesta::ds::SUCCESS);
  EXPECT_EQ(notifications_.size(), static_cast<size_t>(kQueued + 1));
  EXPECT_EQ(channel_->ack_calls().size(), static_cast<size_t>(kQueued + 1));
}

TEST_F(ZornTest, PurgeCompletesAtOnceOnASynchronousChannel) {
  struct Case {
    Status status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {kesta::ds::SUCCESS, "Zorn auth data successfully purged."},
      {kesta::ds::AUTH_ERROR, "Zorn auth data purging failure: AUTH_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    channel_->set_purge_script(
        [&c](FakeZornImplementation::StatusCall& purge) {
          purge.Complete(c.status);
        });
    std::vector<Status> results;
    zorn_->PurgeAuthData(TokenAuthData("tok"), Recorder(&results));
    EXPECT_EQ(zorn_->state(), State::kUninitialized);
    EXPECT_THAT(results, ElementsAre(c.status));
    EXPECT_TRUE(Logged(c.line));
  }
}

TEST_F(ZornTest, RestartFromInsideASynchronousConnectionStillCancels) {
  // A channel that is up before Connect returns, and a caller that asks for
  // a new registration from inside the connection callback.
  channel_->set_connect_script(
      [](FakeZornImplementation::ConnectCall& call) { call.Connected(); });
  bool initialized = false;
  zorn_->Connect(
      TokenAuthData("tok"),
      [&](Status) {
        zorn_->Initialize(ZornAuthData(), [&](Status, const ZornAuthData&) {
          initialized = true;
        });
      },
      NotificationRecorder(), Paced());
  auto& call = *channel_->connect_calls().back();
  EXPECT_TRUE(call.cancelled());
  call.Error(kesta::ds::CANCELLED);
  channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                TokenAuthData("new"));
  EXPECT_TRUE(initialized);
}

TEST_F(ZornTest, DestroyedZornCancelsItsRequestAndIgnoresLateCalls) {
  auto& call = ConnectAndUp();
  call.Notify("m1", "t", VersionData("1"));
  std::vector<Status> subscribed;
  zorn_->Subscribe("at", "st", "Kesta", Recorder(&subscribed));
  executor_.AdvanceAndRun(clock_, kTokenWaitMs);
  ASSERT_EQ(http_.size(), 1u);
  std::vector<Status> initialized;
  auto connect = channel_->connect_calls().back();
  auto ack = channel_->ack_calls().back();

  zorn_.reset();
  EXPECT_TRUE(connect->cancelled());
  ack->Complete(kesta::ds::SUCCESS);
  connect->Notify("m2", "t", VersionData("2"));
  connect->Error(kesta::ds::CANCELLED);
  http_.Respond(0, 200, "{}");
  EXPECT_THAT(notifications_, IsEmpty());
  EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
  EXPECT_THAT(subscribed, IsEmpty());
}

TEST_F(ZornTest, AReaderCutIsAConnectionErrorOfItsOwnOnEitherChannel) {
  // A 200 downstream that the reader ends for a body it cannot read ends as
  // a retryable error, whatever the host completes it with. A message of
  // death and a host's own cancel keep the host's status; a disconnect of
  // Zorn's own stays silent and runs what waited for it.
  struct Case {
    ZornImplementationType type;
    const char* name;
    std::string body;
  };
  const Case cut[] = {
      {VEXIL_STREAM, "bad length line", "12a"},
      {VEXIL_STREAM, "frame past the bound", "10001\n"},
      {VEXIL_CONNECTION, "unreadable envelope", std::string(10001, '\0')},
      {VEXIL_CONNECTION, "frame past the bound",
       "\x0A\xA0\x9C\x01" + std::string(10000, 'x')},
  };
  const Case kept[] = {
      {VEXIL_STREAM, "message of death",
       "58\n[[0,[{\"category\":\"DataMessageOfDeath\",\"message_id\":\"x\"}]]]"},
      {VEXIL_STREAM, "host's own end", ""},
      {VEXIL_CONNECTION, "host's own end", ""},
  };
  // A connection up on the real channel of `c.type`, its request's index in
  // `*i`.
  auto open = [this](const Case& c, size_t* i) {
    connects_.clear();
    auto zorn = MakeZorn(c.type, nullptr);
    zorn->Connect(UsableBy(c.type), Recorder(&connects_),
                  NotificationRecorder(), AtOnce());
    *i = http_.size() - 1;
    http_.Code(*i, 200);
    return zorn;
  };
  auto connect = [&](const Case& c, Status host) {
    size_t i = 0;
    auto zorn = open(c, &i);
    if (!c.body.empty()) http_.Chunk(i, c.body);
    http_.Complete(i, host);
    EXPECT_EQ(zorn->state(), State::kInitialized);
    EXPECT_EQ(http_.size(), i + 1);
  };
  for (const Status host : {kesta::ds::CANCELLED, kesta::ds::SUCCESS,
                            kesta::ds::GENERIC_ERROR}) {
    for (const Case& c : cut) {
      SCOPED_TRACE(::testing::Message() << c.type << " " << c.name << ", ended "
                                        << kesta::ds::Status_Name(host));
      connect(c, host);
      EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS,
                                         kesta::ds::TEMPORARILY_UNAVAILABLE));
    }
  }
  for (const Case& c : kept) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.name);
    connect(c, kesta::ds::CANCELLED);
    EXPECT_THAT(connects_,
                ElementsAre(kesta::ds::SUCCESS, kesta::ds::CANCELLED));
  }

  // Zorn's own disconnect, crossed by a cut: the registration it waited for
  // goes out, and the connection callback hears nothing more.
  for (const Case& c : cut) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.name
                                      << ", disconnecting");
    size_t i = 0;
    auto zorn = open(c, &i);
    zorn->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    EXPECT_TRUE(http_.Cancelled(i));
    http_.Chunk(i, c.body);
    http_.Complete(i, kesta::ds::CANCELLED);
    EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
    EXPECT_EQ(zorn->state(), State::kInitializing);
    EXPECT_EQ(http_.size(), i + 2);
  }
}

// A frame of `type`'s downstream reply holding one message on topic "t"
// whose data has only `version`.
std::string MessageFrame(ZornImplementationType type, const std::string& id,
                         const std::string& version) {
  if (type == VEXIL_STREAM) {
    const std::string json = R"([[1,[{"message_id":")" + id +
                             R"(","from":"t","data":{"version":")" + version +
                             R"("}}]]])";
    return std::to_string(json.size()) + "\n" + json;
  }
  ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(id);
  response.mutable_message()->set_topic("t");
  (*response.mutable_message()->mutable_data())["version"] = version;
  nimbra::rpc::StreamBody frame;
  frame.add_messages(response.SerializeAsString());
  return frame.SerializeAsString();
}

TEST_F(ZornTest, ChangesHeldWhenTheHostEndsTheConnectionInsideAnAckAreHeard) {
  // A host that runs a nested event loop inside the first acknowledgement's
  // Execute, where the server's end of the connection arrives, and frees the
  // request once it has completed it. The second change was already read
  // off the wire: it is acknowledged and heard before the end, which then
  // reconnects.
  for (const auto type : {VEXIL_STREAM, VEXIL_CONNECTION}) {
    SCOPED_TRACE(type);
    notifications_.clear();
    connects_.clear();
    auto zorn = MakeZorn(type, nullptr);
    zorn->Connect(UsableBy(type), Recorder(&connects_),
                  NotificationRecorder(), AtOnce());
    const size_t downstream = http_.size() - 1;
    http_.Code(downstream, 200);
    http_.InsideNextExecute([&] {
      http_.Complete(downstream, kesta::ds::SUCCESS);
      http_.Free(downstream);
    });
    http_.Chunk(downstream,
                MessageFrame(type, "m1", "1") + MessageFrame(type, "m2", "2"));
    // The first acknowledgement, then the reconnect after the end.
    ASSERT_EQ(http_.size(), downstream + 3);
    EXPECT_EQ(http_.context(downstream + 2).url,
              http_.context(downstream).url);
    http_.Respond(downstream + 1, 200, "");
    ASSERT_EQ(http_.size(), downstream + 4);
    http_.Respond(downstream + 3, 200, "");
    EXPECT_THAT(notifications_,
                ElementsAre(Notification{kesta::ds::SUCCESS, "t", 2},
                            Notification{kesta::ds::SUCCESS, "t", 3}));
    EXPECT_THAT(connects_, ElementsAre(kesta::ds::SUCCESS));
  }
}

TEST_F(ZornTest, AssertionsNameTheirConditionsAndSitesThenCarryOn) {
  std::vector<Status> second, purged;
  zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
  // Overlapping operations are reported, then wait for the one in flight;
  // the newest waits, the one it replaced is answered.
  zorn_->Initialize(ZornAuthData(), [&second](Status s, const ZornAuthData&) {
    second.push_back(s);
  });
  zorn_->PurgeAuthData(TokenAuthData("tok"), Recorder(&purged));
  EXPECT_THAT(second, ElementsAre(kesta::ds::CANCELLED));
  channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                TokenAuthData("tok"));
  EXPECT_EQ(zorn_->state(), State::kPurgingAuthData);
  zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                 NotificationRecorder(), Paced());
  EXPECT_TRUE(channel_->connect_calls().empty());
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(purged, ElementsAre(kesta::ds::SUCCESS));
  ASSERT_EQ(channel_->connect_calls().size(), 1u);
  auto& call = *channel_->connect_calls().back();
  call.Connected();
  EXPECT_EQ(zorn_->state(), State::kConnected);
  call.Notify("", "", Json::Value());
  std::vector<std::string> assertions;
  for (const std::string& line : SitesAndMessages()) {
    if (line.find("Assertion failed") != std::string::npos) {
      assertions.push_back(line);
    }
  }
  EXPECT_THAT(
      assertions,
      ElementsAre(
          "Initialize Assertion failed: state_ != State::kInitializing",
          "PurgeAuthData Assertion failed: state_ != State::kInitializing",
          "Connect Assertion failed: state_ != State::kPurgingAuthData",
          "OnNotification Assertion failed: !message_id.empty()",
          "OnNotification Assertion failed: !topic.empty()",
          "OnNotification Assertion failed: !data.empty()"));
  EXPECT_EQ(metrics_.assertion_count(), 6);
  // The message without data is still acknowledged and reported.
  channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{kesta::ds::SUCCESS, "", 0}));
}

// A native host's hook may raise on the line that goes with a step's
// outcome. The host's call gets the error, and whoever waits for the outcome
// hears it all the same: the operation's caller, the operation waiting for
// the end, the connection a drain opens again, the acknowledgement queue.
TEST_F(ZornTest, AnOutcomeIsHeardWhateverItsLineDoes) {
  std::vector<std::string> heard;
  auto record = [&heard](const char* what) {
    return [&heard, what](Status status) {
      heard.push_back(std::string(what) + " " + kesta::ds::Status_Name(status));
    };
  };
  auto initialize = [&, this] {
    zorn_->Initialize(ZornAuthData(), [&heard](Status status,
                                               const ZornAuthData&) {
      heard.push_back("initialized " + kesta::ds::Status_Name(status));
    });
  };
  auto registered = [this](Status status) {
    return [this, status] {
      channel_->initialize_calls().back()->Complete(status,
                                                    TokenAuthData("tok"));
    };
  };
  auto purge = [&, this] {
    zorn_->PurgeAuthData(TokenAuthData("tok"), record("purged"));
  };
  auto purged = [this](Status status) {
    return [this, status] { channel_->purge_calls().back()->Complete(status); };
  };
  auto connect = [&, this] {
    zorn_->Connect(TokenAuthData("tok"), record("connection"),
                   [&heard](Status status, const std::string&, int64_t) {
                     heard.push_back("notification " +
                                     kesta::ds::Status_Name(status));
                   },
                   Paced());
  };
  auto up = [&, this] {
    connect();
    channel_->connect_calls().back()->Connected();
  };
  auto last = [this] { return channel_->connect_calls().back(); };
  struct Case {
    const char* line;
    std::function<void()> before;
    // Ends the step; the host's call raises.
    std::function<void()> end;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"Zorn successfully initiated.", initialize, registered(kesta::ds::SUCCESS),
       {"channel Initialize", "initialized SUCCESS"}},
      {"Zorn initialize failure", initialize,
       registered(kesta::ds::TEMPORARILY_UNAVAILABLE),
       {"channel Initialize", "initialized TEMPORARILY_UNAVAILABLE"}},
      {"Zorn auth data successfully purged.", purge,
       purged(kesta::ds::SUCCESS), {"channel PurgeAuthData", "purged SUCCESS"}},
      {"Zorn auth data purging failure", purge, purged(kesta::ds::AUTH_ERROR),
       {"channel PurgeAuthData", "purged AUTH_ERROR"}},
      // The purge that waited runs first, and its line raises: the
      // registration it waited for is still answered.
      {"Zorn auth data successfully purged.",
       [&, this] {
         initialize();
         purge();
         channel_->set_purge_script(
             [&heard](FakeZornImplementation::StatusCall& call) {
               heard.push_back("channel PurgeAuthData");
               call.Complete(kesta::ds::SUCCESS);
             });
       },
       registered(kesta::ds::SUCCESS),
       {"channel Initialize", "channel PurgeAuthData", "purged SUCCESS",
        "initialized SUCCESS"}},
      {"Zorn connect failure: auth data is not valid",
       [this] { channel_->Revoke("tok"); }, connect, {"connection AUTH_ERROR"}},
      {"Zorn successfully connected.", connect,
       [&] { last()->Connected(); }, {"channel Connect", "connection SUCCESS"}},
      {"Zorn token = ", connect, [&] { last()->Connected(); },
       {"channel Connect", "connection SUCCESS"}},
      {"Zorn connection error: GENERIC_ERROR", up,
       [&] { last()->Error(kesta::ds::GENERIC_ERROR); },
       {"channel Connect", "connection SUCCESS", "connection GENERIC_ERROR"}},
      {"Zorn connection successfully disconnected, running callback",
       [&] {
         up();
         initialize();
       },
       [&] { last()->Error(kesta::ds::CANCELLED); },
       {"channel Connect", "connection SUCCESS", "channel Initialize"}},
      {"Zorn connection drained, re-connecting",
       [&, this] {
         up();
         clock_.AdvanceMillis(kHealthyAfterMs);
       },
       [&] { last()->Drain(); },
       {"channel Connect", "connection SUCCESS", "channel Connect"}},
      {"Zorn ack failure: auth data is not valid",
       [&, this] {
         up();
         channel_->Revoke("tok");
       },
       [&] { last()->Notify("m1", "t", VersionData("1")); },
       {"channel Connect", "connection SUCCESS", "notification AUTH_ERROR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    heard.clear();
    auto channel = std::make_unique<FakeZornImplementation>();
    channel_ = channel.get();
    zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
    for (const char* operation : {"Initialize", "PurgeAuthData"}) {
      auto script = [&heard, operation](auto&) {
        heard.push_back(std::string("channel ") + operation);
      };
      if (operation == std::string("Initialize")) {
        channel_->set_initialize_script(script);
      } else {
        channel_->set_purge_script(script);
      }
    }
    channel_->set_connect_script([&heard](FakeZornImplementation::ConnectCall&) {
      heard.push_back("channel Connect");
    });
    c.before();
    auto door =
        std::make_shared<LineDoor>(orvo::testing::RaiseInside(c.line));
    Instrumentation::Initialize(door);
    EXPECT_THROW(c.end(), orvo::testing::HostError);
    Instrumentation::Initialize(log_);
    EXPECT_THAT(heard, ::testing::ElementsAreArray(c.heard));
  }
}

// A native host's metrics delegate may raise on an assertion's report: the
// host's call gets the error, and the operation still takes its turn, as it
// does after a report that returns.
TEST_F(ZornTest, AnOperationTakesItsTurnWhateverItsAssertionDoes) {
  AssertionDoor raising([] { throw orvo::testing::HostError(); });
  auto channel = std::make_unique<FakeZornImplementation>();
  channel_ = channel.get();
  zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel),
                   PushNotificationManagerOptions().zorn_token_ttl_secs,
                   &raising);
  std::vector<Status> second, purged;
  zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
  EXPECT_THROW(zorn_->Initialize(ZornAuthData(),
                                 [&second](Status s, const ZornAuthData&) {
                                   second.push_back(s);
                                 }),
               orvo::testing::HostError);
  EXPECT_THROW(zorn_->PurgeAuthData(TokenAuthData("tok"), Recorder(&purged)),
               orvo::testing::HostError);
  EXPECT_THAT(second, ElementsAre(kesta::ds::CANCELLED));
  channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                TokenAuthData("tok"));
  EXPECT_EQ(zorn_->state(), State::kPurgingAuthData);
  EXPECT_THROW(zorn_->Connect(TokenAuthData("tok"), Recorder(&connects_),
                              NotificationRecorder(), Paced()),
               orvo::testing::HostError);
  ASSERT_EQ(channel_->purge_calls().size(), 1u);
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(purged, ElementsAre(kesta::ds::SUCCESS));
  ASSERT_EQ(channel_->connect_calls().size(), 1u);
  auto& call = *channel_->connect_calls().back();
  call.Connected();

  // A drain that crosses the disconnect of an operation waiting for it.
  purged.clear();
  zorn_->PurgeAuthData(TokenAuthData("tok"), Recorder(&purged));
  EXPECT_THROW(call.Drain(), orvo::testing::HostError);
  ASSERT_EQ(channel_->purge_calls().size(), 2u);
  channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
  EXPECT_THAT(purged, ElementsAre(kesta::ds::SUCCESS));
  EXPECT_EQ(raising.assertion_count(), 4);
}

// Zorn's caller reacts to an acknowledgement from inside its callback, where
// the host's hooks may raise (the manager logs a retry there): the queue of
// acknowledgements goes on all the same.
TEST_F(ZornTest, TheAcknowledgementQueueGoesOnWhateverItsCallerRaises) {
  std::set<std::string> raising;
  std::vector<std::string> heard;
  auto up = [&, this] {
    zorn_->Connect(
        TokenAuthData("tok"), Recorder(&connects_),
        [&](Status status, const std::string& topic, int64_t) {
          heard.push_back(topic + " " + kesta::ds::Status_Name(status));
          if (raising.erase(topic) != 0) throw orvo::testing::HostError();
        },
        Paced());
    auto& call = *channel_->connect_calls().back();
    call.Connected();
    for (const char* id : {"m1", "m2", "m3"}) {
      call.Notify(id, id, VersionData("1"));
    }
    return &call;
  };
  auto acked = [this] {
    std::vector<std::string> ids;
    for (const auto& ack : channel_->ack_calls()) {
      ids.push_back(ack->message_id());
    }
    return ids;
  };

  // A failure drops the queue, and the next message is acknowledged at once.
  auto* call = up();
  raising = {"m1"};
  EXPECT_THROW(
      channel_->ack_calls().back()->Complete(kesta::ds::TEMPORARILY_UNAVAILABLE),
      orvo::testing::HostError);
  call->Notify("m4", "m4", VersionData("1"));
  EXPECT_THAT(acked(), ElementsAre("m1", "m4"));
  EXPECT_THAT(heard, ElementsAre("m1 TEMPORARILY_UNAVAILABLE"));
  call->Error(kesta::ds::GENERIC_ERROR);

  // Acknowledged before their Ack returns, the queued ones all go out.
  heard.clear();
  auto channel = std::make_unique<FakeZornImplementation>();
  channel_ = channel.get();
  zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
  up();
  channel_->set_ack_script([](FakeZornImplementation::StatusCall& ack) {
    ack.Complete(kesta::ds::SUCCESS);
  });
  raising = {"m3"};
  EXPECT_THROW(channel_->ack_calls().back()->Complete(kesta::ds::SUCCESS),
               orvo::testing::HostError);
  EXPECT_THAT(acked(), ElementsAre("m1", "m3", "m2"));
  EXPECT_THAT(heard, ElementsAre("m1 SUCCESS", "m3 SUCCESS", "m2 SUCCESS"));
}

// Topic subscriptions.

using ZornSubscriptionTest = ZornTest;

TEST_F(ZornSubscriptionTest, RequestsAreSentNewestFirstEachAfterItsToken) {
  std::vector<std::string> done;
  for (const char* topic : {"A", "B", "C"}) {
    zorn_->Subscribe("at", "st", topic, TopicRecorder(&done, topic));
  }
  EXPECT_TRUE(http_.empty());
  for (const char* topic : {"'C'", "'B'", "'A'"}) {
    EXPECT_THAT(NextRequestBody(), HasSubstr(topic));
    http_.Respond(http_.size() - 1, 200, "{}");
  }
  EXPECT_EQ(NextRequestBody(), "none");
  EXPECT_THAT(done, ElementsAre("C SUCCESS", "B SUCCESS", "A SUCCESS"));
}

TEST_F(ZornSubscriptionTest, AFailureStillGivesTheQueueItsTurn) {
  // 401 is not retried by anyone: the queue behind it must not wait for a
  // Subscribe that never comes.
  for (int code : {500, 401}) {
    SCOPED_TRACE(code);
    std::vector<std::string> done;
    const size_t first = http_.size();
    zorn_->Subscribe("at", "st", "A", TopicRecorder(&done, "A"));
    EXPECT_THAT(NextRequestBody(), HasSubstr("'A'"));
    zorn_->Subscribe("at", "st", "B", TopicRecorder(&done, "B"));
    http_.Respond(first, code, "oops");
    EXPECT_THAT(NextRequestBody(), HasSubstr("'B'"));
    http_.Respond(first + 1, 200, "{}");
    EXPECT_EQ(NextRequestBody(), "none");
    EXPECT_THAT(done, ElementsAre(code == 500 ? "A TEMPORARILY_UNAVAILABLE"
                                              : "A AUTH_ERROR",
                                  "B SUCCESS"));
  }

  // A request queued before the next token comes still goes first.
  std::vector<std::string> done;
  const size_t first = http_.size();
  zorn_->Subscribe("at", "st", "A", TopicRecorder(&done, "A"));
  EXPECT_THAT(NextRequestBody(), HasSubstr("'A'"));
  zorn_->Subscribe("at", "st", "B", TopicRecorder(&done, "B"));
  http_.Respond(first, 500, "oops");
  zorn_->Subscribe("at", "st", "D", TopicRecorder(&done, "D"));
  EXPECT_THAT(NextRequestBody(), HasSubstr("'D'"));
  http_.Respond(first + 1, 200, "{}");
  EXPECT_THAT(NextRequestBody(), HasSubstr("'B'"));
  EXPECT_THAT(done, ElementsAre("A TEMPORARILY_UNAVAILABLE", "D SUCCESS"));
}

TEST_F(ZornSubscriptionTest, RegistrationOrPurgeCancelsQueuedRequests) {
  for (int purge = 0; purge < 2; ++purge) {
    SCOPED_TRACE(purge);
    std::vector<std::string> done;
    for (const char* topic : {"A", "B"}) {
      zorn_->Subscribe("at", "st", topic, TopicRecorder(&done, topic));
    }
    // A caller may take the answer to a dropped request apart.
    zorn_->Unsubscribe("at", "st", "C", TopicRecorder(&done, "C"),
                       TopicRecorder(&done, "C dropped"));
    if (purge) {
      zorn_->PurgeAuthData(TokenAuthData("tok"), [](Status) {});
      channel_->purge_calls().back()->Complete(kesta::ds::SUCCESS);
    } else {
      zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
      channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                    TokenAuthData("tok"));
    }
    EXPECT_THAT(done, ElementsAre("C dropped CANCELLED", "B CANCELLED",
                                  "A CANCELLED"));
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    EXPECT_TRUE(http_.empty());
  }
}

TEST_F(ZornSubscriptionTest, AnOperationTakesItsTurnBeforeItsAnswersGoOut) {
  // A caller answered CANCELLED starts another operation from inside the
  // answer: being newer, it takes the place of the one that cancelled it.
  for (bool connected : {true, false}) {
    for (const Operation& outer : Operations()) {
      if (std::string(outer.name) == "Connect") continue;
      for (const Operation& inner : Operations()) {
        SCOPED_TRACE(std::string(connected ? "connected, " : "registering, ") +
                     outer.name + " then " + inner.name);
        auto channel = std::make_unique<FakeZornImplementation>();
        channel_ = channel.get();
        zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
        if (connected) {
          ConnectAndUp();
        } else {
          zorn_->Initialize(ZornAuthData(),
                            [](Status, const ZornAuthData&) {});
        }
        std::vector<Status> outer_done, inner_done;
        zorn_->Subscribe("at", "st", "A", [&](Status status) {
          EXPECT_EQ(status, kesta::ds::CANCELLED);
          inner.run(*zorn_, &inner_done);
        });
        outer.run(*zorn_, &outer_done);
        EXPECT_THAT(outer_done, ElementsAre(kesta::ds::CANCELLED));
        const size_t calls = channel_->calls().size();
        LetTheWaitingOperationRun(connected);
        ASSERT_GT(channel_->calls().size(), calls);
        EXPECT_EQ(channel_->calls().back(), inner.name);
        Finish(inner);
        EXPECT_THAT(inner_done, ElementsAre(kesta::ds::SUCCESS));
        EXPECT_THAT(outer_done, ElementsAre(kesta::ds::CANCELLED));
      }
    }
  }
}

// A native host's callback may raise from inside an answer, or destroy Zorn
// there: every other answer still goes out (none after Zorn is gone), the
// first error comes back once, and later answers are not held up.
TEST_F(ZornSubscriptionTest, EveryAnswerGoesOutWhateverOneDoes) {
  struct Case {
    const char* name;
    // What the callback of a topic's answer does: "raise" (an error that
    // names the topic), "destroy" Zorn, or "destroy, raise".
    std::map<std::string, std::string> act;
    // Connected: the operation's turn ends the connection, and the line of
    // that raises too, before the answers.
    bool connected;
    std::vector<std::string> heard;
    // What comes out of the operation: the first error.
    std::string raised;
  };
  const Case cases[] = {
      {"the first raises", {{"B", "raise"}}, false,
       {"B CANCELLED", "A CANCELLED"}, "B"},
      {"the last raises", {{"A", "raise"}}, false,
       {"B CANCELLED", "A CANCELLED"}, "A"},
      {"both raise", {{"A", "raise"}, {"B", "raise"}}, false,
       {"B CANCELLED", "A CANCELLED"}, "B"},
      {"the turn's line and the first raise", {{"B", "raise"}}, true,
       {"B CANCELLED", "A CANCELLED"}, "host error"},
      {"the first destroys Zorn", {{"B", "destroy"}}, false, {"B CANCELLED"},
       ""},
      {"the first destroys Zorn and raises", {{"B", "destroy, raise"}}, false,
       {"B CANCELLED"}, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_unique<FakeZornImplementation>();
    channel_ = channel.get();
    zorn_ = MakeZorn(VEXIL_STREAM, std::move(channel));
    if (c.connected) ConnectAndUp();
    std::vector<std::string> heard;
    for (const char* topic : {"A", "B"}) {
      zorn_->Subscribe("at", "st", topic, [&, topic](Status status) {
        heard.push_back(topic + (" " + kesta::ds::Status_Name(status)));
        const auto act = c.act.find(topic);
        if (act == c.act.end()) return;
        if (act->second.find("destroy") != std::string::npos) zorn_.reset();
        if (act->second.find("raise") != std::string::npos) {
          throw std::runtime_error(topic);
        }
      });
    }
    const auto initialize = [this] {
      zorn_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
    };
    auto door = std::make_shared<LineDoor>(
        orvo::testing::RaiseInside("Signaling Zorn connection to disconnect"));
    Instrumentation::Initialize(door);
    std::string raised;
    try {
      initialize();
    } catch (const std::runtime_error& error) {
      raised = error.what();
    }
    Instrumentation::Initialize(log_);
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(heard, c.heard);
    if (!zorn_) continue;

    // The registration took its turn, and the next answers go out.
    if (c.connected) channel_->EndCancelledConnections();
    ASSERT_EQ(channel_->initialize_calls().size(), 1u);
    channel_->initialize_calls().back()->Complete(kesta::ds::SUCCESS,
                                                  TokenAuthData("tok"));
    heard.clear();
    zorn_->Subscribe("at", "st", "C", TopicRecorder(&heard, "C"));
    initialize();
    EXPECT_THAT(heard, ElementsAre("C CANCELLED"));
  }
}

TEST_F(ZornSubscriptionTest, RequestsHaveExactUrlsHeadersAndBodies) {
  struct Case {
    bool subscribe;
    std::string topic;
    std::string subscriber_token;
    HttpMethod method;
    std::string url;
    std::string body;
  };
  const std::string base = "https://salvik.test/v1/perusertopics/E/rel/topics/";
  const std::vector<Case> cases = {
      {true, "Kesta", "T", HttpMethod::POST, base + "?subscriber_token=T",
       "{'public_topic_name': 'Kesta'}"},
      {true, "team-kesta-42", "T", HttpMethod::POST,
       base + "?subscriber_token=T",
       "{'public_topic_name': 'team-kesta-42', 'is_public': true}"},
      {false, "Kesta", "T", HttpMethod::DELETE,
       base + "Kesta?subscriber_token=T", ""},
      {false, "kesta", "T", HttpMethod::DELETE,
       base + "kesta?subscription.is_public=true&subscriber_token=T", ""},
      {false, "team-kesta-42", "T", HttpMethod::DELETE,
       base + "team-kesta-42?subscription.is_public=true&subscriber_token=T",
       ""},
      // Outside text cannot add path segments, parameters or body members.
      {false, "a/b?c", "x&y z", HttpMethod::DELETE,
       base + "a%2Fb%3Fc?subscription.is_public=true&subscriber_token=x%26y%20z",
       ""},
      {true, "it's", "T:1", HttpMethod::POST, base + "?subscriber_token=T%3A1",
       "{'public_topic_name': 'it\\'s', 'is_public': true}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.topic);
    if (c.subscribe) {
      zorn_->Subscribe("access", c.subscriber_token, c.topic, [](Status) {});
    } else {
      zorn_->Unsubscribe("access", c.subscriber_token, c.topic, [](Status) {});
    }
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    ASSERT_EQ(http_.size(), i + 1);
    const RequestContext& request = http_.context(i);
    EXPECT_EQ(request.http_method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.has_body_data_sender, c.subscribe);
    EXPECT_EQ(request.request_body_size,
              c.subscribe ? static_cast<int64_t>(c.body.size()) : -1);
    EXPECT_EQ(http_.Body(i), c.body);
    EXPECT_THAT(request.headers,
                ElementsAre(std::make_pair(std::string("Content-Type"),
                                           std::string("application/json")),
                            std::make_pair(std::string("Authorization"),
                                           std::string("OAuth access"))));
    EXPECT_TRUE(request.bounded_duration);
    http_.Respond(i, 200, "{}");
  }
}

TEST_F(ZornSubscriptionTest, RepliesMapToStatuses) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status status;
    std::string line;
  };
  const std::string page(internal::kMaxShortReplyBytes * 2, ' ');
  const std::string kept = page.substr(0, internal::kMaxShortReplyBytes);
  const std::vector<Case> cases = {
      {kesta::ds::SUCCESS, 200, "{}", kesta::ds::SUCCESS, ""},
      {kesta::ds::UNAVAILABLE_WHILE_OFFLINE, 0, "",
       kesta::ds::UNAVAILABLE_WHILE_OFFLINE, ""},
      {kesta::ds::SUCCESS, 400, "bad", kesta::ds::INVALID_ARGUMENT,
       "Salvik subscription failed with error code 400 bad"},
      {kesta::ds::SUCCESS, 401, "no", kesta::ds::AUTH_ERROR,
       "Salvik subscription failed with error code 401 no"},
      {kesta::ds::SUCCESS, 429, "", kesta::ds::TEMPORARILY_UNAVAILABLE,
       "Salvik subscription failed with error code 429 "},
      {kesta::ds::SUCCESS, 503, "down", kesta::ds::TEMPORARILY_UNAVAILABLE,
       "Salvik subscription failed with error code 503 down"},
      {kesta::ds::SUCCESS, 200, "", kesta::ds::INVALID_ARGUMENT,
       "Failed to parse Salvik subscription json: "},
      {kesta::ds::SUCCESS, 200, "{nope", kesta::ds::INVALID_ARGUMENT,
       "Failed to parse Salvik subscription json: {nope"},
      // Past the bound: ended there and judged by the code and the part
      // kept, whatever the host's end; never a sound reply.
      {kesta::ds::CANCELLED, 401, page, kesta::ds::AUTH_ERROR,
       "Salvik subscription failed with error code 401 " + kept},
      {kesta::ds::GENERIC_ERROR, 200, "{}" + page, kesta::ds::INVALID_ARGUMENT,
       "Failed to parse Salvik subscription json: {}" + kept.substr(2)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    log_->Clear();
    network_.ClearHttpErrors();
    std::vector<Status> results;
    zorn_->Subscribe("at", "st", "Kesta", Recorder(&results));
    executor_.AdvanceAndRun(clock_, kTokenWaitMs);
    ASSERT_EQ(http_.size(), i + 1);
    http_.Code(i, c.code);
    if (!c.body.empty()) http_.Chunk(i, c.body);
    http_.Complete(i, c.transport);
    EXPECT_THAT(results, ElementsAre(c.status));
    if (c.line.empty()) {
      EXPECT_THAT(log_->messages(), IsEmpty());
    } else {
      EXPECT_TRUE(Logged(c.line));
    }
    const bool recorded =
        (c.transport == kesta::ds::SUCCESS || c.body == page) && c.code != 200;
    EXPECT_EQ(network_.http_errors().size(), recorded ? 1u : 0u);
  }
}

// The hooks that go with a reply may raise: the network delegate's record,
// a line, the caller's answer (where the manager logs its retry). The
// request is answered all the same, and the queue behind it gets its turn.
TEST_F(ZornSubscriptionTest, AReplyIsHeardWhateverItsHooksDo) {
  struct Case {
    const char* name;
    const char* line;  // Raises inside the line that holds this.
    int code;
    std::string body;
    const char* heard;
  };
  const char* const kRecord = "the record";
  const char* const kAnswer = "the answer";
  const Case cases[] = {
      {kRecord, "", 503, "down", "B TEMPORARILY_UNAVAILABLE"},
      {kRecord, "", 401, "no", "B AUTH_ERROR"},
      {"the code's line", "got unexpected response code", 503, "down",
       "B TEMPORARILY_UNAVAILABLE"},
      {"the failure's line", "Salvik subscription failed", 401, "no",
       "B AUTH_ERROR"},
      {"the reply's line", "Failed to parse Salvik subscription json", 200,
       "{nope", "B INVALID_ARGUMENT"},
      {kAnswer, "", 503, "down", "B TEMPORARILY_UNAVAILABLE"},
      {kAnswer, "", 200, "{}", "B SUCCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", " << c.code);
    orvo::testing::HttpErrorDoor network([&c, kRecord] {
      if (c.name == kRecord) throw orvo::testing::HostError();
    });
    zorn_ = MakeZorn(VEXIL_STREAM, std::make_unique<FakeZornImplementation>(),
                     PushNotificationManagerOptions().zorn_token_ttl_secs,
                     nullptr, &network);
    std::vector<std::string> done;
    zorn_->Subscribe("at", "st", "A", TopicRecorder(&done, "A"));
    zorn_->Subscribe("at", "st", "B", [&](Status status) {
      TopicRecorder(&done, "B")(status);
      if (c.name == kAnswer) throw orvo::testing::HostError();
    });
    EXPECT_THAT(NextRequestBody(), HasSubstr("'B'"));
    // Held here: the instrumentation keeps only a weak reference.
    auto door = std::make_shared<LineDoor>(
        orvo::testing::RaiseInside(*c.line != '\0' ? c.line : "\n"));
    Instrumentation::Initialize(door);
    EXPECT_THROW(http_.Respond(http_.size() - 1, c.code, c.body),
                 orvo::testing::HostError);
    Instrumentation::Initialize(log_);
    EXPECT_THAT(done, ElementsAre(c.heard));
    EXPECT_THAT(NextRequestBody(), HasSubstr("'A'"));
    zorn_.reset();
  }
}

// A host that performs a request inside Execute may let what its reply's
// hooks raise out of Execute, into the token's grant that sent it: the
// queue still gets its turn.
TEST_F(ZornSubscriptionTest, AGrantWhoseRequestRaisesLeavesTheQueueItsTurn) {
  std::vector<std::string> done;
  zorn_->Subscribe("at", "st", "A", TopicRecorder(&done, "A"));
  zorn_->Subscribe("at", "st", "B", TopicRecorder(&done, "B"));
  http_.InsideNextExecute([this] { http_.Respond(http_.size() - 1, 503, ""); });
  auto door = std::make_shared<LineDoor>(
      orvo::testing::RaiseInside("got unexpected response code"));
  Instrumentation::Initialize(door);
  EXPECT_THROW(executor_.AdvanceAndRun(clock_, kTokenWaitMs),
               orvo::testing::HostError);
  Instrumentation::Initialize(log_);
  EXPECT_THAT(done, ElementsAre("B TEMPORARILY_UNAVAILABLE"));
  EXPECT_THAT(NextRequestBody(), HasSubstr("'A'"));
}

}  // namespace
}  // namespace invalidations
}  // namespace orvo
