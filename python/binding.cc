#include "python/binding.h"

namespace orvo {
namespace python {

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
