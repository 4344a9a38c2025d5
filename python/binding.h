// Included first by every binding file of the module: the interpreter and
// pybind11 headers, the conversions in which this module departs from the
// library's defaults (they must be seen by every file that converts the
// types), the registration every bound type goes through, and (through
// host_call.h) the guard under which native code calls into Python.
#ifndef ORVO_PYTHON_BINDING_H_
#define ORVO_PYTHON_BINDING_H_

#include <Python.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/host_call.h"
#include "python/occupancy.h"

namespace kesta {
namespace ds {
enum Status : int;
}  // namespace ds
}  // namespace kesta

namespace orvo {

enum FieldEvent : int;
enum ZornImplementationType : int;
enum class HttpMethod : int32_t;
enum class LogLevel : int32_t;
class Buffer;
class ChunkedBuffer;
class HttpClient;
class HttpDelegate;
class Instrumentation;
class InstrumentationProvider;
class Location;
class MetricsDelegate;
struct RequestContext;
class TaskExecutor;
class TraceEvent;
class ZornCredentials;
class ZornToken;

namespace invalidations {
class NetworkDelegate;
class PushNotificationManager;
struct PushNotificationManagerOptions;
struct ZornAuthData;
}  // namespace invalidations

namespace python {

namespace py = pybind11;

template <typename... Types>
struct TypeList {};

// Every native class and enum the module binds, each through BindClass or
// BindEnum below; their conversion from Python is checked (see the end of
// this file).
using BoundTypes =
    TypeList<kesta::ds::Status, FieldEvent, ZornImplementationType,
             HttpMethod, LogLevel, Buffer, ChunkedBuffer, HttpClient,
             HttpDelegate, Instrumentation, InstrumentationProvider,
             Location, MetricsDelegate, RequestContext, TaskExecutor,
             TraceEvent, ZornCredentials, ZornToken,
             invalidations::NetworkDelegate,
             invalidations::PushNotificationManager,
             invalidations::PushNotificationManagerOptions,
             invalidations::ZornAuthData>;

template <typename T, typename List>
struct Contains;
template <typename T, typename... Types>
struct Contains<T, TypeList<Types...>>
    : std::disjunction<std::is_same<T, Types>...> {};

// The types converted and registered as bound types: BoundTypes, and the
// types a test module specialises this for before it converts them.
template <typename T>
struct IsBound : Contains<T, BoundTypes> {};

// Every object of a bound class (or of a Python subclass of one) that the
// library's __new__ makes gets the value and holder slots the library reads
// wherever it meets the object. One that object.__new__ made (as the copy and
// pickle protocols do) has them zeroed, which the library would read as a
// table at address zero. Such an object meets the module at four doors: a
// conversion (NativeObjectMade refuses it), its class's __init__ (which lays
// the slots out), its release and the collector's calls (GuardedSlots).
inline bool LaidOut(const py::detail::instance* object) {
  return object->simple_layout ||
         object->nonsimple.values_and_holders != nullptr;
}

// False for an object that holds the native part of the bound type `as`
// (by its class or a Python subclass's) only in name: a Python subclass
// whose __init__ skipped the base's, of two bound bases the one __init__ did
// not build, or an object that object.__new__ built. The library would hand
// out its empty value slot as a native object (raw memory it allocates on
// the spot). Other objects (None, an object of another class) are left to
// the library's own matching.
bool NativeObjectMade(py::handle object, const py::detail::type_info* as);

// The conversion of a bound type from Python: the library's, of an object
// NativeObjectMade accepts. Every bound function's arguments go through it,
// so it answers an object of the class itself without further calls.
bool LoadMade(py::detail::type_caster_generic& caster, py::handle src,
              bool convert);

// The release and collector slots of a bound class as its filler left them:
// the library's, or the class's own.
struct OwnSlots {
  PyTypeObject* type = nullptr;
  destructor dealloc = nullptr;
  inquiry clear = nullptr;
  traverseproc traverse = nullptr;
};

// Gives an object whose slots are zeroed one empty value slot, which every
// bound base then reads: its release finds nothing to destroy, and nothing
// is allocated.
void LayOutEmpty(PyObject* self);

int ClearLaidOut(PyObject* self, const OwnSlots& own);
int TraverseLaidOut(PyObject* self, visitproc visit, void* arg,
                    const OwnSlots& own);

// The slots of the bound class T, in front of its own, so that these never
// meet an object whose slots are zeroed: the release lays out an empty slot
// first, and the collector's calls see only the dictionary, if the class
// has one, of such an object. A class may set slots of its own in its
// filler. Its deallocator is then, like the one a Python subclass's release
// calls, never the type's slot, so it leaves the type's reference to
// Release. One instantiation per class, so that each has a deallocator of
// its own, and the interpreter refuses a __class__ assignment between two
// bound classes by itself as well.
template <typename T>
struct GuardedSlots {
  static OwnSlots own;

