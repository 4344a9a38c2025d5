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
// call first for each; a call made with no Python frame beneath it (a
// greenlet that runs a bound method itself) is keyed by its greenlet.
//
// Used under the interpreter lock only.
#ifndef ORVO_PYTHON_CALLS_ON_THREAD_H_
#define ORVO_PYTHON_CALLS_ON_THREAD_H_

#include <Python.h>
#include <frameobject.h>
#include <pthread.h>

#include <cstdint>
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

  uint32_t size() const { return size_; }
  const Call* begin() const { return calls_; }
  const Call* end() const { return calls_ + size_; }

  // Does not allocate but for the first call on a thread and when the list
  // outgrows its array.
  void Add(StackKey key, T* value) {
    if (size_ == capacity_) Grow();
    calls_[size_++] = Call{key, value};
  }

  // Removes the most recent call equal to (`key`, `value`): the call that
  // ends, or one that cannot be told from it.
  void Remove(StackKey key, T* value) {
    if (size_ != 0 && calls_[size_ - 1].key == key &&
        calls_[size_ - 1].value == value) {
      --size_;
    } else {
      RemoveEarlier(key, value);
    }
  }

  // What the innermost call of the running greenlet stands for; null when
  // it has none under way. May call into Python (see RootKey).
  T* InnermostOfRunningStack() const {
    if (size_ == 0) return nullptr;
    for (PyFrameObject* frame = PyThreadState_GET()->frame; frame != nullptr;
         frame = frame->f_back) {
      if (T* found = MostRecentOf(frame)) return found;
    }
    return MostRecentOf(RootKey());
  }

 private:
  T* MostRecentOf(StackKey key) const {
    for (uint32_t i = size_; i-- != 0;) {
      if (calls_[i].key == key) return calls_[i].value;
    }
    return nullptr;
  }

  void Grow();
  void RemoveEarlier(StackKey key, T* value);
  static void Release(void* record);

  Call* calls_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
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
  if (calls_ == nullptr) ReleaseWithThread<&Release>(this);
  const uint32_t capacity = capacity_ == 0 ? 8 : 2 * capacity_;
  void* grown = std::realloc(calls_, capacity * sizeof(Call));
  if (grown == nullptr) throw std::bad_alloc();
  calls_ = static_cast<Call*>(grown);
  capacity_ = capacity;
}

// A thread that exits with calls still listed had greenlets stopped inside
// them, which never run again.
template <typename T>
void CallsOnThread<T>::Release(void* record) {
  auto* calls = static_cast<CallsOnThread*>(record);
  std::free(calls->calls_);
  *calls = CallsOnThread();
}

template <typename T>
void CallsOnThread<T>::RemoveEarlier(StackKey key, T* value) {
  for (uint32_t i = size_; i-- != 0;) {
    if (calls_[i].key == key && calls_[i].value == value) {
      for (; i + 1 < size_; ++i) calls_[i] = calls_[i + 1];
      --size_;
      return;
    }
  }
}

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_CALLS_ON_THREAD_H_
