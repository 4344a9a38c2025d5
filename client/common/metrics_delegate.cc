/*
 * Gives the delegate an out-of-line destructor and a RecordAssertion that ignores every assertion.
 */
#include "client/common/metrics_delegate.h"

namespace orvo {

MetricsDelegate::~MetricsDelegate() = default;

void MetricsDelegate::RecordAssertion(const Location& location) {}

}  // namespace orvo
