#include "python/binding.h"

#include <new>
#include <string>

namespace orvo {
namespace python {
namespace {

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

}  // namespace

bool NativeObjectMade(py::handle object) {
  auto* base = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  if (!PyObject_TypeCheck(object.ptr(), base)) return true;
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  if (!instance->simple_layout &&
      instance->nonsimple.values_and_holders == nullptr) {
    return false;
  }
  for (auto& v_h : py::detail::values_and_holders(instance)) {
    // An object Python owns gets its holder with its native object; one the
    // module lends (a field view) has none.
    if (!v_h || (instance->owned && !v_h.holder_constructed())) return false;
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
  py::object repr = enum_type.attr("__repr__");
  enum_type.attr("__repr__") = py::cpp_function(
      [repr](py::handle self) -> py::object {
        if (NativeObjectMade(self)) return repr(self);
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
