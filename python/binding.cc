#include "python/binding.h"

#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvo {
namespace python {
namespace {

using py::detail::instance;
using py::detail::value_and_holder;

// Whether the value and holder slots of `object` are laid out: zeroed memory
// reads as the layout for several bound bases, without its table.
bool LaidOut(const instance* object) {
  return object->simple_layout ||
         object->nonsimple.values_and_holders != nullptr;
}

bool Made(const instance* object, const value_and_holder& v_h) {
  // An object Python owns gets its holder with its native object; one the
  // module lends (a field view) has none.
  return v_h.value_ptr() != nullptr &&
         (!object->owned || v_h.holder_constructed());
}

PyObject* AllocateLaidOut(PyTypeObject* type, Py_ssize_t items) {
  PyObject* self = PyType_GenericAlloc(type, items);
  if (self == nullptr) return nullptr;
  try {
    reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
  } catch (const std::bad_alloc&) {
    // Freed by hand: the library's release would read the missing layout.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
    return PyErr_NoMemory();
  }
  return self;
}

// The library's __new__ lays the slots out again after allocating, which
// would leak the table of a Python class with several bound bases.
PyObject* NewLaidOut(PyTypeObject* type, PyObject*, PyObject*) {
  return type->tp_alloc(type, 0);
}

// The interpreter gives every class made by a class statement the generic
// allocator; a subclass of a bound class gets this one back. Its __new__ is
// inherited from the bound class.
PyObject* NewSubclass(PyTypeObject* metaclass, PyObject* args,
                      PyObject* kwargs) {
  PyObject* type = py::detail::get_internals().default_metaclass->tp_new(
      metaclass, args, kwargs);
  if (type != nullptr) {
    reinterpret_cast<PyTypeObject*>(type)->tp_alloc = AllocateLaidOut;
  }
  return type;
}

// The entry point of every function the library makes.
PyCFunction LibraryDispatcher() {
  static const PyCFunction dispatcher = [] {
    py::cpp_function sample([]() {});
    return reinterpret_cast<PyCFunctionObject*>(sample.ptr())->m_ml->ml_meth;
  }();
  return dispatcher;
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

PyObject* GuardedDispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    return reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(LibraryDispatcher()))(self, args, kwargs);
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
  if (definition->ml_meth == LibraryDispatcher()) {
    definition->ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&GuardedDispatcher));
  }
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

py::metaclass BoundMetaclass() {
  static PyObject* const metaclass = [] {
    PyObject* type = PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyType_Type),
        const_cast<char*>("s(O){ss}"), "bound_type",
        py::detail::get_internals().default_metaclass, "__module__", "orvo");
    if (type == nullptr) throw py::error_already_set();
    reinterpret_cast<PyTypeObject*>(type)->tp_new = NewSubclass;
    return type;
  }();
  return py::metaclass(metaclass);
}

void LayOutInstances(py::handle type) {
  auto* bound = reinterpret_cast<PyTypeObject*>(type.ptr());
  bound->tp_alloc = AllocateLaidOut;
  bound->tp_new = NewLaidOut;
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
  py::object repr = enum_type.attr("__repr__");
  // Only the replacement below is found in the class.
  GuardMember(repr);
  enum_type.attr("__repr__") = py::cpp_function(
      [repr, as](py::handle self) -> py::object {
        if (NativeObjectMade(self, as)) return repr(self);
        PyObject* plain = PyBaseObject_Type.tp_repr(self.ptr());
        if (plain == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(plain);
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
