#include "python/host_call.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "python/binding.h"

namespace orvo {
namespace python {
namespace {

// Not an Exception: KeyboardInterrupt, SystemExit, GeneratorExit.
bool IsInterrupt(PyObject* type) {
  return PyErr_GivenExceptionMatches(type, PyExc_BaseException) &&
         !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

// Reports an error as unraisable; the pending error, if any, stays.
void Report(PyObject* type, PyObject* value, PyObject* traceback,
            const char* where) {
  PyObject *pending_type, *pending_value, *pending_traceback;
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  PyErr_Restore(type, value, traceback);
  WriteUnraisable(where);
  PyErr_Restore(pending_type, pending_value, pending_traceback);
}

// What the unraisable report names for a call's own error that a host error
// took the place of.
constexpr char kOwnError[] = "a call into orvo that a host error ended";

}  // namespace

void HostCallScope::Take(const char* where) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  if (IsInterrupt(type)) ++calls_on_thread_.interrupts;
  if (type_ == nullptr) {
    type_ = type;
    value_ = value;
    traceback_ = traceback;
    where_ = where;
    return;
  }
  if (IsInterrupt(type) && !IsInterrupt(type_)) {
    std::swap(type, type_);
    std::swap(value, value_);
    std::swap(traceback, traceback_);
    std::swap(where, where_);
  }
  // Reporting runs Python code, which may hand this call more errors: the
  // held one is settled first.
  Report(type, value, traceback, where);
}

void HostCallScope::SetHeldError() {
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
}

void HostCallScope::RunWhenOutOfCalls(std::function<void()> task) {
  HostCallsOnThread& thread = calls_on_thread_;
  HostCallScope* outermost = thread.calls.OutermostOfRunningStack();
  WaitingTasks*& tasks = outermost != nullptr && !outermost->returning_
                             ? outermost->waiting_
                             : thread.due;
  if (tasks == nullptr) tasks = new WaitingTasks;
  tasks->push_back(std::move(task));
}

// A round of due tasks, on this call's stack. A task may switch away and
// leave its greenlet, this call with it, waiting for ever, killed or
// collected; other greenlets' returns meanwhile take from the same list,
// and any task, or the release of one, may add to it. So each task leaves
// the list before it runs, nothing holds on to the list while Python code
// runs, and what a round has not taken stays due for the next return.
void HostCallScope::RunWaiting() {
  HostCallsOnThread& thread = calls_on_thread_;
  // A call with tasks of its own is the outermost of its greenlet: they
  // came when it was, and its greenlet's later calls lie above it.
  if (waiting_ == nullptr && thread.calls.OutermostOfRunningStack() != this) {
    return;
  }
  returning_ = true;
  if (waiting_ != nullptr) LeaveWaitingDue();
  // The call's own error waits too: the tasks run Python code, which must
  // not find it pending.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // As many as were due as the round began: what these tasks leave waiting
  // waits for the next such return, so a host whose scheduler keeps
  // failing gets one round per call, not a loop.
  for (size_t round = thread.due != nullptr ? thread.due->size() : 0;
       round != 0 && thread.due != nullptr; --round) {
    std::function<void()> task = TakeDue();
    const unsigned interrupts = thread.interrupts;
    TryCallPython("TaskExecutor closure", task);
    // An interrupt meanwhile (this greenlet killed while the task waited,
    // the program told to stop): the rest runs at another return.
    if (thread.interrupts != interrupts) break;
  }
  PyErr_Restore(type, value, traceback);
}

// The first task due, out of the list. Runs no Python code.
std::function<void()> HostCallScope::TakeDue() {
  WaitingTasks*& due = calls_on_thread_.due;
  std::function<void()> task = std::move(due->front());
  due->pop_front();
  if (due->empty()) {
    delete due;
    due = nullptr;
  }
  return task;
}

// The frames that scheduled these tasks have returned: they wait for no
// call now, behind those already due.
void HostCallScope::LeaveWaitingDue() {
  WaitingTasks*& due = calls_on_thread_.due;
  if (due == nullptr) {
    due = waiting_;
  } else {
    std::move(waiting_->begin(), waiting_->end(), std::back_inserter(*due));
    delete waiting_;
  }
  waiting_ = nullptr;
}

PyObject* HostCallScope::HandOver(PyObject* result) {
  PyObject *type = type_, *value = value_, *traceback = traceback_;
  const char* where = where_;
  type_ = value_ = traceback_ = nullptr;
  if (result != nullptr) {
    Py_DECREF(result);
  } else {
    PyObject *own_type, *own_value, *own_traceback;
    PyErr_Fetch(&own_type, &own_value, &own_traceback);
    if (own_type != nullptr) {
      if (IsInterrupt(own_type) && !IsInterrupt(type)) {
        Report(type, value, traceback, where);
        PyErr_Restore(own_type, own_value, own_traceback);
        return nullptr;
      }
      Report(own_type, own_value, own_traceback, kOwnError);
    }
  }
  // Releasing the result may have run Python code that raised in a hook.
  if (type_ != nullptr) ReportLeftOver();
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

void HostCallScope::ReportLeftOver() {
  PyObject *type = type_, *value = value_, *traceback = traceback_;
  type_ = value_ = traceback_ = nullptr;
  Report(type, value, traceback, where_);
}

// The error the library would set where Python called into the module.
void SetErrorOfCurrentException() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    std::exception_ptr last = std::current_exception();
    for (auto& translator :
         py::detail::get_internals().registered_exception_translators) {
      try {
        translator(last);
        return;
      } catch (...) {
        last = std::current_exception();
      }
    }
    PyErr_SetString(PyExc_SystemError,
                    "Exception escaped from default exception translator!");
  }
}

void HostCallFailed(const char* where) {
  if (HostCallScope* scope = HostCallScope::Current()) {
    scope->Take(where);
  } else {
    WriteUnraisable(where);
  }
}

void ThrowHostError() {
  HostCallScope* scope = HostCallScope::Current();
  if (scope == nullptr || !scope->holds_error()) return;
  scope->SetHeldError();
  throw py::error_already_set();
}

}  // namespace python
}  // namespace orvo
