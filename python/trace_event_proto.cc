#include "python/binding.h"

#include "apps/kesta/orvo/client/proto/trace_event.pb.h"
#include "python/fillers.h"

void init_trace_event_proto(const pybind11::module& module) {
  namespace py = pybind11;
  module.doc() = "trace_event.proto.h bindings.";
  // Opaque to Python: made only by copying native events handed to the
  // instrumentation provider.
  orvo::python::BindClass<orvo::TraceEvent>(module, "TraceEvent",
                                            "Trace event information.");
}
