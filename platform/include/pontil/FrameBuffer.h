// Reassembles frames from message-mode reads. Portable: the Win32 channel
// reads its pipes into it (Connection.h), tests and the fuzz target feed it
// reads made by hand.
//
// Reads start small (the system checks every page of a read buffer on each
// read) and grow fourfold while a frame continues (a read that ends with
// "more data"); a frame longer than kMaxFrameBytes is read to its end and
// dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pontil/ChannelFrame.h"

namespace pontil {

class FrameBuffer {
public:
    enum Outcome { kFrame, kMore, kFailed };
    // How a read ended: the message's end, more of it to read, or a failure.
    enum ReadStatus { kReadDone, kReadMoreData, kReadFailed };
    static constexpr size_t kFirstReadBytes = 4096;
    static constexpr size_t kDiscardReadBytes = 16 * kFirstReadBytes;  // per read while skipping

    // Where the next read goes and how much it may take.
    uint8_t* ReadTarget(size_t* length);
    // Accounts one finished read of bytes. kFrame: a whole frame is in
    // data()[0, *size).
    Outcome Account(ReadStatus status, size_t bytes, size_t* size);
    const uint8_t* data() const { return buffer_.data(); }
    // After a large frame was handled: give its memory back.
    void Trim();

private:
    std::vector<uint8_t> buffer_;
    size_t frame_bytes_ = 0;   // of the frame read so far
    bool discarding_ = false;  // inside an oversized frame
};

}  // namespace pontil
