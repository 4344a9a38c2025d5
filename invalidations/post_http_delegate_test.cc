/*
 * Exercises PostHttpDelegate through TestDelegate, a subclass that records every final completion
 * it hears, together with the shared helpers beside it and the JSON helpers from
 * invalidations/json.h. The delegate tests drive the host-facing calls by hand: body requests,
 * codes, deliveries, flush and completion. They then check what the subclass was told and what
 * went to the metrics delegate and the captured log. The timing test runs each case through
 * ExecuteTimed and ExecutePost on a RecordingHttpClient. Each test builds fresh delegates from the
 * fixture's shared network, metrics and completion members.
 */
#include "invalidations/post_http_delegate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/json.h"
#include "testing/capturing_instrumentation_provider.h"
#include "testing/counting_metrics_delegate.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_delegate.h"
#include "testing/host_doors.h"
#include "testing/recording_http_client.h"
#include "testing/small_stack.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One final call the subclass heard; `cut` is reply_cut() read during that call, so a case can
// check the flag as it stood when the subclass judged the reply.
struct Completion {
  Status status;
  int http_code;
  std::string response;
  bool cut;
};

// Appends each completion to a vector it borrows, which must outlive the delegate; it has no other
// behaviour of its own.
class TestDelegate : public PostHttpDelegate {
 public:
  TestDelegate(NetworkDelegate* network, MetricsDelegate* metrics,
               std::string body, std::vector<Completion>* completions)
      : PostHttpDelegate(network, metrics, std::move(body)),
        completions_(completions) {}

  using PostHttpDelegate::OnResponseComplete;
  // The using declaration above keeps the base's one-argument, host-facing OnResponseComplete
  // callable on a TestDelegate, which this override would otherwise hide.
  void OnResponseComplete(Status status, int http_code,
                          std::string response) override {
    completions_->push_back(
        {status, http_code, std::move(response), reply_cut()});
  }

 private:
  std::vector<Completion>* completions_;
};

// provider_ comes from CapturingInstrumentationTest and holds the log messages and lines; every
// delegate from Make shares network_, metrics_ and completions_, so a test that makes several must
// read completions_ in order.
class PostHttpDelegateTest : public testing::CapturingInstrumentationTest {
 protected:
  std::unique_ptr<TestDelegate> Make(std::string body) {
    return std::make_unique<TestDelegate>(&network_, &metrics_,
                                          std::move(body), &completions_);
  }

  testing::FakeNetworkDelegate network_;
  testing::CountingMetricsDelegate metrics_;
  std::vector<Completion> completions_;
};

// The body is seven bytes: a 16-byte buffer and one of exactly 7 both get all 7, and an empty body
// needs no room at all, so none of these is an assertion.
TEST_F(PostHttpDelegateTest, EveryBodyRequestDeliversTheWholeBody) {
  auto delegate = Make("a=1&b=2");
  char buffer[16] = {};
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof(buffer)), 7u);
  EXPECT_EQ(std::string(buffer, 7), "a=1&b=2");
  // Zeroing the buffer first shows the second call writes the body again from its first byte
  // rather than continuing where the first call stopped.
  std::fill(buffer, buffer + sizeof(buffer), 0);
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, 7), 7u);
  EXPECT_EQ(std::string(buffer, 7), "a=1&b=2");

  // The 99 sentinel turns into 7 before the call returns, so the asynchronous variant answers
  // through its callback synchronously.
  uint64_t async_result = 99;
  delegate->OnRequestDataRequestedAsync(
      buffer, sizeof(buffer), [&](uint64_t n) { async_result = n; });
  EXPECT_EQ(async_result, 7u);

  auto empty = Make("");
  EXPECT_EQ(empty->OnRequestDataRequested(buffer, 0), 0u);
  EXPECT_EQ(metrics_.assertion_count(), 0);
}

