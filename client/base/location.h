// Code locations and log severities. A Location names the place in the source
// that produced a log line, a scheduled task, a trace span or an assertion;
// it never owns its strings, which are literals of the program. Immutable
// after construction and safe to share between threads.
#ifndef ORVO_CLIENT_BASE_LOCATION_H_
#define ORVO_CLIENT_BASE_LOCATION_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvo {

// Represents the severity of the logged message. Messages are issued at
// kFine, kInfo or kError; kNone and kUnassigned only serve as thresholds.
enum class LogLevel : int32_t {
  kFine = 0,
  kInfo = 1,
  kError = 2,
  kNone = 3,
  kUnassigned = 4,
};

// The part of `path` after its last '/' or '\\'; the whole path if it has
// neither. When `length` is non-null it receives the number of characters of
// that base name before its first '.'.
constexpr const char* FileBasename(const char* path, size_t* length = nullptr) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  if (length != nullptr) {
    size_t n = 0;
    while (base[n] != '\0' && base[n] != '.') ++n;
    *length = n;
  }
  return base;
}

// A code location for trace or logging purposes.
class Location {
 public:
  // The form every site uses. Looks up the logging threshold of
  // `file_basename` in the global instrumentation; takes its mutex.
  Location(const char* function, const char* file, const char* file_basename,
           int32_t line);
  // Derives the base name from `file` but looks the threshold up by the
  // whole path.
  Location(const char* function, const char* file, int32_t line);

  const char* function() const { return function_; }
  const char* file() const { return file_; }
  const char* file_basename() const { return file_basename_; }
  int32_t line() const { return line_; }
  // The threshold of this site, fixed when the record was built.
  LogLevel level() const { return level_; }

  // "basename:line:function", or "" for a location without a base name.
  std::string ToString() const;

 private:
  const char* function_;
  const char* file_;
  const char* file_basename_;
  int32_t line_;
  LogLevel level_;
};

}  // namespace orvo

// A reference to this site's Location record, built once per process on
// first use (thread-safe) with the enclosing function's name. For naming the
// posting site of a task or the opening site of a trace span.
#define ORVO_HERE ORVO_SITE_(__func__)

// Site record for `function` at the current file and line.
#define ORVO_SITE_(function)                                               \
  ([](const char* orvo_site_function) -> const ::orvo::Location& {         \
    static const ::orvo::Location orvo_site(                              \
        orvo_site_function, __FILE__, ::orvo::FileBasename(__FILE__),     \
        __LINE__);                                                        \
    return orvo_site;                                                     \
  }(function))

#endif  // ORVO_CLIENT_BASE_LOCATION_H_
