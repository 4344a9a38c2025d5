#include "invalidations/network_delegate.h"

namespace orvo {
namespace invalidations {

NetworkDelegate::~NetworkDelegate() = default;

}  // namespace invalidations
}  // namespace orvo
