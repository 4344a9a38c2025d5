// Runs work on a thread with a small stack, as some hosts' threads have, to
// show that it never recurses by the size of its input.
#ifndef ORVO_TESTING_SMALL_STACK_H_
#define ORVO_TESTING_SMALL_STACK_H_

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "gtest/gtest.h"

namespace orvo {
namespace testing {

// Runs `work` on a new thread whose stack is `bytes` long and waits for it.
inline void RunOnSmallStack(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace testing
}  // namespace orvo

#endif  // ORVO_TESTING_SMALL_STACK_H_
