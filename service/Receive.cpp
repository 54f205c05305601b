/*
 * Decides from the arguments alone and keeps no state: the sender test comes first, then controls
 * and commands part ways.
 */
#include "Receive.h"

#include "rez/Protocol.h"

namespace rezsvc {

bool IsControl(uint32_t id) { return id >= rez::kCtlSendReady && id <= rez::kCtlPlayScript; }

const char* WhyIgnored(uint32_t id, bool sender_known, bool from_adapter, bool accept_control) {
    if (!sender_known) return "the sender's endpoint could not be established";
    // Returns either way, so from_adapter has no say over a control.
    if (IsControl(id))
        return accept_control ? nullptr : "a control, and --accept-control is not given";
    return from_adapter ? nullptr : "not from the adapter's endpoint";
}

}  // namespace rezsvc
