#include "invalidations/vexil_stream.h"

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/post_http_delegate.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/channel_events.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_delegate.h"
#include "testing/host_doors.h"
#include "testing/interrupting_host.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;
using HttpError = testing::FakeNetworkDelegate::HttpError;

constexpr char kBase[] = "https://stream.test";

ZornAuthData TokenOnly(const std::string& value) {
  ZornAuthData auth_data;
  auth_data.token.set_value(value);
  auth_data.token.set_creation_time_ms(1);
  return auth_data;
}

// `head` and then spaces up to `past` bytes beyond the most of a short
// reply that is kept.
std::string Padded(const std::string& head, int64_t past) {
  return head + std::string(kMaxShortReplyBytes + past - head.size(), ' ');
}

// One frame of the bind response: the decimal length line, then the text.
std::string Frame(const std::string& json) {
  return std::to_string(json.size()) + "\n" + json;
}

std::string DataJson(const std::string& id, const std::string& topic,
                     const std::string& data) {
  return R"([[7,[{"message_id":")" + id + R"(","from":")" + topic +
         R"(","data":)" + data + "}]]]";
}

class VexilStreamTest : public testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    channel_ = Make();
  }

  std::unique_ptr<ZornImplementation> Make() {
    return CreateVexilStream("123456789012", kBase, 604800, &network_,
                             &metrics_, &http_);
  }

  // Opens a bind request and answers it with 200; returns its index.
  size_t Bind() { return OpenDownstream(TokenOnly("tok")); }

  std::vector<std::string> Errors() { return Lines(LogLevel::kError); }
};

TEST_F(VexilStreamTest, ReusesOnlyATokenWithoutCredentials) {
  EXPECT_TRUE(channel_->CanReuseAuthData(TokenOnly("t")));
  ZornAuthData old = TokenOnly("t");
  old.token.set_creation_time_ms(-1000000000000);  // Age plays no part.
  EXPECT_TRUE(channel_->CanReuseAuthData(old));
  EXPECT_FALSE(channel_->CanReuseAuthData(TokenOnly("")));
  EXPECT_FALSE(channel_->CanReuseAuthData(ZornAuthData()));
  for (int field = 0; field < 3; ++field) {
    ZornAuthData auth_data = TokenOnly("t");
    ZornCredentials& c = auth_data.credentials;
    (field == 0 ? c.mutable_client_id()
                : field == 1 ? c.mutable_security_token()
                             : c.mutable_version_info())
        ->assign("x");
    EXPECT_FALSE(channel_->CanReuseAuthData(auth_data)) << field;
  }
}

TEST_F(VexilStreamTest, SubscribeRequest) {
  channel_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
  ASSERT_EQ(http_.size(), 1u);
  const RequestContext& context = http_.context(0);
  EXPECT_EQ(context.http_method, HttpMethod::POST);
  EXPECT_EQ(context.url, "https://stream.test/vexil/connect/subscribe");
  EXPECT_THAT(context.headers,
              ElementsAre(std::make_pair(std::string("Content-Type"),
                                         std::string(
                                             "application/x-www-form-"
                                             "urlencoded"))));
  EXPECT_TRUE(context.has_body_data_sender);
  EXPECT_FALSE(context.has_async_data_reader);
  EXPECT_TRUE(context.bounded_duration);
  EXPECT_EQ(context.max_idle_seconds, -1);
  EXPECT_EQ(http_.Body(0), "authorized_entity=123456789012&ttl=604800");
  EXPECT_EQ(context.request_body_size, 41);
  EXPECT_EQ(metrics_.assertion_count(), 0);
}

TEST_F(VexilStreamTest, SubscribeFormEscapesTheEntityAndPrintsANegativeTtl) {
  auto channel = CreateVexilStream("a&b=c", kBase, -5, &network_, &metrics_,
                                   &http_);
  channel->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
  EXPECT_EQ(http_.Body(0), "authorized_entity=a%26b%3Dc&ttl=-5");
}

TEST_F(VexilStreamTest, InitializeWithReusableDataIsAnAssertionButSubscribes) {
  channel_->Initialize(TokenOnly("t"), [](Status, const ZornAuthData&) {});
  EXPECT_EQ(http_.size(), 1u);
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "Initialize");
  EXPECT_THAT(Errors(), ElementsAre("Assertion failed: "
                                    "!CanReuseAuthData(partial_auth_data)"));
}

