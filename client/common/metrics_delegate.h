// Can be overridden by the client to record metrics reported by Orvo and most
// notably its sync engine. Owned by the host; components borrow a plain
// pointer. Hooks run on the thread that reports, possibly on several threads
// at once, with no library lock held.
#ifndef ORVO_CLIENT_COMMON_METRICS_DELEGATE_H_
#define ORVO_CLIENT_COMMON_METRICS_DELEGATE_H_

#include "client/base/location.h"

namespace orvo {

class MetricsDelegate {
 public:
  MetricsDelegate() = default;
  virtual ~MetricsDelegate();

  // Notifies every time an assertion occurs. `location` names the failed
  // assertion with its enclosing function. Default: ignored.
  virtual void RecordAssertion(const Location& location);

  // When true, a failed assertion stops the process with a debugger trap
  // after reporting it. Nothing in the library sets it.
  bool trap_on_assertion() const { return trap_on_assertion_; }

 protected:
  bool trap_on_assertion_ = false;
};

}  // namespace orvo

#endif  // ORVO_CLIENT_COMMON_METRICS_DELEGATE_H_
