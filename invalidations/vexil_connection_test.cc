/*
 * Checks the channel that CreateVexilConnection builds, driving it through the fake network,
 * metrics, HTTP recorder, clock and log provider that the ChannelTest fixture supplies. The first
 * tests cover setup and requests: whether stored auth data can be reused, the check-in followed by
 * registration, purging, and the downstream and acknowledgement requests, each judged by its code
 * and its body. The rest feed the downstream reply's StreamBody bytes to the channel's reader in
 * many splits and orders. Hosts raise or re-enter from callbacks and log hooks, and every frame
 * must still be heard once, in order. Bodies past 10001 bytes, or bodies that can never parse,
 * must be cut once and end as a retryable error. ReferenceReader reparses after every byte so a
 * randomized run can compare against it.
 */
#include "invalidations/vexil_connection.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/post_http_delegate.h"
#include "nimbra/rpc/stream_body.pb.h"
#include "nimbra/ventor/vexil/connection/v1alpha1/connection_api.pb.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/channel_events.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_delegate.h"
#include "testing/host_doors.h"
#include "testing/interrupting_host.h"
#include "testing/recording_http_client.h"
#include "testing/wire.h"
#include "testing/wire_cases.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;
using nimbra::ventor::vexil::connection::v1alpha1::ConnectDownstreamResponse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FromHex;
using Header = std::pair<std::string, std::string>;
using HttpError = testing::FakeNetworkDelegate::HttpError;

// Complete() stamps tokens with this time by default. Registration results are expected to carry
// it as the token's creation time because the channel reads the same fake clock.
constexpr int64_t kNowMillis = 1577836800000;  // The fake clock's wall time.
// Equals the 604800 seconds that Make passes to CreateVexilConnection, times 1000. A token created
// exactly this long ago must be refused, and one created a millisecond later must be kept.
constexpr int64_t kTtlMillis = 604800000;

// Sets all three credential fields. CanReuseAuthData refuses data in which any one of them is
// empty.
ZornCredentials Credentials(const std::string& id, const std::string& secret,
                            const std::string& info) {
  ZornCredentials credentials;
  credentials.set_client_id(id);
  credentials.set_security_token(secret);
  credentials.set_version_info(info);
  return credentials;
}

// Returns auth data that is complete in every field. Only the token's creation time varies, so
// callers can age the token relative to kNowMillis; Complete(0) is far older than the lifetime.
ZornAuthData Complete(int64_t created = kNowMillis) {
  ZornAuthData auth_data;
  auth_data.credentials = Credentials("id", "secret", "ver");
  auth_data.token.set_value("reg");
  auth_data.token.set_creation_time_ms(created);
  return auth_data;
}

// One StreamBody frame holding one pushed message.
std::string DataFrame(const std::string& id, const std::string& topic,
                      const std::map<std::string, std::string>& data) {
  // The map entries become the message's data, which the fixture's events render as a JSON object,
  // or as null when the map is empty. The serialized response is the single element of the
  // StreamBody.
  ConnectDownstreamResponse response;
  auto* message = response.mutable_message();
  message->set_message_id(id);
  message->set_topic(topic);
  for (const auto& entry : data) (*message->mutable_data())[entry.first] =
      entry.second;
  nimbra::rpc::StreamBody frame;
  frame.add_messages(response.SerializeAsString());
  return frame.SerializeAsString();
}

// The ChannelTest base supplies network_, metrics_, http_, clock_, events_, provider_, cancel_ and
// the Lines, Deliver and OpenDownstream helpers; SetUp builds channel_ with the key "key".
class VexilConnectionTest : public testing::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    channel_ = Make("key");
  }

  // Every endpoint and the 604800-second lifetime are fixed, so only the API key differs between
  // channels. ConnectAndAckRequests shows the key reaching the X-Nimb-Api-Key header.
  std::unique_ptr<ZornImplementation> Make(const std::string& api_key) {
    return CreateVexilConnection(api_key, "app.id", "123456789012",
                                 "https://conn.test", "https://checkin.test",
                                 "https://register.test", 604800, &network_,
                                 &metrics_, &http_);
  }

  // Initialize's results, as "<status> <auth data>" texts.
  ZornImplementation::InitializeCallback Record() {
    // Appends one entry per call, so results_ shows both what Initialize reported and how many
    // times it reported it.
    return [this](Status status, const ZornAuthData& auth_data) {
      results_.push_back(kesta::ds::Status_Name(status) + " " +
                         Text(auth_data));
    };
  }
  // Empty auth data renders as ",,,,0", which is what every check-in failure is expected to hand
  // back.
  static std::string Text(const ZornAuthData& a) {
    return a.credentials.client_id() + "," + a.credentials.security_token() +
           "," + a.credentials.version_info() + "," + a.token.value() + "," +
           std::to_string(a.token.creation_time_ms());
  }

  // Opens a downstream request and answers it with 200; returns its index.
  size_t Connect() { return OpenDownstream(Complete()); }

  // Only the table-driven cases clear it between runs, so each of the other tests sees every
  // result since SetUp.
  std::vector<std::string> results_;
};

TEST_F(VexilConnectionTest, ReusesCompleteDataUntilTheTokenExpires) {
  // Age exactly kTtlMillis is already expired, while one millisecond less is reusable, so the
  // lifetime's end is exclusive.
  EXPECT_FALSE(channel_->CanReuseAuthData(Complete(kNowMillis - kTtlMillis)));
  EXPECT_TRUE(
      channel_->CanReuseAuthData(Complete(kNowMillis - kTtlMillis + 1)));
  EXPECT_TRUE(channel_->CanReuseAuthData(Complete()));
  // Times and lifetimes near the ends of the range compare exactly, without
  // overflowing.
  EXPECT_TRUE(channel_->CanReuseAuthData(Complete(INT64_MAX)));
  // A creation time of INT64_MIN must count as expired rather than wrapping around when compared
  // with now.
  EXPECT_FALSE(channel_->CanReuseAuthData(Complete(INT64_MIN)));
  // INT64_MAX / 1000 seconds sits at the edge of what fits once converted to milliseconds, and
  // INT64_MAX seconds does not fit at all. With either lifetime, even a token created at time 0
  // must stay reusable.
  for (int64_t ttl_secs : {INT64_MAX / 1000, INT64_MAX}) {
    SCOPED_TRACE(ttl_secs);
    auto lasting = CreateVexilConnection("key", "app.id", "123456789012",
                                         "https://conn.test",
                                         "https://checkin.test",
                                         "https://register.test", ttl_secs,
                                         &network_, &metrics_, &http_);
    // A channel built from these lifetimes must still accept a token created now.
    EXPECT_TRUE(lasting->CanReuseAuthData(Complete()));
    EXPECT_TRUE(lasting->CanReuseAuthData(Complete(0)));
  }
  // A missing token value alone makes otherwise complete data unusable.
  ZornAuthData no_token = Complete();
  no_token.token.clear_value();
  EXPECT_FALSE(channel_->CanReuseAuthData(no_token));
  // Clears one field per pass: 0 is the client id, 1 is the security token and 2 is the version
  // info. Any single empty field must block reuse.
  for (int field = 0; field < 3; ++field) {
    ZornAuthData auth_data = Complete();
    ZornCredentials& c = auth_data.credentials;
    (field == 0 ? c.mutable_client_id()
                : field == 1 ? c.mutable_security_token()
                             : c.mutable_version_info())
        ->clear();
    EXPECT_FALSE(channel_->CanReuseAuthData(auth_data)) << field;
  }
  // A token with no credentials at all is refused too.
  ZornAuthData stream_data;
  stream_data.token.set_value("t");
  EXPECT_FALSE(channel_->CanReuseAuthData(stream_data));
}

