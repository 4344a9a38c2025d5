#include "python/binding.h"

#include "client/common/metrics_delegate.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

class PyMetricsDelegate : public MetricsDelegate {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kRecordAssertion[] = "RecordAssertion";

  // Without an override the native hook runs: it does nothing.
  void RecordAssertion(const Location& location) override {
    TryCallOverride(this, "MetricsDelegate::RecordAssertion", [&]() {
      ORVO_OVERRIDE(void, MetricsDelegate, kRecordAssertion, RecordAssertion,
                    location);
    });
  }
};

}  // namespace
}  // namespace python
}  // namespace orvo

void init_metrics_delegate(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::MetricsDelegate;
  module.doc() = "metrics_delegate.h bindings.";
  // The class itself builds a plain delegate, a Python subclass the
  // trampoline.
  auto delegate =
      orvo::python::BindClass<MetricsDelegate,
                              orvo::python::PyMetricsDelegate>(
          module, "MetricsDelegate",
          "Can be overridden by the client to record metrics reported by "
          "Orvo and most notably its sync engine.");
  delegate.def(py::init<>(), "Constructor.")
      .def("RecordAssertion",
           orvo::python::ByPython<MetricsDelegate>(
               &MetricsDelegate::RecordAssertion),
           py::arg("location"), "Notifies every time an assertion occurs.");
  orvo::python::RegisterOverridable(
      delegate, {orvo::python::PyMetricsDelegate::kRecordAssertion});
}
