/*
 * Binds the invalidation protocol buffers to Python. These are an implementation-type enum that
 * compares by its number, and two messages that Python can reach only through binary wire-format
 * parsing and serialization, plus the token's value. Wire data crosses as bytes, never as text.
 */
#include "python/binding.h"

#include <string>

#include "apps/kesta/orvo/client/proto/invalidations.pb.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

// A saved credential that does not parse must be noticed by the host, so the
// parse result is returned rather than dropped.
template <typename Message>
bool ParseFromString(Message& self, const py::bytes& data) {
  // Converting py::bytes to std::string copies the raw bytes with their length, so zero bytes
  // inside the wire data survive.
  return self.ParseFromString(static_cast<std::string>(data));
}

// One template serves both messages. The .def calls instantiate it explicitly for each one.
template <typename Message>
py::bytes SerializeAsString(const Message& self) {
  // Returned as py::bytes so Python receives binary data rather than a decoded str. An empty
  // serialization becomes empty bytes.
  return py::bytes(self.SerializeAsString());
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_invalidations_proto(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::ZornCredentials;
  using orvo::ZornToken;
  using orvo::python::ParseFromString;
  using orvo::python::SerializeAsString;
  module.doc() = "invalidations.proto.h bindings.";

  auto type = orvo::python::BindEnum<orvo::ZornImplementationType>(
      module, "ZornImplementationType",
      "Defines the enum for Zorn implementation types.");
  // Only these two numbers get Python names.
  type.value("VEXIL_STREAM", orvo::VEXIL_STREAM)
      .value("VEXIL_CONNECTION", orvo::VEXIL_CONNECTION);
  // Applied after the values are defined.
  orvo::python::CompareByNumber(type);

  // Neither message has a constructor: Python gets them as the fields of a
  // ZornAuthData.
  orvo::python::BindClass<ZornCredentials>(
      module, "ZornCredentials",
      "Zorn Credentials (needed to use Vexil Connection API).")
      .def("ParseFromString", &ParseFromString<ZornCredentials>,
           py::arg("data"),
           "Parses the credentials protocol buffer contained in a string.  "
           "Returns true on success.  This function takes a string in the "
           "(non-human-readable) binary wire format, matching the encoding "
           "output by SerializeAsString().")
      .def("SerializeAsString", &SerializeAsString<ZornCredentials>,
           "Serializes the credentials protocol buffer and returns the string "
           "in the (non-human-readable) binary wire format, returning an "
           "empty string on error.");

  // Like ZornCredentials, this class is bound without a constructor.
  orvo::python::BindClass<ZornToken>(module, "ZornToken",
                                    "Reusable Zorn Token.")
      .def("ParseFromString", &ParseFromString<ZornToken>, py::arg("data"),
           "Parses the token protocol buffer contained in a string.  Returns "
           "true on success.  This function takes a string in the "
           "(non-human-readable) binary wire format, matching the encoding "
           "output by SerializeAsString().")
      .def("SerializeAsString", &SerializeAsString<ZornToken>,
           "Serializes the token protocol buffer and returns the string in "
           "the (non-human-readable) binary wire format, returning an empty "
           "string on error.")
      .def("value",
           [](const ZornToken& self) -> std::string { return self.value(); },
           "Returns the value of the token.");
}
