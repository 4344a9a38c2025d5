/*
 * Exposes the native response status enum to Python as Status, with seven named values, and makes
 * its members compare by their numbers.
 */
#include "python/binding.h"

#include "apps/kesta/dataservice/proto/status.pb.h"
#include "python/fillers.h"

void init_status_proto(const pybind11::module& module) {
  namespace py = pybind11;
  using kesta::ds::Status;
  module.doc() = "status.proto.h bindings.";
  auto status = orvo::python::BindEnum<Status>(
      module, "Status", "Defines the enum for response status.");
  // Each Python name is the same as the native enumerator it stands for, one for one.
  status.value("SUCCESS", kesta::ds::SUCCESS)
      .value("UNAVAILABLE_WHILE_OFFLINE", kesta::ds::UNAVAILABLE_WHILE_OFFLINE)
      .value("GENERIC_ERROR", kesta::ds::GENERIC_ERROR)
      .value("AUTH_ERROR", kesta::ds::AUTH_ERROR)
      .value("CANCELLED", kesta::ds::CANCELLED)
      .value("TEMPORARILY_UNAVAILABLE", kesta::ds::TEMPORARILY_UNAVAILABLE)
      .value("INVALID_ARGUMENT", kesta::ds::INVALID_ARGUMENT);
  orvo::python::CompareByNumber(status);
}
