// What the channel tests and their peer program say to each other.
#pragma once
#include <cstdint>

namespace channel_test {

// Test -> peer.
constexpr uint32_t kSeq = 0x100;       // post: u32 sequence number
constexpr uint32_t kReport = 0x101;    // request: reply u32 count, u32 in_order (sequence check)
constexpr uint32_t kEcho = 0x102;      // request: reply with the same id and fields
constexpr uint32_t kSlowEcho = 0x103;  // request u32 delay_ms, u32 tag: sleep, then reply u32 tag
constexpr uint32_t kHang = 0x104;      // post: stop handling (block inside the listener)
constexpr uint32_t kPostBack = 0x105;  // post u32 n: post n kSeq (0..n-1) to the test, then kDone
constexpr uint32_t kPublish = 0x106;   // request wstr name, str text: SetValue, reply u32 result
constexpr uint32_t kPing = 0x107;      // post: answer with a kPong post to the sender's endpoint
constexpr uint32_t kExit = 0x108;      // post: the peer ends
constexpr uint32_t kFlood = 0x109;     // post: ignored by the peer (a hostile peer's flood)
constexpr uint32_t kHold =
    0x10A;  // post wstr event: block inside the listener until that named event is set

// Peer -> test.
constexpr uint32_t kReady = 0x200;  // post: the peer's endpoint is open
constexpr uint32_t kDone = 0x201;   // post u32 n: after n kSeq
constexpr uint32_t kPong = 0x202;
constexpr uint32_t kForged = 0x203;  // post from a process that claims another endpoint's name
constexpr uint32_t kHostileReady =
    0x204;  // post u32 n: a hostile peer is in position (n connections held)
constexpr uint32_t kHostileReport =
    0x205;  // post u32 n: a hostile peer's connections the receiver closed

}  // namespace channel_test
