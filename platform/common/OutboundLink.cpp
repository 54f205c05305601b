/*
 * Handles 32-bit deadlines and cumulative acknowledgements by reading each difference as signed,
 * so both keep working when a counter wraps past zero.
 */
#include "pontil/OutboundLink.h"

namespace pontil {

uint32_t TicksLeft(uint32_t deadline, uint32_t now) {
    const uint32_t left = deadline - now;
    return static_cast<int32_t>(left) > 0 ? left : 0;
}

bool FlowWindow::Acknowledge(uint32_t count) {
    const uint32_t gained = count - acked_;
    if (static_cast<int32_t>(gained) <= 0 || gained > Unacknowledged()) return false;
    acked_ = count;
    return true;
}

}  // namespace pontil
