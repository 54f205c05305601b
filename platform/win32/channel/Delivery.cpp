// Frames read from an inbound connection, handed to the receiver: the hello
// first, then posts and requests in arrival order, each counted for the
// acknowledgements of flow control.
#include "Endpoint.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

using pontil::FrameKind;
using rezwin::SrwGuard;

void Endpoint::OnFrame(InboundConnection* c, const uint8_t* data, size_t size) {
    pontil::FrameView frame;
    if (!pontil::ParseFrame(data, size, &frame)) return;  // malformed: dropped

    if (!c->hello_seen) {
        std::wstring claimed;
        if (frame.kind != FrameKind::kHello ||
            !pontil::ParseHello(frame.payload, frame.payload_size, &claimed)) {
            CloseInbound(c);  // not a client of this channel
            return;
        }
        c->hello_seen = true;
        Authenticate(c, claimed);
        return;
    }
    if (frame.kind == FrameKind::kPost) {
        Deliver(frame.payload, frame.payload_size, c->sender, 0, 0);
        Acknowledge(c);
    } else if (frame.kind == FrameKind::kRequest) {
        uint32_t local = 0;
        {
            SrwGuard guard(requests_lock_);
            do local = ++next_inbound_id_;
            while (local == 0 || inbound_requests_.count(local));
            inbound_requests_[local] =
                InboundRequest{inbound_[c], frame.request_id, ::GetTickCount()};
        }
        Deliver(frame.payload, frame.payload_size, c->sender, 1, local);
        Acknowledge(c);
    }
}

// Flow control: every kAckEveryFrames handled posts and requests are
// acknowledged on the connection they came on. A client that does not take
// its acknowledgements loses its connection, as one that leaves its replies.
void Endpoint::Acknowledge(InboundConnection* c) {
    if (++c->frames_handled % pontil::kAckEveryFrames != 0) return;
    if (!inbound_.count(c) || c->broken) return;  // closed meanwhile
    WriteAck(*c, c->frames_handled);
}

// Calls the receiver on the endpoint thread, in arrival order. The receiver
// may close the endpoint from inside the call: Close then stops it on this
// thread (StopInsideReceiver) by design, and every caller of Deliver checks
// that the connection is still open (StillOpen) before it goes on.
void Endpoint::Deliver(const uint8_t* data, size_t size, HWND sender, uint32_t flags,
                       uint32_t request_id) {
    CShareMsg msg;
    const bool parsed = msg.Parse(data, size);
    if (!parsed || !receiver_) {
        if (request_id) {  // nothing will answer it
            SrwGuard guard(requests_lock_);
            inbound_requests_.erase(request_id);
        }
        return;
    }
    msg.sender = sender;
    msg.request_id = request_id;
    {
        SrwGuard guard(calls_lock_);
        if (calls_stopped_) return;
        in_call_ = true;
    }
    receiver_->OnRecvMsg(&msg, flags, 0);
    SrwGuard guard(calls_lock_);
    in_call_ = false;
    ::WakeAllConditionVariable(&call_ended_);
}

}  // namespace rezchan
