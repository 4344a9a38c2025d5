// What a short reply that keeps coming makes the client hold, over every
// short request of both channels and a topic request: the live heap bytes,
// counted by this binary's own allocation functions, never pass the bound of
// a short reply plus the delivery the host has in hand, however the reply is
// cut into deliveries. A binary of its own, as it counts every allocation.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "gtest/gtest.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/vexil_connection.h"
#include "invalidations/vexil_stream.h"
#include "invalidations/zorn.h"
#include "testing/heap_counter.h"
#include "testing/push_test_host.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

using kesta::ds::Status;

// What the allocator may add to a block for its own alignment.
constexpr int64_t kRounding = 64;

// What handing a delivery over by value costs beyond the delivery itself:
// the container it is moved from keeps an empty one of its own.
int64_t HandOverCost() {
  ChunkedBuffer delivery(Buffer("x", 1));
  const int64_t ready = testing::LiveHeapBytes();
  testing::ResetPeakHeapBytes();
  [](ChunkedBuffer taken) {}(std::move(delivery));
  return testing::PeakHeapBytes() - ready;
}

// Feeds `delegate` deliveries of `size` bytes until four times the bound has
// been sent; returns the most the client held above what it held before, the
// delivery in hand set aside.
int64_t MostHeld(HttpDelegate& delegate, int64_t size) {
  const std::string bytes(static_cast<size_t>(size), 'x');
  const int64_t hand_over = HandOverCost();
  const int64_t before = testing::LiveHeapBytes();
  int64_t most = 0;
  for (int64_t sent = 0; sent < 4 * kMaxShortReplyBytes; sent += size) {
    const int64_t ready = testing::LiveHeapBytes();
    ChunkedBuffer delivery(Buffer(bytes.data(), size));
    const int64_t in_hand = testing::LiveHeapBytes() - ready + hand_over;
    testing::ResetPeakHeapBytes();
    delegate.OnResponseDataChunkReceived(std::move(delivery));
    most = std::max(most, testing::PeakHeapBytes() - before - in_hand);
  }
  return std::max(most, testing::LiveHeapBytes() - before);
}

class ShortReplyMemoryTest : public ::testing::Test,
                             public testing::PushTestHost {
 protected:
  ZornAuthData StreamAuthData() {
    ZornAuthData auth_data;
    auth_data.token.set_value("tok");
    return auth_data;
  }
  ZornAuthData ConnectionAuthData() {
    ZornAuthData auth_data;
    auth_data.credentials.set_client_id("1");
    auth_data.credentials.set_security_token("2");
    auth_data.credentials.set_version_info("3");
    auth_data.token.set_value("tok");
    auth_data.token.set_creation_time_ms(WallNowMillis());
    return auth_data;
  }
};

TEST_F(ShortReplyMemoryTest, HoldsAtMostTheBoundBesidesOneDelivery) {
  auto stream = CreateVexilStream("123456789012", "https://s", 604800,
                                  &network_, &metrics_, &http_);
  auto connection = CreateVexilConnection(
      "key", "app", "123456789012", "https://c", "https://c", "https://c",
      604800, &network_, &metrics_, &http_);
  Zorn zorn(VEXIL_STREAM, "", "", "123456789012", "https://s", "", "", "",
            604800, "https://t", &network_, &metrics_, &executor_, &http_);
  auto ignore = [](Status) {};
  auto ignore_auth = [](Status, const ZornAuthData&) {};
  const std::vector<std::pair<const char*, std::function<void()>>> requests = {
      {"subscribe", [&] { stream->Initialize(ZornAuthData(), ignore_auth); }},
      {"stream ack",
       [&] { stream->Ack(StreamAuthData(), "m", ignore); }},
      {"check-in",
       [&] { connection->Initialize(ZornAuthData(), ignore_auth); }},
      {"registration",
       [&] {
         ZornAuthData expired = ConnectionAuthData();
         expired.token.set_creation_time_ms(0);
         connection->Initialize(expired, ignore_auth);
       }},
      {"connection ack",
       [&] { connection->Ack(ConnectionAuthData(), "m", ignore); }},
      {"purge",
       [&] { connection->PurgeAuthData(ConnectionAuthData(), ignore); }},
      {"topic",
       [&] {
         zorn.Subscribe("at", "st", "Kesta", ignore);
         executor_.AdvanceAndRun(clock_, 11000);
       }},
  };
  for (const auto& request : requests) {
    for (const int code : {200, 503}) {
      for (const int64_t size : {int64_t{1}, int64_t{1000}, int64_t{65536},
                                 int64_t{1} << 20}) {
        SCOPED_TRACE(::testing::Message() << request.first << ", " << code
                                          << ", deliveries of " << size);
        const size_t before = http_.size();
        request.second();
        ASSERT_EQ(http_.size(), before + 1);
        const size_t i = http_.size() - 1;
        http_.Code(i, code);
        EXPECT_LE(MostHeld(http_.delegate(i), size),
                  kMaxShortReplyBytes + kRounding);
        EXPECT_TRUE(http_.Cancelled(i));
        http_.Complete(i, kesta::ds::CANCELLED);
        // Let the request go, as a host does once it completed.
        http_.request(i).delegate.reset();
      }
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
