#include "python/host_call.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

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
  WaitingTasks*& tasks =
      outermost != nullptr ? outermost->waiting_ : thread.due;
  if (tasks == nullptr) tasks = new WaitingTasks;
  tasks->push_back(std::move(task));
}

void HostCallScope::RunWaiting() {
  HostCallsOnThread& thread = calls_on_thread_;
  // A call with tasks of its own is the outermost of its greenlet: they
  // came when it was, and its greenlet's later calls lie above it.
  if (waiting_ == nullptr && thread.calls.OutermostOfRunningStack() != this) {
    return;
  }
  WaitingTasks tasks;
  if (thread.due != nullptr) {
    tasks.swap(*thread.due);
    delete thread.due;
    thread.due = nullptr;
  }
  if (waiting_ != nullptr) {
    std::move(waiting_->begin(), waiting_->end(), std::back_inserter(tasks));
    delete waiting_;
    waiting_ = nullptr;
  }
  // The call's own error waits too: the tasks run Python code, which must
  // not find it pending.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (std::function<void()>& task : tasks) {
    TryCallPython("TaskExecutor closure", task);
  }
  PyErr_Restore(type, value, traceback);
  // What these tasks leave waiting waits for the next such return: a host
  // whose scheduler keeps failing gets one round per call, not a loop.
  if (waiting_ != nullptr) LeaveWaitingDue();
}

// The frames that scheduled these tasks have returned: they wait for no
// call now.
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