TEST_F(VexilConnectionTest, CheckinThenRegistration) {
  // Empty auth data has no credentials, so the first request must be the check-in.
  channel_->Initialize(ZornAuthData(), Record());
  ASSERT_EQ(http_.size(), 1u);
  const RequestContext& checkin = http_.context(0);
  EXPECT_EQ(checkin.http_method, HttpMethod::POST);
  EXPECT_EQ(checkin.url, "https://checkin.test/checkin");
  EXPECT_THAT(checkin.headers,
              ElementsAre(Header("Content-Type", "application/json")));
  // The body is 29 characters long, and request_body_size must report exactly that.
  EXPECT_EQ(http_.Body(0), "{'checkin': {}, 'version': 3}");
  EXPECT_EQ(checkin.request_body_size, 29);
  // The check-in is a bounded exchange, unlike the downstream request, which runs without a
  // duration bound.
  EXPECT_TRUE(checkin.bounded_duration);

  // verdan_id and security_token arrive as JSON numbers larger than 32 bits. They must reappear as
  // exact decimal text in the Authorization header and in the form.
  http_.Respond(0, 200,
                R"({"verdan_id": 4242424242424242, "security_token": 987654321,
                    "version_info": "v&1 2"})");
  EXPECT_THAT(Lines(LogLevel::kInfo),
              ElementsAre("VexilConnection checkin success."));
  ASSERT_EQ(http_.size(), 2u);
  const RequestContext& reg = http_.context(1);
  EXPECT_EQ(reg.http_method, HttpMethod::POST);
  EXPECT_EQ(reg.url, "https://register.test/register");
  EXPECT_THAT(reg.headers,
              ElementsAre(Header("Authorization",
                                 "TamLogin 4242424242424242:987654321"),
                          Header("Content-Type",
                                 "application/x-www-form-urlencoded")));
  // The version info "v&1 2" is form-encoded as v%261%202, so its '&' and space cannot split the
  // field. The form also begins with '&'.
  const std::string form =
      "&device=4242424242424242&info=v%261%202&app=app.id"
      "&sender=123456789012&X-scope=*";
  EXPECT_EQ(http_.Body(1), form);
  EXPECT_EQ(reg.request_body_size, static_cast<int64_t>(form.size()));
  // Initialize reports nothing until the registration has answered.
  EXPECT_THAT(results_, IsEmpty());

  // A 201 reply is accepted. The token is everything after "token=", so "a=b&c" is kept whole,
  // including its '=' and '&'.
  http_.Respond(1, 201, "token=a=b&c");
  EXPECT_THAT(results_, ElementsAre("SUCCESS 4242424242424242,987654321,v&1 "
                                    "2,a=b&c," +
                                    std::to_string(kNowMillis)));
  // A clean setup reports no HTTP errors and trips no metrics assertion.
  EXPECT_THAT(network_.http_errors(), IsEmpty());
  EXPECT_EQ(metrics_.assertion_count(), 0);
}

TEST_F(VexilConnectionTest, EachQuickRequestIsTimedOnItsOwn) {
  // The path's time is what one request takes over it: the check-in and the
  // registration are two exchanges, however close together, and each
  // acknowledgement and purge is one; the downstream request is none.
  std::vector<int64_t> timed;
  // The hook receives one duration per timed exchange, measured on the fake clock.
  channel_->TimeExchangesWith([&](int64_t ms) { timed.push_back(ms); });
  channel_->Initialize(ZornAuthData(), Record());
  // The check-in's reply comes 300 ms after its request, which gives the first timing.
  clock_.AdvanceMillis(300);
  http_.Respond(0, 200,
                R"({"verdan_id": "id", "security_token": "secret",)"
                R"( "version_info": "ver"})");
  // The registration is sent from inside the check-in's reply, so its 200 ms is measured from
  // then.
  clock_.AdvanceMillis(200);
  http_.Respond(1, 200, "token=reg");
  EXPECT_THAT(results_, ElementsAre(::testing::StartsWith("SUCCESS ")));
  EXPECT_THAT(timed, ElementsAre(300, 200));

  // The long-lived downstream request stays open while the acknowledgement and purge run, and it
  // is never timed.
  const size_t downstream = Connect();
  channel_->Ack(Complete(), "m", events_.OnDone());
  clock_.AdvanceMillis(50);
  // The most recent request is the acknowledgement, answered after 50 ms.
  http_.Respond(http_.size() - 1, 200, "");
  channel_->PurgeAuthData(Complete(), events_.OnDone());
  clock_.AdvanceMillis(70);
  http_.Respond(http_.size() - 1, 200, "token=deleted");
  // Completing the downstream request with the recorder's defaults drains it, and adds no fifth
  // timing.
  http_.Complete(downstream);
  EXPECT_THAT(events_.events(),
              ElementsAre("done SUCCESS", "done SUCCESS", "drain"));
  EXPECT_THAT(timed, ElementsAre(300, 200, 50, 70));
}

TEST_F(VexilConnectionTest, CompleteCredentialsSkipTheCheckin) {
  // The credentials are complete but the token is exactly one lifetime old. The check-in is
  // skipped and the registration reuses the stored credentials.
  ZornAuthData expired = Complete(kNowMillis - kTtlMillis);
  channel_->Initialize(expired, Record());
  EXPECT_THAT(Lines(LogLevel::kInfo),
              ElementsAre("VexilConnection checkin credentials already set."));
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.context(0).url, "https://register.test/register");
  // The registration authorizes with the client id and security token from the stored credentials.
  EXPECT_EQ(http_.Header(0, "Authorization"), "TamLogin id:secret");
  http_.Respond(0, 200, "token=new");
  EXPECT_THAT(results_, ElementsAre("SUCCESS id,secret,ver,new," +
                                    std::to_string(kNowMillis)));
  EXPECT_EQ(metrics_.assertion_count(), 0);

  // Data that could simply be reused still gets registered again, but the channel records a
  // metrics assertion naming Initialize.
  channel_->Initialize(Complete(), Record());
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "Initialize");
  EXPECT_EQ(http_.size(), 2u);
  EXPECT_EQ(http_.context(1).url, "https://register.test/register");
}

