#include "python/binding.h"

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

namespace orvo {
namespace python {

// A callable argument that the manager object, not the native callback,
// holds (see HeldCallable); null for None, which stands for no callback.
template <typename Signature>
struct HostCallable {
  py::object callable;
};

}  // namespace python
}  // namespace orvo

namespace pybind11 {
namespace detail {

// Matches what the library's conversion to a native callback matches, under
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

const char kHeldCallables[] = "_callbacks";

// The way from the native callbacks of one manager to its Python object,
// open from construction until the native manager has been destroyed.
struct CallableBook {
  PyObject* manager = nullptr;
};

// The books of the managers whose native part exists, by native manager.
// Used under the interpreter lock only.
std::unordered_map<const PushNotificationManager*,
                   std::shared_ptr<CallableBook>>&
OpenBooks() {
  static auto* books = new std::unordered_map<const PushNotificationManager*,
                                              std::shared_ptr<CallableBook>>;
  return *books;
}

// The tuple in which the manager object of an open book holds the callables
// (borrowed), or null.
PyObject* HeldTuple(const CallableBook& book) {
  if (book.manager == nullptr) return nullptr;
  PyObject** dict = _PyObject_GetDictPtr(book.manager);
  if (dict == nullptr || *dict == nullptr) return nullptr;
  PyObject* held = PyDict_GetItemString(*dict, kHeldCallables);
  return held != nullptr && PyTuple_Check(held) ? held : nullptr;
}

// Replaces the held tuple by `callables`. The old tuple is released last, so
// whatever that runs finds the new one in place.
void SetHeld(const CallableBook& book, const py::list& callables) {
  PyObject** dict = _PyObject_GetDictPtr(book.manager);
  if (dict == nullptr) return;
  if (*dict == nullptr && (*dict = PyDict_New()) == nullptr) {
    throw py::error_already_set();
  }
  py::tuple held(callables);
  if (PyDict_SetItemString(*dict, kHeldCallables, held.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// A host callable as the native manager holds it. The reference is the
// manager object's own, one entry of its held tuple per HeldCallable, where
// the cyclic collector sees it: a host whose bound methods are the callbacks
// and which holds the manager forms a cycle the collector frees. The native
// side only borrows it, and only while the manager object still holds it:
// the collector may clear the dictionary before the manager.
class HeldCallable {
 public:
  HeldCallable(std::shared_ptr<CallableBook> book, py::object callable)
      : book_(std::move(book)), callable_(callable.ptr()) {
    py::list callables;
    if (PyObject* held = HeldTuple(*book_)) {
      callables = py::list(py::reinterpret_borrow<py::tuple>(held));
    }
    callables.append(callable);
    SetHeld(*book_, callables);
  }

  HeldCallable(const HeldCallable&) = delete;
  HeldCallable& operator=(const HeldCallable&) = delete;

  ~HeldCallable() {
    py::gil_scoped_acquire lock;
    PyObject* held = HeldTuple(*book_);
    if (held == nullptr) return;
    try {
      py::list callables(py::reinterpret_borrow<py::tuple>(held));
      for (size_t i = 0; i < callables.size(); ++i) {
        if (callables[i].ptr() == callable_) {
          PyList_SetSlice(callables.ptr(), i, i + 1, nullptr);
          SetHeld(*book_, callables);
          return;
        }
      }
    } catch (py::error_already_set& e) {
      e.restore();
      WriteUnraisable("releasing a push notification manager callback");
    }
  }

  // The callable, held for the call; null when the manager object no longer
  // holds it.
  py::object Get() const {
    PyObject* held = HeldTuple(*book_);
    for (Py_ssize_t i = 0; held != nullptr && i < PyTuple_GET_SIZE(held);
         ++i) {
      if (PyTuple_GET_ITEM(held, i) == callable_) {
        return py::reinterpret_borrow<py::object>(callable_);
      }
    }
    return py::object();
  }

 private:
  const std::shared_ptr<CallableBook> book_;
  PyObject* const callable_;
};

// `callback` as the native manager's callback, held by the manager `self`
// and called as ContainCallback calls; None gives an empty callback.
template <typename... Args>
std::function<void(Args...)> Hold(const PushNotificationManager& self,
                                  const char* where,
                                  HostCallable<void(Args...)> callback) {
  if (!callback.callable) return nullptr;
  auto held = std::make_shared<HeldCallable>(OpenBooks().at(&self),
                                             std::move(callback.callable));
  return ContainCallback(
      where, std::function<void(Args...)>([held](Args... args) {
        if (py::object callable = held->Get()) {
          callable(std::forward<Args>(args)...);
        }
      }));
}

// Destroys the native manager of the manager object `self`, if it has one;
// calls on the object are refused from then on. It is taken out of the
// object first, so that Python code its destructor runs (the release of the
// host's callbacks) finds no manager rather than a half-destroyed one.
void DestroyNativeManager(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = instance->get_value_and_holder(
      py::detail::get_type_info(typeid(PushNotificationManager)), false);
  if (v_h.inst == nullptr || !v_h.holder_constructed()) return;
  using Holder = std::unique_ptr<PushNotificationManager>;
  if (v_h.instance_registered()) {
    py::detail::deregister_instance(instance, v_h.value_ptr(), v_h.type);
    v_h.set_instance_registered(false);
  }
  Holder manager = std::move(v_h.holder<Holder>());
  v_h.holder<Holder>().~Holder();
  v_h.set_holder_constructed(false);
  v_h.value_ptr() = nullptr;
  std::shared_ptr<CallableBook> book;
  auto open = OpenBooks().find(manager.get());
  if (open != OpenBooks().end()) {
    book = std::move(open->second);
    OpenBooks().erase(open);
  }
  // Its callbacks leave the held tuple as they go; what outlives it (copies
  // in the host's tasks and requests, which it silenced) must not reach the
  // object any more.
  manager.reset();
  if (book) book->manager = nullptr;
}

// The collector's first step on a cycle through the manager: the native
// manager is destroyed, then the dictionary released.
int ClearManager(PyObject* self) {
  DestroyNativeManager(self);
  return py::detail::pybind11_clear(self);
}

// The native manager goes before the dictionary, and its destruction runs
// Python code; the object leaves the collector's lists first, or a
// collection then would free it a second time.
void DeallocManager(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Called from a Python subclass's own release, which untracks the object
  // and drops the type's reference itself.
  const bool direct = type->tp_dealloc == DeallocManager;
  PyObject_GC_UnTrack(self);
  DestroyNativeManager(self);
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

// The instance dictionary as the host sees it: read-only, as what the native
// manager borrows must stay in it.
PyObject* ReadOnlyDict(PyObject* self, void*) {
  PyObject** dict = _PyObject_GetDictPtr(self);
  if (*dict == nullptr && (*dict = PyDict_New()) == nullptr) return nullptr;
  return PyDictProxy_New(*dict);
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
  static PyGetSetDef dict_getter = {const_cast<char*>("__dict__"),
                                    ReadOnlyDict, nullptr, nullptr, nullptr};
  py::object descriptor = py::reinterpret_steal<py::object>(
      PyDescr_NewGetSet(type, &dict_getter));
  if (!descriptor ||
      PyDict_SetItemString(type->tp_dict, "__dict__", descriptor.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyType_Modified(type);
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
  auto book = std::make_shared<CallableBook>();
  book->manager = reinterpret_cast<PyObject*>(v_h.inst);
  OpenBooks()[manager.get()] = std::move(book);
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
              HostCallable<void(
                  Status, const orvo::invalidations::ZornAuthData&)>
                  on_connection_callback,
              HostCallable<void(TextOrBytes, int64_t)> notification_callback,
              HostCallable<void(Status)> failure_callback) {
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
      .def("Restart", &PushNotificationManager::Restart,
           "Restarts a running push manager forcing a re-request of Vexil "
           "token.")
      .def("SubscribeToMyKesta",
           [](PushNotificationManager& self, const std::string& access_token,
              const std::string& subscriber_token,
              HostCallable<void(Status)> callback) {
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
             self.PurgeAuthData(
                 auth_data, max_retries,
                 Hold(self, "PurgeAuthData callback", std::move(callback)));
           },
           py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"),
           "Purges Zorn auth data from Vexil servers.  Note it will "
           "disconnect if manager is currently connected.");
}
