// Included first by every binding file of the module: the interpreter and
// pybind11 headers, the conversions in which this module departs from the
// library's defaults (they must be seen by every file that converts the
// types), and the guard under which native code calls into Python.
#ifndef ORVO_PYTHON_BINDING_H_
#define ORVO_PYTHON_BINDING_H_

#include <Python.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace orvo {
namespace python {

namespace py = pybind11;

// Bytes that go to Python as unicode when they are valid UTF-8 and as a byte
// string otherwise, so that a binary payload arrives intact instead of raising.
struct TextOrBytes {
  std::string bytes;
};

// A text argument that may also be None (on the converting pass), which
// stands for no bytes at all rather than for empty text.
struct NullableText {
  bool is_none = false;
  std::string bytes;
};

// True when this thread holds the interpreter lock on entry, which is how a
// Python caller waits below any native code the module runs: calls from
// Python never release the lock.
inline bool PythonCallerOnThisThread() {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_Current;
}

// Reports the pending Python error as unraisable: printed by the interpreter,
// then cleared.
void WriteUnraisable(const char* where);

// Gives a bound enum of a protocol-buffer schema (a plain enum) the
// comparison of numbers: both operands go through the interpreter's
// conversion to long, so a value equals a plain integer of its number, and an
// operand without a number (None) raises that conversion's error.
void CompareByNumber(py::handle enum_type);

// Makes a bound enum pickle through its constructor: the library's default
// path rebuilds an object without a native value and then writes to it.
void PickleByNumber(py::handle enum_type);


// Runs `call`, a Python override or callback call, under the interpreter lock
// and returns its result. Where a Python caller waits on this thread, a
// Python error travels to it as py::error_already_set (and a native error as
// itself). Where none can receive it (a host or worker thread that entered
// without the lock), the error is reported as unraisable and `fallback` is
// returned: an exception must not end the process from a thread the host
// owns.
template <typename R, typename Call>
R CallPython(const char* where, Call&& call, R fallback = R()) {
  if (PythonCallerOnThisThread()) return call();
  py::gil_scoped_acquire lock;
  try {
    return call();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  WriteUnraisable(where);
  return fallback;
}

template <typename Call>
void CallPythonVoid(const char* where, Call&& call) {
  CallPython<int>(where, [&]() {
    call();
    return 0;
  });
}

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

// A Python callable handed to native code as a callback: calls go through
// CallPython, so that one made on a host thread cannot end the process with
// an exception. An empty callback stays empty.
template <typename... Args>
std::function<void(Args...)> GuardCallback(
    const char* where, std::function<void(Args...)> callback) {
  if (!callback) return callback;
  auto held = HoldUnderLock(std::move(callback));
  return [where, held](Args... args) {
    CallPythonVoid(where, [&]() { (*held)(std::forward<Args>(args)...); });
  };
}

// A Python callable through which native code reports to the host from the
// middle of its own work (the push client's callbacks). No native caller can
// handle what it raises, so an error is reported as unraisable even where a
// Python caller waits further up the stack, and the native code goes on with
// its state intact. An empty callback stays empty.
template <typename... Args>
std::function<void(Args...)> ContainCallback(
    const char* where, std::function<void(Args...)> callback) {
  if (!callback) return callback;
  auto held = HoldUnderLock(std::move(callback));
  return [where, held](Args... args) {
    py::gil_scoped_acquire lock;
    try {
      (*held)(std::forward<Args>(args)...);
      return;
    } catch (py::error_already_set& e) {
      e.restore();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    WriteUnraisable(where);
  };
}

}  // namespace python
}  // namespace orvo

namespace pybind11 {
namespace detail {

// The library hands out a Python int for any 64-bit value that fits one;
// 64-bit values of this module cross as longs (int64_t and uint64_t are long
// and unsigned long here). Loading keeps the library's rules.
template <>
class type_caster<long> {
 public:
  bool load(handle src, bool convert) {
    type_caster<long long> inner;
    if (!inner.load(src, convert)) return false;
    value = cast_op<long long>(inner);
    return true;
  }
  static handle cast(long src, return_value_policy, handle) {
    return PyLong_FromLong(src);
  }
  PYBIND11_TYPE_CASTER(long, _("int"));
};

template <>
class type_caster<unsigned long> {
 public:
  bool load(handle src, bool convert) {
    type_caster<unsigned long long> inner;
    if (!inner.load(src, convert)) return false;
    value = cast_op<unsigned long long>(inner);
    return true;
  }
  static handle cast(unsigned long src, return_value_policy, handle) {
    return PyLong_FromUnsignedLong(src);
  }
  PYBIND11_TYPE_CASTER(unsigned long, _("int"));
};

template <>
class type_caster<orvo::python::TextOrBytes> {
 public:
  bool load(handle src, bool convert) {
    make_caster<std::string> inner;
    if (!inner.load(src, convert)) return false;
    value.bytes = cast_op<std::string&&>(std::move(inner));
    return true;
  }
  static handle cast(const orvo::python::TextOrBytes& src,
                     return_value_policy, handle) {
    PyObject* text = PyUnicode_DecodeUTF8(
        src.bytes.data(), static_cast<Py_ssize_t>(src.bytes.size()), nullptr);
    if (text != nullptr) return text;
    PyErr_Clear();
    return PyString_FromStringAndSize(
        src.bytes.data(), static_cast<Py_ssize_t>(src.bytes.size()));
  }
  PYBIND11_TYPE_CASTER(orvo::python::TextOrBytes, _("unicode"));
};

template <>
class type_caster<orvo::python::NullableText> {
 public:
  bool load(handle src, bool convert) {
    if (src.is_none()) {
      if (!convert) return false;
      value.is_none = true;
      return true;
    }
    make_caster<std::string> inner;
    if (!inner.load(src, convert)) return false;
    value.bytes = cast_op<std::string&&>(std::move(inner));
    return true;
  }
  PYBIND11_TYPE_CASTER(orvo::python::NullableText, _("unicode"));
};

}  // namespace detail
}  // namespace pybind11

#endif  // ORVO_PYTHON_BINDING_H_
