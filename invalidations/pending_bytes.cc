#include "invalidations/pending_bytes.h"

#include <utility>

namespace orvo {
namespace invalidations {
namespace internal {

bool PendingBytes::AddBehind(ChunkedBuffer* delivery) {
  if (!counted_) {
    // What is pending is the one delivery in hand.
    added_ = consumed_ - read_offset_ + chunks_.size();
    in_hand_end_ = added_;
    ends_behind_.clear();
    counted_ = true;
  }
  // Deliveries are read in order: the one in hand is the first that ends
  // past what was read.
  while (in_hand_end_ <= consumed_ && !ends_behind_.empty()) {
    in_hand_end_ = ends_behind_.front();
    ends_behind_.pop_front();
  }
  const bool in_hand = in_hand_end_ > consumed_;
  if (refusing_ || (in_hand && added_ - in_hand_end_ > max_waiting_)) {
    refusing_ = true;
    return false;
  }
  added_ += delivery->size();
  if (in_hand) {
    ends_behind_.push_back(added_);
  } else {
    in_hand_end_ = added_;
  }
  chunks_.Append(std::move(*delivery));
  return true;
}

void PendingBytes::Clear() {
  while (!chunks_.empty()) chunks_.pop_front();
  read_offset_ = 0;
  counted_ = true;
  added_ = consumed_;
  in_hand_end_ = consumed_;
  ends_behind_.clear();
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