// Ten bytes do not fit in five: the call returns 0, the buffer keeps its 'x' bytes, and exactly
// one assertion names the function and logs the failed condition.
TEST_F(PostHttpDelegateTest, SmallBufferIsAnAssertionAndNothingIsWritten) {
  auto delegate = Make("0123456789");
  char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(std::string(buffer, 5), "xxxxx");
  ASSERT_EQ(metrics_.assertion_count(), 1);
  EXPECT_STREQ(metrics_.assertions()[0].function(), "OnRequestDataRequested");
  EXPECT_THAT(provider_->messages(),
              ElementsAre("Assertion failed: size >= request_data_.length()"));
}

// The assertion door throws from the report. The callback must already have been handed 0 when the
// exception leaves the call, so the host is never left waiting.
TEST_F(PostHttpDelegateTest, AnAsynchronousBodyRequestIsAnsweredWhateverItsAssertionDoes) {
  // A native host's metrics delegate may raise on the report: the host's
  // call gets the error, and the callback it waits for still comes.
  testing::AssertionDoor raising([] { throw testing::HostError(); });
  TestDelegate delegate(&network_, &raising, "0123456789", &completions_);
  char buffer[5] = {};
  std::vector<uint64_t> written;
  EXPECT_THROW(delegate.OnRequestDataRequestedAsync(
                   buffer, sizeof(buffer),
                   [&](uint64_t n) { written.push_back(n); }),
               testing::HostError);
  EXPECT_THAT(written, ElementsAre(0u));
  EXPECT_EQ(raising.assertion_count(), 1);
}

// The 500 is replaced by the later 201. The deliveries are joined in order, "abcd" then "ef", an
// empty buffer adding nothing, then "ghi". The flush callback has run before the call returns.
TEST_F(PostHttpDelegateTest, ReplyArrivesJoinedWithTheLastCode) {
  auto delegate = Make("body");
  delegate->OnResponseCodeReceived(500);
  delegate->OnResponseCodeReceived(201);
  delegate->OnResponseHeaderReceived("Content-Type", "text/plain");
  ChunkedBuffer two;
  two.push_back(Buffer("ef", 2));
  two.push_back(Buffer("", 0));
  two.push_back(Buffer("ghi", 3));
  delegate->OnResponseDataChunkReceived(ChunkedBuffer(Buffer("abcd", 4)));
  delegate->OnResponseDataChunkReceived(std::move(two));
  bool flushed = false;
  delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  delegate->OnResponseComplete(kesta::ds::SUCCESS);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].status, kesta::ds::SUCCESS);
  EXPECT_EQ(completions_[0].http_code, 201);
  EXPECT_EQ(completions_[0].response, "abcdefghi");
}

// No code was ever received, so the subclass sees 0. The delegate did not cut this reply, so
// CANCELLED passes through and the partial "par" is still handed on.
TEST_F(PostHttpDelegateTest, TransportFailureReachesTheSubclassUnchanged) {
  auto delegate = Make("");
  delegate->OnResponseDataChunkReceived(ChunkedBuffer(Buffer("par", 3)));
  delegate->OnResponseComplete(kesta::ds::CANCELLED);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].status, kesta::ds::CANCELLED);
  EXPECT_EQ(completions_[0].http_code, 0);
  EXPECT_EQ(completions_[0].response, "par");
}

// The static_assert pins the bound, so the case sizes below keep their meaning if the constant
// moves.
constexpr int64_t kBound = kMaxShortReplyBytes;
static_assert(kBound == 64 * 1024, "ample for every short reply");

// A page of `size` bytes whose bytes tell their place, so that a test sees
// which part was kept.
std::string Page(int64_t size) {
  // Page(n) is a prefix of Page(m) for any n below m, which lets a caller slice one continuous
  // page into deliveries.
  std::string page;
  page.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) page.push_back(static_cast<char>('a' + i % 23));
  return page;
}

