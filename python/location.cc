#include "python/binding.h"

#include "python/fillers.h"

void init_location(const pybind11::module& module) {
  module.doc() = "location.h bindings.";
}
