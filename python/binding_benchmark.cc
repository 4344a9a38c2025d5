// What the module's guards cost a call from Python: the same native record
// and enum of the test-hooks build, called through the twin bound as every
// type of the module is ("guarded") and through the twin bound as the
// library binds it on its own ("unguarded"), in one run. Each case runs a
// Python statement; the summary at the end gives each pair's difference.
// Beside them, what a call of a host's override costs, what freeing a
// Python class costs while the process holds many of the library's notes of
// methods classes do not override, and what a full collection costs while
// many managers are alive.
#include <Python.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

namespace {

// Statements per evaluation, so that the frame each evaluation sets up is a
// small part of the time per statement.
constexpr int kStatementsPerRun = 100;

struct Case {
  const char* name;
  const char* statement;
};

const Case kCases[] = {
    {"method_with_a_bound_argument", "a.Take(b)"},
    {"equality_of_two_bound_objects", "a == b"},
    {"enum_repr", "repr(kind)"},
    {"construct_and_release", "Record()"},
};

const char* const kTwins[] = {"unguarded", "guarded"};

std::string Name(const Case& c, const char* twins) {
  return std::string("BM_Statement/") + c.name + "/" + twins;
}

// A namespace in which `setup` ran; null (with the error printed) if it
// raised.
PyObject* NamespaceAfter(const std::string& setup) {
  PyObject* scope = PyDict_New();
  if (scope == nullptr) return nullptr;
  PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins());
  PyObject* done = PyRun_String(setup.c_str(), Py_file_input, scope, scope);
  if (done == nullptr) {
    PyErr_Print();
    Py_DECREF(scope);
    return nullptr;
  }
  Py_DECREF(done);
  return scope;
}

// A namespace in which `Record`, `a`, `b` and `kind` are the twins of
// `twins`.
PyObject* NamespaceFor(const char* twins) {
  return NamespaceAfter(
      std::string("from orvo import test_hooks\n") + "twins = test_hooks" +
      (std::string(twins) == "guarded" ? "" : ".unguarded") + "\n" +
      "Record = twins.BenchRecord\n"
      "a = Record()\n"
      "b = Record()\n"
      "kind = twins.BenchKind.kSecond\n");
}

// Runs `statement` in `scope`, which it takes, kStatementsPerRun times per
// iteration.
void RunStatement(benchmark::State& state, const char* name,
                  const char* statement, PyObject* scope) {
  std::string source;
  for (int i = 0; i < kStatementsPerRun; ++i) {
    source += std::string(statement) + "\n";
  }
  PyObject* code = scope == nullptr ? nullptr
                                    : Py_CompileString(source.c_str(), name,
                                                       Py_file_input);
  if (code == nullptr) {
    if (PyErr_Occurred()) PyErr_Print();
    Py_XDECREF(scope);
    state.SkipWithError("the statement could not be set up");
    return;
  }
  for (auto _ : state) {
    PyObject* result = PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code),
                                       scope, scope);
    if (result == nullptr) {
      PyErr_Print();
      state.SkipWithError("the statement raised");
      break;
    }
    Py_DECREF(result);
  }
  state.counters["ns_per_statement"] = benchmark::Counter(
      kStatementsPerRun * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
  Py_DECREF(code);
  Py_DECREF(scope);
}

void BM_Statement(benchmark::State& state, const Case& c, const char* twins) {
  RunStatement(state, c.name, c.statement, NamespaceFor(twins));
}

// A call of a host's override: from native code, as every call of the push
// client into its host; Python's own call of the bound method; and the
// host's own call of an override that calls its base, which the module
// tells from the Python frames since the call: one named as the method, and
// one bound under another name.
const Case kOverrideCalls[] = {
    {"native_call", "ask(online)"},
    {"pythons_own_call", "NetworkDelegate.IsOnline(online)"},
    {"base_call_by_the_host", "named.RecordAssertion(location)"},
    {"base_call_under_another_name", "renamed.RecordAssertion(location)"},
};

