/*
 * Gives each executor a fresh State that its posted tasks share.
 */
#include "client/base/task_executor.h"

namespace orvo {

TaskExecutor::TaskExecutor(Tracer* tracer)
    : tracer_(tracer), state_(std::make_shared<State>()) {}

TaskExecutor::~TaskExecutor() = default;

}  // namespace orvo
