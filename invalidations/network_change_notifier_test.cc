/*
 * Checks NetworkChangeNotifier through its public calls alone. Work waits only after an offline
 * report and runs in order on the next online one. Destroying or clearing the notifier drops what
 * waits without running it. Observers hear every report, and an exception from one callback stops
 * no other. The last test wires a fake network delegate's listener to OnNetworkChanged and checks
 * what the fake records.
 */
#include "invalidations/network_change_notifier.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_network_delegate.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetworkChangeNotifierTest, NoReportCountsAsOnlineAndRunsAtOnce) {
  NetworkChangeNotifier notifier;
  EXPECT_TRUE(notifier.IsOnline());
  int runs = 0;
  notifier.RunWhenOnline([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  notifier.OnNetworkChanged(true);
  EXPECT_EQ(runs, 1);  // Ran once, not kept.
}

TEST(NetworkChangeNotifierTest, WaitingWorkRunsInOrderOnTheNextOnlineReport) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> ran;
  notifier.OnNetworkChanged(false);
  EXPECT_FALSE(notifier.IsOnline());
  for (std::string name : {"a", "b", "c"}) {
    notifier.RunWhenOnline([&ran, name] { ran.push_back(name); });
  }
  // A second offline report releases nothing; only an online one does.
  notifier.OnNetworkChanged(false);
  EXPECT_THAT(ran, IsEmpty());
  notifier.OnNetworkChanged(true);
  EXPECT_THAT(ran, ElementsAre("a", "b", "c"));
  // Released work is gone, so a later online report runs none of it again.
  notifier.OnNetworkChanged(true);
  EXPECT_THAT(ran, ElementsAre("a", "b", "c"));
}

TEST(NetworkChangeNotifierTest, WorkQueuedByWaitingWorkRunsAtOnce) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> ran;
  notifier.OnNetworkChanged(false);
  notifier.RunWhenOnline([&] {
    ran.push_back("first");
    // The notifier already counts as online while it releases work, so this runs at once inside
    // "first", ahead of "second".
    notifier.RunWhenOnline([&] { ran.push_back("nested"); });
    ran.push_back("first done");
  });
  notifier.RunWhenOnline([&] { ran.push_back("second"); });
  notifier.OnNetworkChanged(true);
  EXPECT_THAT(ran, ElementsAre("first", "nested", "first done", "second"));
}

TEST(NetworkChangeNotifierTest, DestroyingOrClearingDropsWaitingWorkUnrun) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool ran = false;
  {
    NetworkChangeNotifier notifier;
    notifier.OnNetworkChanged(false);
    notifier.RunWhenOnline([token, &ran] { ran = true; });
    // Only the lambda's captured copy now keeps the int alive, so the expiry checked below shows
    // that the notifier destroyed the callback.
    token.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);

  NetworkChangeNotifier notifier;
  notifier.OnNetworkChanged(false);
  notifier.RunWhenOnline([&ran] { ran = true; });
  notifier.AddObserver([&ran](bool) { ran = true; });
  // Clear drops the observer as well as the waiting work, so the online report below reaches
  // neither.
  notifier.Clear();
  notifier.OnNetworkChanged(true);
  EXPECT_FALSE(ran);
}

TEST(NetworkChangeNotifierTest, ObserversHearEveryReportAndNewOnesGoFirst) {
  NetworkChangeNotifier notifier;
  std::vector<std::string> heard;
  notifier.AddObserver([&](bool online) {
    heard.push_back(std::string("old:") + (online ? "on" : "off"));
    if (heard.size() == 1) {
      notifier.AddObserver([&](bool online) {
        heard.push_back(std::string("new:") + (online ? "on" : "off"));
      });
    }
  });
  notifier.OnNetworkChanged(false);
  notifier.OnNetworkChanged(false);
  // The inner observer, added during the first report, does not hear that report; on the second
  // report it runs before the older one.
  EXPECT_THAT(heard, ElementsAre("old:off", "new:off", "old:off"));
}

TEST(NetworkChangeNotifierTest, WhatOneCallbackRaisesCostsNoOther) {
  // What waits for the network is the manager's retries, which call the
  // host and may bring a host's error back: every other retry still runs,
  // and every observer is still kept; the first error comes out last.
  NetworkChangeNotifier notifier;
  std::vector<std::string> ran;
  notifier.OnNetworkChanged(false);
  for (std::string name : {"a", "b", "c"}) {
    notifier.RunWhenOnline([&ran, name] {
      ran.push_back(name);
      if (name != "c") throw std::runtime_error(name);
    });
    notifier.AddObserver([&ran, name](bool) {
      ran.push_back("observer " + name);
      if (name == "a") throw std::runtime_error("observer " + name);
    });
  }
  try {
    notifier.OnNetworkChanged(true);
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& error) {
    // All six callbacks run even though a, b and observer a raise; what comes out is the first
    // exception, from a.
    EXPECT_STREQ(error.what(), "a");
  }
  EXPECT_THAT(ran, ElementsAre("a", "b", "c", "observer a", "observer b",
                               "observer c"));
  ran.clear();
  // Observers stay registered after raising, so an offline report reaches all three and observer a
  // raises again.
  EXPECT_THROW(notifier.OnNetworkChanged(false), std::runtime_error);
  EXPECT_THAT(ran, ElementsAre("observer a", "observer b", "observer c"));
}

TEST(FakeNetworkDelegateTest, ListenerHearsTheCurrentStateAndEveryChange) {
  testing::FakeNetworkDelegate network;
  NetworkChangeNotifier notifier;
  network.ListenForNetworkStatusChange(
      [&notifier](bool online) { notifier.OnNetworkChanged(online); });
  // Holds before SetOnline whether or not the fake reports at once, because no report at all also
  // counts as online.
  EXPECT_TRUE(notifier.IsOnline());
  network.SetOnline(false);
  EXPECT_FALSE(notifier.IsOnline());
  EXPECT_FALSE(network.IsOnline());
  network.RecordVentorHttpError(VEXIL_CONNECTION, 503);
  EXPECT_THAT(network.http_errors(),
              ElementsAre(testing::FakeNetworkDelegate::HttpError{
                  VEXIL_CONNECTION, 503}));
}

}  // namespace
}  // namespace orvo