TEST_F(PostHttpDelegateTest, AReplyPastTheBoundIsEndedAndJudgedByWhatWasKept) {
  // Once more than the bound has arrived the request is ended, later bytes
  // are dropped, and the subclass hears the code with the part kept as from
  // a reply that completed, whatever status the host ends it with. A reply
  // of exactly the bound is whole.
  struct Case {
    std::vector<int64_t> deliveries;
    Status host;
    bool ended;
  };
  // Traced: {kBound - 1, 1} totals exactly the bound, is never cut, so the later 200 replaces 503
  // and CANCELLED reaches the subclass. {kBound - 10, 11} passes the bound by one byte on its
  // second delivery, so the code stays 503, GENERIC_ERROR becomes SUCCESS and Page(kBound) is
  // kept. {kBound, 1, 1, 1} is cut by the first extra byte.
  const Case cases[] = {
      {{kBound}, kesta::ds::SUCCESS, false},
      {{kBound - 1, 1}, kesta::ds::CANCELLED, false},
      {{kBound + 1}, kesta::ds::CANCELLED, true},
      {{kBound - 10, 11}, kesta::ds::GENERIC_ERROR, true},
      {{1000, kBound, 1 << 20}, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {{kBound, 1, 1, 1}, kesta::ds::SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.deliveries.size() << " deliveries, "
                                      << kesta::ds::Status_Name(c.host));
    completions_.clear();
    auto delegate = Make("body");
    delegate->OnResponseCodeReceived(503);
    int64_t total = 0;
    for (int64_t size : c.deliveries) {
      delegate->OnResponseDataChunkReceived(
          ChunkedBuffer(Buffer(Page(total + size).data() + total, size)));
      total += size;
      // The flag is set by the very delivery that carries the running total past the bound and
      // stays set for every later one; a total of exactly the bound leaves it clear.
      EXPECT_EQ(delegate->ShouldCancelRequest(), total > kBound);
    }
    // A code that comes after the end is not the kept page's.
    delegate->OnResponseCodeReceived(200);
    delegate->OnResponseComplete(c.host);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status,
              c.ended ? kesta::ds::SUCCESS : c.host);
    EXPECT_EQ(completions_[0].http_code, c.ended ? 503 : 200);
    EXPECT_EQ(completions_[0].response, Page(std::min(total, kBound)));
    EXPECT_EQ(completions_[0].cut, total > kBound);
  }
}

// The issuer set the cancel flag before any data arrived. The delegate still keeps only the bound
// and reports the reply cut, but since it did not end the request itself, the host's CANCELLED is
// what the subclass hears.
TEST_F(PostHttpDelegateTest, ARequestItsCallerEndedKeepsTheHostsStatus) {
  auto delegate = Make("");
  delegate->OnResponseCodeReceived(503);
  delegate->should_cancel_request()->exchange(true);
  delegate->OnResponseDataChunkReceived(
      ChunkedBuffer(Buffer(Page(kBound + 1).data(), kBound + 1)));
  delegate->OnResponseComplete(kesta::ds::CANCELLED);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].status, kesta::ds::CANCELLED);
  EXPECT_EQ(completions_[0].response, Page(kBound));
  EXPECT_TRUE(completions_[0].cut);
}

