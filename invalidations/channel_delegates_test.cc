#include "invalidations/channel_delegates.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/channel_events.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_network_delegate.h"
#include "testing/host_doors.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using HttpError = testing::FakeNetworkDelegate::HttpError;

// Reads nothing: what the channels' readers do with the body is their own
// suites' business.
class BareDownstream : public DownstreamDelegate {
 public:
  BareDownstream(NetworkDelegate* network, MetricsDelegate* metrics,
                 testing::ChannelEvents* events)
      : DownstreamDelegate(VEXIL_STREAM, network, metrics,
                           events->OnConnected(), events->OnNotification(),
                           events->OnDrain(), events->OnError()) {}

  // What a reader does with a body it cannot read.
  bool Cut() { return CutUnreadable(); }
  // What the stream reader does with a message of death.
  void Stop() { StopAsTheServiceAsks(); }

 protected:
  void ReadResponseData(ChunkedBuffer* buffer) override {}
  void ReadHeldThen(std::function<void()> end) override { end(); }
  void OnSuccessfulResponse() override { on_drain_(); }
};

class DownstreamDelegateTest : public testing::CapturingInstrumentationTest {
 protected:
  testing::FakeNetworkDelegate network_;
  testing::CountingMetricsDelegate metrics_;
  testing::ChannelEvents events_;
};

TEST_F(DownstreamDelegateTest, TheCodeThatEndedTheRequestIsItsOutcome) {
  // Codes after the one that ended the request (a redirect's next hop, a
  // second reply) change nothing, and however the host ends the request it
  // is never the server's normal end, which would connect again at once.
  // An interim code announces the final one and ends nothing.
  struct Case {
    std::vector<int> codes;
    Status host;
    bool ended;
    std::vector<std::string> events;
    // The codes recorded as HTTP errors.
    std::vector<int> recorded;
  };
  const std::string unavailable = "TEMPORARILY_UNAVAILABLE";
  const Case cases[] = {
      {{200}, kesta::ds::SUCCESS, false, {"connected SUCCESS", "drain"}, {}},
      {{503, 200},
       kesta::ds::CANCELLED,
       true,
       {"connected " + unavailable, "error " + unavailable},
       {503}},
      {{503, 200},
       kesta::ds::SUCCESS,
       true,
       {"connected " + unavailable, "error " + unavailable},
       {503}},
      {{302, 200},
       kesta::ds::SUCCESS,
       true,
       {"connected " + unavailable, "error " + unavailable},
       {302}},
      {{401, 503, 200},
       kesta::ds::GENERIC_ERROR,
       true,
       {"connected AUTH_ERROR", "error AUTH_ERROR"},
       {401}},
      {{100, 200},
       kesta::ds::SUCCESS,
       false,
       {"connected " + unavailable, "connected SUCCESS", "drain"},
       {100}},
      {{103, 100, 200},
       kesta::ds::SUCCESS,
       false,
       {"connected " + unavailable, "connected " + unavailable,
        "connected SUCCESS", "drain"},
       {103, 100}},
      {{100, 503, 200},
       kesta::ds::CANCELLED,
       true,
       {"connected " + unavailable, "connected " + unavailable,
        "error " + unavailable},
       {100, 503}},
      // No final code ever came: the host's end decides.
      {{100},
       kesta::ds::CANCELLED,
       false,
       {"connected " + unavailable, "error CANCELLED"},
       {100}},
      {{100},
       kesta::ds::SUCCESS,
       false,
       {"connected " + unavailable, "error " + unavailable},
       {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.codes[0] << ".. (" << c.codes.size() << " codes), "
                 << kesta::ds::Status_Name(c.host));
    events_.Clear();
    network_.ClearHttpErrors();
    BareDownstream delegate(&network_, &metrics_, &events_);
    for (int code : c.codes) delegate.OnResponseCodeReceived(code);
    EXPECT_EQ(delegate.ShouldCancelRequest(), c.ended);
    testing::Deliver(delegate, {"<html>"});
    delegate.OnResponseComplete(c.host);
    EXPECT_THAT(events_.events(), ElementsAreArray(c.events));
    std::vector<HttpError> recorded;
    for (int code : c.recorded) recorded.push_back({VEXIL_STREAM, code});
    EXPECT_THAT(network_.http_errors(), ElementsAreArray(recorded));
  }
}

TEST_F(DownstreamDelegateTest, AReaderCutEndsAsItsOwnRetryableError) {
  // Whatever status the host completes a request the reader cut with, it is
  // the client's own error: never a drain, never the host's CANCELLED. An end
  // that came first, at a failing code or from the caller, stays the
  // outcome; codes after the cut change nothing.
  struct Case {
    const char* name;
    std::vector<int> codes_before;
    bool caller_first;
    std::vector<int> codes_after;
    std::string end;
  };
  const std::string own = "error TEMPORARILY_UNAVAILABLE";
  const Case cases[] = {
      {"cut", {200}, false, {}, own},
      {"cut, then codes", {200}, false, {503, 401}, own},
      {"a failing code first", {401}, false, {}, "error AUTH_ERROR"},
      {"the caller first", {200}, true, {}, "the host's"},
  };
  for (const Status host :
       {kesta::ds::CANCELLED, kesta::ds::SUCCESS, kesta::ds::GENERIC_ERROR}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", ended " << kesta::ds::Status_Name(host));
      events_.Clear();
      BareDownstream delegate(&network_, &metrics_, &events_);
      for (int code : c.codes_before) delegate.OnResponseCodeReceived(code);
      if (c.caller_first) delegate.should_cancel_request()->exchange(true);
      EXPECT_TRUE(delegate.Cut());
      EXPECT_FALSE(delegate.Cut());
      EXPECT_TRUE(delegate.ShouldCancelRequest());
      for (int code : c.codes_after) delegate.OnResponseCodeReceived(code);
      events_.Clear();
      delegate.OnResponseComplete(host);
      std::string end = c.end;
      if (end == "the host's") {
        end = host == kesta::ds::SUCCESS
                  ? "drain"
                  : "error " + kesta::ds::Status_Name(host);
      }
      EXPECT_THAT(events_.events(), ElementsAre(end));
    }
  }
}

