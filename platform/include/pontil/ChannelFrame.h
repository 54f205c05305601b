// How a frame of the channel is laid out, and the one parser of it. Portable:
// the Win32 channel writes and reads frames with it, and the native fuzz
// target reaches the same code.
//
// Frame (one pipe message; integers little-endian):
//   u8  kind          FrameKind
//   u8  zero[3]
//   u32 request id    kRequest: the sender's id for the reply; kReply: the
//                     id it answers; kAck: the count acknowledged; 0 otherwise
//   payload           an encoded CShareMsg (kHello: see below; kAck: none)
// A frame is at most kMaxFrameBytes.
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
// never builds a backlog in the pipe larger than that.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pontil/ShareMsg.h"

namespace pontil {

enum class FrameKind : uint8_t { kHello = 1, kPost = 2, kRequest = 3, kReply = 4, kAck = 5 };

constexpr uint32_t kAckEveryFrames = 64;
constexpr uint32_t kMaxUnackedFrames = 4 * kAckEveryFrames;

constexpr size_t kFrameHeaderBytes = 8;
constexpr size_t kMaxFrameBytes = kFrameHeaderBytes + CShareMsg::kMaxMessageBytes;
constexpr uint32_t kHelloMsgId = 0x6F6C6568;  // "helo"
// Longest endpoint name a hello may carry (CShareAgent::kMaxNameChars).
constexpr size_t kMaxHelloNameChars = 200;

struct FrameView {
    FrameKind kind = FrameKind::kPost;
    uint32_t request_id = 0;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// A whole frame: header, then payload.
std::vector<uint8_t> MakeFrame(FrameKind kind, uint32_t request_id,
                               const std::vector<uint8_t>& payload);
// Splits a received frame; false when it is shorter than the header, longer
// than kMaxFrameBytes or of an unknown kind (such a frame is dropped).
bool ParseFrame(const uint8_t* data, size_t size, FrameView* frame);

// The hello frame of an endpoint named name.
std::vector<uint8_t> MakeHelloFrame(const std::wstring& name);
// The name a hello's payload claims; false when the payload is not a hello
// of exactly one non-empty name of at most kMaxHelloNameChars.
bool ParseHello(const uint8_t* payload, size_t size, std::wstring* name);

}  // namespace pontil
