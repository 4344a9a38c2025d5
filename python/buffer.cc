#include "python/binding.h"

#include "python/fillers.h"

void init_buffer(const pybind11::module& module) {
  module.doc() = "buffer.h bindings.";
}
