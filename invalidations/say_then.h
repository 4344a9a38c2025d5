// A line that goes with an outcome must not cost the outcome. A log line
// reaches the host's hook, which may raise (a native host's exception); the
// caller waiting for a request's end would then wait for ever.
#ifndef ORVO_INVALIDATIONS_SAY_THEN_H_
#define ORVO_INVALIDATIONS_SAY_THEN_H_

#include <exception>

namespace orvo {
namespace invalidations {
namespace internal {

// Runs `say` (the line, or the reading that logs it), then `outcome` however
// `say` ended, then raises again what `say` raised. The outcome runs outside
// the handler that caught the error: it calls the host, which may switch
// greenlets there, and a thread has one chain of caught exceptions.
template <typename Say, typename Outcome>
void SayThen(const Say& say, const Outcome& outcome) {
  std::exception_ptr error;
  try {
    say();
  } catch (...) {
    error = std::current_exception();
  }
  outcome();
  if (error) std::rethrow_exception(error);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_SAY_THEN_H_
