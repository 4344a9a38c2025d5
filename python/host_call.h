// How native code calls into the Python host, and what becomes of an error
// the host raises there.
//
// One rule: every call from native code into Python (a trampoline's
// override, a host callable held as a native callback) goes through
// TryCallPython, and no error leaves it. Native code is not written to
// unwind: an error carried through the push client would leave it half-way,
// waiting for ever (an acknowledgement in progress that never ends). The
// call gives native code its fallback instead, and the error goes to the
// Python call into the module under way on the thread (the guarded entry of
// every bound function, which holds a HostCallScope): that call raises it
// when it returns, after the native work it started has finished. Where no
// such call is under way (a thread the host made that entered without the
// interpreter lock, a release outside any call), the error is reported as
// unraisable.
//
// Which call: the innermost one of the running greenlet (see
// calls_on_thread.h), never one that another greenlet has under way.
//
// The same door keeps an object the host let go of quiet (occupancy.h):
// while the call's native code runs the work of such an object, nothing
// goes to Python at all, error or not, and no fallback runs either.
//
// A fallback is for native callers, which cannot take a Python error. On
// Python's own call of a bound method of a host interface (for example
// TaskExecutor.ScheduleWork(executor, ...)), the override the trampoline
// reaches first is called by that Python caller: its error is the caller's,
// and no fallback runs, so that a caller that takes the error as "not done"
// and tries again does not have the work done twice. Native code the
// override's own calls into the module reach keeps its fallbacks.
//
// One error per call: the caller receives the first host error raised under
// its call, except that an interrupt (KeyboardInterrupt, SystemExit: not an
// Exception) takes its place; the call's own error, if it ends with one,
// comes last. Every other error is reported as unraisable. A hook that calls
// into the module is a caller too: it receives the errors raised below its
// own call.
//
// Fallbacks: each leaves nothing waiting for ever.
// - HttpClient.Execute: the request ends as a failed one. Its delegate
//   completes once with GENERIC_ERROR, at once (unless the host completed
//   it before it raised), so the requester's retry policy runs; nothing the
//   host does with the delegate afterwards reaches the requester.
// - TaskExecutor.ScheduleWork: the task runs, without its delay, when the
//   outermost call that the running greenlet has under way returns (with
//   none, or for a task that a waiting task scheduled, when the next call
//   returns with no other under way on its greenlet's stack), unless the
//   host has run it by then; a later call of the host's copy runs nothing.
//   So never inside the frames that scheduled it, nor inside any other call
//   on the stack it runs on; and it waits for no other greenlet, whose
//   suspended calls may never return, nor for another task: the tasks due
//   run one at a time, and those behind one that makes its greenlet wait
//   run at the next such return, on whichever greenlet makes it.
// - NetworkDelegate.IsOnline (and a delegate's IsOnline that asks it):
//   online, so that work goes out and fails or succeeds on its own; offline
//   would park retries until a network report that may never come.
// - InstrumentationProvider.Log: the line goes to standard error, where
//   lines go without a provider.
// - Python-made HttpDelegate: no body bytes; its asynchronous callbacks are
//   called once in the host's place (no bytes; flushed) unless it called
//   them; IsOnline reads online.
// - Every other hook (RecordVentorHttpError, ListenForNetworkStatusChange,
//   the trace hooks, RecordAssertion, the push client's callbacks, the host
//   callables native delegates call back): nothing; native code goes on.
//   The manager's constructor is the exception the interfaces state: a host
//   error raised while it runs leaves it, and no manager is made.
#ifndef ORVO_PYTHON_HOST_CALL_H_
#define ORVO_PYTHON_HOST_CALL_H_

#include <Python.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/calls_on_thread.h"
#include "python/occupancy.h"

namespace orvo {
namespace python {

namespace py = pybind11;

class HostCallScope;

using WaitingTasks = std::deque<std::function<void()>>;

// What HostCallScope keeps per thread.
struct HostCallsOnThread {
  // The calls under way, in any greenlet.
  CallsOnThread<HostCallScope> calls;
  // The tasks that wait for no call under way, only for a return with no
  // other call under way on its greenlet's stack, in the order they became
  // due; null when there are none. Every greenlet's returns take from the
  // front, one task at a time, so a task that waits holds back only its
  // own work. What a thread leaves in it stays: a thread's exit must not
  // release what a task holds, perhaps after the interpreter is gone.
  WaitingTasks* due = nullptr;
  // How many interrupts (see Take) the thread's calls have taken; a round
  // of due tasks stops at one, which ends its greenlet or its program.
  unsigned interrupts = 0;
};

// One Python call into the module's native code, on the stack of the guarded
// entry, where the host errors raised under it wait for its return.
// Used under the interpreter lock only.
class HostCallScope {
 public:
  HostCallScope() : key_(CurrentStackKey()) {
    calls_on_thread_.calls.Add(key_, this);
  }
  ~HostCallScope() {
    calls_on_thread_.calls.Remove(key_);
    if (type_ != nullptr) ReportLeftOver();
    if (waiting_ != nullptr) LeaveWaitingDue();
  }

  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

