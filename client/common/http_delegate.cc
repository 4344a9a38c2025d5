/*
 * Gives each delegate its cancel flag: a fresh false one, or the one passed in, with a null flag
 * replaced by a fresh one.
 */
#include "client/common/http_delegate.h"

#include <utility>

namespace orvo {

HttpDelegate::HttpDelegate()
    : should_cancel_request_(std::make_shared<std::atomic<bool>>(false)) {}

HttpDelegate::HttpDelegate(CancelFlag should_cancel_request)
    : should_cancel_request_(
          should_cancel_request
              ? std::move(should_cancel_request)
              : std::make_shared<std::atomic<bool>>(false)) {}

HttpDelegate::~HttpDelegate() = default;

}  // namespace orvo