  static void Release(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Otherwise a Python subclass's release called this, and drops the
    // type's reference itself.
    const bool direct = type->tp_dealloc == &Release;
    // A dying object leaves the collector's lists before anything of it is
    // released: the release of what it holds and its weak references'
    // callbacks run Python code, and a collection then would find it again
    // and free it a second time. A Python subclass's release tracks it again
    // before it calls this.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    if (!LaidOut(reinterpret_cast<py::detail::instance*>(self))) {
      LayOutEmpty(self);
    }
    own.dealloc(self);
    if (direct) Py_DECREF(type);
  }
  static int Clear(PyObject* self) { return ClearLaidOut(self, own); }
  static int Traverse(PyObject* self, visitproc visit, void* arg) {
    return TraverseLaidOut(self, visit, arg, own);
  }

  static void Install(PyTypeObject* type) {
    if (type->tp_dealloc == &Release) return;
    own = {type, type->tp_dealloc, type->tp_clear, type->tp_traverse};
    type->tp_dealloc = &Release;
    if (own.clear != nullptr) type->tp_clear = &Clear;
    if (own.traverse != nullptr) type->tp_traverse = &Traverse;
  }
};

template <typename T>
OwnSlots GuardedSlots<T>::own;

// Remembers `type`, a bound class, for GuardBoundTypes.
void RegisterBoundType(py::handle type, void (*install)(PyTypeObject*));

// Registers the names by which the trampoline of `type`, a bound class,
// looks its overrides up (see OverrideCall), so that the library's notes of
// a freed class's methods not overridden, kept under the name's address,
// are reached directly. REQUIRES: after RegisterBoundType.
void RegisterOverridable(py::handle type,
                         std::initializer_list<const char*> names);

// The Python override of the method `name` that a trampoline's call on
// `object` reaches, if any, listed as under way on the running greenlet for
// as long as this lives. Made only where TryCallOverride calls the
// override, under the interpreter lock.
//
// The library's lookup (the Python object that owns `object`, its notes of
// methods a class does not override, the attribute), without its look at
// the innermost Python frame, which takes any call on the object made from
// a frame of a method of that name for the override calling its base: a
// request the module starts inside the completion a greenlet host calls
// from its own Execute among them. Instead a native call always reaches
// the override, and so does Python's own call of the bound method
// (`Interface.Method(object, ...)`), unless it is the override calling its
// base, from its own frames or a helper's: the running greenlet's innermost
// override under way is this object's, of a method of this name, and was
// called by the call into the module this one was made in; or, for one the
// host called itself, a frame since that call runs, with the object as its
// first argument, a function of this name or the override the lookup found
// (its code and closure: one bound under another name, a decorator's
// wrapper; a callable that is no Python function goes by the name alone).
// Such a call gets no override, and so the base's answer. An override that
// no frame runs on the object (a closure set on it) and that the host
// called itself is told by the record alone: it runs once more.
class OverrideCall {
 public:
  template <typename Interface>
  OverrideCall(const Interface* object, const char* name)
      : OverrideCall(static_cast<const void*>(object),
                     py::detail::get_type_info(typeid(Interface)), name) {}
  ~OverrideCall();

  OverrideCall(const OverrideCall&) = delete;
  OverrideCall& operator=(const OverrideCall&) = delete;

  // Null without an override.
  const py::function& function() const { return function_; }

