/*
 * Fills the field_event sub-module of orvo by binding the FieldEvent enum with only its docstring,
 * so Python code sees its values as bare numbers.
 */
#include "python/binding.h"

#include "apps/kesta/orvo/client/proto/field_event.pb.h"
#include "python/fillers.h"

// The module entry calls this once, in its fixed order with the other fillers.
void init_field_event_proto(const pybind11::module& module) {
  namespace py = pybind11;
  module.doc() = "field_event.proto.h bindings.";
  // No value is named: the host sees bare numbers.
  auto field_event = orvo::python::BindEnum<orvo::FieldEvent>(
      module, "FieldEvent",
      "Supported timing events (timing metrics) that Orvo uses to report "
      "application metrics to the application, which can then use these "
      "events to report to its own metrics systems.");
  orvo::python::CompareByNumber(field_event);
}
