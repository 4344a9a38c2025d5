#include "python/collector.h"

#include <Python.h>

namespace orvo {
namespace python {
namespace {

// gc.collect, once found; kept for good, whatever a host later puts in the
// module's attribute. A plain pointer rather than a guarded static: the
// import may let another thread run, which may probe too.
PyObject* Collect() {
  static PyObject* collect = nullptr;
  if (collect != nullptr) return collect;
  PyObject* gc = PyImport_ImportModule("gc");
  if (gc == nullptr) return nullptr;
  PyObject* found = PyObject_GetAttrString(gc, "collect");
  Py_DECREF(gc);
  if (collect == nullptr) {
    collect = found;
  } else {
    Py_XDECREF(found);
  }
  return collect;
}

// The argument that names the youngest generation, made once: the call
// must allocate nothing the collector tracks, which could start a
// collection of its own and free the probe first.
PyObject* Youngest() {
  static PyObject* youngest = nullptr;
  if (youngest == nullptr) youngest = Py_BuildValue("(i)", 0);
  return youngest;
}

}  // namespace

bool CollectionUnderWay() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool under_way = true;
  PyObject* collect = Collect();
  PyObject* youngest = Youngest();
  // A list that holds itself, tracked in the youngest generation: any
  // collection of that generation that runs finds at least this.
  PyObject* probe =
      collect != nullptr && youngest != nullptr ? PyList_New(0) : nullptr;
  if (probe != nullptr && PyList_Append(probe, probe) == 0) {
    Py_DECREF(probe);
    PyObject* found = PyObject_Call(collect, youngest, nullptr);
    under_way = found == nullptr || PyInt_AsSsize_t(found) <= 0;
    Py_XDECREF(found);
  } else {
    Py_XDECREF(probe);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return under_way;
}

}  // namespace python
}  // namespace orvo
