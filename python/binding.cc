#include "python/binding.h"

#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/occupancy.h"

namespace orvo {
namespace python {
namespace {

using py::detail::instance;
using py::detail::value_and_holder;

bool Made(const instance* object, const value_and_holder& v_h) {
  // An object Python owns gets its holder with its native object; one the
  // module lends (a field view) has none.
  return v_h.value_ptr() != nullptr &&
         (!object->owned || v_h.holder_constructed());
}

// LoadMade of any object but one of the class itself with one value slot:
// apart, so that LoadMade saves nothing on its way to the library.
[[gnu::noinline]] bool LoadMadeOtherwise(
    py::detail::type_caster_generic& caster, py::handle src, bool convert) {
  return NativeObjectMade(src, caster.typeinfo) && caster.load(src, convert);
}

// Without a native part an object holds only its dictionary, if its class
// gives it one.
PyObject** DictionaryWithoutNativePart(PyObject* self, const OwnSlots& own) {
  return own.type->tp_dictoffset != 0 ? _PyObject_GetDictPtr(self) : nullptr;
}

// A bound type, the installer of its guarded slots, and the names its
// trampoline, if it has one, looks overrides up by.
struct BoundType {
  PyTypeObject* type;
  void (*install)(PyTypeObject*);
  std::vector<const char*> overridable;
};

// In the order the fillers registered them.
std::vector<BoundType>& RegisteredTypes() {
  static auto* types = new std::vector<BoundType>;
  return *types;
}

// The interpreter's own __class__ setter, which object's descriptor called
// before GuardClassAssignment put SetClass there.
setter interpreter_set_class = nullptr;

// The interpreter's own check lets an object take any class of the same
// size and the same added slots, which for two bound classes, or two Python
// classes of different bound bases, is another native layout. What it
// refuses it refuses with its own text, in its own order; what it lets
// through among classes of the same bound bases stands.
bool OtherNativeLayout(PyObject* self, PyObject* value) {
  if (value == nullptr || !PyType_Check(value)) return false;
  auto* to = reinterpret_cast<PyTypeObject*>(value);
  auto* base = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  const bool from_bound = PyObject_TypeCheck(self, base);
  const bool to_bound = PyType_IsSubtype(to, base);
  return (from_bound || to_bound) &&
         (from_bound != to_bound ||
          py::detail::all_type_info(to) !=
              py::detail::all_type_info(Py_TYPE(self)));
}

int SetClass(PyObject* self, PyObject* value, void* closure) {
  bool other_layout;
  try {
    other_layout = OtherNativeLayout(self, value);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  }
  if (!other_layout) return interpreter_set_class(self, value, closure);
  // The interpreter's checks cannot be asked without assigning: an
  // assignment it makes is undone at once, before any code can see the
  // object (its old class is kept alive meanwhile).
  PyTypeObject* from = Py_TYPE(self);
  Py_INCREF(from);
  if (interpreter_set_class(self, value, closure) != 0) {
    Py_DECREF(from);
    return -1;
  }
  PyTypeObject* to = Py_TYPE(self);
  Py_TYPE(self) = from;
  PyErr_Format(PyExc_TypeError,
               "__class__ assignment: '%s' object layout differs from '%s'",
               from->tp_name, to->tp_name);
  Py_DECREF(to);
  return -1;
}

// Every __class__ assignment ends in object's own descriptor, also one that
// names it directly (vars(object)['__class__'].__set__) and so passes by
// any descriptor a class could have: SetClass goes in front of its setter.
void GuardClassAssignment() {
  PyObject* descriptor =
      PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");
  if (descriptor == nullptr || Py_TYPE(descriptor) != &PyGetSetDescr_Type) {
    throw std::runtime_error("object has no __class__ descriptor");
  }
  auto* getset = reinterpret_cast<PyGetSetDescrObject*>(descriptor);
  static PyGetSetDef guarded = *getset->d_getset;
  if (getset->d_getset == &guarded) return;
  interpreter_set_class = getset->d_getset->set;
  guarded.set = SetClass;
  getset->d_getset = &guarded;
}

// The library's __new__ of its common base, which every bound class copied
// when it was made.
newfunc library_new = nullptr;

// The common base's __new__ from then on, which classes made later derive
// from it (a Python class of the common base alone, or another module's).
// The library's would lay out slots for no bound class and end the process.
PyObject* NewWithBoundBase(PyTypeObject* type, PyObject* args,
                           PyObject* kwargs) {
  try {
    if (py::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError, "%s: No constructor defined!",
                   type->tp_name);
      return nullptr;
    }
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  return library_new(type, args, kwargs);
}

// The library notes each (Python type, method name) it found not overridden
// under the type's address and keeps the note when the type is freed, so a
// class made later at that address would lose its overrides to the native
// methods. A type's notes go with its release, when every object of it is
// gone (each holds its class), so none can follow. Every type's release ends
// in the one of `type`, except that the library's metaclass holds a copy
// made before it was replaced; a Python metaclass that derives from the
// library's but lists another first releases its classes through `type`'s
// alone.
destructor interpreter_type_dealloc = nullptr;
destructor library_metaclass_dealloc = nullptr;

using Notes = decltype(py::detail::internals::inactive_overload_cache);

// Erases the notes of `type` under the names the trampolines of this
// module's classes among `base` and its bases look up; a class keeps its
// bases until its release ends. False where `base` leads to the library's
// common base through no class of this module: through a class another
// module bound, whose names are not known here.
bool ForgetUnderOwnNames(PyObject* type, PyTypeObject* base, Notes& notes,
                         PyTypeObject* common_base) {
  if (base == common_base) return false;
  for (const BoundType& bound : RegisteredTypes()) {
    if (bound.type != base) continue;
    for (const char* name : bound.overridable) notes.erase({type, name});
    return true;
  }
  PyObject* bases = base->tp_bases;
  for (Py_ssize_t i = 0; bases != nullptr && i < PyTuple_GET_SIZE(bases);
       ++i) {
    // A classic class among them leads to no bound class.
    PyObject* next = PyTuple_GET_ITEM(bases, i);
    if (PyType_Check(next) &&
        !ForgetUnderOwnNames(type, reinterpret_cast<PyTypeObject*>(next),
                             notes, common_base)) {
      return false;
    }
  }
  return true;
}

// Only a class of a bound base has notes. Those of this module's classes are
// reached directly; another module's class takes a pass over every note.
void ForgetNotOverridden(PyObject* type) {
  py::detail::internals& internals = py::detail::get_internals();
  Notes& notes = internals.inactive_overload_cache;
  auto* common_base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
  if (notes.empty() ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), common_base) ||
      ForgetUnderOwnNames(type, reinterpret_cast<PyTypeObject*>(type), notes,
                          common_base)) {
    return;
  }
  for (auto it = notes.begin(); it != notes.end();) {
    it = it->first == type ? notes.erase(it) : std::next(it);
  }
}

void ReleaseType(PyObject* type) {
  ForgetNotOverridden(type);
  interpreter_type_dealloc(type);
}

void ReleaseTypeOfLibraryMetaclass(PyObject* type) {
  ForgetNotOverridden(type);
  library_metaclass_dealloc(type);
}

void ForgetNotOverriddenOnRelease() {
  PyTypeObject* metaclass = py::detail::get_internals().default_metaclass;
  if (PyType_Type.tp_dealloc != &ReleaseType) {
    interpreter_type_dealloc = PyType_Type.tp_dealloc;
    PyType_Type.tp_dealloc = &ReleaseType;
  }
  if (metaclass->tp_dealloc != &ReleaseTypeOfLibraryMetaclass) {
    library_metaclass_dealloc = metaclass->tp_dealloc;
    metaclass->tp_dealloc = &ReleaseTypeOfLibraryMetaclass;
  }
}

// The entry point of every function the library makes, a protected member
// of its class.
struct LibraryFunction : py::cpp_function {
  using py::cpp_function::dispatcher;
};

// `entry` as a method definition holds it: under the type of an entry
// without keyword arguments.
PyCFunction AsEntry(PyCFunctionWithKeywords entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyCFunction LibraryDispatcher() {
  return AsEntry(&LibraryFunction::dispatcher);
}

// The record of `function`, a function the library made.
const py::detail::function_record* RecordOf(PyObject* function) {
  return static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(PyCFunction_GET_SELF(function), nullptr));
}

// An error that is not an Exception (KeyboardInterrupt, SystemExit) is let
// through wherever the no-match text would replace it, as the interpreter's
// own hasattr does.
bool MayReplace(const py::error_already_set& error) {
  return error.matches(PyExc_Exception);
}

// An argument as the no-match text quotes it: its repr, or the plain object
// repr where the library could not use that.
std::string Quote(py::handle argument) {
  try {
    return py::repr(argument);
  } catch (const py::error_already_set& e) {
    if (!MayReplace(e)) throw;
  }
  PyObject* plain = PyBaseObject_Type.tp_repr(argument.ptr());
  if (plain == nullptr) throw py::error_already_set();
  std::string text(PyString_AS_STRING(plain), PyString_GET_SIZE(plain));
  Py_DECREF(plain);
  return text;
}

// An overload's line of the no-match text, as the library writes it: a
// constructor's signature reads as a call of its class.
std::string OverloadLine(const py::detail::function_record& overloads,
                         const py::detail::function_record& overload) {
  const std::string signature = overload.signature;
  if (!overloads.is_constructor) return signature;
  const size_t start = signature.find('(') + 7;  // past "(self: "
  if (start >= signature.size()) return signature;
  size_t end = signature.find(", ");
  size_t next = end + 2;
  const size_t result = signature.rfind(" -> ");
  if (end >= signature.size()) next = end = signature.find(')');
  if (start >= end || next >= signature.size()) return signature;
  return signature.substr(start, end - start) + '(' +
         signature.substr(next, result - next);
}

// The library's no-match text, with every argument quoted by Quote.
std::string NoMatchText(const py::detail::function_record& overloads,
                        PyObject* args, PyObject* kwargs) {
  std::string text = std::string(overloads.name) + "(): incompatible " +
                     (overloads.is_constructor ? "constructor" : "function") +
                     " arguments. The following argument types are "
                     "supported:\n";
  int number = 0;
  for (auto* overload = &overloads; overload != nullptr;
       overload = overload->next) {
    text += "    " + std::to_string(++number) + ". " +
            OverloadLine(overloads, *overload) + "\n";
  }
  text += "\nInvoked with: ";
  const char* separator = "";
  for (Py_ssize_t i = overloads.is_constructor ? 1 : 0;
       i < PyTuple_GET_SIZE(args); ++i) {
    text += separator + Quote(PyTuple_GET_ITEM(args, i));
    separator = ", ";
  }
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    if (*separator != '\0') text += "; ";
    text += "kwargs: ";
    separator = "";
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
      text += separator + std::string(py::str(item.first)) + "=" +
              Quote(item.second);
      separator = ", ";
    }
  }
  return text;
}

