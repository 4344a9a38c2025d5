#include "python/binding.h"

#include "python/fillers.h"

void init_task_executor(const pybind11::module& module) {
  module.doc() = "task_executor.h bindings.";
}
