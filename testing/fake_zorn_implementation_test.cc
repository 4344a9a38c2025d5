/*
 * Checks the scriptable push-channel fake the state-machine suites rely on: recorded calls wait
 * until the test completes them, in any order; scripts complete a call before it returns and may
 * re-enter the fake; a connection ends only once its cancel flag is set; contract breaches raise
 * nonfatal failures; and recorded calls outlive the fake. Each test builds its own fake and drives
 * it through the channel interface and the fake's call handles.
 */
#include "testing/fake_zorn_implementation.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace orvo {
namespace testing {
namespace {

using invalidations::ZornAuthData;
using invalidations::internal::ZornImplementation;
using kesta::ds::AUTH_ERROR;
using kesta::ds::CANCELLED;
using kesta::ds::Status;
using kesta::ds::SUCCESS;

// Only the token value is set, since the fake's reuse answer reads nothing else.
ZornAuthData WithToken(const std::string& value) {
  ZornAuthData data;
  data.token.set_value(value);
  return data;
}

// An unset flag, which the fake's Connect requires.
std::shared_ptr<std::atomic<bool>> Flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

TEST(FakeZornImplementationTest, CompletesLaterInAnyOrder) {
  FakeZornImplementation fake;
  ZornImplementation& channel = fake;
  std::vector<std::string> results;
  EXPECT_TRUE(channel.CanReuseAuthData(WithToken("a")));
  // Default auth data has an empty token, so the fake answers with whatever auth data the test
  // completes it with, here "new".
  channel.Initialize(ZornAuthData(), [&](Status s, const ZornAuthData& d) {
    results.push_back("init " + d.token.value());
  });
  channel.Ack(WithToken("a"), "m1",
              [&](Status s) { results.push_back("ack m1"); });
  channel.Ack(WithToken("a"), "m2",
              [&](Status s) { results.push_back("ack m2"); });
  channel.PurgeAuthData(WithToken("a"),
                        [&](Status s) { results.push_back("purge"); });
  // Nothing answers until the test completes a call, so no callback has run yet.
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"CanReuseAuthData", "Initialize",
                                      "Ack m1", "Ack m2", "PurgeAuthData"}));
  EXPECT_TRUE(fake.reuse_queries()[0] == WithToken("a"));

  // Completing against the call order shows callbacks fire only on Complete: m2, purge, init, then
  // m1.
  fake.ack_calls()[1]->Complete(SUCCESS);
  fake.purge_calls()[0]->Complete(SUCCESS);
  fake.initialize_calls()[0]->Complete(SUCCESS, WithToken("new"));
  // A failed status still runs the callback; only SUCCESS would also feed the exchange timer.
  fake.ack_calls()[0]->Complete(AUTH_ERROR);
  EXPECT_EQ(results, (std::vector<std::string>{"ack m2", "purge", "init new",
                                               "ack m1"}));
  EXPECT_TRUE(fake.ack_calls()[0]->done());
  EXPECT_EQ(fake.ack_calls()[1]->message_id(), "m2");

  // Reuse is judged per credential.
  EXPECT_FALSE(channel.CanReuseAuthData(ZornAuthData()));
  // Revocation is per token value: "a" fails after Revoke while "new" still passes.
  EXPECT_TRUE(channel.CanReuseAuthData(WithToken("a")));
  fake.Revoke("a");
  EXPECT_FALSE(channel.CanReuseAuthData(WithToken("a")));
  EXPECT_TRUE(channel.CanReuseAuthData(WithToken("new")));
}

TEST(FakeZornImplementationTest, ScriptsCompleteBeforeTheCallReturns) {
  FakeZornImplementation fake;
  fake.set_purge_script(
      [](FakeZornImplementation::StatusCall& call) { call.Complete(SUCCESS); });
  fake.set_connect_script([](FakeZornImplementation::ConnectCall& call) {
    call.Connected();
  });
  bool purged = false;
  fake.PurgeAuthData(ZornAuthData(), [&](Status s) { purged = true; });
  EXPECT_TRUE(purged);

  // A script may re-enter the channel from the callback it fires.
  int connects = 0;
  // Each on_connected opens another connection, whose script calls Connected again: connects goes
  // 1, 2, 3, and the third stops, so three calls are recorded.
  std::function<void(Status)> on_connected = [&](Status s) {
    if (++connects < 3) {
      // These six-argument calls use the base class's Connect, brought in by the fake's
      // using-declaration.
      fake.Connect(ZornAuthData(), Flag(), on_connected, nullptr, nullptr,
                   nullptr);
    }
  };
  fake.Connect(ZornAuthData(), Flag(), on_connected, nullptr, nullptr,
               nullptr);
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(fake.connect_calls().size(), 3u);
}

