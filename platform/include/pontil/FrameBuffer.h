// Reassembles frames from message-mode reads. Portable: the Win32 channel
// reads its pipes into it (Connection.h), tests and the fuzz target feed it
// reads made by hand.
//
// A message's first read has room for as many bytes as the frame before it,
// from kFirstReadBytes up to kKeptReadBytes: small frames are read into a
// small buffer (the system checks every page of a read buffer on each read),
// and a stream of large ones takes one read per frame instead of a read, a
// look at the rest and a second read. When a read ends with "more data", the
// reader may say how much of the message is left (ExpectRest): the next read
// then takes all of it at once. Without that, reads grow fourfold while a
// frame continues. A frame longer than kMaxFrameBytes is read to its end and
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
    // The largest first read, and the most memory kept between frames.
    static constexpr size_t kKeptReadBytes = 2 * kDiscardReadBytes;

    // Where the next read goes and how much it may take.
    uint8_t* ReadTarget(size_t* length);
    // Accounts one finished read of bytes. kFrame: a whole frame is in
    // data()[0, *size).
    Outcome Account(ReadStatus status, size_t bytes, size_t* size);
    // After a kMore: the bytes left in the message being read, as the
    // transport reports them. Only the size of the next read depends on it;
    // a wrong count costs reads, never bytes.
    void ExpectRest(size_t bytes) { rest_ = bytes; }
    const uint8_t* data() const { return buffer_.data(); }
    // After a frame was handled: give back the memory beyond kKeptReadBytes.
    void Trim();

private:
    std::vector<uint8_t> buffer_;
    size_t frame_bytes_ = 0;       // of the frame read so far
    bool discarding_ = false;      // inside an oversized frame
    size_t rest_ = 0;              // ExpectRest's count for the next read, 0 when none
    size_t last_frame_bytes_ = 0;  // of the last frame that came out
};

}  // namespace pontil