// The base of every bound class, for the guarded entry to use without a
// look-up: set before the first function is guarded.
PyTypeObject* instance_base = nullptr;

// A constructor's `self`: an object of a bound class, which gets its value
// and holder slots here if object.__new__ made it. The library takes
// whatever comes first, nothing included, as one; it refuses an object of
// another bound class itself.
bool PrepareSelf(PyObject* args) {
  PyObject* self =
      PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  // A bound class itself derives from the base directly: no walk of its
  // ancestors for the usual case.
  if (self == nullptr || (Py_TYPE(self)->tp_base != instance_base &&
                          !PyObject_TypeCheck(self, instance_base))) {
    PyErr_SetString(PyExc_TypeError,
                    "__init__(self, ...) called with invalid `self` argument");
    return false;
  }
  auto* object = reinterpret_cast<instance*>(self);
  if (!LaidOut(object)) object->allocate_layout();
  return true;
}

// A call from Python into a function the library made.
template <bool kConstructor>
PyObject* Dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  HostCallScope host_calls;
  try {
    if (kConstructor && !PrepareSelf(args)) return nullptr;
    return host_calls.Return(LibraryFunction::dispatcher(self, args, kwargs));
  } catch (py::error_already_set& e) {
    // Raised while quoting the arguments: no overload ran, so the text can
    // be written again.
    if (!MayReplace(e)) {
      e.restore();
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  try {
    const auto* overloads = static_cast<py::detail::function_record*>(
        PyCapsule_GetPointer(self, nullptr));
    PyErr_SetString(PyExc_TypeError,
                    NoMatchText(*overloads, args, kwargs).c_str());
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

// Every call from Python into a function the library made enters here.
template <bool kConstructor>
PyObject* GuardedDispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = Dispatch<kConstructor>(self, args, kwargs);
  if (releases_due) RunDueReleases();
  return result;
}

// Guards the library's functions that `attribute`, a member of a class, is
// or holds: a method's function, a static method's, a property's accessors.
void GuardMember(py::handle attribute) {
  PyObject* member = attribute.ptr();
  if (PyMethod_Check(member)) {
    GuardNoMatch(PyMethod_GET_FUNCTION(member));
  } else if (PyObject_TypeCheck(member, &PyStaticMethod_Type)) {
    GuardNoMatch(attribute.attr("__func__"));
  } else if (PyObject_TypeCheck(member, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      GuardMember(attribute.attr(accessor));
    }
  } else {
    GuardNoMatch(attribute);
  }
}

}  // namespace

void GuardNoMatch(py::handle function) {
  if (!PyCFunction_Check(function.ptr())) return;
  PyMethodDef* definition =
      reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
  if (definition->ml_meth != LibraryDispatcher()) return;
  instance_base = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  definition->ml_meth = AsEntry(RecordOf(function.ptr())->is_constructor
                                    ? &GuardedDispatcher<true>
                                    : &GuardedDispatcher<false>);
}

const py::detail::function_record* OwnFunction(py::handle callable) {
  if (!PyCFunction_Check(callable.ptr())) return nullptr;
  const PyCFunction entry =
      reinterpret_cast<PyCFunctionObject*>(callable.ptr())->m_ml->ml_meth;
  const bool own = entry == AsEntry(&GuardedDispatcher<false>) ||
                   entry == AsEntry(&GuardedDispatcher<true>) ||
                   entry == LibraryDispatcher();
  return own ? RecordOf(callable.ptr()) : nullptr;
}

void GuardNoMatchBelow(const py::module& root) {
  const std::string prefix = PyModule_GetName(root.ptr());
  const auto below = [&prefix](py::handle name) {
    if (!PyString_Check(name.ptr())) return false;
    const std::string text = PyString_AS_STRING(name.ptr());
    return text == prefix || text.compare(0, prefix.size() + 1,
                                          prefix + ".") == 0;
  };
  std::vector<py::handle> scopes = {root};
  std::unordered_set<PyObject*> seen = {root.ptr()};
  while (!scopes.empty()) {
    py::handle scope = scopes.back();
    scopes.pop_back();
    PyObject* members =
        PyModule_Check(scope.ptr())
            ? PyModule_GetDict(scope.ptr())
            : reinterpret_cast<PyTypeObject*>(scope.ptr())->tp_dict;
    for (auto item : py::reinterpret_borrow<py::dict>(members)) {
      py::handle value = item.second;
      const bool is_scope = PyModule_Check(value.ptr())
                                ? below(value.attr("__name__"))
                                : PyType_Check(value.ptr()) &&
                                      below(py::getattr(value, "__module__",
                                                        py::none()));
      if (!is_scope) {
        GuardMember(value);
      } else if (seen.insert(value.ptr()).second) {
        scopes.push_back(value);
      }
    }
  }
}

bool NativeObjectMade(py::handle object, const py::detail::type_info* as) {
  if (as == nullptr) return true;
  auto* self = reinterpret_cast<instance*>(object.ptr());
  PyTypeObject* type = Py_TYPE(object.ptr());
  if (type == as->type) {
    return LaidOut(self) && Made(self, value_and_holder(self, as, 0, 0));
  }
  if (!PyType_IsSubtype(type, as->type)) return true;
  if (!LaidOut(self)) return false;
  // The part the library converts: the only one, or of several the first of
  // `as` or a subclass of it.
  if (py::detail::all_type_info(type).size() == 1) {
    return Made(self, self->get_value_and_holder());
  }
  for (const value_and_holder& v_h : py::detail::values_and_holders(self)) {
    if (as->simple_type ? PyType_IsSubtype(v_h.type->type, as->type)
                        : v_h.type == as) {
      return Made(self, v_h);
    }
  }
  return true;
}

bool LoadMade(py::detail::type_caster_generic& caster, py::handle src,
              bool convert) {
  const py::detail::type_info* as = caster.typeinfo;
  auto* self = reinterpret_cast<instance*>(src.ptr());
  if (as == nullptr || Py_TYPE(src.ptr()) != as->type ||
      !self->simple_layout) {
    return LoadMadeOtherwise(caster, src, convert);
  }
  // What the library's own load takes from an object of the class itself,
  // read once here rather than looked up again there.
  value_and_holder v_h(self, as, 0, 0);
  if (!Made(self, v_h)) return false;
  caster.value = v_h.value_ptr();
  return true;
}

void LayOutEmpty(PyObject* self) {
  auto* object = reinterpret_cast<instance*>(self);
  object->simple_layout = true;
  object->simple_value_holder[0] = nullptr;
  object->simple_holder_constructed = false;
  object->simple_instance_registered = false;
}

int ClearLaidOut(PyObject* self, const OwnSlots& own) {
  if (LaidOut(reinterpret_cast<instance*>(self))) return own.clear(self);
  if (PyObject** dict = DictionaryWithoutNativePart(self, own)) {
    Py_CLEAR(*dict);
  }
  return 0;
}

// Never lays the slots out: the collector must not see allocations while it
// traverses.
int TraverseLaidOut(PyObject* self, visitproc visit, void* arg,
                    const OwnSlots& own) {
  if (LaidOut(reinterpret_cast<instance*>(self))) {
    return own.traverse(self, visit, arg);
  }
  if (PyObject** dict = DictionaryWithoutNativePart(self, own)) {
    Py_VISIT(*dict);
  }
  return 0;
}

void RegisterBoundType(py::handle type, void (*install)(PyTypeObject*)) {
  RegisteredTypes().push_back(
      {reinterpret_cast<PyTypeObject*>(type.ptr()), install, {}});
}

void RegisterOverridable(py::handle type,
                         std::initializer_list<const char*> names) {
  for (BoundType& bound : RegisteredTypes()) {
    if (bound.type == reinterpret_cast<PyTypeObject*>(type.ptr())) {
      bound.overridable.insert(bound.overridable.end(), names);
      return;
    }
  }
  throw std::logic_error("not a bound type");
}

namespace {

// The overrides under way on this thread, in any greenlet.
thread_local CallsOnThread<OverrideCall> overrides_under_way;

// The function a call of `override`, as the lookup found it, runs: a bound
// method's or a plain one's. Null for any other callable, which a frame's
// name alone tells.
PyObject* FunctionOf(PyObject* override) {
  if (PyMethod_Check(override)) override = PyMethod_GET_FUNCTION(override);
  return PyFunction_Check(override) ? override : nullptr;
}

// Whether `frame` runs `function`: its code and, for code with free
// variables, its closure, which tells apart the functions one definition
// made (the wrappers of one decorator, each over its own method). A frame
// keeps its closure's cells in the slots past its locals and cells.
bool Runs(PyFrameObject* frame, PyObject* function) {
  PyCodeObject* code = frame->f_code;
  if (reinterpret_cast<PyObject*>(code) != PyFunction_GET_CODE(function)) {
    return false;
  }
  PyObject* closure = PyFunction_GET_CLOSURE(function);
  PyObject** cells = frame->f_localsplus + code->co_nlocals +
                     PyTuple_GET_SIZE(code->co_cellvars);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_freevars); ++i) {
    if (cells[i] != PyTuple_GET_ITEM(closure, i)) return false;
  }
  return true;
}