TEST_F(VexilStreamTest, SubscribeReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    Status status;
    std::string token;
    std::string error;
  };
  const std::string masked = "<masked 15 bytes>";
  const Case cases[] = {
      {kesta::ds::SUCCESS, 200, R"({"token":"abc"})", kesta::ds::SUCCESS,
       "abc", ""},
      {kesta::ds::SUCCESS, 201, R"({"token":123})", kesta::ds::SUCCESS, "123",
       ""},
      {kesta::ds::SUCCESS, 200, R"({"token":true})", kesta::ds::SUCCESS,
       "true", ""},
      {kesta::ds::SUCCESS, 202, R"({"token":"abc"})",
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to get Zorn token with error code 202: " + masked},
      {kesta::ds::SUCCESS, 401, R"({"token":"abc"})",
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to get Zorn token with error code 401: " + masked},
      {kesta::ds::SUCCESS, 0, "", kesta::ds::INVALID_ARGUMENT, "",
       "Failed to get Zorn token with error code 0: <masked 0 bytes>"},
      {kesta::ds::SUCCESS, 200, R"({"token":"abc")",
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: <masked 14 bytes>"},
      {kesta::ds::SUCCESS, 200, R"(["token","abc"])",
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: " + masked},
      {kesta::ds::SUCCESS, 200, R"({"token":["a"]})",
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: " + masked},
      {kesta::ds::SUCCESS, 200, R"({"token":{}})", kesta::ds::INVALID_ARGUMENT,
       "", "Failed to parse Initialize json: <masked 12 bytes>"},
      {kesta::ds::SUCCESS, 200, R"({"token":""})", kesta::ds::INVALID_ARGUMENT,
       "", "Zorn token missing in Initialize json: <masked 12 bytes>"},
      {kesta::ds::SUCCESS, 200, R"({"other":"x"})",
       kesta::ds::INVALID_ARGUMENT, "",
       "Zorn token missing in Initialize json: <masked 13 bytes>"},
      {kesta::ds::SUCCESS, 200, "null", kesta::ds::INVALID_ARGUMENT, "",
       "Zorn token missing in Initialize json: <masked 4 bytes>"},
      {kesta::ds::CANCELLED, 200, R"({"token":"abc"})", kesta::ds::CANCELLED,
       "", ""},
      // A reply of exactly the bound is whole; one past it is ended there
      // and judged by its code and the part kept, whatever the host's end.
      {kesta::ds::SUCCESS, 200, Padded(R"({"token":"abc"})", 0),
       kesta::ds::SUCCESS, "abc", ""},
      {kesta::ds::GENERIC_ERROR, 200, Padded(R"({"token":"abc"})", 1),
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to parse Initialize json: <masked 65536 bytes>"},
      {kesta::ds::CANCELLED, 503, Padded("<html>", 1 << 20),
       kesta::ds::INVALID_ARGUMENT, "",
       "Failed to get Zorn token with error code 503: <masked 65536 bytes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + " " + std::to_string(c.code));
    provider_->Clear();
    std::vector<std::pair<Status, ZornAuthData>> results;
    channel_->Initialize(ZornAuthData(),
                         [&](Status status, const ZornAuthData& auth_data) {
                           results.emplace_back(status, auth_data);
                         });
    size_t i = http_.size() - 1;
    if (c.code != 0) http_.Code(i, c.code);
    if (!c.body.empty()) http_.Chunk(i, c.body);
    http_.Complete(i, c.transport);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, c.status);
    ZornAuthData expected;
    if (!c.token.empty()) {
      expected.token.set_value(c.token);
      expected.token.set_creation_time_ms(1577836800000);
    }
    EXPECT_EQ(results[0].second, expected);
    EXPECT_TRUE(results[0].second.credentials.client_id().empty());
    if (c.error.empty()) {
      EXPECT_THAT(Errors(), IsEmpty());
    } else {
      EXPECT_THAT(Errors(), ElementsAre(c.error));
    }
  }
  // Registration replies are judged without the network delegate.
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

TEST_F(VexilStreamTest, BindRequestEscapesTheToken) {
  auto flag = events_.Connect(*channel_, TokenOnly("a b/c+=%\xC8"));
  ASSERT_EQ(http_.size(), 1u);
  const RequestContext& context = http_.context(0);
  EXPECT_EQ(context.http_method, HttpMethod::GET);
  EXPECT_EQ(context.url,
            "https://stream.test/vexil/connect/bind?token=a%20b%2Fc%2B%3D%25%"
            "C8");
  EXPECT_THAT(context.headers, IsEmpty());
  EXPECT_FALSE(context.has_body_data_sender);
  EXPECT_EQ(context.request_body_size, -1);
  EXPECT_FALSE(context.bounded_duration);
  EXPECT_EQ(context.max_idle_seconds, -1);
  EXPECT_EQ(flag, http_.delegate(0).should_cancel_request());
  EXPECT_FALSE(flag->load());
  char buffer[4];
  EXPECT_EQ(http_.delegate(0).OnRequestDataRequested(buffer, 4), 0u);
  EXPECT_TRUE(http_.delegate(0).IsOnline());
  EXPECT_EQ(metrics_.assertion_count(), 0);

  events_.Connect(*channel_, ZornAuthData());
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "Connect");
  EXPECT_EQ(http_.size(), 2u);
}

TEST_F(VexilStreamTest, AckRequestAndReplies) {
  channel_->Ack(TokenOnly("tok"), "m1", events_.OnDone());
  ASSERT_EQ(http_.size(), 1u);
  const RequestContext& context = http_.context(0);
  EXPECT_EQ(context.http_method, HttpMethod::POST);
  EXPECT_EQ(context.url, "https://stream.test/vexil/connect/ack");
  EXPECT_THAT(context.headers,
              ElementsAre(std::make_pair(std::string("Content-Type"),
                                         std::string("application/json"))));
  EXPECT_EQ(http_.Body(0), "{'token': 'tok',message_id: 'm1'}");
  EXPECT_EQ(context.request_body_size, 33);
  EXPECT_TRUE(context.bounded_duration);

  http_.Respond(0, 200, "ignored");
  channel_->Ack(TokenOnly("tok"), "m2", events_.OnDone());
  http_.Respond(1, 401, "denied");
  channel_->Ack(TokenOnly("tok"), "m3", events_.OnDone());
  http_.Respond(2, 503, "");
  channel_->Ack(TokenOnly("tok"), "m4", events_.OnDone());
  http_.Complete(3, kesta::ds::TEMPORARILY_UNAVAILABLE);
  // Replies past the bound: judged by their code, whatever the host's end.
  const std::string page = Padded("<p>", 1 << 20);
  channel_->Ack(TokenOnly("tok"), "m5", events_.OnDone());
  http_.Code(4, 401);
  http_.Chunk(4, page);
  http_.Complete(4, kesta::ds::CANCELLED);
  channel_->Ack(TokenOnly("tok"), "m6", events_.OnDone());
  http_.Code(5, 200);
  http_.Chunk(5, page);
  http_.Complete(5, kesta::ds::GENERIC_ERROR);
  EXPECT_TRUE(http_.Cancelled(4));
  EXPECT_TRUE(http_.Cancelled(5));
  EXPECT_THAT(events_.events(),
              ElementsAre("done SUCCESS", "done AUTH_ERROR",
                          "done TEMPORARILY_UNAVAILABLE",
                          "done TEMPORARILY_UNAVAILABLE", "done AUTH_ERROR",
                          "done SUCCESS"));
  EXPECT_THAT(Errors(), ElementsAre("Ack failure AUTH_ERROR denied",
                                    "Ventor Ack got unexpected response code "
                                    "503",
                                    "Ack failure TEMPORARILY_UNAVAILABLE ",
                                    "Ack failure AUTH_ERROR " +
                                        page.substr(0, kMaxShortReplyBytes)));
  // Under this channel's own file, whose level governs the line.
  for (const auto& line : provider_->lines()) {
    if (line.text.find("Ack failure") != std::string::npos) {
      EXPECT_THAT(line.text, ::testing::HasSubstr("] vexil_stream.cc:"));
    }
  }
  EXPECT_THAT(network_.http_errors(),
              ElementsAre(HttpError{VEXIL_STREAM, 401},
                          HttpError{VEXIL_STREAM, 503},
                          HttpError{VEXIL_STREAM, 401}));

  channel_->Ack(ZornAuthData(), "m7", events_.OnDone());
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "Ack");
  EXPECT_EQ(http_.size(), 7u);
}

TEST_F(VexilStreamTest, EachQuickRequestIsTimedOnItsOwn) {
  // The path's time is what one request takes over it: the subscribe
  // request is one exchange, and so is each acknowledgement; the bind
  // request is none.
  std::vector<int64_t> timed;
  channel_->TimeExchangesWith([&](int64_t ms) { timed.push_back(ms); });
  channel_->Initialize(ZornAuthData(), [](Status, const ZornAuthData&) {});
  clock_.AdvanceMillis(300);
  http_.Respond(0, 200, R"({"token":"tok"})");
  EXPECT_THAT(timed, ElementsAre(300));

  const size_t bind = Bind();
  channel_->Ack(TokenOnly("tok"), "m", events_.OnDone());
  clock_.AdvanceMillis(50);
  http_.Respond(http_.size() - 1, 200, "");
  http_.Complete(bind);
  EXPECT_THAT(events_.events(), ElementsAre("done SUCCESS", "drain"));
  EXPECT_THAT(timed, ElementsAre(300, 50));
}

TEST_F(VexilStreamTest, PurgeSucceedsAtOnceWithoutARequest) {
  channel_->PurgeAuthData(TokenOnly("tok"), events_.OnDone());
  EXPECT_THAT(events_.events(), ElementsAre("done SUCCESS"));
  EXPECT_TRUE(http_.empty());
}

TEST_F(VexilStreamTest, EverySplitOfTheStreamGivesTheSameNotifications) {
  const std::string stream =
      Frame(DataJson("m1", "topic/a", R"({"k":"v"})")) +
      Frame(R"([[8,[{"message_id":"","from":"x"}]]])") +
      Frame(DataJson("m2", "t", "[1,2]")) +
      Frame(R"([[9,[{"message_type":"control","control_type":"CONNECTION_DRAINING"}]]])") +
      Frame(R"([[10,[{"message_id":7,"from":"t"}]]])");
  const std::vector<std::string> expected = {
      R"(notify m1 topic/a {"k":"v"})", "notify m2 t [1,2]",
      "notify 7 t null", "drain"};

  auto run = [&](const testing::Deliveries& deliveries) {
    size_t i = Bind();
    for (const auto& delivery : deliveries) Deliver(i, delivery);
    EXPECT_FALSE(cancel_->load());
    http_.Complete(i);
    EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    EXPECT_THAT(Errors(), IsEmpty());
  };

  testing::ForEverySplit(stream, run);
  std::vector<std::string> byte_chunks;
  for (char c : stream) byte_chunks.push_back(std::string(1, c));
  run({byte_chunks});
}

TEST_F(VexilStreamTest, LengthLinesThatCanNeverBeSatisfiedCancelAtOnce) {
  const std::string json = DataJson("m", "t", "1");
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string bad = "Bad message length line, cancel connection request";
  const std::string big = "Message size too big, cancel connection request";
  const Case cases[] = {
      {"12a", bad},
      {"[1]", bad},
      {"12\r\n" + json, bad},
      {"\n\n[", bad},
      {std::to_string(json.size()) + "\n\n" + json, bad},
      {"1\n2\n[", bad},
      {"10001\n", big},
      {"9996\n[", big},
      {"99999999999999999999999999\n", big},
      {std::string(10001, '\n'), big},
      {std::string(10001, '0'), big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::ChannelEvents::JsonText(c.input.substr(0, 30)));
    size_t i = Bind();
    Deliver(i, {c.input});
    EXPECT_TRUE(cancel_->load());
    EXPECT_THAT(Errors(), ElementsAre(c.error));
    // Nothing more is taken in once the connection is being cancelled.
    Deliver(i, {Frame(json)});
    EXPECT_THAT(events_.events(), IsEmpty());
    EXPECT_THAT(Errors(), ElementsAre(c.error));
    http_.Complete(i, kesta::ds::CANCELLED);
    EXPECT_THAT(events_.events(), ElementsAre("error TEMPORARILY_UNAVAILABLE"));
  }
  EXPECT_EQ(metrics_.assertion_count(), 0);
}

TEST_F(VexilStreamTest, ACutOfItsOwnEndsAsRetryableWhateverTheHostSays) {
  // Ending a reply it cannot read is the client's own error, to be retried:
  // never the server's drain, nor the CANCELLED a host gives every request
  // whose flag it saw. A request ended before the cut, by its caller or by a
  // message of death, keeps the host's status.
  const std::string good = Frame(DataJson("m", "t", "1"));
  const std::string death = Frame(
      R"([[0,[{"category":"DataMessageOfDeath","message_id":"x"}]]])");
  const std::string own = "error TEMPORARILY_UNAVAILABLE";
  struct Case {
    const char* name;
    bool caller_ended_it = false;
    std::string input;
    // The events before the end.
    std::vector<std::string> events;
    // The end is the host's.
    bool hosts = false;
  };
  const Case cases[] = {
      {"bad length line", false, good + "12a", {"notify m t 1"}},
      {"frame past the bound", false, good + "10001\n", {"notify m t 1"}},
      {"zero length", false, "0\n[]", {}},
      {"message of death first", false, death + good + "12a", {"notify m t 1"},
       true},
      {"caller first", true, good + "12a", {"notify m t 1"}, true},
  };
  for (const Status host : {kesta::ds::CANCELLED, kesta::ds::SUCCESS,
                            kesta::ds::GENERIC_ERROR,
                            kesta::ds::UNAVAILABLE_WHILE_OFFLINE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", ended " << kesta::ds::Status_Name(host));
      size_t i = Bind();
      if (c.caller_ended_it) cancel_->exchange(true);
      Deliver(i, {c.input});
      EXPECT_TRUE(cancel_->load());
      http_.Complete(i, host);
      std::vector<std::string> expected = c.events;
      if (!c.hosts) {
        expected.push_back(own);
      } else if (host == kesta::ds::SUCCESS) {
        expected.push_back("drain");
      } else {
        expected.push_back("error " + kesta::ds::Status_Name(host));
      }
      EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    }
  }

  // A cut met only while reading what was held at the end ends it too.
  for (const Status host : {kesta::ds::SUCCESS, kesta::ds::CANCELLED}) {
    SCOPED_TRACE(kesta::ds::Status_Name(host));
    events_.Clear();
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    channel_->Connect(
        TokenOnly("tok"), cancel_, events_.OnConnected(),
        [&](const std::string& id, const std::string& topic,
            const Json::Value& data) {
          events_.OnNotification()(id, topic, data);
          if (id == "m1") throw testing::HostError();
        },
        events_.OnDrain(), events_.OnError());
    const size_t i = http_.size() - 1;
    http_.Code(i, 200);
    EXPECT_THROW(Deliver(i, {Frame(DataJson("m1", "t", "1")) +
                             Frame(DataJson("m2", "t", "2")) + "1\n\n["}),
                 testing::HostError);
    http_.Complete(i, host);
    EXPECT_THAT(events_.events(),
                ElementsAre("connected SUCCESS", "notify m1 t 1",
                            "notify m2 t 2", own));
  }
}

TEST_F(VexilStreamTest, ZeroLengthIsAnAssertionAndCancels) {
  size_t i = Bind();
  Deliver(i, {"0\n", "[]"});
  EXPECT_TRUE(cancel_->load());
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "ReadValue");
  EXPECT_THAT(Errors(),
              ElementsAre("Assertion failed: value_length_ > 0",
                          "Bad message length line, cancel connection "
                          "request"));
}

TEST_F(VexilStreamTest, ZeroLengthStopsReadingBeforeItIsReported) {
  // A host may raise from the assertion's report: the request is cancelled
  // all the same, and nothing is read again.
  testing::AssertionDoor raising([] { throw testing::HostError(); });
  channel_ = CreateVexilStream("123456789012", kBase, 604800, &network_,
                               &raising, &http_);
  size_t i = Bind();
  EXPECT_THROW(Deliver(i, {"0\n", "[]"}), testing::HostError);
  EXPECT_TRUE(cancel_->load());
  Deliver(i, {Frame(DataJson("m", "t", "1"))});
  http_.Complete(i, kesta::ds::CANCELLED);
  EXPECT_EQ(raising.assertion_count(), 1);
  EXPECT_THAT(events_.events(), ElementsAre("error TEMPORARILY_UNAVAILABLE"));
}

TEST_F(VexilStreamTest, LeadingLineFeedsBelongToTheLengthLine) {
  size_t i = Bind();
  const std::string json = DataJson("m", "t", "1");
  Deliver(i, {"\n\n" + Frame(json)});
  EXPECT_THAT(events_.events(), ElementsAre("notify m t 1"));
  EXPECT_FALSE(cancel_->load());
}

TEST_F(VexilStreamTest, LineFeedsThatEndADeliveryWaitForTheLengthLine) {
  // Line feeds between frames may end a delivery: the digits that follow in
  // the next one complete the line.
  const std::string first = DataJson("m1", "t", "1");
  const std::string second = DataJson("m2", "t", "2");
  for (const std::string& gap : {std::string("\n"), std::string("\n\n")}) {
    SCOPED_TRACE(gap.size());
    size_t i = Bind();
    Deliver(i, {Frame(first) + gap});
    Deliver(i, {gap});
    Deliver(i, {Frame(second)});
    EXPECT_THAT(events_.events(), ElementsAre("notify m1 t 1", "notify m2 t 2"));
    EXPECT_FALSE(cancel_->load());
    EXPECT_THAT(Errors(), IsEmpty());
    events_.Clear();
  }
}

TEST_F(VexilStreamTest, FrameLimitCountsOnlyWhatIsNotYetConsumed) {
  // A 16 KiB delivery of whole frames is healthy.
  size_t i = Bind();
  std::string delivery;
  int frames = 0;
  while (delivery.size() < 16384) {
    delivery += Frame(DataJson("m" + std::to_string(frames++), "t",
                               '"' + std::string(900, 'x') + '"'));
  }
  Deliver(i, {delivery});
  EXPECT_FALSE(cancel_->load());
  EXPECT_EQ(events_.events().size(), static_cast<size_t>(frames));

  // A frame of exactly 10000 bytes, line included, fits; one more does not.
  for (size_t total : {10000u, 10001u}) {
    SCOPED_TRACE(total);
    i = Bind();
    std::string json = DataJson("big", "t", "\"\"");
    json.insert(json.size() - 3, std::string(total - 5 - json.size(), ' '));
    ASSERT_EQ(Frame(json).size(), total);
    std::string frame = Frame(json);
    Deliver(i, {frame.substr(0, 3000)});
    Deliver(i, {frame.substr(3000)});
    EXPECT_EQ(cancel_->load(), total > 10000);
    EXPECT_EQ(events_.events().size(), total > 10000 ? 0u : 1u);
  }
}

TEST_F(VexilStreamTest, FrameShapes) {
  struct Case {
    std::string json;
    std::string event;  // "" when nothing is delivered.
    bool unexpected;
  };
  const Case cases[] = {
      {DataJson("m", "t", R"({"k":"v"})"), R"(notify m t {"k":"v"})", false},
      {R"([[0,[{"message_id":"m"}]]])", "notify m  null", false},
      {R"([[0,[{"message_id":"m","from":null,"data":null}]]])",
       "notify m  null", false},
      {R"([[0,[{"message_id":true,"from":1.5}]]])", "notify true 1.5 null",
       false},
      {R"([[0,[{"from":"t"}]]])", "", false},
      {R"([[0,[{}]]])", "", false},
      {R"([[0,[{"message_id":["m"]}]]])", "", true},
      {R"([[0,[{"message_id":"m","from":{}}]]])", "", true},
      {R"([[0,["m"]]])", "", true},
      {R"([[0,[[]]]])", "", true},
      {R"([[0,[{},{}]]])", "", true},
      {R"([[0,{"a":{}}]])", "", true},
      {R"([{"a":0,"b":[{}]}])", "", true},
      {R"({"a":[[0,[{}]]]})", "", true},
      {R"([[0,[{}]],[0,[{}]]])", "", true},
      {R"([[0]])", "", true},
      {R"([])", "", true},
      {R"("text")", "", true},
      {"[[0,[{\"message_id\":\"m\"}]]", "", true},
      {"[[0,[" + std::string(3000, '[') + std::string(3000, ']') + "]]]", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    size_t i = Bind();
    Deliver(i, {Frame(c.json) + Frame(DataJson("after", "t", "0"))});
    std::vector<std::string> expected;
    if (!c.event.empty()) expected.push_back(c.event);
    expected.push_back("notify after t 0");
    EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    if (c.unexpected) {
      EXPECT_THAT(Errors(), ElementsAre("unexpected json format, ignoring " +
                                        c.json));
    } else {
      EXPECT_THAT(Errors(), IsEmpty());
    }
    EXPECT_FALSE(cancel_->load());
  }
}

TEST_F(VexilStreamTest, AFrameIsReadWholeBeforeItsNotificationGoesOut) {
  // The notification reaches the host, which may deliver more of the stream
  // from inside or raise (a Python error travels through as an exception):
  // either way the next frame is read on its own.
  const std::string second = Frame(DataJson("m2", "t", "2"));
  for (bool reenter : {false, true}) {
    SCOPED_TRACE(reenter);
    std::vector<std::string> seen;
    HttpDelegate* delegate = nullptr;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    channel_->Connect(
        TokenOnly("tok"), cancel_, events_.OnConnected(),
        [&](const std::string& id, const std::string&, const Json::Value&) {
          seen.push_back(id);
          if (id != "m1") return;
          if (!reenter) throw std::runtime_error("host error");
          testing::Deliver(*delegate, {second});
        },
        events_.OnDrain(), events_.OnError());
    const size_t i = http_.size() - 1;
    http_.Code(i, 200);
    delegate = &http_.delegate(i);
    const std::string first = Frame(DataJson("m1", "t", "1"));
    if (reenter) {
      Deliver(i, {first});
    } else {
      EXPECT_THROW(Deliver(i, {first}), std::runtime_error);
      Deliver(i, {second});
    }
    EXPECT_THAT(seen, ElementsAre("m1", "m2"));
    EXPECT_FALSE(cancel_->load());
    EXPECT_THAT(Errors(), IsEmpty());
  }
}

TEST_F(VexilStreamTest, EveryFrameOnceInOrderWhateverTheHostDoesInside) {
  // Frames end inside deliveries, so what follows a notification is still
  // unread when the host acts.
  const std::string stream =
      Frame(DataJson("m1", "t", "1")) +
      Frame(R"([[8,[{"message_id":"","from":"x"}]]])") +
      Frame(DataJson("m2", "t", "2")) + Frame(DataJson("m3", "t", "3")) +
      Frame(R"([[9,[{"message_type":"control","control_type":"CONNECTION_DRAINING"}]]])") +
      Frame(DataJson("m4", "t", "4"));
  testing::InterruptingHost host([this] { return Make(); }, &http_,
                                 &events_);
  host.PlayEveryWay(
      TokenOnly("tok"), stream, &cancel_,
      [&](testing::HostMove move, int raised) {
        EXPECT_THAT(events_.events(),
                    ElementsAre("notify m1 t 1", "notify m2 t 2",
                                "notify m3 t 3", "notify m4 t 4", "drain"));
        EXPECT_FALSE(cancel_->load());
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_EQ(raised > 0, testing::Raises(move));
        provider_->Clear();
      });
}

TEST_F(VexilStreamTest, TheEndComesAfterEveryFrameItHolds) {
  // A host may end the reply from inside a call out of the reader (a nested
  // event loop in a notification or an acknowledgement's Execute) and free
  // the request at once: the frames the reader still holds reach the host
  // first, then the end, as it stands once they are read.
  const std::string frames = Frame(DataJson("m1", "t", "1")) +
                             Frame(DataJson("m2", "t", "2")) +
                             Frame(DataJson("m3", "t", "3"));
  const std::vector<std::string> heard = {"notify m1 t 1", "notify m2 t 2",
                                          "notify m3 t 3"};
  struct Case {
    std::string stream;
    Status end;
    std::string last;
  };
  const Case cases[] = {
      {frames, kesta::ds::CANCELLED, "error CANCELLED"},
      {frames, kesta::ds::GENERIC_ERROR, "error GENERIC_ERROR"},
      // A cut in what was still held decides the end.
      {frames + "12a", kesta::ds::SUCCESS, "error TEMPORARILY_UNAVAILABLE"},
  };
  testing::InterruptingHost host([this] { return Make(); }, &http_,
                                 &events_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    host.EndWith(c.end);
    std::vector<std::string> expected = heard;
    expected.push_back(c.last);
    host.PlayEveryWay(
        TokenOnly("tok"), c.stream, &cancel_,
        [&](testing::HostMove move, int raised) {
          EXPECT_THAT(events_.events(), ElementsAreArray(expected));
          EXPECT_EQ(raised > 0, testing::Raises(move));
          provider_->Clear();
        },
        {std::begin(testing::kEndsInside), std::end(testing::kEndsInside)});
  }
}

TEST_F(VexilStreamTest, OnlyTheFrameWhoseLogLineRaisesGoesUnheard) {
  // The host's log hook may raise too, here from inside the lines about
  // messages r2 and r4: the others are read, in order.
  provider_ = std::make_shared<testing::LineDoor>(
      testing::RaiseInside(R"("message_id":"r)"));
  Instrumentation::Initialize(provider_);
  const std::string stream =
      Frame(DataJson("m1", "t", "1")) + Frame(DataJson("r2", "t", "2")) +
      Frame(DataJson("m3", "t", "3")) + Frame(DataJson("r4", "t", "4")) +
      Frame(DataJson("m5", "t", "5"));
  testing::InterruptingHost host([this] { return Make(); }, &http_,
                                 &events_);
  host.PlayEveryWay(
      TokenOnly("tok"), stream, &cancel_,
      [&](testing::HostMove, int raised) {
        EXPECT_THAT(events_.events(),
                    ElementsAre("notify m1 t 1", "notify m3 t 3",
                                "notify m5 t 5", "drain"));
        EXPECT_FALSE(cancel_->load());
        EXPECT_THAT(Errors(), IsEmpty());
        EXPECT_GT(raised, 0);
        provider_->Clear();
      },
      {testing::HostMove::kNothing});
}

TEST_F(VexilStreamTest, AnOutcomeIsHeardWhateverItsLineDoes) {
  // A native host's log hook may raise on the line that goes with how a
  // request ended or is to end. The host's call gets the error, and the
  // outcome still holds: the state machine would wait for it for ever, and
  // the service's stop would be lost.
  struct Case {
    const char* line;  // Raises inside the line that holds this.
    // Makes the request and delivers its reply; the host's call raises.
    std::function<void()> run;
    std::vector<std::string> heard;
  };
  auto initialized = [this](Status status, const ZornAuthData&) {
    events_.OnDone()(status);
  };
  // A bind reply that ends as the host ends it: at the cancel flag it
  // stops reading and completes with CANCELLED, else it reads to the
  // server's end.
  auto bind = [this](std::string body) {
    return [this, body] {
      const size_t i = Bind();
      try {
        Deliver(i, {body});
      } catch (const testing::HostError&) {
        http_.Complete(i, cancel_->load() ? kesta::ds::CANCELLED
                                          : kesta::ds::SUCCESS);
        throw;
      }
      http_.Complete(i);
    };
  };
  const Case cases[] = {
      {"Got successful response without drain message", bind(""),
       {"drain"}},
      {"Got DataMessageOfDeath",
       bind(Frame(R"([[0,[{"category":"DataMessageOfDeath","message_id":"x"}]]])") +
            Frame(DataJson("m1", "t", "1"))),
       {"notify m1 t 1", "error CANCELLED"}},
      {"Ack failure",
       [this] {
         channel_->Ack(TokenOnly("tok"), "m", events_.OnDone());
         http_.Respond(http_.size() - 1, 401, "why");
       },
       {"done AUTH_ERROR"}},
      {"Failed to get Zorn token with error code",
       [&] {
         channel_->Initialize(ZornAuthData(), initialized);
         http_.Respond(http_.size() - 1, 500, "");
       },
       {"done INVALID_ARGUMENT"}},
      {"Zorn token missing",
       [&] {
         channel_->Initialize(ZornAuthData(), initialized);
         http_.Respond(http_.size() - 1, 200, R"({"token":""})");
       },
       {"done INVALID_ARGUMENT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    provider_ = std::make_shared<testing::LineDoor>(
        testing::RaiseInside(c.line));
    Instrumentation::Initialize(provider_);
    events_.Clear();
    EXPECT_THROW(c.run(), testing::HostError);
    EXPECT_THAT(events_.events(), ElementsAreArray(c.heard));
  }
}

TEST_F(VexilStreamTest, WhatWaitsBehindTheReadIsBounded) {
  // Behind the delivery it reads the reader takes in at most 10000 bytes and
  // one more delivery; then it ends the request.
  testing::InterruptingHost host([this] { return Make(); }, &http_,
                                 &events_);
  host.PlayFasterThanRead(
      TokenOnly("tok"),
      [](const std::string& id, size_t bytes) {
        std::string data = "\"\"";
        while (Frame(DataJson(id, "t", data)).size() < bytes) {
          data.insert(1, "x");
        }
        return testing::InterruptingHost::SizedFrame{
            Frame(DataJson(id, "t", data)), "notify " + id + " t " + data};
      },
      10000, &cancel_, [&] {
        EXPECT_TRUE(cancel_->load());
        // Said once, however many deliveries come after the cut.
        EXPECT_THAT(Errors(), ElementsAre("Message size too big, cancel "
                                          "connection request"));
        provider_->Clear();
      });
}

TEST_F(VexilStreamTest, TheCutIsSaidOnceEvenToAHostThatDeliversFromItsLine) {
  // A host may deliver more from inside the line that says the stream was
  // cut. Said once, that ends there; said again at every delivery, each line
  // would nest one more delivery, until the stack runs out. This host stops
  // after a hundred.
  HttpDelegate* delegate = nullptr;
  int nested = 0;
  provider_ = std::make_shared<testing::LineDoor>(
      [&](const std::string& line) {
        if (line.find("Message size too big") == std::string::npos ||
            nested == 100) {
          return;
        }
        ++nested;
        testing::Deliver(*delegate, {std::string(10, 'x')});
      });
  Instrumentation::Initialize(provider_);
  // The bound behind a read under way: from inside the first notification,
  // with m2 still unread, the host delivers more than may wait.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  channel_->Connect(
      TokenOnly("tok"), cancel_, events_.OnConnected(),
      [&](const std::string& id, const std::string& topic,
          const Json::Value& data) {
        events_.OnNotification()(id, topic, data);
        if (id != "m1") return;
        for (int n = 0; n < 3; ++n) {
          testing::Deliver(*delegate, {std::string(6000, 'x')});
        }
      },
      events_.OnDrain(), events_.OnError());
  const size_t i = http_.size() - 1;
  http_.Code(i, 200);
  delegate = &http_.delegate(i);
  Deliver(i, {Frame(DataJson("m1", "t", "1")) + Frame(DataJson("m2", "t", "2"))});
  EXPECT_TRUE(cancel_->load());
  EXPECT_EQ(nested, 1);
  EXPECT_THAT(Errors(), ElementsAre("Message size too big, cancel connection "
                                    "request"));
  http_.Complete(i, kesta::ds::CANCELLED);
  EXPECT_THAT(events_.events(),
              ElementsAre("connected SUCCESS", "notify m1 t 1", "notify m2 t 2",
                          "error TEMPORARILY_UNAVAILABLE"));
}

TEST_F(VexilStreamTest, MessageOfDeathCancelsButFramesAfterItStillArrive) {
  // However the bytes are cut, frames behind the message of death are
  // delivered, and so is what arrives after the flag was set, by the reader
  // or by the state machine.
  const std::string stream =
      Frame(R"([[0,[{"category":"DataMessageOfDeath","message_id":"x"}]]])") +
      Frame(DataJson("m1", "t", "1")) + Frame(DataJson("m2", "t", "2"));
  testing::ForEverySplit(stream, [&](const testing::Deliveries& deliveries) {
    size_t i = Bind();
    for (const auto& delivery : deliveries) Deliver(i, delivery);
    EXPECT_TRUE(cancel_->load());
    http_.Complete(i, kesta::ds::CANCELLED);
    EXPECT_THAT(events_.events(), ElementsAre("notify m1 t 1", "notify m2 t 2",
                                              "error CANCELLED"));
    EXPECT_THAT(provider_->messages(),
                ::testing::Contains(
                    "Got DataMessageOfDeath, cancel Zorn connection request"));
  });

  size_t i = Bind();
  cancel_->exchange(true);
  Deliver(i, {Frame(DataJson("m3", "t", "3"))});
  EXPECT_THAT(events_.events(), ElementsAre("notify m3 t 3"));

  // A category of another kind is an ordinary frame.
  i = Bind();
  Deliver(i, {Frame(R"([[0,[{"category":["DataMessageOfDeath"],"message_id":"x"}]]])")});
  EXPECT_FALSE(cancel_->load());
  EXPECT_THAT(events_.events(), ElementsAre("notify x  null"));
}

TEST_F(VexilStreamTest, Completions) {
  struct Case {
    int code;  // 0: none reported.
    std::vector<std::string> frames;
    Status transport;
    std::vector<std::string> events;
    std::string info;
    // The caller ended the request before its code arrived.
    bool cancelled_first = false;
  };
  const std::string drain_frame = Frame(
      R"([[1,[{"message_type":"control","control_type":"CONNECTION_DRAINING"}]]])");
  const Case cases[] = {
      {200, {drain_frame}, kesta::ds::SUCCESS, {"connected SUCCESS", "drain"},
       ""},
      {200,
       {},
       kesta::ds::SUCCESS,
       {"connected SUCCESS", "drain"},
       "Got successful response without drain message, draining anyway."},
      {200,
       {drain_frame},
       kesta::ds::CANCELLED,
       {"connected SUCCESS", "error CANCELLED"},
       ""},
      {401,
       {},
       kesta::ds::SUCCESS,
       {"connected AUTH_ERROR", "error AUTH_ERROR"},
       ""},
      {503,
       {},
       kesta::ds::SUCCESS,
       {"connected TEMPORARILY_UNAVAILABLE", "error TEMPORARILY_UNAVAILABLE"},
       ""},
      // A reply the reader ended at its code reports that code's status,
      // whatever the host completes the ended request with.
      {401,
       {},
       kesta::ds::CANCELLED,
       {"connected AUTH_ERROR", "error AUTH_ERROR"},
       ""},
      {503,
       {},
       kesta::ds::GENERIC_ERROR,
       {"connected TEMPORARILY_UNAVAILABLE", "error TEMPORARILY_UNAVAILABLE"},
       ""},
      // Ended by the caller first: the host's status, as for any other end.
      {401,
       {},
       kesta::ds::CANCELLED,
       {"connected AUTH_ERROR", "error CANCELLED"},
       "",
       true},
      {0, {}, kesta::ds::SUCCESS, {"error UNKNOWN_STATUS"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    events_.Clear();
    provider_->Clear();
    network_.ClearHttpErrors();
    auto cancel = events_.Connect(*channel_, TokenOnly("tok"));
    size_t i = http_.size() - 1;
    if (c.cancelled_first) cancel->exchange(true);
    if (c.code != 0) http_.Code(i, c.code);
    // Nothing in an error reply's body is needed: it is ended at its code.
    EXPECT_EQ(cancel->load(),
              c.cancelled_first || (c.code != 0 && c.code != 200));
    for (const std::string& frame : c.frames) Deliver(i, {frame});
    http_.Complete(i, c.transport);
    EXPECT_THAT(events_.events(), ElementsAreArray(c.events));
    EXPECT_EQ(provider_->Logged(c.info), !c.info.empty());
    if (c.code == 200 || c.code == 0) {
      EXPECT_THAT(network_.http_errors(), IsEmpty());
    } else {
      EXPECT_THAT(network_.http_errors(),
                  ElementsAre(HttpError{VEXIL_STREAM, c.code}));
    }
  }
}

TEST_F(VexilStreamTest, ErrorRepliesEndWithTheirCodeWhateverTheirBody) {
  // Servers send error pages, often chunked; none of it is a frame, and the
  // reply is ended as soon as its code is known.
  const std::string page =
      "<html><body><h1>401 Unauthorized</h1>" + std::string(12000, 'x') +
      "</body></html>";
  struct Case {
    int code;
    std::vector<std::string> chunks;
    Status status;
  };
  const Case cases[] = {
      {401, {page.substr(0, 7), page.substr(7, 5000), page.substr(5007)},
       kesta::ds::AUTH_ERROR},
      {503, {R"({"error":{"code":503,)", R"("message":"try later"}})"},
       kesta::ds::TEMPORARILY_UNAVAILABLE},
      {500, {"12\n", Frame(DataJson("m", "t", "1"))},
       kesta::ds::TEMPORARILY_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    events_.Clear();
    auto cancel = events_.Connect(*channel_, TokenOnly("tok"));
    const size_t i = http_.size() - 1;
    http_.Code(i, c.code);
    EXPECT_TRUE(cancel->load());
    for (const std::string& chunk : c.chunks) Deliver(i, {chunk});
    http_.Complete(i);
    const std::string name = kesta::ds::Status_Name(c.status);
    EXPECT_THAT(events_.events(),
                ElementsAre("connected " + name, "error " + name));
  }
}

TEST_F(VexilStreamTest, HostileInputNeverCrashes) {
  std::mt19937 random(1234);
  auto byte = [&] { return static_cast<char>(random() & 0xff); };
  const std::string alphabet = "0123456789\n\r[]{}\",:x";
  for (int round = 0; round < 300; ++round) {
    size_t i = Bind();
    std::string input;
    const size_t size = random() % 3000;
    for (size_t n = 0; n < size; ++n) {
      input += round % 2 ? byte() : alphabet[random() % alphabet.size()];
    }
    if (round % 3 == 0) input = Frame(input);
    DeliverInRandomPieces(i, input, random, 500);
    http_.Complete(i);
  }
  // Frames of hostile JSON that fit the framing.
  for (const std::string& json :
       {std::string(9990, '['), "[[0,[{\"message_id\":" + std::string(9000, '{') + "}]]]",
        std::string("[[0,[{\"message_id\":\"\\ud800\"}]]]"),
        std::string("[[0,[{\"message_id\":1e999999}]]]")}) {
    size_t i = Bind();
    Deliver(i, {Frame(json)});
    http_.Complete(i);
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
