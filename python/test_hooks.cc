// Test-only sub-module `orvo.test_hooks`, built into the module variant that
// the Python suites import: native callers that drive the bindings the way
// the runtime and the push client do, where Python alone cannot.
#include "python/binding.h"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/operators.h>

#include "client/base/assertion.h"
#include "client/base/instrumentation_provider.h"
#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/base/task_executor.h"
#include "client/base/thread_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/network_delegate.h"

namespace orvo {
namespace python {

// Twins for the benchmark of the binding's guards: the same native record
// and enum, one of each bound as every type of the module is, the other as
// the library binds it on its own.
template <bool kGuarded>
struct BenchRecord {
  int64_t value = 0;
  void Take(const BenchRecord& other) { value += other.value; }
  bool operator==(const BenchRecord& other) const {
    return value == other.value;
  }
};

template <bool kGuarded>
struct BenchKindOf {
  enum class Kind : int32_t { kFirst, kSecond, kThird };
};

template <>
struct IsBound<BenchRecord<true>> : std::true_type {};
template <>
struct IsBound<BenchKindOf<true>::Kind> : std::true_type {};

namespace {

// What a native delegate of the probe saw, kept after the delegate is gone.
struct RequestProbe {
  std::string body;
  std::vector<std::string> events;
  std::string data;
  std::vector<int64_t> chunk_sizes;
  bool online = true;
  bool delegate_destroyed = false;
  // Set: the flush callback is kept for RunFlushOnWorkerThread.
  bool defer_flush = false;
  std::function<void()> deferred_flush;
  HttpDelegate::CancelFlag cancel_flag;
};

// Behaves like the push client's delegate for a request with a body: writes
// the whole body at once when the buffer can hold it, completes callbacks
// before returning, and records everything else.
class ProbeDelegate : public HttpDelegate {
 public:
  explicit ProbeDelegate(std::shared_ptr<RequestProbe> probe)
      : probe_(std::move(probe)) {
    probe_->cancel_flag = should_cancel_request();
  }
  ~ProbeDelegate() override { probe_->delegate_destroyed = true; }

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    probe_->events.push_back("request data " + std::to_string(size));
    if (size < probe_->body.size()) return 0;
    std::memcpy(buffer, probe_->body.data(), probe_->body.size());
    return probe_->body.size();
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    callback(OnRequestDataRequested(buffer, size));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    probe_->events.push_back("code " + std::to_string(http_code));
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    probe_->events.push_back("header " + key + "=" + value);
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    for (const Buffer& chunk : buffer) {
      probe_->chunk_sizes.push_back(chunk.size());
      probe_->data.append(chunk.data(), chunk.size());
    }
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    probe_->events.push_back("flush");
    if (probe_->defer_flush) {
      probe_->deferred_flush = std::move(callback);
      return;
    }
    callback();
  }
  void OnResponseComplete(kesta::ds::Status transport_status) override {
    probe_->events.push_back("complete " + std::to_string(transport_status));
  }
  bool IsOnline() override { return probe_->online; }

