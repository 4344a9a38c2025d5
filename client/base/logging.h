// The logging statement:
//
//   ORVO_LOG(kInfo, "Zorn connection error: %s", name);
//
// Each statement owns a site record built the first time control reaches it
// (thread-safe, once per process), which fixes the site's threshold from the
// per-file levels at that moment. Afterwards a suppressed statement costs one
// comparison: no lock, no formatting, no evaluation of the arguments.
#ifndef ORVO_CLIENT_BASE_LOGGING_H_
#define ORVO_CLIENT_BASE_LOGGING_H_

#include "client/base/instrumentation.h"
#include "client/base/location.h"

// `severity` is kFine, kInfo or kError.
#define ORVO_LOG(severity, ...) \
  ORVO_LOG_AS_(__func__, ::orvo::LogLevel::severity, __VA_ARGS__)

// A logging statement whose site names `function`.
#define ORVO_LOG_AS_(function, severity, ...)                            \
  do {                                                                  \
    static const ::orvo::Location orvo_log_site(                        \
        (function), __FILE__, ::orvo::FileBasename(__FILE__), __LINE__); \
    if (orvo_log_site.level() <= (severity)) {                           \
      ::orvo::LogAtLevel((severity), &orvo_log_site, __VA_ARGS__);       \
    }                                                                   \
  } while (false)

#endif  // ORVO_CLIENT_BASE_LOGGING_H_
