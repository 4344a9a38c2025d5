#include "python/binding.h"

#include "python/fillers.h"

void init_http_client(const pybind11::module& module) {
  module.doc() = "http_client.h bindings.";
}
