// The tracer: named spans with a begin and an end, thread-name records and
// timing ("field") events, delivered to the host's instrumentation provider
// as TraceEvent messages and field-event calls. Spans whose location logs at
// kFine also write "> " and "< " log lines.
//
// Owned by its creator, which must keep it alive longer than every span made
// from it and every executor holding it. Thread-safe: operations may be
// called from any thread; no lock is held while the provider is called. A
// span is used by its holders one at a time.
#ifndef ORVO_CLIENT_BASE_TRACING_H_
#define ORVO_CLIENT_BASE_TRACING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/kesta/orvo/client/proto/field_event.pb.h"
#include "client/base/clock.h"
#include "client/base/instrumentation_provider.h"
#include "client/base/location.h"

namespace orvo {

// Key/value arguments of a span, in order.
using TraceArguments = std::vector<std::pair<std::string, std::string>>;

class Tracer;

// One open span. Begins when created; ends (and reports its end) when the
// last handle to it goes away.
class TraceImpl {
 public:
  TraceImpl(const Location& location, std::string name, TraceArguments args,
            Tracer* tracer, FieldEvent field_event);
  ~TraceImpl();
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;

  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

 private:
  friend void AddTraceArguments(const std::shared_ptr<TraceImpl>& handle,
                                TraceArguments args);
  friend void SetTraceCancelled(const std::shared_ptr<TraceImpl>& handle,
                                bool cancelled);
  friend void EndTrace(std::shared_ptr<TraceImpl>* handle);

  void Begin();
  void End();

  Location location_;
  std::string name_;
  TraceArguments args_;  // Not yet sent.
  uint64_t id_;
  Tracer* tracer_;
  FieldEvent field_event_;
  Stopwatch wall_start_;
  bool cancelled_ = false;
  bool begin_recorded_ = false;
  bool ended_ = false;
};

// A span handle; empty when tracing was off at the start.
using TraceHandle = std::shared_ptr<TraceImpl>;

class Tracer {
 public:
  // Starts with trace and field events disabled. Holds `provider` weakly.
  explicit Tracer(std::weak_ptr<InstrumentationProvider> provider);
  static std::unique_ptr<Tracer> Create(
      std::weak_ptr<InstrumentationProvider> provider);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Enabling takes effect only while the provider lives.
  void EnableTraceEvents();
  void DisableTraceEvents();
  void SetFieldEventsEnabled(bool enable);
  bool trace_events_enabled() const { return trace_events_enabled_; }
  bool field_events_enabled() const { return field_events_enabled_; }

  // The provider, or null once it is gone.
  std::shared_ptr<InstrumentationProvider> GetProvider();

  // Sends a THREAD_NAME record; thread id 0 names the creating thread. The
  // first record naming a thread id is preceded by one for the creator,
  // named "Orvo". Timestamps count steady-clock microseconds.
  void RecordNewThread(const std::string& name, uint64_t thread_id,
                       uint64_t timestamp_usec);
  void RecordCurrentThread(const std::string& name);

  // A span, or an empty handle while trace events are disabled.
  TraceHandle StartTrace(const Location& location, std::string name,
                         TraceArguments args);
  // A span named after `event`, reported through the field-event calls;
  // empty while both kinds of events are disabled.
  TraceHandle StartFieldTrace(const Location& location, FieldEvent event,
                              TraceArguments args);

 private:
  friend class TraceImpl;

  const Stopwatch wall_start_;
  const uint64_t creator_thread_id_;
  std::atomic<bool> trace_events_enabled_{false};
  std::atomic<bool> field_events_enabled_{false};
  std::mutex mutex_;
  bool new_thread_seen_ = false;
  std::weak_ptr<InstrumentationProvider> provider_;
};

// Operations on a span handle; each does nothing for an empty handle.
// Arguments added after the start travel with the span's end.
void AddTraceArguments(const TraceHandle& handle, TraceArguments args);
// The cancelled flag reported by the field event's end.
void SetTraceCancelled(const TraceHandle& handle, bool cancelled);
// Drops this handle; the span ends with its last handle. The last one
// dropped here ends it here, where what the host's recorder raises reaches
// the caller; dropped anywhere else, it ends in a destructor, which cannot
// let that through.
void EndTrace(TraceHandle* handle);

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_TRACING_H_