void BM_OverrideCall(benchmark::State& state, const Case& c) {
  RunStatement(state, c.name, c.statement,
               NamespaceAfter(
                   "from orvo import test_hooks\n"
                   "from orvo.client.common.metrics_delegate import "
                   "MetricsDelegate\n"
                   "from orvo.invalidations.zorn import NetworkDelegate\n"
                   "ask = test_hooks.AskIsOnline\n"
                   "location = test_hooks.SiteLocation()\n"
                   "class Online(NetworkDelegate):\n"
                   "  def IsOnline(self):\n"
                   "    return True\n"
                   "class Named(MetricsDelegate):\n"
                   "  def RecordAssertion(self, location):\n"
                   "    MetricsDelegate.RecordAssertion(self, location)\n"
                   "class Renamed(MetricsDelegate):\n"
                   "  def _record(self, location):\n"
                   "    MetricsDelegate.RecordAssertion(self, location)\n"
                   "  RecordAssertion = _record\n"
                   "online = Online()\n"
                   "named = Named()\n"
                   "renamed = Renamed()\n"));
}

// A class freed in a process where `state.range(0)` classes each have a
// note of a method they do not override: a plain class, and one that gets
// such a note itself before it goes. Classes go with the young generation's
// collection, as the cycle through their own method order keeps them.
const Case kFreedClasses[] = {
    {"plain", "type('Freed', (object,), {}); collect(0)"},
    {"noted",
     "MetricsDelegate.RecordAssertion(type('Freed', (MetricsDelegate,), "
     "{})(), location); collect(0)"},
};

void BM_ClassRelease(benchmark::State& state, const Case& c) {
  PyObject* scope = NamespaceAfter(
      "from gc import collect\n"
      "from orvo import test_hooks\n"
      "from orvo.client.common.metrics_delegate import MetricsDelegate\n"
      "location = test_hooks.SiteLocation()\n"
      // Not siblings of the freed class, which the interpreter's own list
      // of a class's subclasses would make slower to make and free.
      "base = type('Base', (MetricsDelegate,), {})\n"
      "kept = [type('Kept', (base,), {}) for _ in range(" +
      std::to_string(state.range(0)) +
      ")]\n"
      "for cls in kept:\n"
      "  MetricsDelegate.RecordAssertion(cls(), location)\n"
      "collect()\n");
  RunStatement(state, c.name, c.statement, scope);
  // The notes go with their classes, before the next case.
  PyGC_Collect();
}

// A full collection while `state.range(0)` push notification managers are
// alive, each started by a host object that holds it and whose methods it
// holds as callbacks: the collector traverses every manager and what it
// holds, and finds all of it reachable. With `state.range(1)` set, each
// manager has a call waiting inside it: its registration, run inside
// Execute on a greenlet of its own, as a client on greenlets runs it.
void BM_FullCollection(benchmark::State& state) {
  PyObject* scope = NamespaceAfter(
      "from gc import collect\n"
      "import greenlet\n"
      "from orvo.client.base.instrumentation import Instrumentation\n"
      "from orvo.client.base.instrumentation import InstrumentationProvider\n"
      "from orvo.client.base.task_executor import TaskExecutor\n"
      "from orvo.client.common.http_client import HttpClient\n"
      "from orvo.client.common.metrics_delegate import MetricsDelegate\n"
      "from orvo.invalidations.push_notification_manager import \\\n"
      "    PushNotificationManager, PushNotificationManagerOptions\n"
      "from orvo.invalidations.zorn import NetworkDelegate, ZornAuthData\n"
      "class Quiet(InstrumentationProvider):\n"
      "  def Log(self, log_level, line):\n"
      "    pass\n"
      "class Network(NetworkDelegate):\n"
      "  def IsOnline(self):\n"
      "    return True\n"
      "  def RecordVentorHttpError(self, *unused):\n"
      "    pass\n"
      "  def ListenForNetworkStatusChange(self, callback):\n"
      "    pass\n"
      "class Executor(TaskExecutor):\n"
      "  def ScheduleWork(self, *unused):\n"
      "    pass\n"
      "class Client(HttpClient):\n"
      "  def Execute(self, *unused):\n"
      "    parent = greenlet.getcurrent().parent\n"
      "    if parent is not None:\n"
      "      parent.switch()\n"
      "class Host(object):\n"
      "  def __init__(self, parked):\n"
      "    options = PushNotificationManagerOptions()\n"
      "    options.vexil_stream_base_uri = u'https://stream.test'\n"
      "    options.exponential_backoff_start_ms = 10\n"
      "    options.exponential_backoff_limit_ms = 100\n"
      "    options.exponential_backoff_multiplier = 2\n"
      "    self.manager = PushNotificationManager(\n"
      "        options, Network(), MetricsDelegate(), Executor(), Client())\n"
      "    self.worker = greenlet.greenlet(self.start)\n"
      "    if parked:\n"
      "      self.worker.switch()\n"
      "    else:\n"
      "      self.start()\n"
      "  def start(self):\n"
      "    self.manager.Start(ZornAuthData(), -1, self.heard, self.heard,\n"
      "                       self.heard)\n"
      "  def heard(self, *unused):\n"
      "    pass\n"
      "quiet = Quiet()\n"
      "Instrumentation.Initialize(quiet)\n"
      "hosts = [Host(" +
      std::to_string(state.range(1)) + ") for _ in range(" +
      std::to_string(state.range(0)) +
      ")]\n"
      "collect()\n");
  Py_XINCREF(scope);
  RunStatement(state, "full_collection", "collect()", scope);
  // The calls waiting return, or their frames would keep their hosts for
  // ever, and each repetition would add 2,000 managers.
  if (scope != nullptr) {
    PyObject* done = PyRun_String(
        "for host in hosts:\n"
        "  if host.worker:\n"
        "    host.worker.switch()\n",
        Py_file_input, scope, scope);
    if (done == nullptr) PyErr_Print();
    Py_XDECREF(done);
    Py_DECREF(scope);
  }
  PyRun_SimpleString(
      "from orvo.client.base.instrumentation import Instrumentation\n"
      "Instrumentation.Initialize(None)\n");
  PyGC_Collect();
}

