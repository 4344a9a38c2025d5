// The host's sinks for trace events, field events and log lines. The host
// implements them and owns the instances; the library holds a provider only
// by weak reference. Every operation may be called from several threads at
// once, and the library holds none of its locks while calling one.
#ifndef ORVO_CLIENT_BASE_INSTRUMENTATION_PROVIDER_H_
#define ORVO_CLIENT_BASE_INSTRUMENTATION_PROVIDER_H_

#include <cstdint>
#include <memory>

#include "apps/kesta/orvo/client/proto/field_event.pb.h"
#include "apps/kesta/orvo/client/proto/trace_event.pb.h"
#include "client/base/location.h"

namespace orvo {

class TraceRecorder {
 public:
  virtual ~TraceRecorder();

  // Called to record a low level trace event. The caller keeps the event.
  virtual void RecordTraceEvent(const TraceEvent& event) = 0;
  // In case field event recording is enabled, this is called when the event
  // identified by |event| begins. `id` is repeated at its end.
  virtual void BeginFieldEvent(FieldEvent event, uint64_t id) = 0;
  // Called when the field event identified by |event| ends (only when event
  // recording is enabled).  The cancelled flag means that the event did not
  // complete successfully.
  virtual void EndFieldEvent(FieldEvent event, bool cancelled,
                             uint64_t id) = 0;
};

// An interface which provides low level instrumentation capability.
class InstrumentationProvider : public TraceRecorder {
 public:
  ~InstrumentationProvider() override;

  // Low level log recording. `line` is one finished, redacted line (prefix
  // and message, NUL-terminated, no newline); the provider owns it.
  // `log_level` is kFine, kInfo or kError.
  virtual void Log(LogLevel log_level, std::unique_ptr<char[]> line) = 0;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_INSTRUMENTATION_PROVIDER_H_
