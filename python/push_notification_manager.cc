#include "python/binding.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "python/fillers.h"
#include "python/occupancy.h"

namespace orvo {
namespace python {

// A callable argument that the manager object, not the native callback,
// holds (see HostReferences); null for None, which stands for no callback.
template <typename Signature>
struct HostCallable {
  py::object callable;
};

}  // namespace python
}  // namespace orvo

namespace pybind11 {
namespace detail {

// Matches what the conversion to a native callback (binding.h) matches, under
// the same name in signatures.
template <typename... Args>
class type_caster<orvo::python::HostCallable<void(Args...)>> {
 public:
  bool load(handle src, bool convert) {
    if (src.is_none()) return convert;
    if (!PyCallable_Check(src.ptr())) return false;
    value.callable = reinterpret_borrow<object>(src);
    return true;
  }
  PYBIND11_TYPE_CASTER(orvo::python::HostCallable<void(Args...)>,
                       make_caster<std::function<void(Args...)>>::name);
};

}  // namespace detail
}  // namespace pybind11

namespace orvo {
namespace python {
namespace {

using invalidations::PushNotificationManager;
using ManagerHolder = std::unique_ptr<PushNotificationManager>;

// The Python references behind one native manager: the four host objects it
// points to and the callables its callbacks call. The manager's Python object
// owns them through this record, where no Python code can name or replace
// them and the manager type's traversal shows them to the cyclic collector:
// a host whose objects or bound methods refer back to its manager forms a
// cycle the collector frees, whatever call is under way inside the manager.
// The native side only borrows them.
//
// Once the Python object lets go of its native manager (it is freed, or the
// collector clears it), or the collector has found it unreachable, the
// manager is stopped (occupancy.h): it calls nothing in the host any more,
// no callable included. Nor is a callable released before Drop, which comes
// after the native manager is destroyed, when occupancy.h says: the
// collection that found the manager lists its callables until it is over,
// and Python code that runs meanwhile (weak references' callbacks,
// finalizers, a call returning into the manager on another greenlet) may
// let go of the last native copy of one.
//
// It also counts the calls under way inside the manager, which it is
// destroyed after.
//
// Used under the interpreter lock only.
class HostReferences {
 public:
  explicit HostReferences(py::tuple host_objects)
      : host_objects_(std::move(host_objects)),
        occupancy_(std::make_shared<Occupancy>()) {}

  HostReferences(const HostReferences&) = delete;
  HostReferences& operator=(const HostReferences&) = delete;

  // Holds `callable` until its ticket is released; returns the ticket.
  // Tickets are never reused, so a callable is never found again by an
  // address that another one may have taken since.
  uint64_t Hold(py::object callable) {
    callables_.emplace(next_ticket_, std::move(callable));
    return next_ticket_++;
  }

  // Called once the manager's Python object holds it.
  void Watch(py::handle manager_object) {
    if (!occupancy_->Watch(manager_object.ptr())) {
      throw py::error_already_set();
    }
  }

  // The callable of `ticket`, held for the call; null once released or
  // once the manager stopped.
  py::object Get(uint64_t ticket) const {
    if (occupancy_->stopped()) return py::object();
    auto held = callables_.find(ticket);
    return held == callables_.end() ? py::object() : held->second;
  }

  // Releases the callable of `ticket`, whose last native copy is gone;
  // keeps it for Drop once the manager stopped.
  void Release(uint64_t ticket) {
    if (occupancy_->stopped()) return;
    auto held = callables_.find(ticket);
    if (held == callables_.end()) return;
    // Its release may run Python code, which finds the record whole.
    py::object released = std::move(held->second);
    callables_.erase(held);
  }

  const std::shared_ptr<Occupancy>& occupancy() const { return occupancy_; }

  int Traverse(visitproc visit, void* arg) const {
    Py_VISIT(host_objects_.ptr());
    for (const auto& held : callables_) Py_VISIT(held.second.ptr());
    return 0;
  }

  // Releases everything, the callables before the host objects they may
  // use. Python code may run and find the record empty.
  void Drop() {
    std::map<uint64_t, py::object> callables;
    callables.swap(callables_);
    py::object host_objects = std::move(host_objects_);
    callables.clear();
  }

