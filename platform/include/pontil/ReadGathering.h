// When an inbound connection's next read waits for a batch to gather.
// Portable: the Win32 endpoint thread keeps one per connection.
//
// A read that finds a message waiting is cheap; a read left pending that the
// writer then completes costs several times more (under Wine a pending read
// takes five round trips to the server, one that finds data two). A peer that
// streams posts faster than that is overtaken by its reader after every
// message, and every read pays the high price. So after a post whose pending
// read completed within kStreamGapMicros of being posted, the endpoint lets
// kGatherMs pass before it reads again: the messages written meanwhile are
// then read one after another without waiting. Requests are never held up
// (their senders wait for the reply), nor is a message after a quiet spell
// (its read was pending for longer), nor one that was already waiting, nor a
// stream of large posts (over kGatherFrameBytes: a few of them fill the
// pipe's buffer, and the writer would wait for the reader's pause).
#pragma once
#include <cstddef>
#include <cstdint>

#include "pontil/ChannelFrame.h"

namespace pontil {

constexpr int64_t kStreamGapMicros = 500;
constexpr uint32_t kGatherMs = 1;
constexpr size_t kGatherFrameBytes = 1024;

class ReadGathering {
public:
    // A read went pending at now_us (a monotonic clock, microseconds).
    void Posted(int64_t now_us) { posted_us_ = now_us; }
    // The pending read completed; now_us on the same clock.
    void Completed(int64_t now_us) {
        came_soon_ = pending() && now_us - posted_us_ < kStreamGapMicros;
        posted_us_ = kNone;
    }
    // A frame of size bytes was read whole (parsed: it is a frame of kind).
    void Framed(bool parsed, FrameKind kind, size_t size) {
        gather_ = came_soon_ && parsed && kind == FrameKind::kPost && size <= kGatherFrameBytes;
        came_soon_ = false;
    }
    // Whether the next read waits kGatherMs first; asked once per read.
    bool TakeGather() {
        const bool gather = gather_;
        gather_ = false;
        return gather;
    }

private:
    static constexpr int64_t kNone = INT64_MIN;
    bool pending() const { return posted_us_ != kNone; }

    int64_t posted_us_ = kNone;
    bool came_soon_ = false;
    bool gather_ = false;
};

}  // namespace pontil