TEST_F(PostHttpDelegateTest, AnExchangeTheServiceAnsweredIsTimedFromItsRequest) {
  // Each request is timed on its own, from the moment it is handed to the
  // host to a whole answer of the service's, which the timer hears before
  // the subclass hears of the completion. A failed transport, a code that
  // is not 2xx, none, or a reply cut at the bound measure a limit somewhere
  // (the host's, a proxy's), not the path; nor is anyone told once the
  // owner is gone, or when there is no timer.
  enum class Timer { kGiven, kEmpty, kNone };
  struct Case {
    const char* name;
    Status host;
    int code;
    int64_t reply_bytes;
    bool timed;
    // By default each case keeps its owner and is given a real timer; only the last three cases
    // change these.
    bool owner_gone = false;
    Timer timer = Timer::kGiven;
  };
  const Case cases[] = {
      {"200", kesta::ds::SUCCESS, 200, 2, true},
      {"201", kesta::ds::SUCCESS, 201, 2, true},
      {"204 without a body", kesta::ds::SUCCESS, 204, 0, true},
      {"404", kesta::ds::SUCCESS, 404, 2, false},
      {"503", kesta::ds::SUCCESS, 503, 2, false},
      {"no code", kesta::ds::SUCCESS, 0, 0, false},
      {"a 200 the host failed", kesta::ds::GENERIC_ERROR, 200, 2, false},
      {"a 200 cancelled", kesta::ds::CANCELLED, 200, 2, false},
      {"a 200 past the bound", kesta::ds::CANCELLED, 200, kBound + 1, false},
      {"a 200 once the owner is gone", kesta::ds::SUCCESS, 200, 2, false,
       true},
      {"a 200 with an empty timer", kesta::ds::SUCCESS, 200, 2, false, false,
       Timer::kEmpty},
      {"a 200 without a timer", kesta::ds::SUCCESS, 200, 2, false, false,
       Timer::kNone},
  };
  // The clock moves 250 ms between handing the request to the host and its completion, so a timed
  // case must report exactly that.
  constexpr int64_t kTookMs = 250;
  testing::FakeClock clock;
  std::vector<std::string> heard;
  // Records the milliseconds together with how many completions the subclass had heard by then;
  // "after 0 completions" proves the timer runs first.
  const ZornImplementation::ExchangeTimer given = [&](int64_t ms) {
    heard.push_back(std::to_string(ms) + " ms, after " +
                    std::to_string(completions_.size()) + " completions");
  };
  // Every case runs twice. ExecuteTimed must keep the DELETE the context asks for, while
  // ExecutePost must turn it into a POST carrying the delegate's body.
  for (const bool post : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (post ? ", posted" : ""));
      completions_.clear();
      heard.clear();
      testing::RecordingHttpClient http;
      // The owner holds the timer, as a channel does: both go together (a
      // block of its own, freed with the owner while the delegate's weak
      // link to it stays).
      std::shared_ptr<ZornImplementation::ExchangeTimer> owner(
          new ZornImplementation::ExchangeTimer(
              c.timer == Timer::kGiven ? given : nullptr));
      // kNone passes a null pointer, while kEmpty passes a pointer to an empty function; neither
      // may be called.
      const ZornImplementation::ExchangeTimer* timer =
          c.timer == Timer::kNone ? nullptr : owner.get();
      RequestContext context;
      context.http_method = HttpMethod::DELETE;
      if (post) {
        ExecutePost(&http, context, Make("body"), owner, timer);
      } else {
        ExecuteTimed(&http, context, Make(""), owner, timer);
      }
      EXPECT_EQ(http.context(0).http_method,
                post ? HttpMethod::POST : HttpMethod::DELETE);
      clock.AdvanceMillis(kTookMs);
      // The "no code" case sends none, so the delegate completes with 0, which is not 2xx and
      // therefore untimed.
      if (c.code != 0) http.Code(0, c.code);
      if (c.reply_bytes != 0) {
        http.Chunk(0, Page(c.reply_bytes));
      }
      // Dropping the only shared pointer before completion frees the timer along with the owner.
      // The delegate's weak link then reads as gone, yet the completion below must still arrive
      // exactly once.
      if (c.owner_gone) owner.reset();
      http.Complete(0, c.host);
      EXPECT_EQ(completions_.size(), 1u);
      if (c.timed) {
        EXPECT_THAT(heard, ElementsAre("250 ms, after 0 completions"));
      } else {
        EXPECT_THAT(heard, IsEmpty());
      }
    }
  }
}

// IsOnline follows the network delegate on every call, and going offline does not set the cancel
// flag.
TEST_F(PostHttpDelegateTest, OnlineStateComesFromTheNetworkDelegate) {
  auto delegate = Make("");
  EXPECT_TRUE(delegate->IsOnline());
  network_.SetOnline(false);
  EXPECT_FALSE(delegate->IsOnline());
  EXPECT_FALSE(delegate->ShouldCancelRequest());
}

