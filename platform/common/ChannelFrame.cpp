/*
 * Builds and checks the channel's frames: a kind byte first, the request id in bytes 4 to 7, and
 * the payload after the header. A hello is such a frame with request id 0, its payload a CShareMsg
 * holding one name.
 */
#include "pontil/ChannelFrame.h"

#include <cstring>

namespace pontil {

std::vector<uint8_t> MakeFrame(FrameKind kind, uint32_t request_id,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(kFrameHeaderBytes + payload.size(), 0);
    frame[0] = static_cast<uint8_t>(kind);
    // Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(request_id >> (8 * i));
    if (!payload.empty())
        std::memcpy(frame.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return frame;
}

bool ParseFrame(const uint8_t* data, size_t size, FrameView* frame) {
    if (!data || size < kFrameHeaderBytes || size > kMaxFrameBytes) return false;
    const uint8_t kind = data[0];
    if (kind < static_cast<uint8_t>(FrameKind::kHello) ||
        kind > static_cast<uint8_t>(FrameKind::kAck))
        return false;
    frame->kind = static_cast<FrameKind>(kind);
    frame->request_id = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
                        (static_cast<uint32_t>(data[6]) << 16) |
                        (static_cast<uint32_t>(data[7]) << 24);
    // The view points into data and copies nothing, so it is valid only while that buffer stays
    // unchanged.
    frame->payload = data + kFrameHeaderBytes;
    frame->payload_size = size - kFrameHeaderBytes;
    return true;
}

std::vector<uint8_t> MakeHelloFrame(const std::wstring& name) {
    CShareMsg hello;
    hello.id = kHelloMsgId;
    hello.WriteWStr(name);
    return MakeFrame(FrameKind::kHello, 0, hello.Serialize());
}

bool ParseHello(const uint8_t* payload, size_t size, std::wstring* name) {
    CShareMsg hello;
    std::wstring claimed;
    // Exactly one field is accepted, and *name stays untouched on failure.
    if (!hello.Parse(payload, size) || hello.id != kHelloMsgId || hello.FieldCount() != 1 ||
        !hello.ReadWStrAssign(claimed) || claimed.empty() || claimed.size() > kMaxHelloNameChars) {
        return false;
    }
    *name = std::move(claimed);
    return true;
}

}  // namespace pontil
