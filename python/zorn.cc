/*
 * Exposes NetworkDelegate and ZornAuthData to Python. PyNetworkDelegate is the native subclass
 * that Python subclasses stand behind: each virtual looks up the Python override by a name
 * constant and runs it through CallOverride or TryCallOverride, so a raising override does not
 * escape into native callers. init_zorn binds the class with that subclass as its trampoline and
 * registers the same name constants as overridable. A method added to the interface needs a
 * constant, an override here, a def and an entry in RegisterOverridable.
 */
#include "python/binding.h"

#include <functional>

#include <pybind11/operators.h>

#include "invalidations/network_delegate.h"
#include "invalidations/zorn_auth_data.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

using invalidations::NetworkDelegate;

// An override that raises reads online, so that work goes out and ends on
// its own; the two reports have nothing to fall back on (see host_call.h).
class PyNetworkDelegate : public NetworkDelegate {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kIsOnline[] = "IsOnline";
  // Each constant must match both the Python method name and the def in init_zorn, or lookups miss
  // the override.
  static constexpr char kRecordVentorHttpError[] = "RecordVentorHttpError";
  static constexpr char kListenForNetworkStatusChange[] =
      "ListenForNetworkStatusChange";

  // The trailing true is the value returned when the override raises, which keeps the delegate
  // reading as online, as the class comment says.
  bool IsOnline() override {
    return CallOverride<bool>(
        this, "NetworkDelegate::IsOnline",
        [&]() -> bool {
          ORVO_OVERRIDE_PURE(bool, NetworkDelegate, kIsOnline, );
        },
        true);
  }
  // This has no result, so a failing override has nothing to substitute and the call simply ends.
  void RecordVentorHttpError(ZornImplementationType zorn_implementation_type,
                             int http_code) override {
    TryCallOverride(this, "NetworkDelegate::RecordVentorHttpError", [&]() {
      ORVO_OVERRIDE_PURE(void, NetworkDelegate, kRecordVentorHttpError,
                         zorn_implementation_type, http_code);
    });
  }
  // The native callback is wrapped by CallableForPython before it is handed to the override, so
  // Python receives something it can call.
  void ListenForNetworkStatusChange(
      const std::function<void(bool)>& callback) override {
    TryCallOverride(this, "NetworkDelegate::ListenForNetworkStatusChange",
                    [&]() {
      ORVO_OVERRIDE_PURE(void, NetworkDelegate, kListenForNetworkStatusChange,
                         CallableForPython(callback));
    });
  }
};

}  // namespace
}  // namespace python
}  // namespace orvo

// Sets up the zorn bindings on the given module: the auth data record, then the delegate class and
// its overridable methods.
void init_zorn(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::invalidations::NetworkDelegate;
  using orvo::invalidations::ZornAuthData;
  using orvo::python::ByPython;
  module.doc() = "zorn.h bindings.";

  // Equality and inequality are bound so that Python compares auth data by the native operators.
  orvo::python::BindClass<ZornAuthData>(module, "ZornAuthData",
                                        "Zorn auth data.")
      .def(py::init<>(), "Constructor.")
      .def_readwrite("credentials", &ZornAuthData::credentials)
      .def_readwrite("token", &ZornAuthData::token)
      .def(py::self == py::self)
      .def(py::self != py::self);

  // Passing PyNetworkDelegate as the second type makes Python subclasses instances of the
  // trampoline, so native calls reach their overrides.
  auto delegate =
      orvo::python::BindClass<NetworkDelegate,
                              orvo::python::PyNetworkDelegate>(
          module, "NetworkDelegate",
          "This abstract class implements a basic interface for network "
          "connectivity.  Clients should subclass this and implement its "
          "methods.");
  // Each method is bound through ByPython, the call path for Python code invoking the method
  // directly.
  delegate.def(py::init<>(), "Constructor.")
      .def("IsOnline", ByPython<NetworkDelegate>(&NetworkDelegate::IsOnline),
           "Returns True if online, False otherwise.")
      .def("RecordVentorHttpError",
           ByPython<NetworkDelegate>(&NetworkDelegate::RecordVentorHttpError),
           py::arg("zorn_implementation_type"), py::arg("http_code"),
           "Called when a HTTP Ventor error occurs.")
      .def("ListenForNetworkStatusChange",
           ByPython<NetworkDelegate>(
               &NetworkDelegate::ListenForNetworkStatusChange),
           py::arg("callback"),
           "Notifies every time there is a newtork status change.  "
           "Important: Must run the callback once when called to notify of "
           "initial connectivity state (in addition to every time "
           "connectivity changes).");
  using orvo::python::PyNetworkDelegate;
  // Only the names listed here are treated as overridable, and the list must stay in step with the
  // constants used for lookup.
  orvo::python::RegisterOverridable(
      delegate, {PyNetworkDelegate::kIsOnline,
                 PyNetworkDelegate::kRecordVentorHttpError,
                 PyNetworkDelegate::kListenForNetworkStatusChange});
}
