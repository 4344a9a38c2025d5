#include "python/binding.h"

#include <memory>
#include <string>
#include <utility>

#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

using invalidations::PushNotificationManager;

// The collector's first step on a cycle through the manager: the native
// manager is destroyed, then the dictionary released. It is taken out of the
// object first, so that Python code its destructor runs (the release of the
// host's callbacks) finds no manager rather than a half-destroyed one.
int ClearManager(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = instance->get_value_and_holder(
      py::detail::get_type_info(typeid(PushNotificationManager)), false);
  if (v_h.inst != nullptr && v_h.holder_constructed()) {
    using Holder = std::unique_ptr<PushNotificationManager>;
    if (v_h.instance_registered()) {
      py::detail::deregister_instance(instance, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
    }
    Holder manager = std::move(v_h.holder<Holder>());
    v_h.holder<Holder>().~Holder();
    v_h.set_holder_constructed(false);
    v_h.value_ptr() = nullptr;
    manager.reset();
  }
  return py::detail::pybind11_clear(self);
}

// The library's release, which destroys the native manager and then the
// dictionary, runs Python code in between; the object leaves the collector's
// lists first, or a collection then would free it a second time.
void DeallocManager(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Called from a Python subclass's own release, which untracks the object
  // and drops the type's reference itself.
  const bool direct = type->tp_dealloc == DeallocManager;
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
  if (direct) Py_DECREF(type);
}

// As for an object without an instance dictionary: the dictionary is the
// manager's, and replacing it would release the host objects under it.
int RefuseAttributes(PyObject* self, PyObject* name, PyObject*) {
  const char* format = _PyType_Lookup(Py_TYPE(self), name) != nullptr
                           ? "'%.50s' object attribute '%.400s' is read-only"
                           : "'%.50s' object has no attribute '%.400s'";
  PyErr_Format(PyExc_AttributeError, format, Py_TYPE(self)->tp_name,
               PyString_AsString(name));
  return -1;
}

// The manager's Python object holds the host objects the native manager
// points to in its instance dictionary, where the cyclic collector sees
// them: a host object that refers back to its manager forms a cycle the
// collector frees. Whichever way the object goes, the native manager goes
// before them.
void HoldHostObjectsCollectably(py::handle manager_type) {
  auto* type = reinterpret_cast<PyTypeObject*>(manager_type.ptr());
  type->tp_clear = ClearManager;
  type->tp_dealloc = DeallocManager;
  type->tp_setattro = RefuseAttributes;
}

void HoldHostObjects(py::handle manager, const py::tuple& host_objects) {
  py::str name("_host_objects");
  if (PyObject_GenericSetAttr(manager.ptr(), name.ptr(),
                              host_objects.ptr()) != 0) {
    throw py::error_already_set();
  }
}

void Construct(py::detail::value_and_holder& v_h,
               const invalidations::PushNotificationManagerOptions& options,
               invalidations::NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client) {
  std::unique_ptr<PushNotificationManager> manager(new PushNotificationManager(
      options, network_delegate, metrics_delegate, task_executor,
      http_client));
  // Each argument matched only an object that owns its native object, so
  // each is found again as that object.
  const auto reference = py::return_value_policy::reference;
  HoldHostObjects(
      py::handle(reinterpret_cast<PyObject*>(v_h.inst)),
      py::make_tuple(py::cast(network_delegate, reference),
                     py::cast(metrics_delegate, reference),
                     py::cast(task_executor, reference),
                     py::cast(http_client, reference)));
  v_h.value_ptr() = manager.release();
}

// Topics that are not UTF-8 reach the host as byte strings.
PushNotificationManager::NotificationCallback TopicAsTextOrBytes(
    std::function<void(TextOrBytes, int64_t)> callback) {
  if (!callback) return nullptr;
  return [callback](const std::string& topic, int64_t change_log) {
    callback(TextOrBytes{topic}, change_log);
  };
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_push_notification_manager(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::python::BindClass;
  using orvo::python::ContainCallback;
  using orvo::python::TextOrBytes;
  using orvo::invalidations::PushNotificationManager;
  using orvo::invalidations::PushNotificationManagerOptions;
  using Options = PushNotificationManagerOptions;
  module.doc() = "push_notification_manager.h bindings.";

  // The authorized entity is not bound: every options object made from
  // Python keeps the default sender.
  BindClass<Options>(module, "PushNotificationManagerOptions",
                     "Push notification manager options.")
      .def(py::init<>(), "Constructor.")
      .def_readwrite("zorn_implementation_type",
                     &Options::zorn_implementation_type)
      .def_readwrite("zorn_web_api_key", &Options::zorn_web_api_key)
      .def_readwrite("app_identifier", &Options::app_identifier)
      .def_readwrite("vexil_stream_base_uri", &Options::vexil_stream_base_uri)
      .def_readwrite("vexil_connection_base_uri",
                     &Options::vexil_connection_base_uri)
      .def_readwrite("device_checkin_base_uri",
                     &Options::device_checkin_base_uri)
      .def_readwrite("device_registration_base_uri",
                     &Options::device_registration_base_uri)
      .def_readwrite("zorn_token_ttl_secs", &Options::zorn_token_ttl_secs)
      .def_readwrite("salvik_base_uri", &Options::salvik_base_uri)
      .def_readwrite("exponential_backoff_start_ms",
                     &Options::exponential_backoff_start_ms)
      .def_readwrite("exponential_backoff_limit_ms",
                     &Options::exponential_backoff_limit_ms)
      .def_readwrite("exponential_backoff_multiplier",
                     &Options::exponential_backoff_multiplier);

  // The manager calls the four host objects through plain pointers for its
  // whole life: None is refused, and each object is kept alive as long as
  // the manager's Python object.
  auto manager = BindClass<PushNotificationManager>(
      module, "PushNotificationManager", "Push notification manager.",
      py::dynamic_attr());
  orvo::python::HoldHostObjectsCollectably(manager);
  manager
      .def("__init__", &orvo::python::Construct,
           py::detail::is_new_style_constructor(), py::arg("options"),
           py::arg("network_delegate").none(false),
           py::arg("metrics_delegate").none(false),
           py::arg("task_executor").none(false),
           py::arg("http_client").none(false), "Constructor.")
      .def("Start",
           [](PushNotificationManager& self,
              const orvo::invalidations::ZornAuthData& auth_data,
              int64_t max_retries,
              PushNotificationManager::ConnectionCallback on_connection_callback,
              std::function<void(TextOrBytes, int64_t)> notification_callback,
              PushNotificationManager::StatusCallback failure_callback) {
             self.Start(auth_data, max_retries,
                        ContainCallback("on_connection_callback",
                                        std::move(on_connection_callback)),
                        orvo::python::TopicAsTextOrBytes(ContainCallback(
                            "notification_callback",
                            std::move(notification_callback))),
                        ContainCallback("failure_callback",
                                        std::move(failure_callback)));
           },
           py::arg("auth_data"), py::arg("max_retries"),
           py::arg("on_connection_callback"), py::arg("notification_callback"),
           py::arg("failure_callback"), "Starts push notification manager.")
      .def("Restart", &PushNotificationManager::Restart,
           "Restarts a running push manager forcing a re-request of Vexil "
           "token.")
      .def("SubscribeToMyKesta",
           [](PushNotificationManager& self, const std::string& access_token,
              const std::string& subscriber_token,
              PushNotificationManager::StatusCallback callback) {
             self.SubscribeToMyKesta(
                 access_token, subscriber_token,
                 ContainCallback("SubscribeToMyKesta callback",
                                 std::move(callback)));
           },
           py::arg("access_token"), py::arg("subscriber_token"),
           py::arg("callback"), "Listens to changes for the user's My Kesta.")
      .def("PurgeAuthData",
           [](PushNotificationManager& self,
              const orvo::invalidations::ZornAuthData& auth_data,
              int64_t max_retries,
              PushNotificationManager::StatusCallback callback) {
             self.PurgeAuthData(
                 auth_data, max_retries,
                 ContainCallback("PurgeAuthData callback", std::move(callback)));
           },
           py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"),
           "Purges Zorn auth data from Vexil servers.  Note it will "
           "disconnect if manager is currently connected.");
}
