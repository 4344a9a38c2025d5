// The assertion statement, for internal consistency checks of components
// that hold a MetricsDelegate:
//
//   ORVO_ASSERT(size >= request_data_.length(), metrics_delegate_);
//
// A false condition is reported once to the delegate's RecordAssertion (with
// the enclosing function's name), logged at kError as "Assertion failed: %s"
// with the condition's text, and then execution goes on unless the delegate
// asks for a trap. The statement yields the condition, so a site can choose
// its own continuation:
//
//   if (!ORVO_ASSERT(http_code > 0, metrics_delegate)) { ... }
//
// A true condition costs only its evaluation. A null delegate is skipped.
#ifndef ORVO_CLIENT_BASE_ASSERTION_H_
#define ORVO_CLIENT_BASE_ASSERTION_H_

#include "client/base/location.h"
#include "client/common/metrics_delegate.h"

namespace orvo {
namespace internal {

// Reports, logs and, when asked, traps. Cold path.
void ReportFailedAssertion(MetricsDelegate* delegate, const Location& site,
                           const char* condition_text);

inline bool AssertionHolds(bool holds) { return holds; }

}  // namespace internal
}  // namespace orvo

#define ORVO_ASSERT(condition, metrics_delegate)                            \
  ::orvo::internal::AssertionHolds(                                         \
      static_cast<bool>(condition) ||                                       \
      [](::orvo::MetricsDelegate* orvo_delegate,                            \
         const char* orvo_function) {                                       \
        static const ::orvo::Location orvo_assert_site(                     \
            orvo_function, __FILE__, ::orvo::FileBasename(__FILE__),        \
            __LINE__);                                                      \
        ::orvo::internal::ReportFailedAssertion(orvo_delegate,              \
                                                orvo_assert_site,           \
                                                #condition);                \
        return false;                                                       \
      }((metrics_delegate), __func__))

#endif  // ORVO_CLIENT_BASE_ASSERTION_H_
