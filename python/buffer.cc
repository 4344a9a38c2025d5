#include "python/binding.h"

#include "client/base/buffer.h"
#include "python/fillers.h"

namespace {

namespace py = pybind11;
using orvo::python::NullableText;

// The native constructor copies `size` bytes without knowing the length of
// its input; from Python that length is known, so a size it cannot cover
// is refused instead of read past.
orvo::Buffer BufferOfSize(const NullableText& buf, int64_t size) {
  if (size < 0) throw py::value_error("Buffer size must not be negative");
  if (buf.is_none && size > 0) {
    throw py::value_error("Buffer of None must have size 0");
  }
  if (static_cast<uint64_t>(size) > buf.bytes.size()) {
    throw py::value_error("Buffer size exceeds the length of buf");
  }
  return orvo::Buffer(buf.bytes.data(), size);
}

}  // namespace

void init_buffer(const pybind11::module& module) {
  module.doc() = "buffer.h bindings.";
  orvo::python::BindClass<orvo::Buffer>(
      module, "Buffer", "Wraps a move-only dynamic array of bytes.")
      .def(py::init(&BufferOfSize), py::arg("buf"), py::arg("size"),
           "Constructor.")
      .def(py::init([](const std::string& buffer) {
             return orvo::Buffer(buffer.data(),
                                 static_cast<int64_t>(buffer.size()));
           }),
           py::arg("buffer"),
           "Python-only overloaded constructor (doesn't need buffer size).");
}