// The first argument `frame` was called with. It stays in the first local
// even when a closure takes it; a wrapper that takes every argument as
// `*args`, as decorators do, has it first in that tuple. Null for none.
PyObject* FirstArgument(PyFrameObject* frame) {
  const PyCodeObject* code = frame->f_code;
  if (code->co_argcount > 0) return frame->f_localsplus[0];
  if ((code->co_flags & CO_VARARGS) == 0) return nullptr;
  PyObject* args = frame->f_localsplus[0];
  return args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0
             ? PyTuple_GET_ITEM(args, 0)
             : nullptr;
}

// Whether a frame of the running greenlet made since the call into the
// module `within` (in all of its chain, for none) runs, on `self`, a method
// `name` or `function`, the override the lookup found (null for none): an
// override the host called itself, which the module never saw, is found
// there, by its name, or by its code where the class binds it under
// another name or a decorator wraps it.
bool InMethodOf(PyObject* self, const char* name, PyObject* function,
                const HostCallScope* within) {
  const StackKey made_in = within != nullptr ? within->key() : nullptr;
  for (PyFrameObject* frame = PyThreadState_GET()->frame;
       frame != nullptr && frame != made_in; frame = frame->f_back) {
    const PyCodeObject* code = frame->f_code;
    if (FirstArgument(frame) == self &&
        ((function != nullptr && Runs(frame, function)) ||
         (PyString_Check(code->co_name) &&
          std::strcmp(PyString_AS_STRING(code->co_name), name) == 0))) {
      return true;
    }
  }
  return false;
}

}  // namespace