 private:
  std::shared_ptr<RequestProbe> probe_;
};

// Starts a request the way the push client does, a body only for POST,
// with a delegate that reports to `probe`.
void ExecuteRequestWith(std::shared_ptr<RequestProbe> probe,
                        HttpClient& client, HttpMethod method,
                        const std::string& url, const std::string& body,
                        bool long_lived) {
  probe->body = body;
  RequestContext context;
  context.http_method = method;
  context.url = url;
  if (method == HttpMethod::POST) {
    context.has_body_data_sender = true;
    context.request_body_size = static_cast<int64_t>(body.size());
  }
  context.bounded_duration = !long_lived;
  client.Execute(std::move(context), std::make_unique<ProbeDelegate>(probe));
}

std::shared_ptr<RequestProbe> ExecuteRequest(HttpClient& client,
                                             HttpMethod method,
                                             const std::string& url,
                                             const std::string& body,
                                             bool long_lived) {
  auto probe = std::make_shared<RequestProbe>();
  ExecuteRequestWith(probe, client, method, url, body, long_lived);
  return probe;
}

// Hands `delegate` a body buffer holding `contents` with no zero byte at its
// end: what lies past the buffer's size must stay unread.
uint64_t RequestDataFrom(HttpDelegate& delegate, const std::string& contents) {
  std::string storage = contents + std::string(16, 'Z');
  return delegate.OnRequestDataRequested(&storage[0], contents.size());
}

// A logging statement of the module, at `level`, with `text` as message.
void LogLine(LogLevel level, const std::string& text) {
  ORVO_LOG_AS_(__func__, level, "%s", text.c_str());
}

// A line handed to `provider` itself, as the module's logging does.
void LogTo(InstrumentationProvider& provider, LogLevel level,
           const std::string& text) {
  std::unique_ptr<char[]> line(new char[text.size() + 1]);
  std::memcpy(line.get(), text.c_str(), text.size() + 1);
  provider.Log(level, std::move(line));
}

// Asks `delegate` whether the machine is online, as the push client does.
bool AskIsOnline(invalidations::NetworkDelegate& delegate) {
  return delegate.IsOnline();
}

// The same from the worker of a ThreadExecutor, a thread the interpreter
// does not know, with the interpreter lock released so that it can take it.
void LogFromWorkerThread(LogLevel level, const std::string& text) {
  py::gil_scoped_release unlocked;
  ExecutorThread worker("py-log", nullptr);
  worker.Post(ORVO_HERE, [&]() { LogLine(level, text); });
  // Destroying the record runs the posted closure and joins the worker.
}

// Posts a task that calls `task`, a Python callable, through RunTask.
void ScheduleCall(TaskExecutor& executor, py::function task) {
  PostTask(&executor, 0, ORVO_HERE, [task]() { task(); });
}

bool InTask(TaskExecutor& executor) {
  return executor.state()->in_task.load();
}

// Copies the kept flush callback on an ExecutorThread worker and calls it
// there, as a host's HTTP stack would from its own thread.
void RunFlushOnWorkerThread(RequestProbe& probe) {
  std::function<void()> callback = std::move(probe.deferred_flush);
  py::gil_scoped_release unlocked;
  ExecutorThread worker("py-flush", nullptr);
  worker.Post(ORVO_HERE, [callback]() {
    std::function<void()> copy = callback;
    copy();
  });
}

// How often a scheduled task ran, and whether it still exists.
struct TaskProbe {
  int runs = 0;
  std::weak_ptr<void> task;
  bool alive() const { return !task.expired(); }
};

// Posts a task the way the module's own code does, through RunTask.
std::shared_ptr<TaskProbe> Schedule(TaskExecutor& executor, int64_t delay_ms) {
  auto probe = std::make_shared<TaskProbe>();
  auto token = std::make_shared<int>(0);
  probe->task = token;
  PostTask(&executor, delay_ms, ORVO_HERE,
           [probe, token]() { ++probe->runs; });
  return probe;
}

// Calls each of `callables` in turn as native code calls the host, and
// returns how many it called: a host error must not stop the native side.
int CallHostInTurn(const std::vector<std::function<void()>>& callables) {
  int called = 0;
  for (const std::function<void()>& callable : callables) {
    GuardCallback("test_hooks.CallHostInTurn", callable)();
    ++called;
  }
  return called;
}

// A plain native function of a callback's type, which a callback converted
// from it calls without Python, and how often it ran.
int counted_calls = 0;
void CountCall() { ++counted_calls; }

// Whether `callback`, converted from a Python callable, calls a plain native
// function without Python.
bool CallsWithoutPython(const std::function<void()>& callback) {
  return callback.target<void (*)()>() != nullptr;
}

PyObject* AppendNone(PyObject* self, PyObject* /*unused*/) {
  auto* calls = static_cast<PyObject*>(PyCapsule_GetContext(self));
  if (PyList_Append(calls, Py_None) != 0) return nullptr;
  Py_RETURN_NONE;
}

void ReleaseCalls(PyObject* self) {
  Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetContext(self)));
}

