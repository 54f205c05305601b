// Which received messages the service acts on. Portable, so that the rule is
// tested and fuzzed in every flavour.
#pragma once
#include <cstdint>

namespace rezsvc {

// The development controls (--accept-control).
bool IsControl(uint32_t id);

// Why a received message is not acted on, or null when it is. Every message
// needs a sender the channel authenticated, a control included: a control
// from nobody in particular could come from any process of the session.
// Commands come only from the adapter's endpoint; controls from any
// authenticated endpoint, and only with --accept-control.
const char* WhyIgnored(uint32_t id, bool sender_known, bool from_adapter, bool accept_control);

}  // namespace rezsvc