OverrideCall::OverrideCall(const void* object,
                           const py::detail::type_info* type,
                           const char* name)
    : name_(name) {
  const bool by_python = PythonCalls::TakeAnswer();
  py::handle self =
      type != nullptr ? py::detail::get_object_handle(object, type) : nullptr;
  if (!self) return;
  auto& notes = py::detail::get_internals().inactive_overload_cache;
  const auto note = std::make_pair(
      reinterpret_cast<const PyObject*>(Py_TYPE(self.ptr())), name);
  if (notes.find(note) != notes.end()) return;
  py::function found = py::getattr(self, name, py::function());
  if (found.is_cpp_function()) {
    notes.insert(note);
    return;
  }
  if (!found) return;
  if (by_python) {
    // The override calling its base: the running greenlet's innermost
    // override under way, made in the call this one was made in, or a
    // method of that name, or the override itself, that runs on this
    // object since that call.
    const HostCallScope* outer = HostCallScope::Outer();
    const OverrideCall* running =
        overrides_under_way.InnermostOfRunningStack();
    if ((running != nullptr && running->self_ == self.ptr() &&
         std::strcmp(running->name_, name) == 0 &&
         running->within_ == outer) ||
        InMethodOf(self.ptr(), name, FunctionOf(found.ptr()), outer)) {
      return;
    }
  }
  function_ = std::move(found);
  self_ = self.ptr();
  within_ = HostCallScope::Current();
  key_ = CurrentStackKey();
  overrides_under_way.Add(key_, this);
}

