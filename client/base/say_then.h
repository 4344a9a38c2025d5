// A line that goes with an outcome must not cost the outcome. A log line
// reaches the host's hook, which may raise (a native host's exception); the
// caller waiting for a request's end would then wait for ever. The same holds
// for an assertion's report, a network delegate's record, and a call that
// may reach one of them on its way back (what raised is raised again once
// the outcome is out): the work that follows still runs.
#ifndef ORVO_CLIENT_BASE_SAY_THEN_H_
#define ORVO_CLIENT_BASE_SAY_THEN_H_

#include <exception>

#include "client/base/assertion.h"
#include "client/base/location.h"
#include "client/base/logging.h"

namespace orvo {

// Runs `step`, keeping what it raises in `*error` unless an error is kept
// there already. The caller goes on outside the handler that caught it: its
// next steps call the host, which may switch greenlets there, and a thread
// has one chain of caught exceptions.
template <typename Step>
void Keep(Step&& step, std::exception_ptr* error) {
  try {
    step();
  } catch (...) {
    if (!*error) *error = std::current_exception();
  }
}

// Runs `say` (the line, or the reading that logs it), then `outcome` however
// `say` ended, then raises again the first error of the two.
template <typename Say, typename Outcome>
void SayThen(const Say& say, const Outcome& outcome) {
  std::exception_ptr error;
  Keep(say, &error);
  Keep(outcome, &error);
  if (error) std::rethrow_exception(error);
}

}  // namespace orvo

// A line for SayThen, logged under the name of the function that says it, as
// the plain logging statement there would be.
#define ORVO_SAY(severity, ...) ORVO_SAY_AS_(__func__, severity, __VA_ARGS__)

// The same under `function`'s name: for a line said from inside a lambda of
// that function.
#define ORVO_SAY_AS_(function, severity, ...)                             \
  [&, orvo_function = (function)] {                                       \
    ORVO_LOG_AS_(orvo_function, ::orvo::LogLevel::severity, __VA_ARGS__); \
  }

// The assertion statement reported under `function`'s name: for the checks
// of that function said through SayThen, from inside a lambda.
#define ORVO_ASSERT_AS_(function, condition, metrics_delegate)              \
  do {                                                                      \
    if (!(condition)) {                                                     \
      static const ::orvo::Location orvo_assert_site(                       \
          (function), __FILE__, ::orvo::FileBasename(__FILE__), __LINE__);  \
      ::orvo::internal::ReportFailedAssertion((metrics_delegate),           \
                                              orvo_assert_site, #condition); \
    }                                                                       \
  } while (false)

#endif  // ORVO_CLIENT_BASE_SAY_THEN_H_
