// What the bench host and the raw peer say to each other over the anchor pipe.
// Every anchor message is a channel frame as the adapter would write it
// (8-byte header, then the encoded CShareMsg), so both paths move the same
// bytes; the header's first byte, which the channel uses for the frame kind,
// carries the bench command instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pontil/ShareMsg.h"

namespace bench {

constexpr wchar_t kRawPipeName[] = L"\\\\.\\pipe\\rezbench_raw_anchor";
constexpr size_t kFrameHeader = 8;
// Every anchor message fits one read of this size. Reads stay small, as the
// channel's do: the system checks every page of a read buffer on each read.
constexpr size_t kReadBytes = 4096;

enum Command : uint8_t {
    kCmdTrace = 'T',   // str: a trace file to append to (empty: stop tracing); answered 'T'
    kCmdPost = 'P',    // counted, traced
    kCmdFlush = 'F',   // answered with an int64: posts counted since the last flush
    kCmdEcho = 'R',    // answered with a message of the completed-size reply's size
    kCmdNotify = 'N',  // u32 count: the peer writes that many counts notifications
    kCmdBigText =
        'B',         // u32 count, u64, u64, u32 bytes: that many text notifications of that length
    kCmdQuit = 'Q',  // the peer closes the pipe and unloads itself
};

inline std::vector<uint8_t> Frame(uint8_t command, const CShareMsg& msg) {
    std::vector<uint8_t> payload = msg.Serialize();
    std::vector<uint8_t> frame(kFrameHeader, 0);
    frame[0] = command;
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace bench