  // What the entry returns for `result` (its call's result, or null with
  // its error set): the host error held, if any, in its place. The last
  // call under way on its greenlet's stack first runs a round of the tasks
  // due: its own, behind those due before.
  PyObject* Return(PyObject* result) {
    if (waiting_ != nullptr || calls_on_thread_.due != nullptr) RunWaiting();
    return type_ == nullptr ? result : HandOver(result);
  }

  // The innermost call under way in the running greenlet; null when none
  // is. Calls into Python only for a greenlet without a Python frame.
  static HostCallScope* Current() {
    return calls_on_thread_.calls.InnermostOfRunningStack();
  }

  // The call the innermost one was made in, on the running greenlet; null
  // when it has none. Calls into Python as Current() does.
  static HostCallScope* Outer() {
    return calls_on_thread_.calls.SecondInnermostOfRunningStack();
  }

  // The Python frame the call was made from, or its greenlet's key (see
  // CurrentStackKey).
  StackKey key() const { return key_; }

  // Whether a call is under way on this thread, in any greenlet: then it
  // holds the interpreter lock.
  static bool AnyUnderWay() { return calls_on_thread_.calls.size() != 0; }

  // The object whose work this call's native code runs now (see Inside);
  // null for the module's own.
  Occupancy* work() const { return work_; }

  // Whether the native code running now is the work of an object let go
  // of (see occupancy.h). Calls into Python only for a greenlet without a
  // Python frame.
  static bool InStoppedWork() {
    const HostCallScope* scope = Current();
    return scope != nullptr && scope->work_ != nullptr &&
           scope->work_->stopped();
  }

  // Keeps the pending Python error for this call's caller, or reports it as
  // unraisable (see the rule above). REQUIRES: an error is set.
  void Take(const char* where);

  bool holds_error() const { return type_ != nullptr; }

  // Sets the held error as the pending Python error; holds none after.
  void SetHeldError();

  // Whether the outermost call under way on the running greenlet returns:
  // runs its round of due tasks, or is past it. Calls into Python for a
  // greenlet without a Python frame.
  static bool InRound() {
    const HostCallScope* outermost =
        calls_on_thread_.calls.OutermostOfRunningStack();
    return outermost != nullptr && outermost->returning_;
  }

  // Runs `task` when the outermost call of the running greenlet returns;
  // with none under way, or with that call already returning, when any call
  // returns with no other under way on its greenlet's stack.
  static void RunWhenOutOfCalls(std::function<void()> task);

 private:
  friend class Inside;

  void RunWaiting();
  static std::function<void()> TakeDue();
  void LeaveWaitingDue();
  PyObject* HandOver(PyObject* result);
  void ReportLeftOver();

  // Every call from Python reads it: in the module's static block of
  // thread-local storage (a few bytes the loader keeps for libraries loaded
  // later), reached without a call to look it up.
  static inline thread_local HostCallsOnThread calls_on_thread_
      __attribute__((tls_model("initial-exec")));

  const StackKey key_;
  Occupancy* work_ = nullptr;
  // The tasks waiting for this call, the outermost of its greenlet when
  // they came, to return; null when there are none.
  WaitingTasks* waiting_ = nullptr;
  // Set once this call runs its round of due tasks: its own work is done,
  // so what its greenlet leaves waiting from then on is due at once.
  bool returning_ = false;
  // The held error; the other three are set with it.
  PyObject* type_ = nullptr;
  PyObject* value_;
  PyObject* traceback_;
  const char* where_;
};

// Sets the Python error of the exception being handled; runs no Python
// code. Rethrows a thread's forced unwinding. REQUIRES: inside a catch
// block, with the interpreter lock held.
void SetErrorOfCurrentException();

// Hands the pending Python error to the call under way
// (HostCallScope::Take) or reports it as unraisable, naming `where`.
// REQUIRES: the interpreter lock held.
void HostCallFailed(const char* where);

// TryCallPython, below, with the interpreter lock held.
template <typename Call>
bool TryCallPythonLocked(const char* where, Call& call) {
  try {
    call();
    return true;
  } catch (...) {
    SetErrorOfCurrentException();
  }
  // Outside the handler: a report runs Python code, from which a host on
  // greenlets may switch to another greenlet that handles an error of its
  // own, and a thread has one chain of caught exceptions.
  HostCallFailed(where);
  return false;
}

// Runs `call` under the interpreter lock, which it takes only on a thread
// without a call under way: native code under a call from Python never lets
// go of it.
template <typename Call>
decltype(auto) UnderInterpreterLock(Call&& call) {
  if (HostCallScope::AnyUnderWay()) return call();
  py::gil_scoped_acquire lock;
  return call();
}

// Runs `call`, which calls into Python, under the interpreter lock; returns
// false, the error handed on as above, if it raised anything. The work of
// an object let go of calls nothing: what it asks the host for is dropped,
// as done, and a result it waits for is its fallback.
template <typename Call>
bool TryCallPython(const char* where, Call&& call) {
  return UnderInterpreterLock([&]() {
    return HostCallScope::InStoppedWork() ||
           TryCallPythonLocked(where, call);
  });
}

// Python's own call of a bound method of a host interface on `object`, for
// as long as it lives (made where the method is bound: ByPython in
// binding.h). The trampoline of a Python-made object is reached with no
// Python code run in between; the first trampoline reached takes the mark,
// so any reached later (through native code, another Python call or another
// greenlet) is called natively.
class PythonCalls {
 public:
  template <typename Interface>
  explicit PythonCalls(const Interface& object) {
    object_ = dynamic_cast<const void*>(&object);
  }
  ~PythonCalls() { object_ = nullptr; }

