#include "pontil/ChannelFrame.h"

#include <cstring>

namespace pontil {

namespace {

// The header of a frame with payload_size bytes after it, into *frame.
void PutHeader(FrameKind kind, uint32_t request_id, uint32_t acknowledged, size_t payload_size,
               std::vector<uint8_t>* frame) {
    FrameHeader header{};
    header.kind = static_cast<uint8_t>(kind);
    if (kind == FrameKind::kAck) header.acknowledged = acknowledged;
    else header.request_id = request_id;
    frame->resize(kFrameHeaderBytes + payload_size);
    std::memcpy(frame->data(), &header, kFrameHeaderBytes);
}

}  // namespace

void EncodeFrame(FrameKind kind, uint32_t request_id, const std::vector<uint8_t>& payload,
                 std::vector<uint8_t>* frame) {
    PutHeader(kind, request_id, 0, payload.size(), frame);
    if (!payload.empty())
        std::memcpy(frame->data() + kFrameHeaderBytes, payload.data(), payload.size());
}

std::vector<uint8_t> MakeFrame(FrameKind kind, uint32_t request_id,
                               const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    EncodeFrame(kind, request_id, payload, &frame);
    return frame;
}

void EncodeAck(uint32_t count, std::vector<uint8_t>* frame) {
    PutHeader(FrameKind::kAck, 0, count, 0, frame);
}

bool ParseFrame(const uint8_t* data, size_t size, FrameView* frame) {
    if (!data || size < kFrameHeaderBytes || size > kMaxFrameBytes) return false;
    FrameHeader header{};
    std::memcpy(&header, data, kFrameHeaderBytes);
    if (header.kind < static_cast<uint8_t>(FrameKind::kHello) ||
        header.kind > static_cast<uint8_t>(FrameKind::kAck) || header.zero[0] || header.zero[1] ||
        header.zero[2])
        return false;
    frame->kind = static_cast<FrameKind>(header.kind);
    const bool ack = frame->kind == FrameKind::kAck;
    frame->request_id = ack ? 0 : header.request_id;
    frame->acknowledged = ack ? header.acknowledged : 0;
    frame->payload = data + kFrameHeaderBytes;
    frame->payload_size = size - kFrameHeaderBytes;
    return true;
}

std::vector<uint8_t> HelloPayload(const std::wstring& name) {
    CShareMsg hello;
    hello.id = kHelloMsgId;
    hello.WriteWStr(name);
    return hello.Serialize();
}

std::vector<uint8_t> MakeHelloFrame(const std::wstring& name) {
    return MakeFrame(FrameKind::kHello, 0, HelloPayload(name));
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
