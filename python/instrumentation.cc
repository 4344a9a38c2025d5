#include "python/binding.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "client/base/instrumentation.h"
#include "client/base/instrumentation_provider.h"
#include "python/fillers.h"

namespace pybind11 {
namespace detail {

// Initialize's argument: a provider whose native part was never made is a
// mismatch, as for every bound type.
template <>
class type_caster<std::shared_ptr<orvo::InstrumentationProvider>>
    : public copyable_holder_caster<
          orvo::InstrumentationProvider,
          std::shared_ptr<orvo::InstrumentationProvider>> {
 public:
  bool load(handle src, bool convert) {
    return orvo::python::NativeObjectMade(src, typeinfo) &&
           copyable_holder_caster::load(src, convert);
  }
};

}  // namespace detail
}  // namespace pybind11

namespace orvo {
namespace python {
namespace {

class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kRecordTraceEvent[] = "RecordTraceEvent";
  static constexpr char kBeginFieldEvent[] = "BeginFieldEvent";
  static constexpr char kEndFieldEvent[] = "EndFieldEvent";
  static constexpr char kLog[] = "Log";

  void RecordTraceEvent(const TraceEvent& event) override {
    TryCallOverride(this, "InstrumentationProvider::RecordTraceEvent", [&]() {
      ORVO_OVERRIDE_PURE(void, InstrumentationProvider, kRecordTraceEvent,
                         event);
    });
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    TryCallOverride(this, "InstrumentationProvider::BeginFieldEvent", [&]() {
      ORVO_OVERRIDE_PURE(void, InstrumentationProvider, kBeginFieldEvent,
                         event, id);
    });
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    TryCallOverride(this, "InstrumentationProvider::EndFieldEvent", [&]() {
      ORVO_OVERRIDE_PURE(void, InstrumentationProvider, kEndFieldEvent,
                         event, cancelled, id);
    });
  }
  // `line` is freed on every way out. A line Python cannot take, as text or
  // because the override raised, goes where lines go without a provider
  // (unless Python itself called, which takes the error).
  void Log(LogLevel log_level, std::unique_ptr<char[]> line) override {
    bool as_text = true;
    const bool raised = !TryCallOverride(this, "InstrumentationProvider::Log",
                                         [&]() {
      py::object text = py::none();
      if (line != nullptr) {
        PyObject* decoded =
            PyUnicode_DecodeUTF8(line.get(), std::strlen(line.get()), nullptr);
        if (decoded == nullptr) {
          PyErr_Clear();
          as_text = false;
          return;
        }
        text = py::reinterpret_steal<py::object>(decoded);
      }
      ORVO_OVERRIDE_PURE(void, InstrumentationProvider, kLog, log_level,
                         text);
    });
    if ((raised || !as_text) && line != nullptr) {
      std::fprintf(stderr, "%s\n", line.get());
      std::fflush(stderr);
    }
  }
};

// Python's own call of Log hands the text on in a buffer of its own.
void LogFromPython(InstrumentationProvider& self, LogLevel log_level,
                   const NullableText& line) {
  std::unique_ptr<char[]> buffer;
  if (!line.is_none) {
    buffer.reset(new char[line.bytes.size() + 1]);
    std::memcpy(buffer.get(), line.bytes.c_str(), line.bytes.size() + 1);
  }
  self.Log(log_level, std::move(buffer));
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_instrumentation(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::Instrumentation;
  using orvo::InstrumentationProvider;
  using orvo::python::ByPython;
  module.doc() = "instrumentation.h bindings.";

  // The shared holder lets Initialize take the provider by shared pointer;
  // the instance keeps only a weak one, so the Python object stays the
  // provider's lasting owner.
  auto provider = orvo::python::BindClass<
      InstrumentationProvider, orvo::python::PyInstrumentationProvider,
      std::shared_ptr<InstrumentationProvider>>(
      module, "InstrumentationProvider",
      "An interface which provides low level instrumentation capability.");
  provider.def(py::init<>(), "Constructor.")
      .def("RecordTraceEvent",
           ByPython<InstrumentationProvider>(
               &InstrumentationProvider::RecordTraceEvent),
           py::arg("event"), "Called to record a low level trace event.")
      .def("BeginFieldEvent",
           ByPython<InstrumentationProvider>(
               &InstrumentationProvider::BeginFieldEvent),
           py::arg("event"), py::arg("id"),
           "In case field event recording is enabled, this is called when the "
           "event identified by |event| begins.")
      .def("EndFieldEvent",
           ByPython<InstrumentationProvider>(
               &InstrumentationProvider::EndFieldEvent),
           py::arg("event"), py::arg("cancelled"), py::arg("id"),
           "Called when the field event identified by |event| ends (only when "
           "event recording is enabled).  The cancelled flag means that the "
           "event did not complete successfully.")
      .def("Log", ByPython(&orvo::python::LogFromPython), py::arg("log_level"),
           py::arg("line"), "Low level log recording.");
  using orvo::python::PyInstrumentationProvider;
  orvo::python::RegisterOverridable(
      provider, {PyInstrumentationProvider::kRecordTraceEvent,
                 PyInstrumentationProvider::kBeginFieldEvent,
                 PyInstrumentationProvider::kEndFieldEvent,
                 PyInstrumentationProvider::kLog});

  orvo::python::BindClass<Instrumentation>(module, "Instrumentation",
                                          "Global instrumentation API.")
      .def_static("Initialize", &Instrumentation::Initialize,
                  py::arg("provider"),
                  "Initializes the global instrumentation instance.  Must "
                  "only be called once.")
      .def_static("Cleanup", &Instrumentation::Cleanup,
                  "Deletes the global instrumentation instance.");
}
