#include "python/binding.h"

#include "python/fillers.h"

void init_http_delegate(const pybind11::module& module) {
  module.doc() = "http_delegate.h bindings.";
}
