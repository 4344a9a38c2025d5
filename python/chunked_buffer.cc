/*
 * Binds the native multi-chunk byte buffer for Python; it is built either by moving a bound Buffer
 * into it or by copying a Python string into a new Buffer first.
 */
#include "python/binding.h"

#include "client/base/chunked_buffer.h"
#include "python/fillers.h"

void init_chunked_buffer(const pybind11::module& module) {
  namespace py = pybind11;
  module.doc() = "chunked_buffer.h bindings.";
  orvo::python::BindClass<orvo::ChunkedBuffer>(
      module, "ChunkedBuffer", "Move-only multi-chunk buffer of bytes.")
      .def(py::init([](orvo::Buffer& buffer) {
             // Takes the bytes of the Buffer passed from Python, so the argument is a non-const
             // reference.
             return orvo::ChunkedBuffer(std::move(buffer));
           }),
           py::arg("buffer"),
           "Constructor.  Note that the passed Buffer instance will be moved, "
           "so it is not safe to use afterwards.")
      .def(py::init([](const std::string& buffer) {
             // The string's own length is the size, so exactly its bytes are copied.
             return orvo::ChunkedBuffer(orvo::Buffer(
                 buffer.data(), static_cast<int64_t>(buffer.size())));
           }),
           py::arg("buffer"),
           "Python-only overloaded constructor (doesn't need an intermediate "
           "Buffer instance).");
}
