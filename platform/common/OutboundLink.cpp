#include "pontil/OutboundLink.h"

namespace pontil {

bool FlowWindow::Acknowledge(uint32_t count) {
    const uint32_t gained = count - acked_;
    if (static_cast<int32_t>(gained) <= 0 || gained > Unacknowledged()) return false;
    acked_ = count;
    return true;
}

}  // namespace pontil
