// How a frame of the channel is laid out, and the one parser of it. Portable:
// the Win32 channel writes and reads frames with it, and the native fuzz
// target reaches the same code.
//
// Frame (one pipe message): a FrameHeader, then the payload, an encoded
// CShareMsg (kHello: see below; kAck: none). A frame is at most
// kMaxFrameBytes; one whose reserved bytes are not zero is malformed.
//
// Hello, the first frame of every connection: a CShareMsg of id kHelloMsgId
// with one wide-string field, the name of the endpoint that connects. The
// receiver believes the name only when that endpoint is owned by the process
// the system names at the other end of the pipe.
//
// Flow control. The receiving end of a connection acknowledges every
// kAckEveryFrames posts and requests it has handled with a kAck frame on the
// same pipe, carrying the number handled so far (modulo 2^32). A sender keeps
// at most kMaxUnackedFrames written and not acknowledged, so a one-way burst
// never builds a backlog in the pipe larger than that. An acknowledgement
// costs both ends a write and a read of their own, so the receiver sends one
// per half window: a sender with any window above kAckEveryFrames works with
// any receiver, whichever of these counts either was built with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pontil/ShareMsg.h"

namespace pontil {

enum class FrameKind : uint8_t { kHello = 1, kPost = 2, kRequest = 3, kReply = 4, kAck = 5 };

constexpr uint32_t kAckEveryFrames = 128;
constexpr uint32_t kMaxUnackedFrames = 256;

// The header, as it travels (integers little-endian, as on every target).
#pragma pack(push, 1)
struct FrameHeader {
    uint8_t kind;  // FrameKind
    uint8_t zero[3];
    union {
        uint32_t request_id;  // kRequest: the sender's id for the reply; kReply: the id it answers
        uint32_t acknowledged;  // kAck: posts and requests handled so far
    };                          // 0 otherwise
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == 8, "the frame header is 8 bytes on the wire");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is copied as it travels");

constexpr size_t kFrameHeaderBytes = sizeof(FrameHeader);
constexpr size_t kMaxFrameBytes = kFrameHeaderBytes + CShareMsg::kMaxMessageBytes;
constexpr uint32_t kHelloMsgId = 0x6F6C6568;  // "helo"
// Longest endpoint name a hello may carry (CShareAgent::kMaxNameChars).
constexpr size_t kMaxHelloNameChars = 200;

struct FrameView {
    FrameKind kind = FrameKind::kPost;
    uint32_t request_id = 0;    // kRequest, kReply
    uint32_t acknowledged = 0;  // kAck
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// Posts and requests count for flow control; the other kinds do not.
constexpr bool CountsForWindow(FrameKind kind) {
    return kind == FrameKind::kPost || kind == FrameKind::kRequest;
}

// A whole frame, header then payload, into *frame (its bytes replaced).
// request_id: see FrameHeader; 0 for a hello or a post.
void EncodeFrame(FrameKind kind, uint32_t request_id, const std::vector<uint8_t>& payload,
                 std::vector<uint8_t>* frame);
std::vector<uint8_t> MakeFrame(FrameKind kind, uint32_t request_id,
                               const std::vector<uint8_t>& payload);
// An acknowledgement of count posts and requests.
void EncodeAck(uint32_t count, std::vector<uint8_t>* frame);
// Splits a received frame; false when it is shorter than the header, longer
// than kMaxFrameBytes, of an unknown kind or with reserved bytes that are
// not zero (such a frame is dropped).
bool ParseFrame(const uint8_t* data, size_t size, FrameView* frame);

// The payload of the hello of an endpoint named name, and its whole frame.
std::vector<uint8_t> HelloPayload(const std::wstring& name);
std::vector<uint8_t> MakeHelloFrame(const std::wstring& name);
// The name a hello's payload claims; false when the payload is not a hello
// of exactly one non-empty name of at most kMaxHelloNameChars.
bool ParseHello(const uint8_t* payload, size_t size, std::wstring* name);

}  // namespace pontil
