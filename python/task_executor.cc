#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "client/base/task_executor.h"
#include "python/fillers.h"

namespace orvo {
namespace python {
namespace {

class PyTaskExecutor : public TaskExecutor {
 public:
  // What the overrides are looked up by (see RegisterOverridable).
  static constexpr char kScheduleWork[] = "ScheduleWork";

  // The closure moves into the Python callable the override receives, which
  // owns it from then on and may call it any number of times, later. If the
  // override raised, the task runs in the host's place when the running
  // greenlet's outermost call into the module returns, unless Python itself
  // made the call (see host_call.h): a lost retry would leave its manager
  // waiting for ever.
  // Either way it runs inside the object whose call scheduled it (see
  // occupancy.h).
  void ScheduleWork(int64_t delay_ms, const Location& location,
                    std::function<void()> closure) override {
    HandedCallback<> task(TieToInnermost(std::move(closure)));
    if (TryCallOverride(this, "TaskExecutor::ScheduleWork", [&]() {
          ORVO_OVERRIDE_PURE(void, TaskExecutor, kScheduleWork,
                             static_cast<uint64_t>(std::max<int64_t>(
                                 delay_ms, 0)),
                             location, CallableForPython(task.ForHost()));
        })) {
      return;
    }
    HostCallScope::RunWhenOutOfCalls(
        [task]() { task.CallInPlaceOfHost(); });
  }
};

// Delays cross as unsigned counts of milliseconds; the native count is
// signed, so the few values past its range wait as long as it can say.
void ScheduleFromPython(TaskExecutor& self, uint64_t delay_ms,
                        const Location& location,
                        std::function<void()> schedule_work_closure) {
  const uint64_t longest = std::numeric_limits<int64_t>::max();
  self.ScheduleWork(static_cast<int64_t>(std::min(delay_ms, longest)),
                    location,
                    GuardCallback("TaskExecutor closure",
                                  std::move(schedule_work_closure)));
}

}  // namespace
}  // namespace python
}  // namespace orvo

void init_task_executor(const pybind11::module& module) {
  namespace py = pybind11;
  using orvo::TaskExecutor;
  module.doc() = "task_executor.h bindings.";
  auto executor =
      orvo::python::BindClass<TaskExecutor, orvo::python::PyTaskExecutor>(
          module, "TaskExecutor",
          "This abstract class implements a basic executor that supports "
          "tracing of posted and executed tasks.  Clients should subclass "
          "this and implement ScheduleWork() at least.");
  executor.def(py::init<>(), "Constructor.")
      .def("ScheduleWork",
           orvo::python::ByPython(&orvo::python::ScheduleFromPython),
           py::arg("delay_ms"), py::arg("location"),
           py::arg("schedule_work_closure"),
           "Schedules the provided closure to be run reasonably soon.");
  orvo::python::RegisterOverridable(
      executor, {orvo::python::PyTaskExecutor::kScheduleWork});
}
