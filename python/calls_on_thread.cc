#include "python/calls_on_thread.h"

namespace orvo {
namespace python {
namespace {

// greenlet.getcurrent, once the host has loaded greenlet; kept for good.
PyObject* GetCurrentGreenlet() {
  static PyObject* get_current = nullptr;
  if (get_current != nullptr) return get_current;
  static PyObject* const name = PyString_InternFromString("greenlet");
  if (name == nullptr) return nullptr;
  PyObject* module = PyDict_GetItem(PyImport_GetModuleDict(), name);
  if (module == nullptr || module == Py_None) return nullptr;
  get_current = PyObject_GetAttrString(module, "getcurrent");
  return get_current;
}

}  // namespace

StackKey RootKey() {
  // Not while the interpreter is being finalized: nothing switches then.
  if (!Py_IsInitialized()) return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* current = nullptr;
  if (PyObject* get_current = GetCurrentGreenlet()) {
    current = PyObject_CallObject(get_current, nullptr);
  }
  PyErr_Restore(type, value, traceback);
  // The running greenlet lives at least as long as the calls it makes.
  Py_XDECREF(current);
  return current;
}

}  // namespace python
}  // namespace orvo