TEST(FakeZornImplementationTest, ConnectionLifecycle) {
  FakeZornImplementation fake;
  std::vector<std::string> events;
  const std::shared_ptr<std::atomic<bool>> flag = Flag();
  fake.Connect(
      WithToken("t"), flag, [&](Status s) { events.push_back("connected"); },
      [&](const std::string& id, const std::string& topic,
          const Json::Value& data) {
        events.push_back(id + " " + topic + " " + data["version"].asString());
      },
      [&] { events.push_back("drain"); },
      [&](Status s) { events.push_back("error"); });
  auto call = fake.connect_calls()[0];
  EXPECT_EQ(flag, call->cancel_flag());
  EXPECT_FALSE(flag->load());

  call->Connected();
  Json::Value data;
  data["version"] = "41";
  call->Notify("m1", "/topics/a", data);
  call->Notify("m2", "/topics/b", data);
  // While the flag is unset the sweep leaves the connection open.
  fake.EndCancelledConnections();
  EXPECT_FALSE(call->ended());

  // Setting the flag plays the state machine's cancel; the connection still waits for the host's
  // client to end it.
  flag->exchange(true);
  EXPECT_TRUE(call->cancelled());
  // The host's client sees the flag and ends the request.
  fake.EndCancelledConnections(CANCELLED);
  EXPECT_TRUE(call->ended());
  // The end arrives through on_error, after the two notifications in delivery order.
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "m1 /topics/a 41",
                                              "m2 /topics/b 41", "error"}));
}

TEST(FakeZornImplementationTest, ContractBreachesFailTheTest) {
  FakeZornImplementation fake;
  fake.Ack(ZornAuthData(), "m", [](Status) {});
  fake.ack_calls()[0]->Complete(SUCCESS);
  // The second Complete is refused with a nonfatal failure and does not run the callback again.
  EXPECT_NONFATAL_FAILURE(fake.ack_calls()[0]->Complete(SUCCESS),
                          "Ack m completed twice");

  fake.Connect(ZornAuthData(), Flag(), [](Status) {}, nullptr, [] {},
               nullptr);
  auto call = fake.connect_calls()[0];
  // Drain ends the connection and drops its callbacks, so any later event is refused.
  call->Drain();
  EXPECT_NONFATAL_FAILURE(call->Error(CANCELLED),
                          "Error on a connection that has ended");
  EXPECT_NONFATAL_FAILURE(call->Connected(), "Connected on a connection");

  // The caller holds the flag before the request goes out.
  EXPECT_NONFATAL_FAILURE(
      fake.Connect(ZornAuthData(), nullptr, nullptr, nullptr, nullptr,
                   nullptr),
      "Connect needs a cancel flag, not yet set");
  EXPECT_NONFATAL_FAILURE(
      fake.Connect(ZornAuthData(), std::make_shared<std::atomic<bool>>(true),
                   nullptr, nullptr, nullptr, nullptr),
      "Connect needs a cancel flag, not yet set");
}

TEST(FakeZornImplementationTest, CallsOutliveTheFake) {
  std::shared_ptr<FakeZornImplementation::ConnectCall> call;
  Status ended_with = SUCCESS;
  {
    auto fake = std::make_unique<FakeZornImplementation>();
    fake->Connect(ZornAuthData(), Flag(), nullptr, nullptr, nullptr,
                  [&](Status s) { ended_with = s; });
    call = fake->connect_calls()[0];
  }
  // The handle keeps the call alive after the fake is destroyed, so its stored on_error still
  // runs.
  call->Error(CANCELLED);
  EXPECT_EQ(ended_with, CANCELLED);
}

}  // namespace
}  // namespace testing
}  // namespace orvo
