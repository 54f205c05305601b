#include "pontil/FrameBuffer.h"

#include <algorithm>

namespace pontil {

uint8_t* FrameBuffer::ReadTarget(size_t* length) {
    size_t chunk = std::min(std::max(kFirstReadBytes, last_frame_bytes_), kKeptReadBytes);
    if (discarding_) chunk = kDiscardReadBytes;
    else if (frame_bytes_)
        chunk = std::min(rest_ ? rest_ : 3 * frame_bytes_, kMaxFrameBytes + 1 - frame_bytes_);
    if (buffer_.size() < frame_bytes_ + chunk) buffer_.resize(frame_bytes_ + chunk);
    *length = chunk;
    return buffer_.data() + frame_bytes_;
}

FrameBuffer::Outcome FrameBuffer::Account(ReadStatus status, size_t bytes, size_t* size) {
    rest_ = 0;
    if (status == kReadMoreData) {
        if (!discarding_) frame_bytes_ += bytes;
        if (frame_bytes_ > kMaxFrameBytes) {
            discarding_ = true;
            frame_bytes_ = 0;
        }
        return kMore;
    }
    if (status != kReadDone) return kFailed;
    if (discarding_) {
        discarding_ = false;
        frame_bytes_ = 0;
        return kMore;
    }
    *size = frame_bytes_ + bytes;
    frame_bytes_ = 0;
    last_frame_bytes_ = *size;
    return kFrame;
}

void FrameBuffer::Trim() {
    if (buffer_.capacity() > kKeptReadBytes) std::vector<uint8_t>().swap(buffer_);
}

}  // namespace pontil