  PythonCalls(const PythonCalls&) = delete;
  PythonCalls& operator=(const PythonCalls&) = delete;

  // Whether Python's own call reached the trampoline of `object`; any
  // trampoline's call takes the answer, so later ones are native calls.
  // The lookup of that call's override reads it (TakeAnswer).
  template <typename Trampoline>
  static bool Take(const Trampoline* object) {
    const void* called = object_;
    object_ = nullptr;
    answer_ = called == dynamic_cast<const void*>(object);
    return answer_;
  }

  // The answer of the last Take, once: read by the lookup of the override
  // of the trampoline's call that took it, before any Python code runs.
  // Every trampoline's call takes an answer of its own first.
  static bool TakeAnswer() {
    const bool answer = answer_;
    answer_ = false;
    return answer;
  }

 private:
  static inline thread_local const void* object_ = nullptr;
  static inline thread_local bool answer_ = false;
};

// A trampoline's call of its Python override: TryCallPython, true also when
// the override raised on Python's own call, which needs no fallback.
template <typename Trampoline, typename Call>
bool TryCallOverride(const Trampoline* self, const char* where, Call&& call) {
  const bool by_python = PythonCalls::Take(self);
  return TryCallPython(where, call) || by_python;
}

// The same for a call with a result, which is `fallback` if it raised.
template <typename R, typename Trampoline, typename Call>
R CallOverride(const Trampoline* self, const char* where, Call&& call,
               R fallback) {
  R result = fallback;
  TryCallOverride(self, where, [&]() { result = call(); });
  return result;
}

// Throws the host error the innermost call holds, as py::error_already_set,
// for a bound function that must fail with it rather than finish (the
// manager's constructor). Does nothing when it holds none.
void ThrowHostError();

// A native callback handed to the host inside a call that may raise. The
// host may call its copy any number of times, until the call's fallback has
// called the callback in the host's place, which it does only if the host
// never did: so it runs at least once, and never again after the fallback.
// Copies share one state; the host may call its copy from any thread.
template <typename... Args>
class HandedCallback {
 public:
  explicit HandedCallback(std::function<void(Args...)> callback)
      : state_(callback ? std::make_shared<State>(std::move(callback))
                        : nullptr) {}

  // The host's copy; empty for an empty callback.
  std::function<void(Args...)> ForHost() const {
    if (!state_) return nullptr;
    return [state = state_](Args... args) {
      int seen = kUntouched;
      if (!state->calls.compare_exchange_strong(seen, kByHost) &&
          seen == kInPlaceOfHost) {
        return;
      }
      state->callback(std::forward<Args>(args)...);
    };
  }

  // The fallback: calls the callback unless the host has.
  void CallInPlaceOfHost(Args... args) const {
    if (!state_) return;
    std::shared_ptr<State> state = state_;
    int seen = kUntouched;
    if (state->calls.compare_exchange_strong(seen, kInPlaceOfHost)) {
      state->callback(std::forward<Args>(args)...);
    }
  }

 private:
  enum { kUntouched, kByHost, kInPlaceOfHost };
  struct State {
    explicit State(std::function<void(Args...)> f) : callback(std::move(f)) {}
    std::function<void(Args...)> callback;
    std::atomic<int> calls{kUntouched};
  };
  std::shared_ptr<State> state_;
};

// Shares one copy of `callback` among the copies of what is made from it,
// so that copying on a thread without the interpreter lock touches no Python
// reference count; the last copy releases the callable under the lock.
template <typename Callback>
std::shared_ptr<Callback> HoldUnderLock(Callback callback) {
  return std::shared_ptr<Callback>(new Callback(std::move(callback)),
                                   [](Callback* released) {
                                     py::gil_scoped_acquire lock;
                                     delete released;
                                   });
}

// A Python callable handed to native code as a callback (a host callback of
// the push client, a callable given to a native delegate or as a task):
// each call goes through TryCallPython, with nothing as its fallback. An
// empty callback stays empty.
template <typename... Args>
std::function<void(Args...)> GuardCallback(
    const char* where, std::function<void(Args...)> callback) {
  if (!callback) return callback;
  auto held = HoldUnderLock(std::move(callback));
  return [where, held](Args... args) {
    TryCallPython(where, [&]() { (*held)(std::forward<Args>(args)...); });
  };
}

}  // namespace python
}  // namespace orvo

#endif  // ORVO_PYTHON_HOST_CALL_H_