 private:
  OverrideCall(const void* object, const py::detail::type_info* type,
               const char* name);

  py::function function_;
  PyObject* self_ = nullptr;
  const char* const name_;
  // The call into the module whose native code called the override (null
  // for none), and the stack it is listed under.
  HostCallScope* within_ = nullptr;
  StackKey key_ = nullptr;
};

// PYBIND11_OVERLOAD_PURE and PYBIND11_OVERLOAD, with the override looked up
// by OverrideCall under `name`, one of the names registered for the class.
#define ORVO_OVERRIDE_INT(ret_type, cname, name, ...)                        \
  {                                                                          \
    ::orvo::python::OverrideCall orvo_override(                             \
        static_cast<const cname*>(this), name);                              \
    if (orvo_override.function()) {                                          \
      return ::pybind11::detail::cast_safe<ret_type>(                        \
          orvo_override.function()(__VA_ARGS__));                            \
    }                                                                        \
  }
#define ORVO_OVERRIDE_PURE(ret_type, cname, name, ...)                     \
  ORVO_OVERRIDE_INT(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), name,   \
                    __VA_ARGS__)                                           \
  ::pybind11::pybind11_fail(                                               \
      std::string("Tried to call pure virtual function \"" #cname "::") + \
      (name) + "\"")
#define ORVO_OVERRIDE(ret_type, cname, name, fn, ...)                    \
  ORVO_OVERRIDE_INT(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), name, \
                    __VA_ARGS__)                                         \
  return cname::fn(__VA_ARGS__)

// Puts GuardedSlots in front of the slots of every type RegisterBoundType
// was given, makes the library's common base refuse to construct an object
// of a Python class that derives from it without a bound class (the library
// would end the process), and refuses every __class__ assignment that would
// give an object another native layout (or one to an object without one).
// Also drops what the library noted of a Python class when the class is
// freed (see binding.cc). Runs once, after every filler has set its
// classes' own slots: they keep the library's __new__ as it is.
void GuardBoundTypes();

// Makes pickling (and copying) of an object of `type` raise TypeError: the
// default protocols would rebuild it without a native part.
void RefusePickling(py::handle type);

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

// Gives an enum object whose native value was never made the plain object
// representation: the enum's own reads the value, and the no-match error
// that refuses the read quotes the object again, without end.
void ReprUnmadeAsObject(py::handle enum_type);

// Makes `function`, if the library made it, raise its no-match TypeError
// whatever the arguments' repr does: the library quotes the arguments outside
// its error handling, so a repr that raises (or gives text it cannot decode)
// would end the process. An argument it cannot quote is quoted by the plain
// object repr instead.
void GuardNoMatch(py::handle function);

// The same for every function bound under `root`: the functions of its
// sub-modules and the methods, constructors and properties of their classes.
void GuardNoMatchBelow(const py::module& root);

// A native callback as the Python callable the host receives, guarded as
// every bound function is, and tied to the object whose call made it (see
// occupancy.h). An empty callback becomes None.
template <typename... Args>
py::object CallableForPython(std::function<void(Args...)> callback) {
  py::object callable = py::cast(TieToInnermost(std::move(callback)));
  GuardNoMatch(callable);
  return callable;
}

// The record of `callable` when it is a function this module made, called
// as it is: not as a bound method, whose object a native call of the
// record's function would drop. Null for any other callable, among them a
// built-in of the interpreter or of another extension (whose `self` is not a
// record) and a function another copy of the library made (whose record may
// be laid out otherwise).
const py::detail::function_record* OwnFunction(py::handle callable);

// A Python callable as a native callback, which the caller guards
// (GuardCallback): a call's Python error leaves it as an exception. One of
// this module's functions made from a plain function of exactly this type is
// that function, called without Python; any other callable (a lambda, a
// bound method, a built-in such as list.append or a greenlet's switch) is
// called through Python, under the interpreter lock. Copies share the
// callable, so a copy touches no reference count; the last one releases it
// under the lock.
template <typename... Args>
std::function<void(Args...)> CallbackFromPython(py::handle callable) {
  using Plain = void (*)(Args...);
  const py::detail::function_record* own = OwnFunction(callable);
  if (own != nullptr && own->is_stateless &&
      py::detail::same_type(
          typeid(Plain), *static_cast<const std::type_info*>(own->data[1]))) {
    // Where the library keeps a plain function it was made from.
    return *reinterpret_cast<const Plain*>(&own->data);
  }
  auto held = HoldUnderLock(py::reinterpret_borrow<py::object>(callable));
  return [held](Args... args) {
    UnderInterpreterLock([&]() { (*held)(std::forward<Args>(args)...); });
  };
}