 private:
  py::tuple host_objects_;
  const std::shared_ptr<Occupancy> occupancy_;
  std::map<uint64_t, py::object> callables_;
  uint64_t next_ticket_ = 0;
};

// The references of every native manager that a Python object holds.
std::unordered_map<const PushNotificationManager*,
                   std::shared_ptr<HostReferences>>&
References() {
  static auto* references =
      new std::unordered_map<const PushNotificationManager*,
                             std::shared_ptr<HostReferences>>;
  return *references;
}

// A host callable as the native manager's callbacks hold it: by ticket in
// the references of the manager that took it.
class HeldCallable {
 public:
  HeldCallable(std::shared_ptr<HostReferences> references,
               py::object callable)
      : references_(std::move(references)),
        ticket_(references_->Hold(std::move(callable))) {}

  HeldCallable(const HeldCallable&) = delete;
  HeldCallable& operator=(const HeldCallable&) = delete;

  ~HeldCallable() {
    py::gil_scoped_acquire lock;
    references_->Release(ticket_);
  }

  py::object Get() const { return references_->Get(ticket_); }

 private:
  const std::shared_ptr<HostReferences> references_;
  const uint64_t ticket_;
};

// `callback` as the native manager's callback, held by the manager `self`
// and called as GuardCallback calls; None gives an empty callback.
template <typename... Args>
std::function<void(Args...)> Hold(const PushNotificationManager& self,
                                  const char* where,
                                  HostCallable<void(Args...)> callback) {
  if (!callback.callable) return nullptr;
  auto held = std::make_shared<HeldCallable>(References().at(&self),
                                             std::move(callback.callable));
  return GuardCallback(
      where, std::function<void(Args...)>([held](Args... args) {
        if (py::object callable = held->Get()) {
          callable(std::forward<Args>(args)...);
        }
      }));
}

const py::detail::type_info* ManagerTypeInfo() {
  static const py::detail::type_info* const info =
      py::detail::get_type_info(typeid(PushNotificationManager));
  return info;
}

// The holder of the native manager in the manager object `self`; without an
// instance when it holds none (or its layout was never made).
py::detail::value_and_holder ManagerSlot(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (!LaidOut(instance)) return {};
  py::detail::value_and_holder slot =
      instance->get_value_and_holder(ManagerTypeInfo(), false);
  if (slot.inst == nullptr || !slot.holder_constructed()) return {};
  return slot;
}

// Takes the native manager out of its Python object, which refuses calls
// from then on, stops it at once, and destroys it once none of its code can
// be on the stack of any thread: the host may let go of the object from
// inside any call the manager makes into Python, and the collector while a
// call waits inside the manager on another greenlet or thread. Until then
// it keeps what it borrows.
void LetGo(py::detail::value_and_holder& slot) {
  ManagerHolder manager = std::move(slot.holder<ManagerHolder>());
  slot.holder<ManagerHolder>().~ManagerHolder();
  slot.set_holder_constructed(false);
  slot.value_ptr() = nullptr;
  // Every manager the binding made has its record.
  auto found = References().find(manager.get());
  std::shared_ptr<HostReferences> references = std::move(found->second);
  References().erase(found);
  const std::shared_ptr<Occupancy> occupancy = references->occupancy();
  occupancy->LetGo(
      [manager = manager.release(), references = std::move(references)] {
        // What outlives it (copies of its callbacks in the host's tasks and
        // requests) finds it stopped and does nothing.
        delete manager;
        references->Drop();
      });
}

// A call of the host into the manager `self` through one of its methods.
Inside CallInside(const PushNotificationManager& self) {
  return Inside(References().at(&self)->occupancy());
}

int TraverseManager(PyObject* self, visitproc visit, void* arg) {
  py::detail::value_and_holder slot = ManagerSlot(self);
  if (slot.inst == nullptr) return 0;
  auto found = References().find(slot.value_ptr<PushNotificationManager>());
  return found == References().end() ? 0
                                     : found->second->Traverse(visit, arg);
}

// The collector's step on a cycle through the manager.
int ClearManager(PyObject* self) {
  py::detail::value_and_holder slot = ManagerSlot(self);
  if (slot.inst == nullptr) return 0;
  if (slot.instance_registered()) {
    py::detail::deregister_instance(
        reinterpret_cast<py::detail::instance*>(self), slot.value_ptr(),
        slot.type);
    slot.set_instance_registered(false);
  }
  LetGo(slot);
  return 0;
}

void (*library_release)(py::detail::value_and_holder&) = nullptr;

// The library's release of the native part of a manager object, whichever
// deallocator leads to it.
void ReleaseManager(py::detail::value_and_holder& slot) {
  if (slot.holder_constructed()) {
    LetGo(slot);
  } else {
    library_release(slot);
  }
}

// The manager type's objects take part in cyclic collection through the
// references of their native manager, without an instance dictionary.
void HoldHostObjectsCollectably(py::handle manager_type) {
  auto* type = reinterpret_cast<PyTypeObject*>(manager_type.ptr());
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_free = PyObject_GC_Del;
  type->tp_traverse = TraverseManager;
  type->tp_clear = ClearManager;
  PyType_Modified(type);
  auto* info = py::detail::get_type_info(typeid(PushNotificationManager));
  library_release = info->dealloc;
  info->dealloc = ReleaseManager;
}

void Construct(py::detail::value_and_holder& v_h,
               const invalidations::PushNotificationManagerOptions& options,
               invalidations::NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
               HttpClient* http_client) {
  // Each argument matched only an object that owns its native object, so
  // each is found again as that object.
  const auto reference = py::return_value_policy::reference;
  auto references = std::make_shared<HostReferences>(
      py::make_tuple(py::cast(network_delegate, reference),
                     py::cast(metrics_delegate, reference),
                     py::cast(task_executor, reference),
                     py::cast(http_client, reference)));
  // The constructor's calls into the host hand it the manager's first
  // continuations (its network listener).
  Inside inside(references->occupancy());
  ManagerHolder manager(new PushNotificationManager(
      options, network_delegate, metrics_delegate, task_executor,
      http_client));
  // A host error raised while it was made leaves the constructor, and the
  // manager goes with it.
  ThrowHostError();
  // The host may have constructed this object again from inside the native
  // constructor: the first manager made stays, as for any second __init__.
  if (v_h.value_ptr() != nullptr) {
    references->occupancy()->LetGo(
        [manager = manager.release()] { delete manager; });
    return;
  }
  references->Watch(reinterpret_cast<PyObject*>(v_h.inst));
  References()[manager.get()] = std::move(references);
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
  using orvo::python::Hold;
  using orvo::python::HostCallable;
  using orvo::python::TextOrBytes;
  using kesta::ds::Status;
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
  // the native manager.
  auto manager = BindClass<PushNotificationManager>(
      module, "PushNotificationManager", "Push notification manager.");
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
              HostCallable<void(
                  Status, const orvo::invalidations::ZornAuthData&)>
                  on_connection_callback,
              HostCallable<void(TextOrBytes, int64_t)> notification_callback,
              HostCallable<void(Status)> failure_callback) {
             orvo::python::Inside inside =
                 orvo::python::CallInside(self);
             self.Start(auth_data, max_retries,
                        Hold(self, "on_connection_callback",
                             std::move(on_connection_callback)),
                        orvo::python::TopicAsTextOrBytes(
                            Hold(self, "notification_callback",
                                 std::move(notification_callback))),
                        Hold(self, "failure_callback",
                             std::move(failure_callback)));
           },
           py::arg("auth_data"), py::arg("max_retries"),
           py::arg("on_connection_callback"), py::arg("notification_callback"),
           py::arg("failure_callback"), "Starts push notification manager.")
      .def("Restart",
           [](PushNotificationManager& self) {
             orvo::python::Inside inside = orvo::python::CallInside(self);
             self.Restart();
           },
           "Restarts a running push manager forcing a re-request of Vexil "
           "token.")
      .def("SubscribeToMyKesta",
           [](PushNotificationManager& self, const std::string& access_token,
              const std::string& subscriber_token,
              HostCallable<void(Status)> callback) {
             orvo::python::Inside inside = orvo::python::CallInside(self);
             self.SubscribeToMyKesta(
                 access_token, subscriber_token,
                 Hold(self, "SubscribeToMyKesta callback",
                      std::move(callback)));
           },
           py::arg("access_token"), py::arg("subscriber_token"),
           py::arg("callback"), "Listens to changes for the user's My Kesta.")
      .def("PurgeAuthData",
           [](PushNotificationManager& self,
              const orvo::invalidations::ZornAuthData& auth_data,
              int64_t max_retries, HostCallable<void(Status)> callback) {
             orvo::python::Inside inside = orvo::python::CallInside(self);
             self.PurgeAuthData(
                 auth_data, max_retries,
                 Hold(self, "PurgeAuthData callback", std::move(callback)));
           },
           py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"),
           "Purges Zorn auth data from Vexil servers.  Note it will "
           "disconnect if manager is currently connected.");
}