// Prints what the console reporter prints, then each case's time per
// statement, unguarded and guarded, and their difference: of repeated runs
// the fastest, the one least disturbed by the rest of the machine (the
// median where only aggregates are reported).
class GuardCostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = run.counters.find("ns_per_statement");
      if (run.error_occurred || counter == run.counters.end()) continue;
      const double value = counter->second.value;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        auto known = fastest_.emplace(name, value).first;
        if (value < known->second) known->second = value;
      } else if (run.aggregate_name == "median") {
        medians_[name] = value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nThe guards' cost per statement (ns):\n");
    std::printf("%-32s %11s %11s %9s %8s\n", "case", "unguarded", "guarded",
                "cost", "cost %");
    for (const Case& c : kCases) {
      double plain = 0;
      double guarded = 0;
      if (!Find(Name(c, "unguarded"), &plain) ||
          !Find(Name(c, "guarded"), &guarded)) {
        continue;
      }
      const double cost = guarded - plain;
      std::printf("%-32s %11.1f %11.1f %+9.1f %+7.1f%%\n", c.name, plain,
                  guarded, cost, 100 * cost / plain);
    }
  }

 private:
  bool Find(const std::string& name, double* value) const {
    for (const auto* times : {&fastest_, &medians_}) {
      auto found = times->find(name);
      if (found != times->end()) {
        *value = found->second;
        return true;
      }
    }
    return false;
  }

  std::map<std::string, double> fastest_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  Py_SetPythonHome(const_cast<char*>(ORVO_PYTHON27_PREFIX));
  Py_InitializeEx(0);
  PyObject* path = PySys_GetObject(const_cast<char*>("path"));
  PyObject* module_dir = PyString_FromString(ORVO_TEST_HOOKS_MODULE_DIR);
  PyList_Insert(path, 0, module_dir);
  Py_DECREF(module_dir);
  PyObject* greenlet_dir = PyString_FromString(ORVO_GREENLET_DIR);
  PyList_Append(path, greenlet_dir);
  Py_DECREF(greenlet_dir);

  for (const Case& c : kCases) {
    for (const char* twins : kTwins) {
      benchmark::RegisterBenchmark(Name(c, twins).c_str(),
                                   [&c, twins](benchmark::State& state) {
                                     BM_Statement(state, c, twins);
                                   });
    }
  }
  for (const Case& c : kOverrideCalls) {
    benchmark::RegisterBenchmark(
        (std::string("BM_OverrideCall/") + c.name).c_str(),
        [&c](benchmark::State& state) { BM_OverrideCall(state, c); });
  }
  for (const Case& c : kFreedClasses) {
    benchmark::RegisterBenchmark(
        (std::string("BM_ClassRelease/") + c.name).c_str(),
        [&c](benchmark::State& state) { BM_ClassRelease(state, c); })
        ->Arg(0)
        ->Arg(10000);
  }
  benchmark::RegisterBenchmark("BM_FullCollection", &BM_FullCollection)
      ->ArgNames({"managers", "parked"})
      ->Args({2000, 0})
      ->Args({2000, 1});
  // A difference of a few per cent needs repeated runs spread over time;
  // flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, interleaving});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  GuardCostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Py_Finalize();
  return 0;
}
