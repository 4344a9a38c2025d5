/*
 * Implements spans and thread-name records that are reported to a provider the tracer holds only
 * weakly. A TraceImpl begins in its constructor. It ends once, either through EndTrace on its last
 * handle or in its destructor, and ended_ keeps it from ending a second time. Every public call
 * locks the provider into a shared_ptr for its own duration and logs an error instead when the
 * provider is gone. Span timestamps count microseconds from the tracer's creation, and one global
 * counter gives ids to both spans and thread records.
 */
#include "client/base/tracing.h"

#include "client/base/logging.h"

namespace orvo {
namespace {

// Ids of thread records and spans: unique within a run, starting at 1.
std::atomic<uint64_t> next_event_id{1};

// fetch_add returns the value before the increment, so the first id is 1, and tracers share this
// counter, so ids never collide across tracers.
uint64_t NextEventId() { return next_event_id.fetch_add(1); }

// This system has no CPU-time source: every CPU reading is zero.
constexpr uint64_t kCpuMicros = 0;

// Moves the arguments out and clears them, so arguments sent with BEGIN are not sent again with
// END. A span started with a=1 that later gets b=2 and c=3 sends a=1 at its begin and b=2, c=3 at
// its end.
void MoveArguments(TraceArguments* args, TraceEvent* event) {
  for (auto& [key, value] : *args) {
    TraceEventArgument* arg = event->add_arg();
    arg->set_key(std::move(key));
    arg->set_value(std::move(value));
  }
  args->clear();
}

// Yields the enum value's name, or an empty string for a number that names no FieldEvent value.
std::string FieldEventName(FieldEvent event) {
  const google::protobuf::EnumValueDescriptor* value =
      FieldEvent_descriptor()->FindValueByNumber(event);
  return value != nullptr ? value->name() : std::string();
}

}  // namespace

// Begin runs inside the constructor, so a span has already reported its begin when its handle is
// handed out.
TraceImpl::TraceImpl(const Location& location, std::string name,
                     TraceArguments args, Tracer* tracer,
                     FieldEvent field_event)
    : location_(location),
      name_(std::move(name)),
      args_(std::move(args)),
      id_(NextEventId()),
      tracer_(tracer),
      field_event_(field_event),
      wall_start_(SteadyNow()) {
  Begin();
}

// Skipped when EndTrace already ended the span.
TraceImpl::~TraceImpl() {
  if (!ended_) End();
}

void TraceImpl::Begin() {
  // The shared_ptr keeps the provider alive for the rest of this call, even if its owner drops it
  // meanwhile.
  std::shared_ptr<InstrumentationProvider> provider = tracer_->GetProvider();
  if (provider == nullptr) {
    ORVO_LOG(kError,
             "Beginning trace events beyond trace recorder's lifetime.");
    return;
  }
  if (location_.level() == LogLevel::kFine) {
    LogAtLevel(LogLevel::kFine, &location_, "> %s[%llu]", name_.c_str(),
               static_cast<unsigned long long>(id_));
    for (const auto& [key, value] : args_) {
      LogAtLevel(LogLevel::kFine, &location_, ": %s = %s", key.c_str(),
                 value.c_str());
    }
  }
  if (tracer_->field_events_enabled() &&
      field_event_ != UNKNOWN_FIELD_EVENT) {
    provider->BeginFieldEvent(field_event_, id_);
  }
  if (tracer_->trace_events_enabled()) {
    TraceEvent event;
    event.set_type(TraceEvent::BEGIN);
    event.set_id(id_);
    event.set_name(name_);
    event.set_thread_id(CurrentThreadId());
    // Offset from the tracer's creation: a span started 5 ms after the tracer was made reads 5000.
    event.set_wall_timestamp_usec(
        (wall_start_.nanos() - tracer_->wall_start_.nanos()) / 1000);
    event.set_cpu_timestamp_usec(kCpuMicros);
    TraceLocation* location = event.mutable_location();
    location->set_file(location_.file_basename() != nullptr
                           ? location_.file_basename()
                           : "");
    location->set_identifier(
        location_.function() != nullptr ? location_.function() : "");
    location->set_line(location_.line());
    MoveArguments(&args_, &event);
    // End sends END only when this is set. A begun span still reports its end after trace events
    // are disabled, and a span begun with trace events off sends no END.
    begin_recorded_ = true;
    provider->RecordTraceEvent(event);
  }
}

void TraceImpl::End() {
  // Once, even when a record of it raises.
  ended_ = true;
  std::shared_ptr<InstrumentationProvider> provider = tracer_->GetProvider();
  if (provider == nullptr) {
    ORVO_LOG(kError, "Ending trace events beyond trace recorder's lifetime.");
    return;
  }
  int64_t wall = MicrosSince(wall_start_);
  if (location_.level() == LogLevel::kFine) {
    // The end line is logged at its own location with an empty file, which is why it prints as
    // ":trace_end".
    Location trace_end("trace_end", "", "", 0);
    // %.01f gives one decimal place: 2500 µs of wall time prints "2.5".
    LogAtLevel(LogLevel::kFine, &trace_end,
               "< %s[%llu] %.01f(wall) %.01f(cpu)", name_.c_str(),
               static_cast<unsigned long long>(id_), wall / 1000.0,
               kCpuMicros / 1000.0);
  }
  if (tracer_->field_events_enabled() &&
      field_event_ != UNKNOWN_FIELD_EVENT) {
    provider->EndFieldEvent(field_event_, cancelled_, id_);
  }
  if (begin_recorded_) {
    TraceEvent event;
    event.set_type(TraceEvent::END);
    event.set_id(id_);
    event.set_thread_id(CurrentThreadId());
    event.set_wall_timestamp_usec(
        (wall_start_.nanos() - tracer_->wall_start_.nanos()) / 1000 + wall);
    event.set_cpu_timestamp_usec(kCpuMicros);
    MoveArguments(&args_, &event);
    provider->RecordTraceEvent(event);
  }
}

Tracer::Tracer(std::weak_ptr<InstrumentationProvider> provider)
    : wall_start_(SteadyNow()),
      creator_thread_id_(CurrentThreadId()),
      provider_(std::move(provider)) {}

std::unique_ptr<Tracer> Tracer::Create(
    std::weak_ptr<InstrumentationProvider> provider) {
  return std::make_unique<Tracer>(std::move(provider));
}

void Tracer::EnableTraceEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The provider is checked under the mutex, so enabling fails once the provider has expired.
  trace_events_enabled_ = !provider_.expired();
}

