// An ordered sequence of Buffer chunks: the unit in which HTTP response data
// travels from the host to the push channels. Move-only; not thread-safe.
#ifndef ORVO_CLIENT_BASE_CHUNKED_BUFFER_H_
#define ORVO_CLIENT_BASE_CHUNKED_BUFFER_H_

#include <cstdint>
#include <deque>

#include "client/base/buffer.h"

namespace orvo {

class ChunkedBuffer {
 public:
  using const_iterator = std::deque<Buffer>::const_iterator;

  ChunkedBuffer() = default;
  explicit ChunkedBuffer(Buffer&& chunk);
  ChunkedBuffer(ChunkedBuffer&&) noexcept = default;
  ChunkedBuffer& operator=(ChunkedBuffer&&) noexcept = default;
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

  void push_back(Buffer&& chunk) { chunks_.push_back(std::move(chunk)); }

  // Moves every chunk of `other`, in order, to the end; `other` ends empty.
  void Append(ChunkedBuffer&& other);

  // Exchanges the chunks of the two. Allocates nothing, where a move does
  // (it leaves its source a fresh chunk list).
  void swap(ChunkedBuffer& other) noexcept { chunks_.swap(other.chunks_); }

  // Total bytes over all chunks, summed on each call.
  int64_t size() const;
  // True when there is no chunk; zero-size chunks count as chunks.
  bool empty() const { return chunks_.empty(); }

  // Removes the first chunk; does nothing when there is none.
  void pop_front() {
    if (!chunks_.empty()) chunks_.pop_front();
  }

  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }

  // Appends the bytes of every chunk, first to last, to `out`.
  void AppendTo(Buffer& out) const;

 private:
  std::deque<Buffer> chunks_;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_CHUNKED_BUFFER_H_
