// The exported functions that fill the sub-modules of `orvo`, one per native
// header. Only the module entry calls them, once each, in its fixed order.
#ifndef ORVO_PYTHON_FILLERS_H_
#define ORVO_PYTHON_FILLERS_H_

#include <pybind11/pybind11.h>

#define ORVO_PYTHON_EXPORT __attribute__((visibility("default")))

ORVO_PYTHON_EXPORT void init_buffer(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_chunked_buffer(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_instrumentation(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_location(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_task_executor(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_http_client(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_http_delegate(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_metrics_delegate(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_field_event_proto(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_status_proto(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_trace_event_proto(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_invalidations_proto(
    const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_zorn(const pybind11::module& module);
ORVO_PYTHON_EXPORT void init_push_notification_manager(
    const pybind11::module& module);

#endif  // ORVO_PYTHON_FILLERS_H_