TEST_F(VexilConnectionTest, CheckinReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    // The masked count in each line is the body's length in bytes; for example, {"verdan_id":"1"}
    // is 17 bytes.
    std::string error;  // The first ERROR line; "" for none.
    Status status;
  };
  // This page is far past kMaxShortReplyBytes. Its line reports only the 65536 bytes kept.
  const std::string page = "<p>" + std::string(1 << 20, 'x');
  // A well-formed reply padded with spaces to one byte past the bound. It must be refused as
  // unparsable even though its JSON is sound.
  std::string reply =
      R"({"verdan_id":"1","security_token":"2","version_info":"3"})";
  reply.resize(kMaxShortReplyBytes + 1, ' ');
  // A 202 code is refused outright, while a 201 reaches the field checks, as the case missing
  // version_info shows. A numeric verdan_id is accepted, but an object as security_token fails to
  // parse. Nesting 5000 deep fails without harm. An empty version_info counts as missing, as does
  // the JSON null. A transport failure without a body passes its own status through with no detail
  // line.
  const Case cases[] = {
      {kesta::ds::SUCCESS, 202, R"({"verdan_id":"1"})",
       "Failed to checkin with error code 202: <masked 17 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 500, "",
       "Failed to checkin with error code 500: <masked 0 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200, "{",
       "Failed to parse checkin json: <masked 1 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200, R"(["verdan_id"])",
       "Failed to parse checkin json: <masked 13 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200,
       R"({"verdan_id":1,"security_token":{"a":1},"version_info":"v"})",
       "Failed to parse checkin json: <masked 59 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200,
       "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "Failed to parse checkin json: <masked 10006 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200,
       R"({"verdan_id":1,"security_token":"s","version_info":""})",
       "verdan_id, security_token or version_info missing from checkin: "
       "<masked 54 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 201, R"({"verdan_id":1,"security_token":"s"})",
       "verdan_id, security_token or version_info missing from checkin: "
       "<masked 36 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::SUCCESS, 200, "null",
       "verdan_id, security_token or version_info missing from checkin: "
       "<masked 4 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::CANCELLED, 200, "", "", kesta::ds::CANCELLED},
      // Past the bound: ended there and judged by the code and the part
      // kept, whatever the host's end; never a sound reply.
      {kesta::ds::CANCELLED, 503, page,
       "Failed to checkin with error code 503: <masked 65536 bytes>",
       kesta::ds::INVALID_ARGUMENT},
      {kesta::ds::GENERIC_ERROR, 200, reply,
       "Failed to parse checkin json: <masked 65536 bytes>",
       kesta::ds::INVALID_ARGUMENT},
  };
  // Each case sends a fresh Initialize with empty data and builds its reply from parts: code,
  // optional body chunk, then the transport's end status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    provider_->Clear();
    results_.clear();
    // Recorded so that the check below can prove no registration followed the failed check-in.
    size_t before = http_.size();
    channel_->Initialize(ZornAuthData(), Record());
    size_t i = http_.size() - 1;
    http_.Code(i, c.code);
    // An empty body is never chunked, so those cases test a reply with no body data at all.
    if (!c.body.empty()) http_.Chunk(i, c.body);
    http_.Complete(i, c.transport);
    EXPECT_EQ(http_.size(), before + 1);  // No registration follows.
    // A failure hands back empty auth data, rendered as ",,,,0".
    EXPECT_THAT(results_, ElementsAre(kesta::ds::Status_Name(c.status) +
                                      " ,,,,0"));
    std::vector<std::string> errors;
    if (!c.error.empty()) errors.push_back(c.error);
    // Every case ends with the failure line carrying the reported status. A detail line comes
    // first only when the case names one.
    errors.push_back("VexilConnection checkin failure: " +
                     kesta::ds::Status_Name(c.status));
    EXPECT_THAT(Lines(LogLevel::kError), ElementsAreArray(errors));
  }
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

TEST_F(VexilConnectionTest, RegistrationReplies) {
  struct Case {
    Status transport;
    int code;
    std::string body;
    std::string token;  // "" for a failure.
    std::string error;
  };
  // The longest reply kept whole, and one that went past it.
  const std::string big(kMaxShortReplyBytes - 6, 'a');
  // Ended CANCELLED by the host, yet judged as a refused reply, because its body went past the
  // bound.
  const std::string huge(1 << 20, 'a');
  // "token=" + big is exactly kMaxShortReplyBytes long and succeeds. One more byte fails. The body
  // built from big.substr(1) plus a newline is also exactly that long and logs 65536 bytes, so the
  // bound is 65536. A token may hold '=', '&' or a NUL byte, but an empty token, a leading space,
  // a newline or a CR refuses it.
  const Case cases[] = {
      {kesta::ds::SUCCESS, 200, "token=x", "x", ""},
      {kesta::ds::SUCCESS, 200, "token==&=", "=&=", ""},
      {kesta::ds::SUCCESS, 200, "token=" + big, big, ""},
      {kesta::ds::SUCCESS, 200, "token=" + big + "a", "",
       "Failed to get register Zorn token from response: <masked 65536 "
       "bytes>"},
      {kesta::ds::CANCELLED, 201, "token=" + huge, "",
       "Failed to get register Zorn token from response: <masked 65536 "
       "bytes>"},
      {kesta::ds::SUCCESS, 200, std::string("token=a\0b", 9),
       std::string("a\0b", 3), ""},
      {kesta::ds::SUCCESS, 200, "token=",
       "", "Failed to get register Zorn token from response: <masked 6 bytes>"},
      {kesta::ds::SUCCESS, 200, " token=x", "",
       "Failed to get register Zorn token from response: <masked 8 bytes>"},
      {kesta::ds::SUCCESS, 200, "Error=PHONE_REGISTRATION_ERROR", "",
       "Failed to get register Zorn token from response: <masked 30 bytes>"},
      {kesta::ds::SUCCESS, 200, "token=ab\ncd", "",
       "Failed to get register Zorn token from response: <masked 11 bytes>"},
      {kesta::ds::SUCCESS, 200, "token=ab\r", "",
       "Failed to get register Zorn token from response: <masked 9 bytes>"},
      {kesta::ds::SUCCESS, 200, "token=" + big.substr(1) + "\n", "",
       "Failed to get register Zorn token from response: <masked 65536 "
       "bytes>"},
      {kesta::ds::SUCCESS, 202, "token=x", "",
       "Failed to get register Zorn token with error code 202: <masked 7 "
       "bytes>"},
      {kesta::ds::TEMPORARILY_UNAVAILABLE, 200, "token=x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    provider_->Clear();
    results_.clear();
    // Complete credentials with a token from time 0 skip the check-in, so the only new request is
    // the registration.
    channel_->Initialize(Complete(0), Record());
    size_t i = http_.size() - 1;
    http_.Code(i, c.code);
    http_.Chunk(i, c.body);
    http_.Complete(i, c.transport);
    // A reply cut at the bound is judged whatever the host ended it with.
    Status status = !c.token.empty() ? kesta::ds::SUCCESS
                    : c.transport != kesta::ds::SUCCESS &&
                            c.body.size() <= kMaxShortReplyBytes
                        ? c.transport
                        : kesta::ds::INVALID_ARGUMENT;
    // On failure the credentials come back unchanged, while the token renders as an empty value
    // with time 0.
    std::string token_text =
        c.token.empty() ? ",0" : c.token + "," + std::to_string(kNowMillis);
    EXPECT_THAT(results_, ElementsAre(kesta::ds::Status_Name(status) +
                                      " id,secret,ver," + token_text));
    // A transport failure within the bound, such as TEMPORARILY_UNAVAILABLE, logs nothing at error
    // level.
    if (c.error.empty()) {
      EXPECT_THAT(Lines(LogLevel::kError), IsEmpty());
    } else {
      EXPECT_THAT(Lines(LogLevel::kError), ElementsAre(c.error));
    }
  }
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

TEST_F(VexilConnectionTest, PurgeDeletesTheRegistration) {
  // Without version info there is nothing to delete. The call completes at once with SUCCESS and
  // sends no request.
  ZornAuthData partial = Complete();
  partial.credentials.clear_version_info();
  channel_->PurgeAuthData(partial, events_.OnDone());
  EXPECT_THAT(events_.events(), ElementsAre("done SUCCESS"));
  EXPECT_TRUE(http_.empty());

  channel_->PurgeAuthData(Complete(), events_.OnDone());
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.context(0).url, "https://register.test/register");
  // The delete request is the registration form with "&delete=1" appended.
  EXPECT_EQ(http_.Body(0),
            "&device=id&info=ver&app=app.id&sender=123456789012"
            "&X-scope=*&delete=1");
  http_.Respond(0, 200, "token=deleted");
  channel_->PurgeAuthData(Complete(), events_.OnDone());
  // A reply without the "token=" prefix counts as refused, which gives INVALID_ARGUMENT.
  http_.Respond(1, 200, "deleted");
  channel_->PurgeAuthData(Complete(), events_.OnDone());
  // A transport failure passes its own status, CANCELLED, to the done callback.
  http_.Complete(2, kesta::ds::CANCELLED);
  EXPECT_THAT(events_.events(),
              ElementsAre("done SUCCESS", "done SUCCESS",
                          "done INVALID_ARGUMENT", "done CANCELLED"));
}

TEST_F(VexilConnectionTest, ConnectAndAckRequests) {
  // An empty key is still sent, as a header with an empty value.
  for (const std::string key : {"key", ""}) {
    SCOPED_TRACE(key);
    // A fresh recorder per key keeps the request indices at 0 and 1.
    http_ = testing::RecordingHttpClient();
    auto channel = Make(key);
    const std::vector<Header> headers = {
        Header("X-Nimb-Api-Key", key),
        Header("Authorization", "checkin id:secret ver"),
        Header("Content-Type", "application/x-protobuf")};

    // Returns the cancel flag handed to the downstream request. The channel's reader raises that
    // same flag when it ends the reply itself.
    auto flag = events_.Connect(*channel, Complete());
    ASSERT_EQ(http_.size(), 1u);
    const RequestContext& connect = http_.context(0);
    EXPECT_EQ(connect.http_method, HttpMethod::GET);
    EXPECT_EQ(connect.url, "https://conn.test/v1alpha1:connectDownstream");
    EXPECT_THAT(connect.headers, ElementsAreArray(headers));
    // The downstream request is a GET with no body, no duration bound and a 7200-second idle
    // limit.
    EXPECT_FALSE(connect.has_body_data_sender);
    EXPECT_EQ(connect.request_body_size, -1);
    EXPECT_FALSE(connect.bounded_duration);
    EXPECT_EQ(connect.max_idle_seconds, 7200);
    EXPECT_EQ(flag, http_.delegate(0).should_cancel_request());

    channel->Ack(Complete(), "m", events_.OnDone());
    const RequestContext& ack = http_.context(1);
    EXPECT_EQ(ack.http_method, HttpMethod::POST);
    EXPECT_EQ(ack.url, "https://conn.test/v1alpha1:ack");
    EXPECT_THAT(ack.headers, ElementsAreArray(headers));
    // For the message id "m", the acknowledgement's protobuf body is exactly these five bytes.
    EXPECT_EQ(testing::Hex(http_.Body(1)), "0A 03 0A 01 6D");
    EXPECT_EQ(ack.request_body_size, 5);
    EXPECT_TRUE(ack.bounded_duration);
    // Acknowledgements are bounded exchanges and have no idle limit.
    EXPECT_EQ(ack.max_idle_seconds, -1);
  }
  EXPECT_EQ(metrics_.assertion_count(), 0);
  // Connect and Ack each record one metrics assertion, named after the method, when handed empty
  // auth data.
  events_.Connect(*channel_, ZornAuthData());
  channel_->Ack(ZornAuthData(), "m", events_.OnDone());
  ASSERT_EQ(metrics_.assertion_count(), 2);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "Connect");
  EXPECT_STREQ(metrics_.assertions()[1].function(), "Ack");
}

TEST_F(VexilConnectionTest, AckReplies) {
  // 200 maps to SUCCESS, 429 to TEMPORARILY_UNAVAILABLE, and 404 to AUTH_ERROR. 500 also maps to
  // TEMPORARILY_UNAVAILABLE, but logs an unexpected-code line in place of the body. Each non-200
  // code is reported to the network delegate.
  for (int code : {200, 429, 404, 500}) {
    channel_->Ack(Complete(), "m", events_.OnDone());
    http_.Respond(http_.size() - 1, code, code == 200 ? "" : "why");
  }
  channel_->Ack(Complete(), "m", events_.OnDone());
  // A transport-level CANCELLED passes through with no log line.
  http_.Complete(http_.size() - 1, kesta::ds::CANCELLED);
  // Replies past the bound: judged by their code, whatever the host's end.
  const std::string page(kMaxShortReplyBytes + 1, 'p');
  for (int code : {200, 429}) {
    channel_->Ack(Complete(), "m", events_.OnDone());
    http_.Code(http_.size() - 1, code);
    http_.Chunk(http_.size() - 1, page);
    // The recorder sees the request cancelled as soon as the oversized chunk arrives.
    EXPECT_TRUE(http_.Cancelled(http_.size() - 1));
    http_.Complete(http_.size() - 1, kesta::ds::CANCELLED);
  }
  EXPECT_THAT(events_.events(),
              ElementsAre("done SUCCESS", "done TEMPORARILY_UNAVAILABLE",
                          "done AUTH_ERROR", "done TEMPORARILY_UNAVAILABLE",
                          "done CANCELLED", "done SUCCESS",
                          "done TEMPORARILY_UNAVAILABLE"));
  EXPECT_THAT(Lines(LogLevel::kError),
              ElementsAre("Ack failure TEMPORARILY_UNAVAILABLE why",
                          "Ack failure AUTH_ERROR why",
                          "Ventor Ack got unexpected response code 500",
                          "Ack failure TEMPORARILY_UNAVAILABLE why",
                          "Ack failure TEMPORARILY_UNAVAILABLE " +
                              page.substr(1)));
  // Under this channel's own file, whose level governs the line.
  for (const auto& line : provider_->lines()) {
    // Lines about acknowledgement failures must carry the channel's source file in their prefix.
    if (line.text.find("Ack failure") != std::string::npos) {
      EXPECT_THAT(line.text, ::testing::HasSubstr("] vexil_connection.cc:"));
    }
  }
  EXPECT_THAT(network_.http_errors(),
              ElementsAre(HttpError{VEXIL_CONNECTION, 429},
                          HttpError{VEXIL_CONNECTION, 404},
                          HttpError{VEXIL_CONNECTION, 500},
                          HttpError{VEXIL_CONNECTION, 429}));
}

TEST_F(VexilConnectionTest, DestroyedChannelDropsALateCheckin) {
  channel_->Initialize(ZornAuthData(), Record());
  // Destroying the channel while the check-in is outstanding must drop its reply. There is no
  // registration and no callback.
  channel_.reset();
  http_.Respond(0, 200,
                R"({"verdan_id":"1","security_token":"2","version_info":"3"})");
  EXPECT_EQ(http_.size(), 1u);
  EXPECT_THAT(results_, IsEmpty());
}

TEST_F(VexilConnectionTest, TheMessageFrameAtEverySplit) {
  // The hex is pinned against DataFrame's output, so a change in the serialization shows up here.
  const std::string frame =
      FromHex("0A 10 0A 0E 0A 01 6D 22 06 0A 01 6B 12 01 76 32 01 74");
  ASSERT_EQ(frame, DataFrame("m", "t", {{"k", "v"}}));
  // The "7A 00" between the frames produces no event, as the "noop" case in Frames shows.
  const std::string stream = frame + FromHex("7A 00") + frame;
  const std::vector<std::string> expected(2, R"(notify m t {"k":"v"})");
  // Every way of splitting the stream into deliveries gets its own connection. Each split must
  // yield both notifications and must never raise the cancel flag.
  testing::ForEverySplit(stream, [&](const testing::Deliveries& deliveries) {
    size_t i = Connect();
    for (const auto& delivery : deliveries) Deliver(i, delivery);
    EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    EXPECT_FALSE(cancel_->load());
  });
}

// The stream mixes data frames, a no-op, an empty element and a frame holding two messages.
TEST_F(VexilConnectionTest, EveryFrameOnceInOrderWhateverTheHostDoesInside) {
  // Frames end inside deliveries, so what follows a notification is still
  // unread when the host acts.
  const std::string stream = DataFrame("m1", "t", {{"k", "1"}}) +
                             FromHex("7A 00") + DataFrame("m2", "t", {}) +
                             DataFrame("m3", "u", {{"k", "3"}}) +
                             FromHex("0A 00") + DataFrame("m4", "t", {});
  // The host rebuilds a channel through Make for each way it plays. Each play must hear all four
  // notifications and then the drain, with no error lines. The raised count must be nonzero
  // exactly when the move raises.
  testing::InterruptingHost host([this] { return Make("key"); }, &http_,
                                 &events_);
  host.PlayEveryWay(
      Complete(), stream, &cancel_, [&](testing::HostMove move, int raised) {
        EXPECT_THAT(events_.events(),
                    ElementsAre(R"(notify m1 t {"k":"1"})", "notify m2 t null",
                                R"(notify m3 u {"k":"3"})", "notify m4 t null",
                                "drain"));
        EXPECT_FALSE(cancel_->load());
        EXPECT_THAT(Lines(LogLevel::kError), IsEmpty());
        EXPECT_EQ(raised > 0, testing::Raises(move));
        provider_->Clear();
      });
}

// For the CANCELLED and GENERIC_ERROR ends, the held frames come first, then the error with the
// host's status.
TEST_F(VexilConnectionTest, TheEndComesAfterEveryFrameItHolds) {
  // A host may end the reply from inside a call out of the reader (a nested
  // event loop in a notification or an acknowledgement's Execute) and free
  // the request at once: the frames the reader still holds reach the host
  // first, then the end, as it stands once they are read.
  const std::string frames = DataFrame("m1", "t", {}) + FromHex("7A 00") +
                             DataFrame("m2", "t", {}) +
                             DataFrame("m3", "t", {});
  const std::vector<std::string> heard = {
      "notify m1 t null", "notify m2 t null", "notify m3 t null"};
  testing::InterruptingHost host([this] { return Make("key"); }, &http_,
                                 &events_);
  for (const Status end : {kesta::ds::CANCELLED, kesta::ds::GENERIC_ERROR}) {
    SCOPED_TRACE(kesta::ds::Status_Name(end));
    host.EndWith(end);
    std::vector<std::string> expected = heard;
    expected.push_back("error " + kesta::ds::Status_Name(end));
    host.PlayEveryWay(
        Complete(), frames, &cancel_,
        [&](testing::HostMove move, int raised) {
          EXPECT_THAT(events_.events(), ElementsAreArray(expected));
          EXPECT_EQ(raised > 0, testing::Raises(move));
        },
        {std::begin(testing::kEndsInside), std::end(testing::kEndsInside)});
  }

  // A cut in what was still held decides the end.
  host.EndWith(kesta::ds::SUCCESS);
  std::vector<std::string> expected = heard;
  expected.push_back("error TEMPORARILY_UNAVAILABLE");
  for (testing::HostMove move : testing::kEndsInside) {
    SCOPED_TRACE(testing::HostMoveName(move));
    // Three deliveries: one frame, then two frames together, then the unreadable bytes.
    const int raised =
        host.Play(Complete(), move,
                  {{DataFrame("m1", "t", {})},
                   {DataFrame("m2", "t", {}) + DataFrame("m3", "t", {})},
                   {std::string(10001, '\0')}},
                  &cancel_);
    EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    EXPECT_EQ(raised > 0, testing::Raises(move));
  }
}

TEST_F(VexilConnectionTest, OnlyTheFrameWhoseLogLineRaisesGoesUnheard) {
  // The host's log hook may raise too, here from inside the lines about
  // messages r2 and r4: the others are read, in order.
  provider_ = std::make_shared<testing::LineDoor>(
      testing::RaiseInside(R"(message_id: "r)"));
  Instrumentation::Initialize(provider_);
  const std::string stream =
      DataFrame("m1", "t", {}) + DataFrame("r2", "t", {}) +
      DataFrame("m3", "t", {}) + DataFrame("r4", "t", {}) +
      DataFrame("m5", "t", {});
  testing::InterruptingHost host([this] { return Make("key"); }, &http_,
                                 &events_);
  host.PlayEveryWay(
      Complete(), stream, &cancel_,
      [&](testing::HostMove, int raised) {
        EXPECT_THAT(events_.events(),
                    ElementsAre("notify m1 t null", "notify m3 t null",
                                "notify m5 t null", "drain"));
        EXPECT_FALSE(cancel_->load());
        EXPECT_THAT(Lines(LogLevel::kError), IsEmpty());
        // At least one line raised, so the skipped frames did reach the log hook.
        EXPECT_GT(raised, 0);
        provider_->Clear();
      },
      {testing::HostMove::kNothing});
}

TEST_F(VexilConnectionTest, AnOutcomeIsHeardWhateverItsLineDoes) {
  // A native host's log hook may raise on the line that goes with how a
  // request ended. The host's call gets the error, and the state machine
  // still hears the outcome: it would wait for it for ever.
  struct Case {
    const char* line;  // Raises inside the line that holds this.
    // Makes the request and ends it; the host's call raises.
    std::function<void()> run;
    std::vector<std::string> heard;
    // A registration goes out from inside the line, to be answered.
    bool registers = false;
  };
  // Routes Initialize's status into events_ as a done event, so every case reads the same way.
  auto initialized = [this](Status status, const ZornAuthData&) {
    events_.OnDone()(status);
  };
  // The check-in's reply with `code` and `body`.
  auto checkin = [&, this](int code, std::string body) {
    return [&, this, code, body] {
      channel_->Initialize(ZornAuthData(), initialized);
      http_.Respond(http_.size() - 1, code, body);
    };
  };
  // Every check-in failure, including the 503 reply, ends Initialize with INVALID_ARGUMENT.
  const std::string refused = "done INVALID_ARGUMENT";
  // The check-in success and credentials-already-set lines each raise while a registration is
  // being sent. Those cases set registers, and the registration is answered after the throw.
  const Case cases[] = {
      {"Got successful response, draining connection.",
       [this] { http_.Complete(Connect()); },
       {"drain"}},
      {"Ack failure",
       [this] {
         channel_->Ack(Complete(), "m", events_.OnDone());
         http_.Respond(http_.size() - 1, 401, "why");
       },
       {"done AUTH_ERROR"}},
      {"Failed to checkin with error code", checkin(500, ""), {refused}},
      {"Failed to parse checkin json", checkin(200, "{"), {refused}},
      {"missing from checkin", checkin(200, R"({"verdan_id":1})"), {refused}},
      {"VexilConnection checkin failure", checkin(503, ""), {refused}},
      {"VexilConnection checkin success.",
       checkin(200, R"({"verdan_id":1,"security_token":2,"version_info":3})"),
       {"done SUCCESS"}, true},
      {"VexilConnection checkin credentials already set.",
       [&] { channel_->Initialize(Complete(0), initialized); },
       {"done SUCCESS"}, true},
      {"Failed to get register Zorn token with error code",
       [&] {
         channel_->Initialize(Complete(0), initialized);
         http_.Respond(http_.size() - 1, 500, "");
       },
       {refused}},
  };
  // Each case installs a line door that raises inside the line containing its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    events_.Clear();
    provider_ = std::make_shared<testing::LineDoor>(
        testing::RaiseInside(c.line));
    Instrumentation::Initialize(provider_);
    const size_t requests = http_.size();
    // The raise must reach the caller of the request's step that logged the line.
    EXPECT_THROW(c.run(), testing::HostError);
    // Answering the registration that went out before the raise must still complete Initialize
    // with SUCCESS.
    if (c.registers) {
      ASSERT_GT(http_.size(), requests);
      ASSERT_EQ(http_.context(http_.size() - 1).url,
                "https://register.test/register");
      http_.Respond(http_.size() - 1, 200, "token=t");
    }
    EXPECT_THAT(events_.events(), ElementsAreArray(c.heard));
  }
}

TEST_F(VexilConnectionTest, WhatWaitsBehindTheReadIsBounded) {
  // Behind the delivery it reads the reader takes in at most 10001 bytes and
  // one more delivery; then it ends the request.
  testing::InterruptingHost host([this] { return Make("key"); }, &http_,
                                 &events_);
  // Each frame's value grows by one 'x' at a time until the whole frame reaches the requested byte
  // count. The notification text expected for that frame is returned alongside it.
  host.PlayFasterThanRead(
      Complete(),
      [](const std::string& id, size_t bytes) {
        std::string value;
        while (DataFrame(id, "t", {{"k", value}}).size() < bytes) value += 'x';
        return testing::InterruptingHost::SizedFrame{
            DataFrame(id, "t", {{"k", value}}),
            "notify " + id + R"( t {"k":")" + value + R"("})"};
      },
      10001, &cancel_, [&] {
        EXPECT_TRUE(cancel_->load());
        // Said once, however many deliveries come after the cut.
        EXPECT_THAT(Lines(LogLevel::kError),
                    ElementsAre("Message size too big, cancel connection "
                                "request"));
        provider_->Clear();
      });
}

// Without the once-only rule, the nested deliveries would recurse until the line door's cap of one
// hundred.
TEST_F(VexilConnectionTest, TheCutIsSaidOnceEvenToAHostThatDeliversFromItsLine) {
  // A host may deliver more from inside the line that says the stream was
  // cut. Said once, that ends there; said again at every delivery, each line
  // would nest one more delivery, until the stack runs out. This host stops
  // after a hundred.
  struct Case {
    std::string body;
    std::string line;
  };
  // The first body's head opens an element longer than the bound; 4 head bytes plus 9997 NULs make
  // exactly 10001 bytes after the good frame. The second body can never parse.
  const Case cases[] = {
      {FromHex("0A A0 9C 01") + std::string(9997, '\0'),
       "Message size too big, cancel connection request"},
      {"<html>", "Malformed stream body, cancel connection request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t i = Connect();
    int nested = 0;
    // The door delivers ten more bytes from inside the cut line, at most one hundred times.
    provider_ = std::make_shared<testing::LineDoor>(
        [&](const std::string& line) {
          if (line.find(c.line) == std::string::npos || nested == 100) return;
          ++nested;
          Deliver(i, {std::string(10, 'x')});
        });
    Instrumentation::Initialize(provider_);
    // The good frame at the front must still be heard before the cut.
    Deliver(i, {DataFrame("m", "t", {}) + c.body});
    EXPECT_TRUE(cancel_->load());
    // Exactly one nested delivery shows that the cut line was said once, and that later deliveries
    // did not say it again.
    EXPECT_EQ(nested, 1);
    EXPECT_THAT(Lines(LogLevel::kError), ElementsAre(c.line));
    // A host's CANCELLED after the reader's own cut still reports the retryable error.
    http_.Complete(i, kesta::ds::CANCELLED);
    EXPECT_THAT(events_.events(), ElementsAre("notify m t null",
                                              "error TEMPORARILY_UNAVAILABLE"));
  }
}

TEST_F(VexilConnectionTest, Frames) {
  // A message holding only binary data and an id: its notification has an empty topic and null
  // data.
  ConnectDownstreamResponse binary_only;
  binary_only.mutable_message()->set_binary_data("bin");
  binary_only.mutable_message()->set_message_id("b");
  nimbra::rpc::StreamBody binary_frame;
  binary_frame.add_messages(binary_only.SerializeAsString());
  nimbra::rpc::StreamBody two_elements;
  // A cut-short first element is logged and skipped, and the second element is still read.
  two_elements.add_messages("\x0A\x03\x0A\x01", 4);  // Cut short.
  two_elements.add_messages(
      DataFrame("m2", "t", {}).substr(2));  // The element of a frame.

  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> events;
    std::string log;  // One line expected among the logged ones.
  };
  // Status frames, empty elements and unknown fields of every wire type produce no notification.
  // The "status" case is read without a log line being checked.
  const Case cases[] = {
      {"noop", FromHex("7A 00"), {}, "Got stream body: "},
      {"empty status", FromHex("12 00"), {}, "Got stream body: "},
      {"status", FromHex("12 05 08 07 12 01 78"), {}, ""},
      {"empty element", FromHex("0A 00"), {}, "Got empty message, ignoring: "},
      {"unknown varint", FromHex("08 96 01"), {}, ""},
      {"unknown fixed32", FromHex("1D 01 02 03 04"), {}, ""},
      {"unknown fixed64", FromHex("19 01 02 03 04 05 06 07 08"), {}, ""},
      {"unknown group", FromHex("1B 08 01 23 24 1C"), {}, ""},
      {"no data", DataFrame("m", "t", {}), {"notify m t null"}, ""},
      {"no id or topic", DataFrame("", "", {{"a", "1"}, {"b", "2"}}),
       {R"(notify   {"a":"1","b":"2"})"}, ""},
      {"binary only", binary_frame.SerializeAsString(), {"notify b  null"},
       ""},
      {"bad element then a good one", two_elements.SerializeAsString(),
       {"notify m2 t null"}, "Wrong message format, ignoring: \x0A\x03\x0A\x01"},
      {"two frames", DataFrame("a", "t", {}) + DataFrame("b", "t", {}),
       {"notify a t null", "notify b t null"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t i = Connect();
    // A frame appended to every case proves the reader is still aligned after it.
    Deliver(i, {c.bytes + DataFrame("after", "t", {})});
    std::vector<std::string> expected = c.events;
    expected.push_back("notify after t null");
    EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    if (!c.log.empty()) {
      bool found = false;
      for (const std::string& line : provider_->messages()) {
        // rfind with position 0 matches only when the line starts with the expected text.
        found |= line.rfind(c.log, 0) == 0;
      }
      EXPECT_TRUE(found) << c.log;
    }
    EXPECT_FALSE(cancel_->load());
  }
}

TEST_F(VexilConnectionTest, SizeLimit) {
  const std::string too_big = "Message size too big, cancel connection request";
  // Bytes a frame could still complete, but not within the limit, are
  // cancelled at their 10001st byte: an element longer than that, a group
  // never closed.
  size_t i = 0;
  // One head opens an element longer than the bound, and the other opens a group that is never
  // closed. Each is padded with a filler byte that keeps the bytes incomplete but still able to
  // parse.
  for (const std::string& head : {FromHex("0A A0 9C 01"), FromHex("0B")}) {
    SCOPED_TRACE(testing::Hex(head));
    i = Connect();
    const char filler = head.size() == 1 ? '\x08' : '\0';
    // Exactly 10000 bytes arrive, still within the limit.
    Deliver(i, {head + std::string(10000 - head.size(), filler)});
    EXPECT_FALSE(cancel_->load());
    // Two more bytes bring the total to 10002. The cut comes at the 10001st byte, inside this
    // delivery.
    Deliver(i, {std::string(2, filler)});
    EXPECT_TRUE(cancel_->load());
    EXPECT_THAT(Lines(LogLevel::kError), ElementsAre(too_big));
    // Past the limit later deliveries are dropped, and it is said once.
    Deliver(i, {DataFrame("late", "t", {})});
    EXPECT_TRUE(cancel_->load());
    EXPECT_THAT(Lines(LogLevel::kError), ElementsAre(too_big));
    EXPECT_THAT(events_.events(), IsEmpty());
  }

  // A frame may take 10001 bytes, not one more.
  for (size_t total : {10001u, 10002u}) {
    SCOPED_TRACE(total);
    i = Connect();
    // The frame's size minus its 9900-byte value. The length prefixes take the same width for 9900
    // and for total minus overhead, so the next frame is exactly total bytes long, as the ASSERT
    // checks.
    const size_t overhead =
        DataFrame("m", "t", {{"k", std::string(9900, 'x')}}).size() - 9900;
    std::string frame =
        DataFrame("m", "t", {{"k", std::string(total - overhead, 'x')}});
    ASSERT_EQ(frame.size(), total);
    // Split across two deliveries. A 10001-byte frame yields one notification; a 10002-byte frame
    // is cut with none.
    Deliver(i, {frame.substr(0, 5000)});
    Deliver(i, {frame.substr(5000)});
    EXPECT_EQ(cancel_->load(), total > 10001);
    EXPECT_EQ(events_.events().size(), total > 10001 ? 0u : 1u);
  }
}

TEST_F(VexilConnectionTest, ABodyThatCanNeverParseIsCutAtTheByteThatDecides) {
  // A proxy's page held open or trickled never makes a frame, and its first
  // byte shows it: the reply is cut there, as the client's own retryable
  // error, with one line. So is every body at the first byte after which no
  // frame can ever parse, and bytes are read one delivery at a time here.
  const std::string malformed =
      "Malformed stream body, cancel connection request";
  struct Case {
    const char* name;
    std::string bytes;
    size_t decided;  // The byte that decides it, counted from 1.
  };
  // The decided count is the delivery at which cancel first becomes true. For "plain text", bytes
  // 1 to 11 leave cancel false, and byte 12 raises it.
  const Case cases[] = {
      {"a page", "<!DOCTYPE html>\n<html><head><title>Sign in", 1},
      {"plain text", "Service Unavailable", 12},
      {"field 0", FromHex("00"), 1},
      {"field 0 in a longer tag", FromHex("80 00"), 2},
      {"wire type 6", FromHex("0E"), 1},
      {"wire type 7 in a longer tag", FromHex("8F 01"), 1},
      {"the end of a group none opened", FromHex("0C"), 1},
      {"the same in a longer tag", FromHex("8C 01"), 1},
      {"the end of another group", FromHex("0B 14"), 2},
      {"the same in a longer tag", FromHex("0B 94 00"), 2},
      {"bits that rule out the open group", FromHex("0B 8C 01"), 3},
      {"groups deeper than the parser takes", std::string(101, '\x0B'),
       101},
      {"a tag of six bytes", FromHex("80 80 80 80 80 01"), 5},
      {"a tag of five bytes that is field 0", FromHex("80 80 80 80 70"), 5},
      {"a varint of eleven bytes", "\x08" + std::string(10, '\xFF'), 11},
      {"a length of 2 GiB", FromHex("0A 80 80 80 80 08"), 6},
      {"a length past the parser's", FromHex("0A F0 FF FF FF 07"), 6},
      // Judged whole, once its last byte is in.
      {"a status that does not parse", FromHex("12 03 12 01 FF"), 5},
      {"a frame after a sound one", FromHex("7A 00 3C"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t i = Connect();
    // One byte per delivery. The flag must stay false before the deciding byte and be raised from
    // it on.
    for (size_t n = 1; n <= c.bytes.size(); ++n) {
      Deliver(i, {c.bytes.substr(n - 1, 1)});
      ASSERT_EQ(cancel_->load(), n >= c.decided) << "byte " << n;
    }
    // A good frame after the cut is ignored and adds no second log line.
    Deliver(i, {DataFrame("late", "t", {})});
    EXPECT_THAT(Lines(LogLevel::kError), ElementsAre(malformed));
    // The host's CANCELLED ends as the client's retryable error.
    http_.Complete(i, kesta::ds::CANCELLED);
    EXPECT_THAT(events_.events(),
                ElementsAre("error TEMPORARILY_UNAVAILABLE"));
  }

  // What a sound stream could still become is kept, and read once it is
  // complete.
  struct Open {
    const char* name;
    std::string bytes;
    std::string rest;
  };
  // Each prefix could still become a valid stream, for example 100 nested groups, which the parser
  // accepts, against the 101 that cut above. These prefixes must never be cut.
  const Open open[] = {
      {"field 0 so far", FromHex("80"), FromHex("01 05")},
      {"a tag of five bytes", FromHex("80 80 80 80"), FromHex("01 00")},
      {"the end of the open group in a longer tag", FromHex("0B 8C"),
       FromHex("00")},
      {"groups as deep as the parser takes",
       std::string(100, '\x0B') + "\x08\x01", std::string(100, '\x0C')},
      {"a varint of ten bytes", "\x08" + std::string(9, '\xFF'),
       FromHex("01")},
      {"a length of five bytes", FromHex("0A 80 80 80 80"), FromHex("00")},
      {"a status", FromHex("12 05 08 07 12 01"), "x"},
  };
  for (const Open& o : open) {
    SCOPED_TRACE(o.name);
    const size_t i = Connect();
    for (char byte : o.bytes) Deliver(i, {std::string(1, byte)});
    EXPECT_FALSE(cancel_->load());
    // The rest completes the held bytes, and only the appended frame yields a notification.
    Deliver(i, {o.rest + DataFrame("after", "t", {})});
    EXPECT_FALSE(cancel_->load());
    EXPECT_THAT(events_.events(), ElementsAre("notify after t null"));
    EXPECT_THAT(Lines(LogLevel::kError), IsEmpty());
  }
}

TEST_F(VexilConnectionTest, ACutOfItsOwnEndsAsRetryableWhateverTheHostSays) {
  // Ending a reply it cannot read is the client's own error, to be retried:
  // never the server's drain, nor the CANCELLED a host gives every request
  // whose flag it saw. A request its caller ended first keeps the host's
  // status.
  const std::string good = DataFrame("m", "t", {});
  // Its 10100-byte value puts this frame past the 10001-byte bound.
  const std::string past_the_bound =
      DataFrame("big", "t", {{"k", std::string(10100, 'x')}});
  struct Case {
    const char* name;
    bool caller_ended_it;
    std::string input;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"unreadable envelope", false, good + std::string(10001, '\0'),
       {"notify m t null"}},
      {"frame past the bound", false, good + past_the_bound,
       {"notify m t null"}},
      {"caller first", true, good + std::string(10001, '\0'),
       {"notify m t null"}},
  };
  // Each host status is tried against each case.
  for (const Status host : {kesta::ds::CANCELLED, kesta::ds::SUCCESS,
                            kesta::ds::GENERIC_ERROR,
                            kesta::ds::UNAVAILABLE_WHILE_OFFLINE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", ended " << kesta::ds::Status_Name(host));
      size_t i = Connect();
      // Raising the flag before any delivery makes this the caller's end, not the reader's.
      if (c.caller_ended_it) cancel_->exchange(true);
      Deliver(i, {c.input});
      EXPECT_TRUE(cancel_->load());
      http_.Complete(i, host);
      std::vector<std::string> expected = c.events;
      // The reader's own cut always yields TEMPORARILY_UNAVAILABLE. A caller's end yields a drain
      // for SUCCESS, or otherwise an error with the host's status.
      if (!c.caller_ended_it) {
        expected.push_back("error TEMPORARILY_UNAVAILABLE");
      } else if (host == kesta::ds::SUCCESS) {
        expected.push_back("drain");
      } else {
        expected.push_back("error " + kesta::ds::Status_Name(host));
      }
      EXPECT_THAT(events_.events(), ElementsAreArray(expected));
    }
  }
}

TEST_F(VexilConnectionTest, Completions) {
  struct Case {
    int code;  // 0: none reported.
    Status transport;
    std::vector<std::string> events;
    // The caller ended the request before its code arrived.
    bool cancelled_first = false;
  };
  // 401 maps to AUTH_ERROR, 400 to INVALID_ARGUMENT and 503 to TEMPORARILY_UNAVAILABLE. With no
  // code at all, only an UNKNOWN_STATUS error is heard.
  const Case cases[] = {
      {200, kesta::ds::SUCCESS, {"connected SUCCESS", "drain"}},
      {200, kesta::ds::CANCELLED, {"connected SUCCESS", "error CANCELLED"}},
      {401, kesta::ds::SUCCESS, {"connected AUTH_ERROR", "error AUTH_ERROR"}},
      {400,
       kesta::ds::SUCCESS,
       {"connected INVALID_ARGUMENT", "error INVALID_ARGUMENT"}},
      // A reply the reader ended at its code reports that code's status,
      // whatever the host completes the ended request with.
      {401, kesta::ds::CANCELLED, {"connected AUTH_ERROR", "error AUTH_ERROR"}},
      {503,
       kesta::ds::GENERIC_ERROR,
       {"connected TEMPORARILY_UNAVAILABLE", "error TEMPORARILY_UNAVAILABLE"}},
      // Ended by the caller first: the host's status, as for any other end.
      {401,
       kesta::ds::CANCELLED,
       {"connected AUTH_ERROR", "error CANCELLED"},
       true},
      {0, kesta::ds::SUCCESS, {"error UNKNOWN_STATUS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    events_.Clear();
    provider_->Clear();
    network_.ClearHttpErrors();
    auto cancel = events_.Connect(*channel_, Complete());
    size_t i = http_.size() - 1;
    // Cancelled before the code arrives, so the host's status decides the end even for a 401.
    if (c.cancelled_first) cancel->exchange(true);
    if (c.code != 0) http_.Code(i, c.code);
    // Nothing in an error reply's body is needed: it is ended at its code.
    EXPECT_EQ(cancel->load(),
              c.cancelled_first || (c.code != 0 && c.code != 200));
    http_.Complete(i, c.transport);
    EXPECT_THAT(events_.events(), ElementsAreArray(c.events));
    // The drain line is logged exactly when the request ends in a drain.
    EXPECT_EQ(
        provider_->Logged("Got successful response, draining connection."),
        c.events.back() == "drain");
    // Every code other than 200 is reported to the network delegate, once.
    if (c.code == 200 || c.code == 0) {
      EXPECT_THAT(network_.http_errors(), IsEmpty());
    } else {
      EXPECT_THAT(network_.http_errors(),
                  ElementsAre(HttpError{VEXIL_CONNECTION, c.code}));
    }
  }
}

TEST_F(VexilConnectionTest, ErrorRepliesEndWithTheirCodeWhateverTheirBody) {
  // An error page larger than any frame, sent chunked, is not a frame; the
  // reply is ended as soon as its code is known.
  const std::string page =
      "<html><body>" + std::string(12000, 'x') + "</body></html>";
  for (int code : {401, 503}) {
    SCOPED_TRACE(code);
    events_.Clear();
    auto cancel = events_.Connect(*channel_, Complete());
    const size_t i = http_.size() - 1;
    // The code alone makes the reader raise the flag before any body arrives.
    http_.Code(i, code);
    EXPECT_TRUE(cancel->load());
    // These chunks come after the cut. Together they exceed 10001 bytes, yet they cause no further
    // cut line or event.
    Deliver(i, {page.substr(0, 6000)});
    Deliver(i, {page.substr(6000)});
    // Completing with the recorder's default status still reports the code's own status.
    http_.Complete(i);
    const std::string name = code == 401 ? "AUTH_ERROR" : "TEMPORARILY_UNAVAILABLE";
    EXPECT_THAT(events_.events(),
                ElementsAre("connected " + name, "error " + name));
  }
}

// The reader must find frames exactly where parsing the pending bytes after
// every byte would, without doing so.
class ReferenceReader {
 public:
  // Appends one byte at a time and tries to parse everything pending after each byte. This
  // reparsing is quadratic, which is acceptable only here. Once 10001 bytes fail to parse, it
  // stops for good, as the channel's size cut does.
  void Feed(const std::string& bytes) {
    for (char c : bytes) {
      if (cancelled_) return;
      pending_ += c;
      nimbra::rpc::StreamBody frame;
      // A successful parse consumes all pending bytes, so the next frame starts empty.
      if (frame.ParseFromString(pending_)) {
        pending_.clear();
        for (const std::string& element : frame.messages()) {
          ConnectDownstreamResponse response;
          // Elements that fail to parse or hold no message are skipped, as the channel skips them.
          if (!response.ParseFromString(element) || !response.has_message()) {
            continue;
          }
          // Copying into an ordered map sorts the keys, which fixes the order of the JSON object's
          // members.
          std::map<std::string, std::string> data(
              response.message().data().begin(),
              response.message().data().end());
          Json::Value json;
          for (const auto& entry : data) json[entry.first] = entry.second;
          events_.push_back("notify " + response.message().message_id() +
                            " " + response.message().topic() + " " +
                            testing::ChannelEvents::JsonText(json));
        }
      } else if (pending_.size() >= 10001) {
        // Unlike the channel, this reader never cuts a malformed body early. The comparison below
        // allows for that.
        cancelled_ = true;
      }
    }
  }
  // The notification texts, in the same form as the channel's events.
  std::vector<std::string> events_;
  // Raised only by the 10001-byte limit.
  bool cancelled_ = false;

 private:
  // Bytes not yet consumed by a successful parse.
  std::string pending_;
};

TEST_F(VexilConnectionTest, FindsFramesWhereReparsingWould) {
  // A fixed seed makes every round repeat exactly.
  std::mt19937 random(99);
  // A mix of sound frames, no-op and status frames, overlong varints and tags, unbalanced groups,
  // illegal field numbers and wire types, and lengths that cannot fit.
  const std::vector<std::string> pieces = {
      DataFrame("m", "t", {{"k", "v"}}),
      FromHex("7A 00"),
      FromHex("12 00"),
      FromHex("12 02 08 01"),
      FromHex("12 03 12 01 FF"),  // Status text that is not UTF-8.
      FromHex("08 FF FF FF FF FF FF FF FF FF 01"),
      FromHex("08 FF FF FF FF FF FF FF FF FF FF 01"),
      FromHex("0B 08 01 0C"),
      FromHex("0B 13 1C 14 0C"),
      FromHex("0B 0C"),
      FromHex("0B 14"),
      FromHex("0C"),
      FromHex("00"),
      FromHex("0E"),
      FromHex("0F 01"),
      FromHex("80 80 80 80 10 01"),
      FromHex("80 80 80 80 80 08 01"),
      FromHex("0A 80 80 80 80 08"),
      FromHex("0A 01"),
      FromHex("15 01 02 03 04"),
      FromHex("F9 FF FF FF 0F 01 02 03 04 05 06 07 08"),
  };
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    // Each round joins one to six pieces, and about one piece in eight is a single random byte.
    const int count = 1 + random() % 6;
    for (int n = 0; n < count; ++n) {
      if (random() % 8 == 0) {
        stream += static_cast<char>(random() & 0xff);
      } else {
        stream += pieces[random() % pieces.size()];
      }
    }
    // A frame the reference finds behind a cut shows the cut was wrong.
    stream += DataFrame("end", "t", {});
    SCOPED_TRACE(testing::Hex(stream));
    ReferenceReader reference;
    reference.Feed(stream);
    size_t i = Connect();
    // Feeds the stream in random splits, so the channel's result must not depend on where
    // deliveries break.
    DeliverInRandomPieces(i, stream, random, 4);
    // Notifications must match the reference exactly. An early cut therefore never loses a frame
    // that byte-by-byte reparsing would find.
    EXPECT_THAT(events_.events(), ElementsAreArray(reference.events_));
    // It cuts what can never parse at once, and the rest at the limit.
    EXPECT_EQ(cancel_->load(),
              reference.cancelled_ ||
                  provider_->Logged(
                      "Malformed stream body, cancel connection request"));
  }
}

TEST_F(VexilConnectionTest, HostileInputNeverCrashes) {
  // A fixed seed gives 200 repeatable rounds of up to 19999 random bytes.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    size_t i = Connect();
    std::string input;
    const size_t size = random() % 20000;
    for (size_t n = 0; n < size; ++n) {
      input += static_cast<char>(random() & 0xff);
    }
    DeliverInRandomPieces(i, input, random, 2000);
    // Each round completes its request so the next one starts clean.
    http_.Complete(i);
  }
  // Groups nested deeper than the parser takes never parse.
  size_t i = Connect();
  // 20000 group-start bytes nest far past the 100 levels accepted, so the reply is cut.
  Deliver(i, {std::string(20000, '\x0B')});
  EXPECT_TRUE(cancel_->load());
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
