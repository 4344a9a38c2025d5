// Global instrumentation API: the process-wide instance that holds the host's
// instrumentation provider and the per-file log levels, and that assembles,
// redacts and emits every log line. Lines go to the provider's Log while it
// lives, otherwise to standard error.
//
// Thread-safety: logging and level lookups may run on any thread. Initialize
// and Cleanup replace the global instance without a lock: call Initialize
// before other threads log and Cleanup after all library work has stopped.
#ifndef ORVO_CLIENT_BASE_INSTRUMENTATION_H_
#define ORVO_CLIENT_BASE_INSTRUMENTATION_H_

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation_provider.h"
#include "client/base/location.h"

namespace orvo {

class Instrumentation {
 public:
  Instrumentation(const Instrumentation&) = delete;
  Instrumentation& operator=(const Instrumentation&) = delete;

  // Initializes the global instrumentation instance.  Must only be called
  // once. Creates the instance if Cleanup removed it, then holds `provider`
  // weakly: the caller keeps it alive.
  static void Initialize(std::shared_ptr<InstrumentationProvider> provider);
  // Deletes the global instrumentation instance.
  static void Cleanup();
  // The current instance, created on the first access of the process. After
  // Cleanup: warns on standard error and returns null.
  static Instrumentation* Get();

  // Level-table operations on the current instance; without one they warn
  // and do nothing (GetDefaultLevel answers kUnassigned).
  static void SetDefaultLevel(LogLevel level);
  static LogLevel GetDefaultLevel();
  // Per-file override; later patterns win over earlier ones. Sites already
  // built keep their level.
  static void AddLevelPattern(const std::string& pattern, LogLevel level);
  // Removes every entry whose pattern equals `pattern`.
  static void RemoveLevelPattern(const std::string& pattern);
  // "FINE" .. "UNASSIGNED", or "" for a value outside the enum.
  static const char* LevelName(LogLevel level);

  // Takes no lock.
  void SetProvider(std::weak_ptr<InstrumentationProvider> provider);
  // The threshold for a source file: the default level, overridden by the
  // last pattern that matches the part of `name` before its first '.'.
  // Locks the level table.
  LogLevel LevelForFile(const char* name);
  // Builds "prefix + message", redacts the message and emits the line.
  // Allocates the line; takes no lock of its own.
  void FormatAndEmit(LogLevel level, const Location* location,
                     const char* format, va_list args);
  // Hides credentials in place; the message keeps its length.
  void Redact(char* message) const;

 private:
  Instrumentation() = default;
  // The process-wide holder, created with the first instance on the first
  // access of any kind (thread-safe).
  static std::atomic<Instrumentation*>& Slot();

  std::weak_ptr<InstrumentationProvider> provider_;
  std::mutex mutex_;
  std::atomic<LogLevel> default_level_{LogLevel::kInfo};
  std::vector<std::pair<std::string, LogLevel>> level_patterns_;
};

// Whether `key` matches the glob `pattern`: '?' is one character, '*' a run
// of characters. An empty key matches only "*".
bool GlobMatch(const char* pattern, size_t pattern_length, const char* key,
               size_t key_length);

// The output call of every logging statement; the site has already tested
// the level. Without a global instance the line is dropped with a warning.
void LogAtLevel(LogLevel level, const Location* location, const char* format,
                ...) __attribute__((format(printf, 3, 4)));
void LogAtLevelV(LogLevel level, const Location* location, const char* format,
                 va_list args) __attribute__((format(printf, 3, 0)));

}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_INSTRUMENTATION_H_
