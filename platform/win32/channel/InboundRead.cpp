// Reading the inbound pipes on the endpoint thread, in batches.
#include "Endpoint.h"
#include "oskel/Oskel.h"

namespace rezchan {
namespace {

using pontil::FrameKind;

// Frames read from one connection before the others get their turn.
constexpr int kFramesPerTurn = 64;
// Frames read back to back before they are delivered, and the largest frame
// held so (a larger one is delivered where it was read).
constexpr size_t kHeldFrames = 16;
constexpr size_t kHeldFrameBytes = 4096;

}  // namespace

// Reads what is there, then leaves one read pending. Frames found waiting are
// read back to back and delivered together, up to kHeldFrames at a time: the
// reads' requests then follow each other without the receiver's work between
// them. After a run of frames from one connection it yields to the others.
void Endpoint::StartReading(const std::shared_ptr<InboundConnection>& connection) {
    inbound_[connection.get()] = connection;
    InboundConnection* c = connection.get();
    for (int run = 0;; ++run) {
        if (c->broken || stopping_) {
            DeliverHeld(c);  // what was read before it broke
            CloseInbound(c);
            return;
        }
        if (run == kFramesPerTurn) {
            DeliverHeld(c);
            if (c->broken || stopping_) continue;
            yielded_.push_back(connection);
            return;
        }
        if (c->held.size() == kHeldFrames) {
            DeliverHeld(c);
            continue;
        }
        // A stream of posts is read in batches (pontil/ReadGathering.h).
        if (c->gathering.TakeGather() && !stop_requested_) {
            DeliverHeld(c);
            if (c->broken || stopping_) continue;
            ::Sleep(pontil::kGatherMs);
        }
        const DWORD err = c->read.Start(c->pipe());
        if (err == ERROR_IO_PENDING) {
            c->gathering.Posted(NowMicros());
            DeliverHeld(c);
            return;
        }
        const IoResult read = c->read.pending() ? c->read.Take(c->pipe()) : IoResult{err, 0};
        if (!OnReadResult(c, read)) return;
    }
}

// Handles one finished read; false when the connection was closed. A post is
// held for delivery; a large one, and any other frame (a request's sender
// waits for the reply), is delivered at once, after those held. Frames held
// before a failed read are delivered before the close.
bool Endpoint::OnReadResult(InboundConnection* c, const IoResult& read) {
    FrameBuffer& frames = c->read.frames();
    size_t size = 0;
    switch (frames.Account(read, &size)) {
        case FrameBuffer::kFailed:
            DeliverHeld(c);
            CloseInbound(c);
            return false;
        case FrameBuffer::kMore: {
            // The rest of the message in one read, into a buffer of its size.
            DWORD left = 0;
            if (::PeekNamedPipe(c->pipe(), nullptr, 0, nullptr, nullptr, &left))
                frames.ExpectRest(left);
            return true;
        }
        case FrameBuffer::kFrame: {
            const uint8_t* data = frames.data();
            pontil::FrameView frame;
            const bool parsed = pontil::ParseFrame(data, size, &frame);
            c->gathering.Framed(parsed, frame.kind, size);
            if (parsed && frame.kind == FrameKind::kPost && size <= kHeldFrameBytes) {
                c->held.Add(data, size);
            } else {
                DeliverHeld(c);
                if (StillOpen(c)) OnFrame(c, data, size);
            }
            frames.Trim();
            return true;
        }
    }
    return true;
}

// Delivers the frames held, in the order read, until the connection or the
// endpoint is closed (a receiver call may close either).
void Endpoint::DeliverHeld(InboundConnection* c) {
    if (c->held.empty()) return;
    // Delivered from a buffer of their own: a receiver call may close the
    // connection, and c with it. The buffer goes back for the next batch when
    // c is still there.
    HeldFrames held;
    held.Swap(c->held);
    {
        const LogBatch batch;  // the lines of their deliveries in one write
        for (size_t i = 0; i < held.size(); ++i) {
            if (!StillOpen(c)) break;
            size_t size = 0;
            const uint8_t* frame = held.Frame(i, &size);
            OnFrame(c, frame, size);
        }
    }
    if (!inbound_.count(c) || !c->held.empty()) return;
    held.Clear();
    c->held.Swap(held);
}

}  // namespace rezchan
