/*
 * ChunkedBuffer keeps its bytes as a sequence of owned Buffer chunks. size sums them, and AppendTo
 * flattens them in order into one Buffer.
 */
#include "client/base/chunked_buffer.h"

#include <iterator>
#include <utility>

namespace orvo {

ChunkedBuffer::ChunkedBuffer(Buffer&& chunk) {
  chunks_.push_back(std::move(chunk));
}

void ChunkedBuffer::Append(ChunkedBuffer&& other) {
  // Self-append returns early, since the clear below would otherwise wipe the chunks.
  if (&other == this) return;
  chunks_.insert(chunks_.end(), std::make_move_iterator(other.chunks_.begin()),
                 std::make_move_iterator(other.chunks_.end()));
  other.chunks_.clear();
}

int64_t ChunkedBuffer::size() const {
  int64_t total = 0;
  for (const Buffer& chunk : chunks_) total += chunk.size();
  return total;
}

void ChunkedBuffer::AppendTo(Buffer& out) const {
  for (const Buffer& chunk : chunks_) out.Append(chunk.data(), chunk.size());
}

}  // namespace orvo
