// The interpreter's entry into `orvo`: the version check, the top module, the
// tree of sub-modules and the fillers. Written out by hand rather than with
// the library's module macro so that the tree, the filler order and the
// import error are exactly ours.
#include "python/binding.h"

#include <stdexcept>
#include <vector>

#include "python/fillers.h"
#include "python/version_check.h"

#if defined(ORVO_PYTHON_TEST_HOOKS)
void init_test_hooks(const pybind11::module& module);
#endif

namespace orvo {
namespace python {
namespace {

// Enters `parent.<name>` into the interpreter's module table under its full
// dotted name and sets it as the parent's attribute, so that any sub-module
// can be imported by its full name although none is a file.
py::module AddSubmodule(const py::module& parent, const char* name) {
  const char* parent_name = PyModule_GetName(parent.ptr());
  if (parent_name == nullptr) throw py::error_already_set();
  const std::string full_name = std::string(parent_name) + "." + name;
  PyObject* sub = PyImport_AddModule(full_name.c_str());
  if (sub == nullptr) throw py::error_already_set();
  py::module result = py::reinterpret_borrow<py::module>(sub);
  if (PyObject_SetAttrString(parent.ptr(), name, sub) != 0) {
    throw py::error_already_set();
  }
  return result;
}

#if defined(ORVO_PYTHON_FAILING_FILLER)
// Test-only: a filler that fails as a standard exception (1) or as a binding
// call with a pending Python TypeError (2), to show the import error.
void init_failing_filler(const py::module&) {
#if ORVO_PYTHON_FAILING_FILLER == 1
  throw std::runtime_error("filler failed on purpose");
#else
  py::int_(5)();
#endif
}
#endif

void BuildModule(const py::module& orvo) {
  py::module client = AddSubmodule(orvo, "client");
  py::module base = AddSubmodule(client, "base");
  py::module buffer = AddSubmodule(base, "buffer");
  py::module chunked_buffer = AddSubmodule(base, "chunked_buffer");
  py::module instrumentation = AddSubmodule(base, "instrumentation");
  py::module location = AddSubmodule(base, "location");
  py::module task_executor = AddSubmodule(base, "task_executor");
  py::module common = AddSubmodule(client, "common");
  py::module http_client = AddSubmodule(common, "http_client");
  py::module http_delegate = AddSubmodule(common, "http_delegate");
  py::module metrics_delegate = AddSubmodule(common, "metrics_delegate");
  py::module proto = AddSubmodule(client, "proto");
  py::module field_event_proto = AddSubmodule(proto, "field_event_proto");
  py::module invalidations_proto = AddSubmodule(proto, "invalidations_proto");
  py::module status_proto = AddSubmodule(proto, "status_proto");
  py::module trace_event_proto = AddSubmodule(proto, "trace_event_proto");
  py::module invalidations = AddSubmodule(orvo, "invalidations");
  py::module zorn = AddSubmodule(invalidations, "zorn");
  py::module push_notification_manager =
      AddSubmodule(invalidations, "push_notification_manager");

  // Every type a filler names in a signature is registered by that filler
  // or an earlier one, so signatures carry Python names: a new filler goes
  // after every filler whose types it names.
  init_buffer(buffer);
  init_status_proto(status_proto);
  init_chunked_buffer(chunked_buffer);
  init_http_delegate(http_delegate);
  init_location(location);
#if defined(ORVO_PYTHON_FAILING_FILLER)
  init_failing_filler(location);
#endif
  init_invalidations_proto(invalidations_proto);
  init_metrics_delegate(metrics_delegate);
  init_http_client(http_client);
  init_task_executor(task_executor);
  init_zorn(zorn);
  init_trace_event_proto(trace_event_proto);
  init_field_event_proto(field_event_proto);
  init_push_notification_manager(push_notification_manager);
  init_instrumentation(instrumentation);
#if defined(ORVO_PYTHON_TEST_HOOKS)
  init_test_hooks(AddSubmodule(orvo, "test_hooks"));
#endif
  // After the fillers, which may give a class slots of its own.
  GuardBoundTypes();
  GuardNoMatchBelow(orvo);
}

}  // namespace
}  // namespace python
}  // namespace orvo

extern "C" ORVO_PYTHON_EXPORT void initorvo() {
  namespace py = pybind11;
  if (auto refusal = orvo::python::CheckInterpreterVersion(Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, refusal->c_str());
    return;
  }
  PyObject* top = Py_InitModule4_64("orvo", nullptr, nullptr, nullptr,
                                    PYTHON_API_VERSION);
  if (top == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
    }
    return;
  }
  try {
    orvo::python::BuildModule(py::reinterpret_borrow<py::module>(top));
  } catch (py::error_already_set& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
}
