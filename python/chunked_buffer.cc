#include "python/binding.h"

#include "python/fillers.h"

void init_chunked_buffer(const pybind11::module& module) {
  module.doc() = "chunked_buffer.h bindings.";
}