TEST_F(DownstreamDelegateTest, TheReaderTellsItsCutAtOnceAndOnce) {
  // The caller judges the connection by the reader's own end of it, for a
  // reply it cannot read or at the service's word, and may not hold the
  // flag yet (a host that runs the whole reply inside Execute): it hears of
  // it when it happens, before the end, once, also after its own cancel.
  // The service's stop keeps the host's status. An end at a failing code
  // or by the host is no cut. Steps: 'c' the reader's cut, 's' the
  // service's stop, 'x' the caller's cancel.
  struct Case {
    const char* name;
    int code;
    const char* steps;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"cut", 200, "cc", {"cut", "error TEMPORARILY_UNAVAILABLE"}},
      {"the caller first", 200, "xc", {"cut", "error CANCELLED"}},
      {"the service's stop", 200, "ss", {"cut", "error CANCELLED"}},
      {"the service's stop, then a cut", 200, "sc",
       {"cut", "error CANCELLED"}},
      {"a cut, then the service's stop", 200, "cs",
       {"cut", "error TEMPORARILY_UNAVAILABLE"}},
      {"a failing code", 503, "", {"error TEMPORARILY_UNAVAILABLE"}},
      {"the host's end", 200, "", {"error CANCELLED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    BareDownstream delegate(&network_, &metrics_, &events_);
    std::vector<std::string> cuts;
    delegate.TellCutTo([&cuts] { cuts.push_back("cut"); });
    delegate.OnResponseCodeReceived(c.code);
    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'c') delegate.Cut();
      if (*step == 's') delegate.Stop();
      if (*step == 'x') delegate.should_cancel_request()->exchange(true);
      EXPECT_TRUE(delegate.should_cancel_request()->load());
    }
    events_.Clear();
    delegate.OnResponseComplete(kesta::ds::CANCELLED);
    std::vector<std::string> heard = cuts;
    heard.insert(heard.end(), events_.events().begin(), events_.events().end());
    EXPECT_THAT(heard, ElementsAreArray(c.events));
  }
}

// A native host's hooks may raise on what goes with a mapped code: the
// assertion of a missing code, the network delegate's record, the ERROR line.
// The host's call gets the error, and the outcome is heard all the same: an
// acknowledgement's status, which Zorn's queue waits for, and a downstream
// ended at its code, whose error page may never end.
class RaisingHostTest : public testing::CapturingInstrumentationTest {
 protected:
  enum class Hook { kAssertion, kRecord, kLine };

  void RaiseIn(Hook hook) {
    raising_ = hook;
    provider_ = std::make_shared<testing::LineDoor>(
        [this](const std::string& line) {
          if (raising_ == Hook::kLine &&
              line.find("got unexpected response code") != std::string::npos) {
            throw testing::HostError();
          }
        });
    Instrumentation::Initialize(provider_);
  }

  Hook raising_ = Hook::kLine;
  testing::HttpErrorDoor network_{[this] {
    if (raising_ == Hook::kRecord) throw testing::HostError();
  }};
  testing::AssertionDoor metrics_{[this] {
    if (raising_ == Hook::kAssertion) throw testing::HostError();
  }};
  testing::ChannelEvents events_;
};

TEST_F(RaisingHostTest, AMappedCodeIsHeardWhateverItsRecordAndLineDo) {
  struct Case {
    const char* name;
    Hook hook;
    int code;
    Status status;
  };
  const Case cases[] = {
      {"the assertion", Hook::kAssertion, 0, kesta::ds::TEMPORARILY_UNAVAILABLE},
      {"the record", Hook::kRecord, 503, kesta::ds::TEMPORARILY_UNAVAILABLE},
      {"the record", Hook::kRecord, 401, kesta::ds::AUTH_ERROR},
      {"the line", Hook::kLine, 503, kesta::ds::TEMPORARILY_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " raises at " << c.code);
    RaiseIn(c.hook);
    const std::string status = kesta::ds::Status_Name(c.status);

    events_.Clear();
    AckDelegate ack(VEXIL_CONNECTION, &network_, &metrics_, "m",
                    [](Status, const std::string&) {}, events_.OnDone());
    ack.OnResponseCodeReceived(c.code);
    EXPECT_THROW(ack.OnResponseComplete(kesta::ds::SUCCESS),
                 testing::HostError);
    EXPECT_THAT(events_.events(), ElementsAre("done " + status));

    events_.Clear();
    BareDownstream downstream(&network_, &metrics_, &events_);
    EXPECT_THROW(downstream.OnResponseCodeReceived(c.code),
                 testing::HostError);
    EXPECT_TRUE(downstream.ShouldCancelRequest());
    downstream.OnResponseComplete(kesta::ds::CANCELLED);
    EXPECT_THAT(events_.events(),
                ElementsAre("connected " + status, "error " + status));
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