// The cases sit at the edges of each branch. 428, 430 and 499 fall on either side of 429 and stay
// AUTH_ERROR. 201 and 204 show that only 200 is SUCCESS; they are logged like 100, 302, 500 and
// 600.
TEST_F(PostHttpDelegateTest, StatusMapping) {
  struct Case {
    int code;
    Status status;
    bool logged;
  };
  const Case cases[] = {
      {200, kesta::ds::SUCCESS, false},
      {400, kesta::ds::INVALID_ARGUMENT, false},
      {401, kesta::ds::AUTH_ERROR, false},
      {403, kesta::ds::AUTH_ERROR, false},
      {404, kesta::ds::AUTH_ERROR, false},
      {428, kesta::ds::AUTH_ERROR, false},
      {429, kesta::ds::TEMPORARILY_UNAVAILABLE, false},
      {430, kesta::ds::AUTH_ERROR, false},
      {499, kesta::ds::AUTH_ERROR, false},
      {100, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {201, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {204, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {302, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {500, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {503, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
      {600, kesta::ds::TEMPORARILY_UNAVAILABLE, true},
  };
  // Log and HTTP error records are cleared per case, so each expectation sees only what this one
  // code produced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    provider_->Clear();
    network_.ClearHttpErrors();
    EXPECT_EQ(GetAndRecordStatusFromVentorHttpCode("Ack", VEXIL_CONNECTION,
                                                   c.code, &network_,
                                                   &metrics_),
              c.status);
    // Only 200 goes unreported; every other code, 4xx included, reaches the network delegate with
    // the implementation type.
    if (c.code == 200) {
      EXPECT_THAT(network_.http_errors(), IsEmpty());
    } else {
      EXPECT_THAT(network_.http_errors(),
                  ElementsAre(testing::FakeNetworkDelegate::HttpError{
                      VEXIL_CONNECTION, c.code}));
    }
    if (c.logged) {
      EXPECT_THAT(provider_->messages(),
                  ElementsAre("Ventor Ack got unexpected response code " +
                              std::to_string(c.code)));
      EXPECT_EQ(provider_->lines()[0].level, LogLevel::kError);
    } else {
      EXPECT_THAT(provider_->messages(), IsEmpty());
    }
  }
  EXPECT_EQ(metrics_.assertion_count(), 0);
}

// 0 and -1 each raise one assertion and still map to TEMPORARILY_UNAVAILABLE, so the caller
// retries; each is also reported and logged after the assertion line, giving two assertions in
// all.
TEST_F(PostHttpDelegateTest, NonPositiveCodeIsAnAssertionAndRetried) {
  for (int code : {0, -1}) {
    SCOPED_TRACE(code);
    provider_->Clear();
    network_.ClearHttpErrors();
    EXPECT_EQ(GetAndRecordStatusFromVentorHttpCode("Connect", VEXIL_STREAM,
                                                   code, &network_, &metrics_),
              kesta::ds::TEMPORARILY_UNAVAILABLE);
    EXPECT_THAT(network_.http_errors(),
                ElementsAre(testing::FakeNetworkDelegate::HttpError{
                    VEXIL_STREAM, code}));
    EXPECT_THAT(provider_->messages(),
                ElementsAre("Assertion failed: http_code > 0",
                            "Ventor Connect got unexpected response code " +
                                std::to_string(code)));
  }
  ASSERT_EQ(metrics_.assertion_count(), 2);
  EXPECT_STREQ(metrics_.assertions()[0].function(),
               "GetAndRecordStatusFromVentorHttpCode");
}

// Empty and malformed text is refused, and a line comment before the value is accepted.
TEST(ParseJsonTest, AcceptsWhatTheDefaultReaderAccepts) {
  Json::Value value;
  EXPECT_FALSE(ParseJson("", &value));
  EXPECT_FALSE(ParseJson("{", &value));
  EXPECT_FALSE(ParseJson("{\"a\":}", &value));
  ASSERT_TRUE(ParseJson("{}", &value));
  EXPECT_TRUE(value.isObject());
  EXPECT_EQ(value.size(), 0u);
  ASSERT_TRUE(ParseJson("// note\n{\"a\": [1, \"x\"]}", &value));
  EXPECT_EQ(value["a"][1u].asString(), "x");
}

// Of these depths only 100 parses; 5000 and 100000 must come back as a plain false, not an
// exception, both for arrays and for nested objects.
TEST(ParseJsonTest, DeepNestingIsAFailureNotAnException) {
  for (size_t depth : {100u, 5000u, 100000u}) {
    SCOPED_TRACE(depth);
    std::string text(depth, '[');
    text += std::string(depth, ']');
    Json::Value value;
    bool parsed = true;
    EXPECT_NO_THROW(parsed = ParseJson(text, &value));
    EXPECT_EQ(parsed, depth < 1000);
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_NO_THROW(parsed = ParseJson(objects, &value));
    EXPECT_EQ(parsed, depth < 1000);
  }
}

TEST(ParseJsonTest, DeepNestingFailsWithinASmallStack) {
  // The reader's own limit lets it recurse deeper than a 256 KiB stack
  // holds; a reply or frame that nests that deep fails before it reads.
  auto nested = [](const std::string& open, const std::string& close,
                   size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {nested("[", "]", 128), true},
      {nested("{\"a\":", "}", 128), true},
      {nested("[", "]", 129), false},
      {nested("[", "]", 999), false},
      {nested("{\"a\":", "}", 999), false},
      // Closers and quotes inside comments and strings do not hide depth.
      {"/* ]]]] \" */" + nested("[", "]", 999), false},
      {"// ]]]] \"\n" + nested("[", "]", 999), false},
      {"[\"]]]]\\\"]]]]\", " + nested("[", "]", 999) + "]", false},
      // Brackets inside strings and comments are not nesting.
      {"[\"" + std::string(500, '[') + "\" /* " + std::string(500, '{') +
           " */]",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Starting from the opposite of the expected result makes the check fail if the body on the
    // small stack never ran.
    bool parsed = !c.parses;
    testing::RunOnSmallStack(256 * 1024, [&] {
      Json::Value value;
      parsed = ParseJson(c.text, &value);
    });
    EXPECT_EQ(parsed, c.parses);
  }
}

// Scalars come back as their text, and null or a missing key gives true with empty text. Arrays
// and objects give false, and a root that is not an object fails every helper, except a null root,
// which reads as having no members.
TEST(ParseJsonTest, MemberTextReadsScalarsAndRejectsOtherShapes) {
  Json::Value root;
  ASSERT_TRUE(ParseJson(R"({"s": "text", "i": 123, "n": -5, "u": 18446744073709551615,
                            "d": 1.5, "b": true, "z": null, "a": [1], "o": {}})",
                        &root));
  struct Case {
    const char* key;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"s", true, "text"},    {"i", true, "123"},
      {"n", true, "-5"},      {"u", true, "18446744073709551615"},
      {"d", true, "1.5"},     {"b", true, "true"},
      {"z", true, ""},        {"missing", true, ""},
      {"a", false, ""},       {"o", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starting from "stale" shows the output is overwritten on every call, even on a false return,
    // since the array and object cases expect empty text.
    std::string text = "stale";
    EXPECT_EQ(MemberText(root, c.key, &text), c.ok);
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  EXPECT_TRUE(MemberText(Json::Value(), "s", &text));
  for (const char* other : {"[1]", "\"s\"", "7", "true"}) {
    SCOPED_TRACE(other);
    Json::Value value;
    ASSERT_TRUE(ParseJson(other, &value));
    EXPECT_FALSE(MemberText(value, "s", &text));
    EXPECT_FALSE(MemberIs(value, "s", "text"));
    EXPECT_EQ(Member(value, "s"), nullptr);
  }
  // MemberIs compares against strings only: the number 123 does not match "123", and a missing key
  // does not match "".
  EXPECT_TRUE(MemberIs(root, "s", "text"));
  EXPECT_FALSE(MemberIs(root, "i", "123"));
  EXPECT_FALSE(MemberIs(root, "missing", ""));
}

// The mask reports the byte count alone, zero for an empty value.
TEST(MaskSecretTest, ShowsTheLengthOnly) {
  EXPECT_EQ(MaskSecret("token=abc"), "<masked 9 bytes>");
  EXPECT_EQ(MaskSecret(""), "<masked 0 bytes>");
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
