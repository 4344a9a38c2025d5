// The host of a downstream request that acts from inside the notifications
// and log lines its reader sends, as a host may: it raises (a native host's
// exception), delivers the next part of the reply from inside, drops the
// channel, or ends the reply there (a nested event loop) and frees the
// request. It delivers each part as early as it can and catches what the
// reader lets through, as a host's delivery loop would. Not thread-safe.
#ifndef ORVO_TESTING_INTERRUPTING_HOST_H_
#define ORVO_TESTING_INTERRUPTING_HOST_H_

#include <cstddef>
#include <functional>
#include <iterator>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "client/common/http_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/zorn_auth_data.h"
#include "invalidations/zorn_implementation.h"
#include "testing/channel_events.h"
#include "testing/host_doors.h"
#include "testing/recording_http_client.h"

namespace orvo {
namespace testing {

// What the host does inside every notification.
enum class HostMove {
  kNothing,
  kRaise,
  kFeed,
  kFeedThenRaise,
  // Once, inside the first notification; then it feeds.
  kDropChannelThenFeed,
  // Inside the first notification, every delivery left, one by one.
  kFeedAllInsideTheFirst,
  // Inside the first notification, every delivery left and then the end of
  // the reply; the host frees the request once it has completed it.
  kEndInsideTheFirst,
  // The same, then it raises.
  kEndInsideTheFirstThenRaise,
  // Inside the first notification the host acknowledges it on the channel,
  // and from inside that acknowledgement's Execute it delivers, ends and
  // frees as kEndInsideTheFirst.
  kEndInsideAnAck,
};

constexpr HostMove kHostMoves[] = {HostMove::kRaise,
                                   HostMove::kFeed,
                                   HostMove::kFeedThenRaise,
                                   HostMove::kDropChannelThenFeed,
                                   HostMove::kEndInsideTheFirst,
                                   HostMove::kEndInsideTheFirstThenRaise,
                                   HostMove::kEndInsideAnAck};

// The moves that end the reply from inside.
constexpr HostMove kEndsInside[] = {HostMove::kEndInsideTheFirst,
                                    HostMove::kEndInsideTheFirstThenRaise,
                                    HostMove::kEndInsideAnAck};

inline const char* HostMoveName(HostMove move) {
  switch (move) {
    case HostMove::kNothing:
      return "nothing";
    case HostMove::kRaise:
      return "raise";
    case HostMove::kFeed:
      return "feed";
    case HostMove::kFeedThenRaise:
      return "feed then raise";
    case HostMove::kDropChannelThenFeed:
      return "drop the channel then feed";
    case HostMove::kFeedAllInsideTheFirst:
      return "feed all inside the first";
    case HostMove::kEndInsideTheFirst:
      return "end inside the first";
    case HostMove::kEndInsideTheFirstThenRaise:
      return "end inside the first then raise";
    case HostMove::kEndInsideAnAck:
      return "end inside an ack";
  }
  return "";
}

inline bool Raises(HostMove move) {
  return move == HostMove::kRaise || move == HostMove::kFeedThenRaise ||
         move == HostMove::kEndInsideTheFirstThenRaise;
}

class InterruptingHost {
 public:
  using Channel = invalidations::internal::ZornImplementation;
  using MakeChannel = std::function<std::unique_ptr<Channel>()>;

  // Channels come from `make`; requests go through `http`; what each
  // connection reports is recorded in `events`.
  InterruptingHost(MakeChannel make, RecordingHttpClient* http,
                   ChannelEvents* events)
      : make_(std::move(make)), http_(http), events_(events) {}

  // The status the host completes each request with; SUCCESS unless set.
  void EndWith(kesta::ds::Status status) { end_status_ = status; }

  // Opens a downstream request with `auth_data` on a new channel, answers it
  // with 200, plays `deliveries` to it making `move` inside every
  // notification, and completes it, unless the move did. `events` then holds
  // what the connection reported after its code; returns the number of
  // errors that reached the host's delivery loop. The request's cancel flag
  // is `*cancel`.
  int Play(const invalidations::ZornAuthData& auth_data, HostMove move,
           const Deliveries& deliveries,
           std::shared_ptr<std::atomic<bool>>* cancel) {
    move_ = move;
    deliveries_ = &deliveries;
    next_ = 0;
    dropped_ = false;
    ended_ = false;
    depth_ = 0;
    nested_ = 0;
    channel_ = make_();
    *cancel = std::make_shared<std::atomic<bool>>(false);
    channel_->Connect(
        auth_data, *cancel, events_->OnConnected(),
        [this, auth_data, inner = events_->OnNotification()](
            const std::string& id, const std::string& topic,
            const Json::Value& data) {
          Depth depth(&depth_);
          if (depth_ > 1) ++nested_;
          inner(id, topic, data);
          Inside(auth_data, id);
        },
        events_->OnDrain(), events_->OnError());
    request_ = http_->size() - 1;
    http_->Code(request_, 200);
    events_->Clear();
    delegate_ = &http_->delegate(request_);
    int raised = 0;
    while (next_ < deliveries_->size()) {
      try {
        DeliverNext();
      } catch (const HostError&) {
        ++raised;
      }
    }
    if (!ended_) {
      try {
        delegate_->OnResponseComplete(end_status_);
      } catch (const HostError&) {
        ++raised;
      }
    }
    channel_.reset();
    // The reader reads on once the host returns, instead of nesting ever
    // deeper while a host delivers from inside.
    EXPECT_EQ(nested_, 0) << "notifications sent inside a notification";
    return raised;
  }

  // A frame for message `id` that takes `bytes` bytes, and the event its
  // notification records.
  struct SizedFrame {
    std::string bytes;
    std::string notification;
  };
  using MakeSizedFrame =
      std::function<SizedFrame(const std::string& id, size_t bytes)>;

