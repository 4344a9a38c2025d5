/*
 * Binds the log-level enum and a read-only code location, whose only method is ToString, to
 * Python.
 */
#include "python/binding.h"

#include "client/base/location.h"
#include "python/fillers.h"

void init_location(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::LogLevel;
  module.doc() = "location.h bindings.";
  // Unlike the invalidation enum, this enum gets no CompareByNumber call.
  orvo::python::BindEnum<LogLevel>(
      module, "LogLevel", "Represents the severity of the logged message.")
      .value("kFine", LogLevel::kFine)
      .value("kInfo", LogLevel::kInfo)
      .value("kError", LogLevel::kError)
      .value("kNone", LogLevel::kNone)
      .value("kUnassigned", LogLevel::kUnassigned);

  // No constructor: Python only receives copies of the module's own records.
  orvo::python::BindClass<orvo::Location>(
      module, "Location", "A code location for trace or logging purposes.")
      .def("ToString", &orvo::Location::ToString,
           "Returns the code location as a string.");
}
