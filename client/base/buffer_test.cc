/*
 * Exercises Buffer's growth rule, appends from the buffer's own bytes, resizing, moves and the
 * refusal of bad sizes. It then covers ChunkedBuffer's size, order, flattening and moves. Text and
 * FromText convert to and from std::string by size, so embedded zero bytes count.
 */
#include "client/base/buffer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/base/chunked_buffer.h"
#include "gtest/gtest.h"

namespace orvo {
namespace {

std::string Text(const Buffer& b) { return std::string(b.data(), b.size()); }

Buffer FromText(const std::string& s) { return Buffer(s.data(), s.size()); }

TEST(BufferTest, GrowthAtLeastDoublesOrFitsTheNeed) {
  struct Case {
    int64_t initial;  // size == capacity
    int64_t append;
    int64_t capacity;
    int64_t size;
  };
  const Case cases[] = {
      {0, 5, 5, 5},    // max(0, 5)
      {4, 3, 8, 7},    // doubled
      {4, 20, 24, 24}, // the need beats doubling
      {4, 0, 4, 4},    // nothing to do
  };
  // Each row starts with size equal to capacity. With 4 and 3, doubling to 8 beats the need of 7,
  // while 4 and 20 needs 24, which is more than 8.
  for (const Case& c : cases) {
    std::string init(c.initial, 'x');
    Buffer b(init.data(), c.initial);
    std::string more(c.append, 'y');
    ASSERT_TRUE(b.Append(more.data(), c.append));
    EXPECT_EQ(b.capacity(), c.capacity) << c.initial << "+" << c.append;
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(Text(b), init + more);
  }

  Buffer b(nullptr, 0);
  EXPECT_EQ(b.capacity(), 0);
  b.Append("abcde", 5);
  b.Append("f", 1);
  // 0 then 5 gives capacity 5. Appending one more needs 6, so doubling to 10 wins.
  EXPECT_EQ(b.capacity(), 10);
  EXPECT_EQ(Text(b), "abcdef");
  // Bytes past the size in a grown array are zero.
  for (int64_t i = b.size(); i < b.capacity(); ++i) EXPECT_EQ(b.data()[i], 0);
}

// The bytes to append may be the buffer's own, read while it grows or
// overlapping where they go.
TEST(BufferTest, AppendsItsOwnBytes) {
  struct Case {
    int64_t size;  // "abcdef" cut to this size, capacity 6
    int64_t from;
    int64_t length;
    const char* text;
    int64_t capacity;
  };
  const Case cases[] = {
      {6, 0, 6, "abcdefabcdef", 12},
      {6, 2, 3, "abcdefcde", 12},
      {3, 1, 3, "abcbcd", 6},  // fits: the source overlaps the target
      {2, 0, 5, "ababcde", 12},  // reads past the size, within capacity
  };
  // With size 2 and from 0, the five bytes read lie partly past the size but inside the old array.
  // Needing 7 over capacity 6 grows to 12 while the old array is still being read. With size 3 the
  // need is 6, which fits, so memmove handles the overlap.
  for (const Case& c : cases) {
    Buffer b = FromText("abcdef");
    ASSERT_TRUE(b.Resize(c.size));
    ASSERT_TRUE(b.Append(b.data() + c.from, c.length));
    EXPECT_EQ(Text(b), c.text) << c.size << " " << c.from << " " << c.length;
    EXPECT_EQ(b.capacity(), c.capacity);
  }
}

TEST(BufferTest, ShrinkKeepsBytesAndResizeUpShowsThemAgain) {
  Buffer b = FromText("abcdef");
  ASSERT_TRUE(b.Resize(2));
  EXPECT_EQ(b.capacity(), 6);
  EXPECT_EQ(Text(b), "ab");
  ASSERT_TRUE(b.Resize(6));
  EXPECT_EQ(Text(b), "abcdef");
  // Needing 13 beats doubling to 12, and the seven new bytes come zeroed.
  ASSERT_TRUE(b.Resize(13));
  EXPECT_EQ(b.capacity(), 13);
  EXPECT_EQ(Text(b), std::string("abcdef") + std::string(7, '\0'));
  b.Clear();
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(b.capacity(), 13);
}

TEST(BufferTest, MoveLeavesSourceEmpty) {
  Buffer a = FromText("hello");
  Buffer b(std::move(a));
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(Text(b), "hello");

  Buffer c = FromText("old");
  c = std::move(b);
  EXPECT_EQ(Text(c), "hello");
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(b.data(), nullptr);
}

TEST(BufferTest, RefusesNegativeAndInconsistentSizes) {
  Buffer negative("abc", -1);
  EXPECT_EQ(negative.size(), 0);
  EXPECT_EQ(negative.capacity(), 0);
  Buffer null_bytes(nullptr, 100);
  EXPECT_EQ(null_bytes.size(), 0);
  EXPECT_EQ(null_bytes.capacity(), 0);

  Buffer b = FromText("abc");
  EXPECT_FALSE(b.Append("x", -1));
  EXPECT_FALSE(b.Append(nullptr, 4));
  // 3 + INT64_MAX would overflow, so it is refused before any allocation.
  EXPECT_FALSE(b.Append("x", INT64_MAX));
  EXPECT_FALSE(b.Resize(-5));
  EXPECT_EQ(Text(b), "abc");
  EXPECT_EQ(b.capacity(), 3);
  // A null source with zero length is an accepted no-op.
  EXPECT_TRUE(b.Append(nullptr, 0));
}

TEST(ChunkedBufferTest, SizeEmptyAndOrder) {
  ChunkedBuffer c;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), 0);

  // empty() counts chunks, not bytes, so one empty chunk is not empty.
  ChunkedBuffer only_empty_chunk(Buffer(nullptr, 0));
  EXPECT_FALSE(only_empty_chunk.empty());
  EXPECT_EQ(only_empty_chunk.size(), 0);

  c.push_back(FromText("abc"));
  c.push_back(Buffer(nullptr, 0));
  c.push_back(FromText("defghij"));
  EXPECT_EQ(c.size(), 10);

  ChunkedBuffer other(FromText("kl"));
  other.push_back(FromText("m"));
  c.Append(std::move(other));
  EXPECT_TRUE(other.empty());

  std::vector<std::string> chunks;
  for (const Buffer& chunk : c) chunks.push_back(Text(chunk));
  EXPECT_EQ(chunks,
            (std::vector<std::string>{"abc", "", "defghij", "kl", "m"}));

  Buffer flat = FromText(">");
  c.AppendTo(flat);
  EXPECT_EQ(Text(flat), ">abcdefghijklm");

  // Sizes before: 3 + 0 + 7 + 2 + 1 = 13. Dropping the front chunk abc leaves 10.
  c.pop_front();
  EXPECT_EQ(c.size(), 10);
  ChunkedBuffer none;
  none.pop_front();  // the host may call it on an empty buffer
  EXPECT_TRUE(none.empty());
  // Moving leaves the source with no chunks.
  ChunkedBuffer moved(std::move(c));
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(moved.size(), 10);
}

}  // namespace
}  // namespace orvo
