// A line that goes with an outcome must not cost the outcome. A log line
// reaches the host's hook, which may raise (a native host's exception); the
// caller waiting for a request's end would then wait for ever. The same holds
// for an assertion's report, a network delegate's record, and a call that
// may reach one of them on its way back (what raised is raised again once
// the outcome is out): the work that follows still runs.
#ifndef ORVO_INVALIDATIONS_SAY_THEN_H_
#define ORVO_INVALIDATIONS_SAY_THEN_H_

#include <exception>

#include "client/base/logging.h"

namespace orvo {
namespace invalidations {
namespace internal {

// Runs `step`, keeping what it raises in `*error` unless an error is kept
// there already. The caller goes on outside the handler that caught it: its
// next steps call the host, which may switch greenlets there, and a thread
// has one chain of caught exceptions.
template <typename Step>
void Keep(const Step& step, std::exception_ptr* error) {
  try {
    step();
  } catch (...) {
    if (!*error) *error = std::current_exception();
  }
}

// Runs `say` (the line, or the reading that logs it), then `outcome` however
// `say` ended, then raises again what `say` raised.
template <typename Say, typename Outcome>
void SayThen(const Say& say, const Outcome& outcome) {
  std::exception_ptr error;
  Keep(say, &error);
  outcome();
  if (error) std::rethrow_exception(error);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

// A line for SayThen, logged under the name of the function that says it, as
// the plain logging statement there would be.
#define ORVO_SAY(severity, ...)                                            \
  [&, orvo_function = __func__] {                                          \
    ORVO_LOG_AS_(orvo_function, ::orvo::LogLevel::severity, __VA_ARGS__);  \
  }

#endif  // ORVO_INVALIDATIONS_SAY_THEN_H_
