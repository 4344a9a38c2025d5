#include "python/binding.h"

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

// Topics that are not UTF-8 reach the host as byte strings.
invalidations::PushNotificationManager::NotificationCallback
TopicAsTextOrBytes(std::function<void(TextOrBytes, int64_t)> callback) {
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
  using orvo::HttpClient;
  using orvo::MetricsDelegate;
  using orvo::TaskExecutor;
  using orvo::python::BindClass;
  using orvo::python::ContainCallback;
  using orvo::python::TextOrBytes;
  using orvo::invalidations::NetworkDelegate;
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
  BindClass<PushNotificationManager>(module, "PushNotificationManager",
                                     "Push notification manager.")
      .def(py::init([](const Options& options,
                       NetworkDelegate* network_delegate,
                       MetricsDelegate* metrics_delegate,
                       TaskExecutor* task_executor, HttpClient* http_client) {
             return new PushNotificationManager(options, network_delegate,
                                                metrics_delegate,
                                                task_executor, http_client);
           }),
           py::arg("options"), py::arg("network_delegate").none(false),
           py::arg("metrics_delegate").none(false),
           py::arg("task_executor").none(false),
           py::arg("http_client").none(false), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::keep_alive<1, 6>(), "Constructor.")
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
