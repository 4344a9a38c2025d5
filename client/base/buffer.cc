/*
 * Implements Buffer's owned byte array. Grow is the only place that allocates after construction.
 * It zero-fills a larger array, copies the live bytes and hands the old array back, so Append can
 * keep reading its source until the copy is done.
 */
#include "client/base/buffer.h"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace orvo {

Buffer::Buffer(const void* bytes, int64_t size) {
  if (size <= 0 || bytes == nullptr) return;
  data_ = new char[size]();
  std::memcpy(data_, bytes, size);
  size_ = capacity_ = size;
}

Buffer::~Buffer() { delete[] data_; }

Buffer::Buffer(Buffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

std::unique_ptr<char[]> Buffer::Grow(int64_t needed) {
  // 2 * capacity_ would overflow past half of INT64_MAX, so there the new capacity falls back to
  // exactly needed.
  int64_t doubled = capacity_ > std::numeric_limits<int64_t>::max() / 2
                        ? needed
                        : 2 * capacity_;
  int64_t new_capacity = doubled > needed ? doubled : needed;
  // Allocate first so that a failed allocation leaves the buffer unchanged.
  char* grown = new char[new_capacity]();
  if (size_ > 0) std::memcpy(grown, data_, size_);
  std::unique_ptr<char[]> old(data_);
  data_ = grown;
  capacity_ = new_capacity;
  return old;
}

bool Buffer::Resize(int64_t new_size) {
  if (new_size < 0) return false;
  // Grow's returned old array is released at once, as Resize copies nothing in.
  if (capacity_ < new_size) Grow(new_size);
  size_ = new_size;
  return true;
}

bool Buffer::Append(const void* bytes, int64_t length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return false;
  // Checked before adding so that size_ + length cannot overflow: size 3 with INT64_MAX is
  // refused.
  if (length > std::numeric_limits<int64_t>::max() - size_) return false;
  int64_t needed = size_ + length;
  // The bytes may be this buffer's own: the old array lives until they are
  // copied, and they may overlap their target.
  std::unique_ptr<char[]> old;
  if (capacity_ < needed) old = Grow(needed);
  if (length > 0) std::memmove(data_ + size_, bytes, length);
  size_ = needed;
  return true;
}

}  // namespace orvo
