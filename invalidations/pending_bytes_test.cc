#include "invalidations/pending_bytes.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orvo {
namespace invalidations {
namespace internal {
namespace {

ChunkedBuffer Delivery(const std::vector<std::string>& chunks) {
  ChunkedBuffer delivery;
  for (const std::string& chunk : chunks) {
    delivery.push_back(
        Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
  }
  return delivery;
}

// A delivery that arrives and is not read; false when it was refused.
bool Arrives(PendingBytes& pending, const std::vector<std::string>& chunks) {
  ChunkedBuffer delivery = Delivery(chunks);
  PendingBytes::Read read(&pending, &delivery);
  return !read.refused();
}

// Reads up to `n` bytes, chunk by chunk.
std::string Take(PendingBytes& pending, size_t n) {
  std::string out;
  const char* begin;
  const char* end;
  while (out.size() < n && pending.Front(&begin, &end)) {
    const size_t take =
        std::min(n - out.size(), static_cast<size_t>(end - begin));
    out.append(begin, take);
    pending.Consume(static_cast<int64_t>(take));
  }
  return out;
}

TEST(PendingBytesTest, OnlyWhatWaitsBehindTheDeliveryInHandCounts) {
  // Deliveries of several chunks, empty ones and empty chunks among them,
  // arrive while the first is read.
  PendingBytes pending(3);
  ChunkedBuffer first = Delivery({"ab", "", "cd"});
  {
    PendingBytes::Read read(&pending, &first);
    ASSERT_TRUE(read);
    EXPECT_TRUE(Arrives(pending, {}));
    EXPECT_TRUE(Arrives(pending, {"ef", "g"}));
    EXPECT_TRUE(Arrives(pending, {"h"}));
    // Reading the delivery in hand to its end brings the next one to hand,
    // past the empty one: one byte waits behind it.
    EXPECT_EQ(Take(pending, 4), "abcd");
    EXPECT_TRUE(Arrives(pending, {"ij", ""}));
    EXPECT_TRUE(Arrives(pending, {"kl"}));
    // Five bytes wait: the stream is cut here, for good.
    EXPECT_FALSE(Arrives(pending, {"m"}));
    EXPECT_EQ(Take(pending, 100), "efghijkl");
  }
  EXPECT_FALSE(Arrives(pending, {"n"}));
  PendingBytes::Read read(&pending, nullptr);
  EXPECT_EQ(Take(pending, 100), "");
}

TEST(PendingBytesTest, WhatAReadLeavesUnreadStaysHoweverItEnds) {
  PendingBytes pending(0);
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise);
    ChunkedBuffer delivery = Delivery({"abc", "de"});
    try {
      PendingBytes::Read read(&pending, &delivery);
      EXPECT_EQ(Take(pending, 2), "ab");
      if (raise) throw std::runtime_error("host error");
    } catch (const std::runtime_error&) {
    }
    delivery = ChunkedBuffer();
    // The next delivery is read after the rest, and the mark was cleared.
    ChunkedBuffer next = Delivery({"f"});
    PendingBytes::Read read(&pending, &next);
    ASSERT_TRUE(read);
    EXPECT_EQ(Take(pending, 100), "cdef");
  }
}

TEST(PendingBytesTest, TheCallersDeliveryIsFreeOnceTheReadRuns) {
  // Its storage may serve another delivery from inside the read, as a host
  // that switches stacks inside a call out lets one do: what the read was
  // given is read all the same, before what came later.
  PendingBytes pending(100);
  ChunkedBuffer storage = Delivery({"ab", "c"});
  std::string log;
  std::function<void()> read = [&] {
    for (std::string byte; !(byte = Take(pending, 1)).empty();) {
      log += byte;
      if (byte != "a") continue;
      storage = Delivery({"de"});
      pending.Take(&storage, [] {}, read);
    }
  };
  pending.Take(&storage, [] {}, read);
  EXPECT_EQ(log, "abcde");
}

TEST(PendingBytesTest, OneReadAtATime) {
  PendingBytes pending(10);
  ChunkedBuffer first = Delivery({"ab"});
  PendingBytes::Read outer(&pending, &first);
  ASSERT_TRUE(outer);
  EXPECT_EQ(Take(pending, 1), "a");
  ChunkedBuffer second = Delivery({"cd"});
  PendingBytes::Read inner(&pending, &second);
  EXPECT_FALSE(inner);
  EXPECT_EQ(Take(pending, 100), "bcd");
}

TEST(PendingBytesTest, TheEndReadsOnPastErrorsAndRaisesTheFirst) {
  PendingBytes pending(100);
  ASSERT_TRUE(Arrives(pending, {"abc"}));
  std::string read;
  bool ended = false;
  auto read_one = [&] {
    PendingBytes::Read mark(&pending, nullptr);
    const std::string byte = Take(pending, 1);
    if (byte.empty()) return;
    read += byte;
    throw std::runtime_error("after " + byte);
  };
  try {
    pending.ReadToTheEnd(read_one, [&] { ended = true; });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "after a");
  }
  EXPECT_EQ(read, "abc");
  EXPECT_TRUE(ended);

  // An error before any byte is read would come back for ever.
  ASSERT_TRUE(Arrives(pending, {"xyz"}));
  int calls = 0;
  ended = false;
  EXPECT_THROW(pending.ReadToTheEnd(
                   [&] {
                     // Gives up after a while, so that a loop fails.
                     if (++calls < 10) throw std::runtime_error("no progress");
                   },
                   [&] { ended = true; }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ended);
  PendingBytes::Read mark(&pending, nullptr);
  EXPECT_EQ(Take(pending, 100), "");
}

TEST(PendingBytesTest, AnEndFromInsideAReadWaitsForIt) {
  // The host may end the reply from inside a read under way (from a call
  // out of it) and deliver before that: the read goes on with every byte
  // and only then runs the end, whether it returns or raises. Neither runs
  // inside a handler of the error ("!"): a host on greenlets may switch
  // from there to another that handles its own, and the thread's chain of
  // caught exceptions is one.
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise);
    PendingBytes pending(100);
    std::string log;
    std::function<void()> read = [&] {
      for (std::string byte; !(byte = Take(pending, 1)).empty();) {
        log += byte;
        if (std::current_exception()) log += "!";
        if (byte != "a") continue;
        ChunkedBuffer more = Delivery({"d"});
        pending.Take(&more, [] {}, read);
        pending.ReadToTheEnd(read, [&] {
          log += std::current_exception() ? "|end!" : "|end";
        });
        // A second end meanwhile is dropped.
        pending.ReadToTheEnd(read, [&] { log += "|again"; });
        if (raise) throw std::runtime_error("host error");
      }
    };
    ChunkedBuffer delivery = Delivery({"ab", "c"});
    if (raise) {
      EXPECT_THROW(pending.Take(&delivery, [] {}, read), std::runtime_error);
    } else {
      pending.Take(&delivery, [] {}, read);
    }
    EXPECT_EQ(log, "abcd|end");
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace orvo
