// An owned, growable byte array. Move-only: the bytes have exactly one owner,
// and a moved-from buffer is empty. Not thread-safe.
#ifndef ORVO_CLIENT_BASE_BUFFER_H_
#define ORVO_CLIENT_BASE_BUFFER_H_

#include <cstdint>
#include <memory>

namespace orvo {

class Buffer {
 public:
  Buffer() = default;
  // Copies `size` bytes of `bytes`; size and capacity become `size`. A
  // negative size, or a null `bytes` with a positive size, gives an empty
  // buffer rather than a read past the input.
  Buffer(const void* bytes, int64_t size);
  ~Buffer();

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Grows when capacity < new_size (at least doubling); shrinking only lowers
  // the size, and the bytes past it stay. Returns false, changing nothing,
  // for a negative size. Allocates when it grows.
  bool Resize(int64_t new_size);

  // Appends `length` bytes, growing to max(2 * capacity, size + length) when
  // they do not fit. Returns false, changing nothing, for a negative length,
  // a null `bytes` with a positive length, or a total past the int64 range.
  bool Append(const void* bytes, int64_t length);

  // Size 0; capacity and bytes stay.
  void Clear() { size_ = 0; }

  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  char* data() { return data_; }
  const char* data() const { return data_; }

 private:
  // Returns the old array, for the caller to release once it has read it.
  std::unique_ptr<char[]> Grow(int64_t needed);

  int64_t size_ = 0;
  int64_t capacity_ = 0;
  char* data_ = nullptr;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_BUFFER_H_
