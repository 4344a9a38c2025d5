#include "python/binding.h"

#include "python/fillers.h"

void init_metrics_delegate(const pybind11::module& module) {
  module.doc() = "metrics_delegate.h bindings.";
}