void Tracer::DisableTraceEvents() { trace_events_enabled_ = false; }

void Tracer::SetFieldEventsEnabled(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  field_events_enabled_ = enable && !provider_.expired();
}

std::shared_ptr<InstrumentationProvider> Tracer::GetProvider() {
  std::lock_guard<std::mutex> lock(mutex_);
  return provider_.lock();
}

void Tracer::RecordNewThread(const std::string& name, uint64_t thread_id,
                             uint64_t timestamp_usec) {
  std::shared_ptr<InstrumentationProvider> provider = GetProvider();
  if (provider == nullptr) {
    ORVO_LOG(kError, "Recording new thread beyond trace recorder's lifetime.");
    return;
  }
  bool seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading and setting the flag under the lock means only the first record sees false.
    seen = new_thread_seen_;
    new_thread_seen_ = true;
  }
  // Id 0 is replaced by the creator's id. When the first record uses id 0, it also sets the flag,
  // so no "Orvo" record ever follows.
  if (thread_id == 0) {
    thread_id = creator_thread_id_;
  } else if (!seen) {
    // This recursive call passes id 0 and finds the flag already set, so it records the creator
    // once without recursing again. It draws its event id before the outer call does, so the two
    // ids are consecutive.
    RecordNewThread("Orvo", 0, static_cast<uint64_t>(wall_start_.micros()));
  }
  TraceEvent event;
  event.set_type(TraceEvent::THREAD_NAME);
  event.set_id(NextEventId());
  event.set_thread_id(thread_id);
  event.set_wall_timestamp_usec(timestamp_usec);
  event.set_name(name);
  provider->RecordTraceEvent(event);
}

void Tracer::RecordCurrentThread(const std::string& name) {
  RecordNewThread(name, CurrentThreadId(), static_cast<uint64_t>(NowMicros()));
}

TraceHandle Tracer::StartTrace(const Location& location, std::string name,
                               TraceArguments args) {
  if (!trace_events_enabled_) return nullptr;
  return std::make_shared<TraceImpl>(location, std::move(name),
                                     std::move(args), this,
                                     UNKNOWN_FIELD_EVENT);
}

TraceHandle Tracer::StartFieldTrace(const Location& location,
                                    FieldEvent event, TraceArguments args) {
  // Either flag is enough here. Begin and End then report only the kinds that are enabled.
  if (!field_events_enabled_ && !trace_events_enabled_) return nullptr;
  return std::make_shared<TraceImpl>(location, FieldEventName(event),
                                     std::move(args), this, event);
}

void AddTraceArguments(const TraceHandle& handle, TraceArguments args) {
  if (handle == nullptr) return;
  TraceArguments& pending = handle->args_;
  // The first arguments added after Begin take over the emptied vector whole, and later ones are
  // appended in order.
  if (pending.empty()) {
    pending = std::move(args);
    return;
  }
  for (auto& arg : args) pending.push_back(std::move(arg));
}

void SetTraceCancelled(const TraceHandle& handle, bool cancelled) {
  if (handle != nullptr) handle->cancelled_ = cancelled;
}

void EndTrace(TraceHandle* handle) {
  // The caller's handle is always left empty. use_count() == 1 means no other copy exists, so End
  // runs here and the destructor of `last` then skips it. With other copies alive, the span stays
  // open.
  TraceHandle last = std::move(*handle);
  if (last != nullptr && last.use_count() == 1) last->End();
}

}  // namespace orvo