// A bound method of a host interface, whose call from Python is Python's own
// call of the interface's method on `self` (see PythonCalls in host_call.h):
// `method` is a member of `Interface` or of a base of it.
template <typename Interface, typename R, typename Owner, typename... Args>
auto ByPython(R (Owner::*method)(Args...)) {
  static_assert(std::is_base_of<Owner, Interface>::value,
                "the method is not one of the interface's");
  return [method](Interface& self, Args... args) -> R {
    PythonCalls call(self);
    return (self.*method)(std::forward<Args>(args)...);
  };
}

// The same for a function that adapts the method's arguments.
template <typename R, typename Interface, typename... Args>
auto ByPython(R (*function)(Interface&, Args...)) {
  return [function](Interface& self, Args... args) -> R {
    PythonCalls call(self);
    return function(self, std::forward<Args>(args)...);
  };
}

// Registers a bound class with the guards above and the pickling refusal.
// `Options` and `extra` are those of py::class_.
template <typename T, typename... Options, typename... Extra>
py::class_<T, Options...> BindClass(py::handle scope, const char* name,
                                    const Extra&... extra) {
  static_assert(IsBound<T>::value, "T is missing in BoundTypes");
  py::class_<T, Options...> type(scope, name, extra...);
  RegisterBoundType(type, &GuardedSlots<T>::Install);
  RefusePickling(type);
  return type;
}

// The same for a bound enum, which pickles by its number.
template <typename T>
py::enum_<T> BindEnum(py::handle scope, const char* name, const char* doc) {
  static_assert(IsBound<T>::value, "T is missing in BoundTypes");
  py::enum_<T> type(scope, name, doc);
  RegisterBoundType(type, &GuardedSlots<T>::Install);
  ReprUnmadeAsObject(type);
  PickleByNumber(type);
  return type;
}

}  // namespace python
}  // namespace orvo

namespace pybind11 {
namespace detail {

// A bound type converts only from an object whose native part was made; any
// other object is a mismatch, so the call tries the next overload and ends in
// the no-match TypeError rather than in the library's empty value slot.
template <typename T>
class type_caster<
    T, enable_if_t<orvo::python::IsBound<T>::value>>
    : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    return orvo::python::LoadMade(*this, src, convert);
  }
};

// The same for the one class with the shared holder; defined where that
// holder is converted, which needs the complete class.
template <>
class type_caster<std::shared_ptr<orvo::InstrumentationProvider>>;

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

// Every Python callable converts to a native callback, as
// CallbackFromPython makes it. The library's own conversion takes any
// built-in function (list.append, a greenlet's switch, a compiled method) for
// one of its own and fails reading its `self` as a record. None stands for
// no callback, taken on the converting pass only so that an overload that
// takes None itself comes first. Callbacks cross to Python as the library
// makes them.
template <typename... Args>
class type_caster<std::function<void(Args...)>> {
 public:
  bool load(handle src, bool convert) {
    if (src.is_none()) return convert;
    if (!PyCallable_Check(src.ptr())) return false;
    value = orvo::python::CallbackFromPython<Args...>(src);
    return true;
  }

  template <typename Function>
  static handle cast(Function&& src, return_value_policy policy, handle) {
    if (!src) return none().inc_ref();
    if (auto* plain = src.template target<void (*)(Args...)>()) {
      return cpp_function(*plain, policy).release();
    }
    return cpp_function(std::forward<Function>(src), policy).release();
  }

  PYBIND11_TYPE_CASTER(std::function<void(Args...)>,
                       _("Callable[[") + concat(make_caster<Args>::name...) +
                           _("], None]"));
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
