// The calls under way on one thread, which need not end innermost first: a
// host built on greenlets switches stacks inside a hook, another greenlet
// calls into the module on the same thread, and the calls end in whatever
// order the greenlets go on. So what a thread keeps of its calls is a list
// each call adds itself to and removes itself from, whenever it ends; no
// call keeps a pointer to another's frame, and nothing reads a frame of a
// greenlet that is not running (its stack may be elsewhere by then).
//
// Whose a call is: the Python frame it was made from, which a greenlet
// switch swaps together with the stack. The innermost call of the running
// greenlet is found by walking its chain of frames outwards, most recent
// call first for each, and its outermost by walking all of it; a call made
// with no Python frame beneath it (a greenlet that runs a bound method
// itself) is keyed by its greenlet. A greenlet's chain is its own: its first
// frame has none behind it.
//
// Used under the interpreter lock only.
#ifndef ORVO_PYTHON_CALLS_ON_THREAD_H_
#define ORVO_PYTHON_CALLS_ON_THREAD_H_

#include <Python.h>
#include <frameobject.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvo {
namespace python {

// What tells the stacks of one thread apart: a Python frame, a greenlet, or
// null for a call made with no frame where no greenlet is loaded.
using StackKey = const void*;

// The key of a call made with no Python frame beneath it: the running
// greenlet, or null. Calls into Python; leaves the pending error as it was.
StackKey RootKey();

// The key of a call made now.
inline StackKey CurrentStackKey() {
  PyFrameObject* frame = PyThreadState_GET()->frame;
  return frame != nullptr ? frame : RootKey();
}

// The calls of one kind under way on a thread, each with its key and what
// it stands for (`T*`), in the order they began. Trivial, so that it lives
// in static thread-local storage; its array, allocated with the first call,
// is freed when the thread exits.
template <typename T>
class CallsOnThread {
 public:
  struct Call {
    StackKey key;
    T* value;
  };

  size_t size() const { return end_ - begin_; }
  const Call* begin() const { return begin_; }
  const Call* end() const { return end_; }

  // Does not allocate but for the first call on a thread and when the list
  // outgrows its array.
  void Add(StackKey key, T* value) {
    if (end_ == limit_) Grow();
    *end_++ = Call{key, value};
  }

  // Removes the call with `key` that ends: the most recent one, as the
  // calls of one key are made on one stack, and end innermost first.
  void Remove(StackKey key) {
    if (end_ != begin_ && end_[-1].key == key) {
      --end_;
    } else {
      RemoveEarlier(key);
    }
  }

  // What the innermost call of the running greenlet stands for; null when
  // it has none under way. May call into Python (see RootKey).
  T* InnermostOfRunningStack() const {
    if (end_ == begin_) return nullptr;
    for (PyFrameObject* frame = PyThreadState_GET()->frame; frame != nullptr;
         frame = frame->f_back) {
      if (T* found = MostRecentOf(frame)) return found;
    }
    return MostRecentOf(RootKey());
  }

  // What the call of the running greenlet that its innermost one was made
  // in stands for; null when it has none. May call into Python (see
  // RootKey).
  T* SecondInnermostOfRunningStack() const {
    if (end_ == begin_) return nullptr;
    const Call* innermost = nullptr;
    for (PyFrameObject* frame = PyThreadState_GET()->frame; frame != nullptr;
         frame = frame->f_back) {
      if (T* found = NextOf(frame, innermost)) return found;
    }
    return NextOf(RootKey(), innermost);
  }

  // What the outermost call of the running greenlet stands for, the one of
  // its calls under way that returns last; null when it has none under way.
  // Calls into Python (see RootKey).
  T* OutermostOfRunningStack() const {
    if (end_ == begin_) return nullptr;
    // A call with no Python frame beneath it lies beneath every frame.
    if (const Call* root = EarliestOf(RootKey())) return root->value;
    const Call* outermost = nullptr;
    for (PyFrameObject* frame = PyThreadState_GET()->frame; frame != nullptr;
         frame = frame->f_back) {
      if (const Call* call = EarliestOf(frame)) outermost = call;
    }
    return outermost == nullptr ? nullptr : outermost->value;
  }

 private:
  T* MostRecentOf(StackKey key) const {
    for (const Call* call = end_; call-- != begin_;) {
      if (call->key == key) return call->value;
    }
    return nullptr;
  }

  // The most recent call with `key` made before `*innermost`, once that is
  // found; until then, the most recent one becomes `*innermost`.
  T* NextOf(StackKey key, const Call*& innermost) const {
    for (const Call* call = innermost != nullptr ? innermost : end_;
         call-- != begin_;) {
      if (call->key != key) continue;
      if (innermost != nullptr) return call->value;
      innermost = call;
    }
    return nullptr;
  }

  const Call* EarliestOf(StackKey key) const {
    for (const Call* call = begin_; call != end_; ++call) {
      if (call->key == key) return call;
    }
    return nullptr;
  }

  // Apart from the call's own path, which they would only weigh down.
  [[gnu::noinline, gnu::cold]] void Grow();
  [[gnu::noinline, gnu::cold]] void RemoveEarlier(StackKey key);
  static void Release(void* record);

  Call* begin_ = nullptr;
  Call* end_ = nullptr;
  Call* limit_ = nullptr;
};

// Has `release(record)` called when the calling thread exits, not when it
// ends the process; one record per thread for each `release`.
template <void (*release)(void*)>
void ReleaseWithThread(void* record) {
  static const pthread_key_t* const key = [] {
    static pthread_key_t created;
    return pthread_key_create(&created, release) == 0 ? &created : nullptr;
  }();
  // Without a key the record stays, as it would at the process's end.
  if (key != nullptr) pthread_setspecific(*key, record);
}

template <typename T>
void CallsOnThread<T>::Grow() {
  if (begin_ == nullptr) ReleaseWithThread<&Release>(this);
  const size_t size = end_ - begin_;
  const size_t capacity = size == 0 ? 8 : 2 * size;
  void* grown = std::realloc(begin_, capacity * sizeof(Call));
  if (grown == nullptr) throw std::bad_alloc();
  begin_ = static_cast<Call*>(grown);
  end_ = begin_ + size;
  limit_ = begin_ + capacity;
}

// A thread that exits with calls still listed had greenlets stopped inside
// them, which never run again.
template <typename T>
void CallsOnThread<T>::Release(void* record) {
  auto* calls = static_cast<CallsOnThread*>(record);
  std::free(calls->begin_);
  *calls = CallsOnThread();
}

template <typename T>
void CallsOnThread<T>::RemoveEarlier(StackKey key) {
  for (Call* call = end_; call-- != begin_;) {
    if (call->key == key) {
      std::copy(call + 1, end_, call);
      --end_;
      return;
    }
  }
}

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_CALLS_ON_THREAD_H_
