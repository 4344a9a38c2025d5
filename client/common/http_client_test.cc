/*
 * Tests RequestContext defaults and copies, the sharing of a delegate's cancel flag, and a
 * recording client that keeps each request and plays responses back to its delegate.
 * LoggingDelegate turns every host call into one line of a shared log, so the order of calls can
 * be checked.
 */
#include "client/common/http_client.h"

#include <memory>
#include <string>
#include <vector>

#include "client/common/http_delegate.h"
#include "client/common/request_context.h"
#include "gtest/gtest.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace {

using kesta::ds::Status;

// Writes down every call the host makes.
class LoggingDelegate : public HttpDelegate {
 public:
  explicit LoggingDelegate(std::vector<std::string>* log,
                           CancelFlag flag = nullptr)
      : HttpDelegate(std::move(flag)), log_(log) {}

  // Logs the requested size and reports zero bytes written.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    log_->push_back("body " + std::to_string(size));
    return 0;
  }
  void OnRequestDataRequestedAsync(char*, uint64_t,
                                   std::function<void(uint64_t)> cb) override {
    cb(0);
  }
  void OnResponseCodeReceived(int32_t code) override {
    log_->push_back("code " + std::to_string(code));
  }
  void OnResponseHeaderReceived(std::string k, std::string v) override {
    log_->push_back("header " + k + "=" + v);
  }
  // Flattens the chunked buffer so the whole chunk is logged as one string.
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    Buffer flat;
    buffer.AppendTo(flat);
    log_->push_back("chunk " + std::string(flat.data(), flat.size()));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> cb) override { cb(); }
  void OnResponseComplete(Status status) override {
    log_->push_back("complete " + kesta::ds::Status_Name(status));
  }
  bool IsOnline() override { return true; }

 private:
  std::vector<std::string>* log_;
};

class NullClient : public HttpClient {
 public:
  void Execute(RequestContext, std::unique_ptr<HttpDelegate>) override {}
};

TEST(RequestContextTest, DefaultsAndDeepCopy) {
  RequestContext a;
  EXPECT_EQ(a.http_method, HttpMethod::GET);
  EXPECT_EQ(a.url, "");
  EXPECT_FALSE(a.has_body_data_sender);
  EXPECT_FALSE(a.has_async_data_reader);
  EXPECT_EQ(a.request_body_size, -1);
  EXPECT_TRUE(a.headers.empty());
  EXPECT_FALSE(a.low_priority);
  EXPECT_TRUE(a.bounded_duration);
  EXPECT_EQ(a.max_idle_seconds, -1);
  EXPECT_EQ(static_cast<int>(HttpMethod::DELETE), 4);

  a.headers.push_back({"A", "1"});
  // The copy owns its own header vector: adding to or editing b leaves a unchanged.
  RequestContext b = a;
  b.headers.push_back({"B", "2"});
  b.headers[0].second = "changed";
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].second, "1");
}

TEST(HttpDelegateTest, SharedCancelFlag) {
  std::vector<std::string> log;
  LoggingDelegate first(&log);
  // second adopts first's flag, so setting it through either one is seen by both, while
  // independent keeps its own flag.
  LoggingDelegate second(&log, first.should_cancel_request());
  LoggingDelegate independent(&log);
  EXPECT_FALSE(first.ShouldCancelRequest());
  second.should_cancel_request()->store(true);
  EXPECT_TRUE(first.ShouldCancelRequest());
  EXPECT_TRUE(second.ShouldCancelRequest());
  EXPECT_FALSE(independent.ShouldCancelRequest());
}

TEST(HttpClientTest, DefaultOptionalQueryAndRecordedExchange) {
  NullClient null_client;
  EXPECT_EQ(null_client.OptionalQuery(), 1);

  std::vector<std::string> log;
  testing::RecordingHttpClient client;
  RequestContext context;
  context.url = "https://h/p";
  context.headers = {{"X", "1"}, {"X", "2"}};
  client.Execute(context, std::make_unique<LoggingDelegate>(&log));
  // The client recorded a copy of the context, so changing it after Execute leaves the recorded
  // url as it was. With two "X" headers, Header returns the first value.
  context.url = "changed after Execute";
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client.context(0).url, "https://h/p");
  EXPECT_EQ(client.Header(0, "X"), "1");
  EXPECT_EQ(client.Body(0), "");  // no body: the delegate is not asked

  client.Code(0, 204);
  client.ResponseHeader(0, "k", "v");
  client.Complete(0);
  client.Execute(RequestContext(), std::make_unique<LoggingDelegate>(&log));
  // Respond plays a code, one data chunk and completion, giving the last three log entries.
  client.Respond(1, 200, "data");
  EXPECT_EQ(log, (std::vector<std::string>{"code 204", "header k=v",
                                           "complete SUCCESS", "code 200",
                                           "chunk data", "complete SUCCESS"}));
}

}  // namespace
}  // namespace orvo
