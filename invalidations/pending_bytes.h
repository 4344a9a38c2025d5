// What a downstream reader has been given of its reply and not yet read. A
// reader calls out to the host in the middle of a delivery (a notification,
// a log line), and the host may raise from there, deliver more or end the
// reply. Whatever is unread when that happens stays here: a read that an
// error cut short goes on from it with the next delivery, and what the host
// delivers from inside, and the end, wait behind it for the read under way,
// so every byte is read once, in order, before the end. Not thread-safe: the
// host calls a delegate one call at a time.
#ifndef ORVO_INVALIDATIONS_PENDING_BYTES_H_
#define ORVO_INVALIDATIONS_PENDING_BYTES_H_

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include "client/base/chunked_buffer.h"

namespace orvo {
namespace invalidations {
namespace internal {

class PendingBytes {
 public:
  // Deliveries may wait behind the one being read while at most
  // `max_waiting` bytes wait: the reader holds at most the delivery it
  // reads, `max_waiting` bytes and one more delivery. Past that the stream
  // is cut (a host that delivers from inside faster than the reader can
  // read, or whose errors cut every read short): that delivery and every
  // later one are dropped, and what came before is still read.
  explicit PendingBytes(int64_t max_waiting) : max_waiting_(max_waiting) {}

  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;

  // A read of what is pending and of `delivery` after it, marked as under
  // way for as long as it lives. When a read is already under way, the
  // delivery waits for that one instead, and this one is not engaged.
  // Whatever is unread when the read ends, however it ends, stays pending.
  class Read {
   public:
    // `delivery` may be null: a read of what is pending only. Its chunks are
    // taken at once (a refused delivery's stay), and `*delivery` is not used
    // again: a host on greenlets may switch stacks inside a call out of the
    // read, and then another delivery takes the caller's addresses.
    Read(PendingBytes* pending, ChunkedBuffer* delivery)
        : pending_(pending->reading_ ? nullptr : pending) {
      if (delivery != nullptr) refused_ = !pending->Add(delivery);
      if (pending_ != nullptr) pending_->reading_ = true;
    }
    ~Read() { End(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    // False when another read was already under way.
    explicit operator bool() const { return pending_ != nullptr; }
    // The delivery was dropped: the stream is cut.
    bool refused() const { return refused_; }
    // Ends the read before the object goes, so that another may follow.
    void End() {
      if (pending_ != nullptr) pending_->reading_ = false;
      pending_ = nullptr;
    }

   private:
    PendingBytes* pending_;
    bool refused_ = false;
  };

  // The unread bytes of the first chunk that has any; false when nothing is
  // unread. The range stays valid until Consume passes it or Clear, also
  // across deliveries added meanwhile. Only the read under way calls it.
  bool Front(const char** begin, const char** end) {
    for (; !chunks_.empty(); PopChunk()) {
      const Buffer& chunk = *chunks_.begin();
      if (read_offset_ < chunk.size()) {
        *begin = chunk.data() + read_offset_;
        *end = chunk.data() + chunk.size();
        return true;
      }
    }
    return false;
  }
  // Marks the first `n` bytes of Front's range read; a chunk read to its end
  // is released at once.
  // REQUIRES: n is at most the size of Front's range.
  void Consume(int64_t n) {
    read_offset_ += n;
    consumed_ += n;
    if (read_offset_ == chunks_.begin()->size()) PopChunk();
  }
  // Drops every unread byte. Only the read under way calls it.
  void Clear();

  // A delivery: runs `read`, which reads what is pending through Front and
  // Consume, with `delivery` taken in behind it. When a read is already under
  // way the delivery waits for that one instead, and `read` does not run.
  // `refused` runs first when the delivery was dropped (the stream is cut
  // there). An end that arrives while this read is under way is run by it
  // once it has read everything before, as ReadToTheEnd runs it, also when
  // `read` or `refused` raised.
  template <typename Refused, typename ReadFrames>
  void Take(ChunkedBuffer* delivery, const Refused& refused,
            const ReadFrames& read) {
    Read reading(this, delivery);
    try {
      if (reading.refused()) refused();
      if (reading) read();
    } catch (...) {
      if (!reading || !end_) throw;
      // Finished outside the handler: the host's code must not run inside
      // it, where a greenlet switch would interleave the thread's handlers.
      error_ = std::current_exception();
    }
    if (!reading || !end_) return;
    reading.End();
    Finish(read, std::exchange(error_, nullptr));
  }

  // For the end of the reply, when no later delivery can take up what an
  // error left unread: runs `read` until it returns normally, each time from
  // where the error stopped it, then `end`, then rethrows the first error.
  // An error that comes back before a byte is read would come back for ever
  // (an allocation that fails): what is left is dropped instead. From inside
  // a read under way (a host that ends the reply in a nested loop) `end`
  // waits for that read, which runs it; a second end meanwhile is dropped.
  template <typename ReadFrames>
  void ReadToTheEnd(const ReadFrames& read, std::function<void()> end) {
    if (end_) return;
    end_ = std::move(end);
    if (!reading_) Finish(read, nullptr);
  }

 private:
  template <typename ReadFrames>
  void Finish(const ReadFrames& read, std::exception_ptr error) {
    for (;;) {
      const int64_t consumed = consumed_;
      try {
        Read reading(this, nullptr);
        read();
        break;
      } catch (...) {
        if (!error) error = std::current_exception();
        if (consumed_ == consumed) {
          Clear();
          break;
        }
      }
    }
    std::function<void()> end = std::move(end_);
    end_ = nullptr;
    end();
    if (error) std::rethrow_exception(error);
  }

  // Takes the chunks of `delivery` behind what is pending; false when it is
  // refused, and they stay in `*delivery`.
  bool Add(ChunkedBuffer* delivery) {
    if (!chunks_.empty() || refusing_) return AddBehind(delivery);
    // Nothing is pending: the delivery comes to hand, counted only once
    // another comes behind it. Most deliveries come this way, and a swap
    // allocates nothing, where a move would.
    chunks_.swap(*delivery);
    counted_ = false;
    return true;
  }
  bool AddBehind(ChunkedBuffer* delivery);
  void PopChunk() {
    chunks_.pop_front();
    read_offset_ = 0;
  }

  const int64_t max_waiting_;
  ChunkedBuffer chunks_;
  // Bytes of the first chunk already read.
  int64_t read_offset_ = 0;
  // Positions in the stream: bytes read since the start, the end of what
  // `chunks_` holds, the end of the delivery in hand and those of the
  // deliveries behind it, in order.
  int64_t consumed_ = 0;
  int64_t added_ = 0;
  int64_t in_hand_end_ = 0;
  std::deque<int64_t> ends_behind_;
  // False while `chunks_` holds only the delivery in hand, and the positions
  // above are not set for it.
  bool counted_ = true;
  bool refusing_ = false;
  bool reading_ = false;
  // The end of the reply, waiting for the read under way.
  std::function<void()> end_;
  // The error that cut the read under way short, on its way to Finish.
  std::exception_ptr error_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_PENDING_BYTES_H_
