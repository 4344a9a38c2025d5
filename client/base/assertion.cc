/*
 * Handles a failed ORVO_ASSERT: the delegate records the site first, the log line follows only
 * when the site's level admits kError, and SIGTRAP is raised last, after both.
 */
#include "client/base/assertion.h"

#include <csignal>

#include "client/base/instrumentation.h"

namespace orvo {
namespace internal {

void ReportFailedAssertion(MetricsDelegate* delegate, const Location& site,
                           const char* condition_text) {
  if (delegate != nullptr) delegate->RecordAssertion(site);
  if (site.level() <= LogLevel::kError) {
    LogAtLevel(LogLevel::kError, &site, "Assertion failed: %s",
               condition_text);
  }
  if (delegate != nullptr && delegate->trap_on_assertion()) std::raise(SIGTRAP);
}

}  // namespace internal
}  // namespace orvo
