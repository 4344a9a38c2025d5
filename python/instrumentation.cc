#include "python/binding.h"

#include "python/fillers.h"

void init_instrumentation(const pybind11::module& module) {
  module.doc() = "instrumentation.h bindings.";
}