// A built-in function of another extension, without arguments, whose `self`
// is a capsule of its own: every byte it points to is set, so that read as
// the library's record of a function it says the function was made from a
// plain one. Each call appends None to `calls`.
py::object ForeignFunction(py::list calls) {
  static const auto* set_bytes = [] {
    auto* bytes = new std::array<unsigned char,
                                 sizeof(py::detail::function_record)>;
    bytes->fill(0xff);
    return bytes;
  }();
  static PyMethodDef definition = {"ForeignFunction", &AppendNone,
                                   METH_NOARGS, nullptr};
  py::capsule self(set_bytes->data(), "foreign", &ReleaseCalls);
  PyCapsule_SetContext(self.ptr(), calls.release().ptr());
  PyObject* function = PyCFunction_NewEx(&definition, self.ptr(), nullptr);
  if (function == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(function);
}

// Asks `delegate` for `size` bytes of body the asynchronous way, as a native
// caller would, and appends each count its callback receives to `counts`.
void AskForDataAsync(HttpDelegate& delegate, uint64_t size, py::list counts) {
  auto buffer = std::make_shared<std::string>(size, '\0');
  delegate.OnRequestDataRequestedAsync(
      &(*buffer)[0], size, [buffer, counts](uint64_t written) {
        py::gil_scoped_acquire lock;
        counts.append(written);
      });
}

// Asks `delegate` to flush, and appends to `flushes` each time its callback
// runs.
void FlushFrom(HttpDelegate& delegate, py::list flushes) {
  delegate.FlushReceivedDataChunksAsync([flushes]() {
    py::gil_scoped_acquire lock;
    flushes.append(true);
  });
}

// A failed assertion of the module's own code, reported to `delegate`.
bool FailAssertion(MetricsDelegate* delegate) {
  const int checked = 1;
  return ORVO_ASSERT(checked == 2, delegate);
}

Location SiteLocation() { return ORVO_HERE; }

Location LocationWithoutBaseName() {
  return Location("Run", nullptr, nullptr, 7);
}

// Hands `provider` a native event that is destroyed right after the call.
void SendTraceEvent(InstrumentationProvider& provider, uint64_t id) {
  auto event = std::make_unique<TraceEvent>();
  event->set_id(id);
  provider.RecordTraceEvent(*event);
}

uint64_t TraceEventId(const TraceEvent& event) { return event.id(); }

// Drops what `object` refers to the way the cyclic collector does when it
// frees a cycle; an object the collector cannot see is left alone.
void ClearReferences(py::handle object) {
  inquiry clear = Py_TYPE(object.ptr())->tp_clear;
  if (clear != nullptr) clear(object.ptr());
}

// How many notes of methods a Python class does not override the library
// keeps.
size_t NotesOfMethodsNotOverridden() {
  return py::detail::get_internals().inactive_overload_cache.size();
}

// Notes that `type` does not override a method, as a trampoline of another
// module would, under a name this module does not look overrides up by.
void NoteAsAnotherModule(py::handle type) {
  static const char name[] = "AnotherModulesMethod";
  py::detail::get_internals().inactive_overload_cache.emplace(type.ptr(),
                                                              name);
}

template <typename Record, typename Kind>
void AddBenchMembers(py::class_<Record>& record, py::enum_<Kind>& kind) {
  record.def(py::init<>())
      .def("Take", &Record::Take, py::arg("other"))
      .def(py::self == py::self);
  kind.value("kFirst", Kind::kFirst)
      .value("kSecond", Kind::kSecond)
      .value("kThird", Kind::kThird);
}

// The twins: guarded ones in `scope`, the others in `scope.unguarded`, a
// module outside the tree whose functions the module guards.
void BindBenchTwins(py::module scope) {
  const char record_doc[] = "A record for the benchmark of the guards.";
  const char kind_doc[] = "An enum for the benchmark of the guards.";
  auto guarded_record =
      BindClass<BenchRecord<true>>(scope, "BenchRecord", record_doc);
  auto guarded_kind =
      BindEnum<BenchKindOf<true>::Kind>(scope, "BenchKind", kind_doc);
  AddBenchMembers(guarded_record, guarded_kind);

  auto unguarded =
      py::reinterpret_steal<py::module>(PyModule_New("orvo_unguarded"));
  if (!unguarded) throw py::error_already_set();
  scope.attr("unguarded") = unguarded;
  py::class_<BenchRecord<false>> plain_record(unguarded, "BenchRecord",
                                              record_doc);
  py::enum_<BenchKindOf<false>::Kind> plain_kind(unguarded, "BenchKind",
                                                 kind_doc);
  AddBenchMembers(plain_record, plain_kind);
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_test_hooks(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::python::RequestProbe;
  module.doc() = "Native drivers for the binding tests.";

  py::class_<RequestProbe, std::shared_ptr<RequestProbe>>(module,
                                                          "RequestProbe")
      .def(py::init<>())
      .def_readonly("events", &RequestProbe::events)
      .def_readonly("chunk_sizes", &RequestProbe::chunk_sizes)
      .def_property_readonly(
          "data", [](const RequestProbe& p) { return py::bytes(p.data); })
      .def_readwrite("online", &RequestProbe::online)
      .def_readonly("delegate_destroyed", &RequestProbe::delegate_destroyed)
      .def_readwrite("defer_flush", &RequestProbe::defer_flush)
      .def("Cancel", [](RequestProbe& p) { p.cancel_flag->store(true); });
  py::module hooks = module;
  hooks.def("ExecuteRequest", &orvo::python::ExecuteRequest,
             py::arg("client"), py::arg("method"), py::arg("url"),
             py::arg("body"), py::arg("long_lived"));
  hooks.def("ExecuteRequestWith", &orvo::python::ExecuteRequestWith,
            py::arg("probe"), py::arg("client"), py::arg("method"),
            py::arg("url"), py::arg("body"), py::arg("long_lived"));
  py::class_<orvo::python::TaskProbe,
             std::shared_ptr<orvo::python::TaskProbe>>(hooks, "TaskProbe")
      .def_readonly("runs", &orvo::python::TaskProbe::runs)
      .def_property_readonly("alive", &orvo::python::TaskProbe::alive);
  hooks.def("Schedule", &orvo::python::Schedule);
  hooks.def("ScheduleCall", &orvo::python::ScheduleCall);
  hooks.def("InTask", &orvo::python::InTask);
  hooks.def("RunFlushOnWorkerThread", &orvo::python::RunFlushOnWorkerThread);
  hooks.def("RequestDataFrom", &orvo::python::RequestDataFrom);
  hooks.def("LogLine", &orvo::python::LogLine);
  hooks.def("LogTo", &orvo::python::LogTo);
  hooks.def("AskIsOnline", &orvo::python::AskIsOnline);
  hooks.def("LogFromWorkerThread", &orvo::python::LogFromWorkerThread);
  hooks.def("CallHostInTurn", &orvo::python::CallHostInTurn);
  hooks.def("CountCall", &orvo::python::CountCall);
  hooks.def("CountedCalls", [] { return orvo::python::counted_calls; });
  hooks.def("CallsWithoutPython", &orvo::python::CallsWithoutPython);
  hooks.def("ForeignFunction", &orvo::python::ForeignFunction);
  hooks.def("AskForDataAsync", &orvo::python::AskForDataAsync);
  hooks.def("FlushFrom", &orvo::python::FlushFrom);
  hooks.def("FailAssertion", &orvo::python::FailAssertion);
  hooks.def("SiteLocation", &orvo::python::SiteLocation);
  hooks.def("LocationWithoutBaseName", &orvo::python::LocationWithoutBaseName);
  hooks.def("SendTraceEvent", &orvo::python::SendTraceEvent);
  hooks.def("TraceEventId", &orvo::python::TraceEventId);
  hooks.def("ClearReferences", &orvo::python::ClearReferences);
  hooks.def("NotesOfMethodsNotOverridden",
            &orvo::python::NotesOfMethodsNotOverridden);
  hooks.def("NoteAsAnotherModule", &orvo::python::NoteAsAnotherModule);
  orvo::python::BindBenchTwins(hooks);
  // True inside a native handler of an error: host code run there shares
  // the thread's one chain of caught exceptions with every greenlet.
  hooks.def("HandlingAnError",
            [] { return std::current_exception() != nullptr; });
  // True while the outermost call of the running greenlet returns: inside a
  // task of its round of due tasks (refused ones, perhaps of another
  // greenlet or object), or past it.
  hooks.def("InRoundOfDueTasks", &orvo::python::HostCallScope::InRound);
  hooks.def("IsLongLived", [](const orvo::RequestContext& context) {
    return !context.bounded_duration;
  });
}
