/*
 * Defines the defaulted virtual destructors of both provider interfaces.
 */
#include "client/base/instrumentation_provider.h"

namespace orvo {

TraceRecorder::~TraceRecorder() = default;
InstrumentationProvider::~InstrumentationProvider() = default;

}  // namespace orvo
