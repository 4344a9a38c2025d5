// Test-only sub-module `orvo.test_hooks`, built into the module variant that
// the Python suites import: native callers that drive the bindings the way
// the runtime and the push client do (scheduling, requests, logging from a
// worker thread, failed assertions), where Python alone cannot.
#include "python/binding.h"

#include "python/fillers.h"

ORVO_PYTHON_EXPORT void init_test_hooks(const pybind11::module& module) {
  module.doc() = "Native drivers for the binding tests.";
}