OverrideCall::~OverrideCall() {
  if (function_) overrides_under_way.Remove(key_);
}

void GuardBoundTypes() {
  for (const BoundType& bound : RegisteredTypes()) bound.install(bound.type);
  GuardClassAssignment();
  ForgetNotOverriddenOnRelease();
  auto* base = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  library_new = base->tp_new;
  base->tp_new = NewWithBoundBase;
}

void RefusePickling(py::handle type) {
  type.attr("__reduce__") = py::cpp_function(
      [](py::handle self) -> py::object {
        throw py::type_error(
            "can't pickle " +
            self.get_type().attr("__name__").cast<std::string>() +
            " objects");
      },
      py::name("__reduce__"), py::is_method(type));
}

void ReprUnmadeAsObject(py::handle enum_type) {
  const py::detail::type_info* as = py::detail::get_type_info(
      reinterpret_cast<PyTypeObject*>(enum_type.ptr()));
  enum_type.attr("__repr__") = py::cpp_function(
      [as](py::handle self) -> py::object {
        if (!NativeObjectMade(self, as)) {
          PyObject* plain = PyBaseObject_Type.tp_repr(self.ptr());
          if (plain == nullptr) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(plain);
        }
        // The library's own, read from the table of names in its order.
        py::handle type = self.get_type();
        py::object type_name = type.attr("__name__");
        py::dict entries = type.attr("__entries");
        for (const auto& entry : entries) {
          py::object other = entry.second[py::int_(0)];
          if (other.equal(self)) {
            return py::str("{}.{}").format(type_name, entry.first);
          }
        }
        return py::str("{}.???").format(type_name);
      },
      py::name("__repr__"), py::is_method(enum_type));
}

void WriteUnraisable(const char* where) {
  py::str context(where);
  PyErr_WriteUnraisable(context.ptr());
}

void CompareByNumber(py::handle enum_type) {
  enum_type.attr("__eq__") = py::cpp_function(
      [](py::object a, py::object b) { return py::int_(a).equal(py::int_(b)); },
      py::is_method(enum_type));
  enum_type.attr("__ne__") = py::cpp_function(
      [](py::object a, py::object b) { return !py::int_(a).equal(py::int_(b)); },
      py::is_method(enum_type));
}

void PickleByNumber(py::handle enum_type) {
  enum_type.attr("__reduce__") = py::cpp_function(
      [](py::object self) {
        return py::make_tuple(self.get_type(), py::make_tuple(py::int_(self)));
      },
      py::is_method(enum_type));
}

}  // namespace python
}  // namespace orvo