  // Plays deliveries of whole frames that come faster than the reader reads
  // them: from inside the first notification, one frame a delivery, or
  // raising from every notification, many frames a delivery. Checks each
  // play: the reader took in whole deliveries up to the first that found
  // more than `max_waiting` bytes waiting behind the one being read, read
  // what it took in, in order, and ended the request as its own error; then
  // calls `check`.
  void PlayFasterThanRead(const invalidations::ZornAuthData& auth_data,
                          const MakeSizedFrame& make_frame,
                          int64_t max_waiting,
                          std::shared_ptr<std::atomic<bool>>* cancel,
                          const std::function<void()>& check) {
    struct Case {
      HostMove move;
      size_t frame_bytes;
      size_t frames_per_delivery;
      // The delivery being read while the later ones arrive.
      size_t in_hand;
    };
    const Case cases[] = {
        {HostMove::kFeedAllInsideTheFirst, 700, 1, 1},
        {HostMove::kFeedAllInsideTheFirst, 2500, 1, 1},
        {HostMove::kRaise, 600, 20, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(HostMoveName(c.move));
      SCOPED_TRACE(c.frame_bytes);
      std::vector<std::string> notifications;
      Deliveries deliveries;
      for (int d = 0; d < 40; ++d) {
        std::string delivery;
        for (size_t f = 0; f < c.frames_per_delivery; ++f) {
          const SizedFrame frame = make_frame(
              "m" + std::to_string(1000 + notifications.size()),
              c.frame_bytes);
          ASSERT_EQ(frame.bytes.size(), c.frame_bytes);
          delivery += frame.bytes;
          notifications.push_back(frame.notification);
        }
        deliveries.push_back({delivery});
      }
      Play(auth_data, c.move, deliveries, cancel);

      const std::vector<std::string>& events = events_->events();
      ASSERT_FALSE(events.empty());
      const size_t read = events.size() - 1;
      ASSERT_LE(read, notifications.size());
      std::vector<std::string> expected(notifications.begin(),
                                        notifications.begin() + read);
      expected.push_back("error TEMPORARILY_UNAVAILABLE");
      EXPECT_EQ(events, expected);
      EXPECT_EQ(read % c.frames_per_delivery, 0u);
      const int64_t delivery_bytes =
          static_cast<int64_t>(c.frame_bytes * c.frames_per_delivery);
      const int64_t behind =
          static_cast<int64_t>(read / c.frames_per_delivery - c.in_hand - 1) *
          delivery_bytes;
      EXPECT_GT(behind, max_waiting);
      EXPECT_LE(behind, max_waiting + delivery_bytes);
      check();
    }
  }

  // Plays `stream` with each of `moves`, cut in every way ForEverySplit cuts
  // it, and calls `check` with the move and the errors raised after each
  // play.
  void PlayEveryWay(const invalidations::ZornAuthData& auth_data,
                    const std::string& stream,
                    std::shared_ptr<std::atomic<bool>>* cancel,
                    const std::function<void(HostMove, int)>& check,
                    const std::vector<HostMove>& moves = {
                        std::begin(kHostMoves), std::end(kHostMoves)}) {
    for (HostMove move : moves) {
      SCOPED_TRACE(HostMoveName(move));
      ForEverySplit(stream, [&](const Deliveries& deliveries) {
        check(move, Play(auth_data, move, deliveries, cancel));
      });
    }
  }

 private:
  // Counts the notifications under way, however the move ends.
  class Depth {
   public:
    explicit Depth(int* depth) : depth_(depth) { ++*depth_; }
    ~Depth() { --*depth_; }

   private:
    int* const depth_;
  };

  void DeliverNext() { Deliver(*delegate_, (*deliveries_)[next_++]); }

  void Inside(const invalidations::ZornAuthData& auth_data,
              const std::string& id) {
    if (move_ == HostMove::kDropChannelThenFeed && !dropped_) {
      dropped_ = true;
      channel_.reset();
    }
    if (move_ == HostMove::kEndInsideAnAck) {
      if (!ended_) {
        http_->InsideNextExecute([this] { EndInside(); });
        channel_->Ack(auth_data, id, [](kesta::ds::Status) {});
      }
    } else if (move_ == HostMove::kEndInsideTheFirst ||
               move_ == HostMove::kEndInsideTheFirstThenRaise) {
      if (!ended_) EndInside();
    } else if (move_ == HostMove::kFeedAllInsideTheFirst) {
      while (next_ < deliveries_->size()) DeliverNext();
    } else if (move_ != HostMove::kNothing && move_ != HostMove::kRaise &&
               next_ < deliveries_->size()) {
      DeliverNext();
    }
    if (Raises(move_)) throw HostError();
  }

  // Delivers what is left, completes the request and frees it.
  void EndInside() {
    ended_ = true;
    while (next_ < deliveries_->size()) DeliverNext();
    delegate_->OnResponseComplete(end_status_);
    delegate_ = nullptr;
    http_->Free(request_);
  }

  const MakeChannel make_;
  RecordingHttpClient* const http_;
  ChannelEvents* const events_;
  std::unique_ptr<Channel> channel_;
  HttpDelegate* delegate_ = nullptr;
  size_t request_ = 0;
  HostMove move_ = HostMove::kFeed;
  kesta::ds::Status end_status_ = kesta::ds::SUCCESS;
  const Deliveries* deliveries_ = nullptr;
  size_t next_ = 0;
  bool dropped_ = false;
  // The request was completed from inside.
  bool ended_ = false;
  int depth_ = 0;
  // Notifications that arrived inside another.
  int nested_ = 0;
};

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_INTERRUPTING_HOST_H_
