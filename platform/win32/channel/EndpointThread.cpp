// Which thread delivers: the endpoint thread.
//
// It owns the window, accepts connections, reads the inbound pipes
// (overlapped, one event each, one wait for all) and calls the receiver, in
// arrival order, right where a frame was read: no hand-over between threads
// and no completion port, both of which cost more under Wine than the pipe
// itself. A receiver that blocks stops the reads, so the senders' pipes fill
// and their posts time out; a request a receiver sends to its own endpoint
// cannot be answered before it returns.
//
// Hostile clients. Any process of the user can open the pipe, so what a client
// may hold is bounded: a connection whose first frame is not a valid hello,
// or that sends none within kHelloBoundMs, is closed; which connections stay
// when another arrives is pontil/ChannelAdmission.h's rule (a few per
// process, idle and unproven ones first, and the peer this endpoint waits
// for always gets in); a client that does not read its replies loses its
// connection (Outbound.cpp).
// Malformed frames are dropped without closing anything.
#include <algorithm>

#include "Endpoint.h"
#include "PeerIdentity.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using pontil::FrameKind;
using rezwin::SrwGuard;

// Inbound connections per endpoint (pontil::kMaxInbound): each pending read
// is one handle of the endpoint thread's wait (at most MAXIMUM_WAIT_OBJECTS
// with the wake event and the pending accepts).
// A connection must send its hello within this bound.
constexpr DWORD kHelloBoundMs = 1500;
// Pipe instances kept waiting for a client.
constexpr size_t kAcceptsKept = 2;
// Frames read from one connection before the others get their turn.
constexpr int kFramesPerTurn = 64;
// Frames read back to back before they are delivered, and the largest frame
// held so (a larger one is delivered where it was read).
constexpr size_t kHeldFrames = 16;
constexpr size_t kHeldFrameBytes = 4096;
// Size of a pipe instance's buffers, each direction.
constexpr DWORD kPipeBufferBytes = 65536;
// The housekeeping (stale requests, hello deadlines, broken connections,
// accepts topped up, window messages) runs when one of them falls due; a
// failed top-up is retried after this.
constexpr DWORD kHousekeepingMs = 500;
// The name records are checked (memory reads, Registry.h) whenever the
// endpoint thread wakes; one that has not woken for this long wakes for
// them. Longer than the heartbeat's second, so that a connected pair never
// wakes for them alone.
constexpr DWORD kRecordCheckIdleMs = 2000;
// The wait's timeout while stopping or while more handles are open than one
// wait takes (the rest are swept on each wake).
constexpr DWORD kBusyPollMs = 50;
// Stopping: how long cancelled operations get to complete.
constexpr DWORD kDrainWaitMs = 3000;
// The first message-only window of a fresh Wine session rarely fails without
// a reason while the session's desktop comes up: retried for about a second.
constexpr int kWindowAttempts = 50;
constexpr DWORD kWindowRetryMs = 20;

}  // namespace

bool Endpoint::AddAccept(bool first) {
    const std::wstring name = PipeName(pid_, window_);
    auto accept = std::make_unique<PendingAccept>();
    accept->pipe.reset(::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, registry_.security()));
    if (!accept->pipe) return false;
    accept->event = rezwin::MakeEvent(true);
    if (!accept->event) return false;
    accept->op.hEvent = accept->event.get();
    PendingAccept* pending = accept.get();
    accepts_.emplace(pending, std::move(accept));
    if (::ConnectNamedPipe(pending->pipe.get(), &pending->op)) {
        OnAccepted(pending, 0);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) return true;
    if (err == ERROR_PIPE_CONNECTED) {  // connected before we asked
        OnAccepted(pending, 0);
        return true;
    }
    accepts_.erase(pending);
    return false;
}

void Endpoint::OnAccepted(PendingAccept* pending, DWORD err) {
    auto it = accepts_.find(pending);
    std::unique_ptr<PendingAccept> accept = std::move(it->second);
    accepts_.erase(it);
    if (!err && !stopping_) {
        auto connection = std::make_shared<Connection>(std::move(accept->pipe), false);
        ULONG client_pid = 0;
        if (connection->usable() &&
            ::GetNamedPipeClientProcessId(connection->pipe.get(), &client_pid) &&
            Admit(client_pid)) {
            connection->peer_pid = client_pid;
            connection->accepted_tick = ::GetTickCount();
            StartReading(connection);
        }
    }
    if (!stopping_) AddAccept(false);  // housekeeping tops up when this fails
}

// Reads what is there, then leaves one read pending. Frames found waiting are
// read back to back and delivered together, up to kHeldFrames at a time: the
// reads' requests then follow each other without the receiver's work between
// them. After a run of frames from one connection it yields to the others.
void Endpoint::StartReading(const std::shared_ptr<Connection>& connection) {
    inbound_[connection.get()] = connection;
    Connection* c = connection.get();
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
        c->BeginRead();
        DWORD length = 0;
        uint8_t* target = c->frames.ReadTarget(&length);
        const BOOL ok = ::ReadFile(c->pipe.get(), target, length, nullptr, &c->read_op);
        const DWORD err = ok ? 0 : ::GetLastError();
        if (err == ERROR_IO_PENDING) {
            c->gathering.Posted(NowMicros());
            c->read_pending = true;
            c->Watch();
            DeliverHeld(c);
            return;
        }
        if (!OnReadResult(c, err, static_cast<DWORD>(c->read_op.InternalHigh))) return;
    }
}

// Handles one finished read; false when the connection was closed. A post is
// held for delivery; a large one, and any other frame (a request's sender
// waits for the reply), is delivered at once, after those held. Frames held
// before a failed read are delivered before the close.
bool Endpoint::OnReadResult(Connection* c, DWORD err, DWORD bytes) {
    size_t size = 0;
    switch (c->frames.Account(err, bytes, &size)) {
        case FrameBuffer::kFailed:
            DeliverHeld(c);
            CloseInbound(c);
            return false;
        case FrameBuffer::kMore: {
            // The rest of the message in one read, into a buffer of its size.
            DWORD left = 0;
            if (::PeekNamedPipe(c->pipe.get(), nullptr, 0, nullptr, nullptr, &left))
                c->frames.ExpectRest(left);
            return true;
        }
        case FrameBuffer::kFrame: {
            const uint8_t* data = c->frames.data();
            pontil::FrameView frame;
            const bool parsed = pontil::ParseFrame(data, size, &frame);
            c->gathering.Framed(parsed, frame.kind, size);
            if (parsed && frame.kind == FrameKind::kPost && size <= kHeldFrameBytes) {
                c->held.emplace_back(data, data + size);
            } else {
                DeliverHeld(c);
                if (StillOpen(c)) OnFrame(c, data, size);
            }
            c->frames.Trim();
            return true;
        }
    }
    return true;
}

// Delivers the frames held, in the order read, until the connection or the
// endpoint is closed (a receiver call may close either).
void Endpoint::DeliverHeld(Connection* c) {
    std::vector<std::vector<uint8_t>> held;
    held.swap(c->held);
    for (const auto& frame : held) {
        if (!StillOpen(c)) break;
        OnFrame(c, frame.data(), frame.size());
    }
}

// Makes room for a connection from pid, or refuses it (pontil/ChannelAdmission.h).
bool Endpoint::Admit(DWORD pid) {
    std::vector<pontil::InboundInfo> infos;
    std::vector<Connection*> connections;
    infos.reserve(inbound_.size());
    connections.reserve(inbound_.size());
    for (auto& entry : inbound_) {
        Connection* c = entry.first;
        infos.push_back(pontil::InboundInfo{c->peer_pid, c->accepted_tick, c->hello_seen,
                                            c->sender != nullptr});
        connections.push_back(c);
    }
    const pontil::Admission admission =
        pontil::ChooseAdmission(infos, pid, [&] { return registry_.OwnsLookedUpName(pid); });
    if (admission.evict != pontil::Admission::kNone) CloseInbound(connections[admission.evict]);
    return admission.admit;
}

void Endpoint::CloseInbound(Connection* c) {
    auto it = inbound_.find(c);
    if (it == inbound_.end()) return;
    std::shared_ptr<Connection> connection = std::move(it->second);
    inbound_.erase(it);
    connection->broken = true;
    if (connection->sender) {
        SrwGuard guard(senders_lock_);
        auto known = senders_.find(connection->sender);
        if (known != senders_.end() && known->second == connection) senders_.erase(known);
    }
    // Now, not with the connection's memory: a relaunched sender cannot make
    // its record anew while the view holds it.
    connection->sender_record.Reset();
    // A pipe StopInsideReceiver closed has nothing left to cancel.
    if (connection->pipe) ::CancelIoEx(connection->pipe.get(), nullptr);
    if (connection->read_pending) closing_reads_[c] = connection;
}

// Authenticates c's sender as the endpoint named claimed: for a name with a
// rule (PeerIdentity.h) when c's process passes it, otherwise when c's
// process owns that record now; the record then stays open in
// c->sender_record.
void Endpoint::Authenticate(Connection* c, const std::wstring& claimed) {
    if (closing_) return;
    PeerRules& rules = PeerRules::Get();
    if (rules.Required(claimed)) {
        // Proven by the kernel alone (PeerIdentity.h): no record is kept.
        if (!rules.Believed(claimed, c->peer_pid)) return;
        HWND window =
            FindEndpointWindow(claimed, [c](DWORD owner) { return owner == c->peer_pid; });
        if (!window) return;
        c->sender = window;
        c->sender_owner = 0;  // no record: Reauthenticate leaves it
        SrwGuard guard(senders_lock_);
        senders_[window] = inbound_[c];
        return;
    }
    if (!c->sender_record.Open(claimed)) return;
    const OwnerWord owner = c->sender_record.Owner();
    HWND window = LiveOwner(owner);
    if (!window || static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu) != c->peer_pid) {
        c->sender_record.Reset();
        return;
    }
    c->sender = window;
    c->sender_owner = owner;
    SrwGuard guard(senders_lock_);
    senders_[window] = inbound_[c];
}

// A sender whose name record names another owner than when it was
// authenticated is taken for nobody from now on. A memory read.
void Endpoint::Reauthenticate(Connection* c) {
    if (!c->sender || c->sender_record.Owner() == c->sender_owner) return;
    {
        SrwGuard guard(senders_lock_);
        auto known = senders_.find(c->sender);
        if (known != senders_.end() && known->second.get() == c) senders_.erase(known);
    }
    c->sender = nullptr;
    c->sender_record.Reset();
}

// Our record written back if something overwrote it, and every sender
// checked against its record: memory reads, made on each wake.
void Endpoint::CheckRecords() {
    if (stopping_ || !window_) return;
    registry_.RestoreName();
    for (auto& entry : inbound_) {
        if (!entry.first->broken) Reauthenticate(entry.first);
    }
}

void Endpoint::OnFrame(Connection* c, const uint8_t* data, size_t size) {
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
void Endpoint::Acknowledge(Connection* c) {
    if (++c->frames_handled % pontil::kAckEveryFrames != 0) return;
    auto it = inbound_.find(c);
    if (it == inbound_.end() || c->broken) return;  // closed meanwhile
    const std::shared_ptr<Connection> connection = it->second;
    WriteFrame(connection, pontil::MakeFrame(FrameKind::kAck, c->frames_handled, {}),
               ::GetTickCount() + kReplyWriteWaitMs);
}

// Calls the receiver on the endpoint thread, in arrival order.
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

void Endpoint::Housekeeping() {
    last_housekeeping_ = ::GetTickCount();
    {
        // Requests never answered: their senders gave up long ago.
        SrwGuard guard(requests_lock_);
        for (auto it = inbound_requests_.begin(); it != inbound_requests_.end();) {
            if (last_housekeeping_ - it->second.tick > 2 * CShareAgent::kSendTimeoutMs)
                it = inbound_requests_.erase(it);
            else ++it;
        }
    }
    // Connections without a hello past the bound, and those a failed reply
    // write broke.
    std::vector<Connection*> expired;
    for (auto& entry : inbound_) {
        Connection* c = entry.first;
        if (c->broken ||
            (!c->hello_seen && last_housekeeping_ - c->accepted_tick > kHelloBoundMs)) {
            expired.push_back(c);
        }
    }
    for (Connection* c : expired) CloseInbound(c);
    if (!stopping_ && window_) {
        for (size_t i = accepts_.size(); i < kAcceptsKept; ++i) AddAccept(false);
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

// Milliseconds until the housekeeping has work (0: now), INFINITE when none
// is foreseen.
DWORD Endpoint::HousekeepingDue() {
    const DWORD now = ::GetTickCount();
    DWORD due = INFINITE;
    const auto at = [&](DWORD deadline) {
        const DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
        due = std::min(due, left);
    };
    for (auto& entry : inbound_) {
        Connection* c = entry.first;
        if (c->broken) return 0;
        if (!c->hello_seen) at(c->accepted_tick + kHelloBoundMs + 1);
    }
    if (!stopping_ && window_ && accepts_.size() < kAcceptsKept)
        at(last_housekeeping_ + kHousekeepingMs);
    SrwGuard guard(requests_lock_);
    for (auto& entry : inbound_requests_)
        at(entry.second.tick + 2 * CShareAgent::kSendTimeoutMs + 1);
    return due;
}

bool Endpoint::Startup() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // DefWindowProcW, not ours: the class outlives an unloaded module.
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = module_;
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        startup_result_ = CShareAgent::InitResult::kWindowFailed;
        return false;
    }
    for (int attempt = 0; attempt < kWindowAttempts && !window_; ++attempt) {
        window_ = ::CreateWindowExW(0, kWindowClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, module_, nullptr);
        if (!window_) ::Sleep(kWindowRetryMs);
    }
    if (!window_) {
        startup_result_ = CShareAgent::InitResult::kWindowFailed;
        return false;
    }
    bool ok = AddAccept(true);
    for (size_t i = 1; ok && i < kAcceptsKept; ++i) ok = AddAccept(false);
    if (!ok) {
        startup_result_ = CShareAgent::InitResult::kPipeFailed;
        return false;
    }
    startup_result_ = CShareAgent::InitResult::kOpen;
    return true;
}

void Endpoint::BeginStop() {
    stopping_ = true;
    stop_tick_ = ::GetTickCount();
    for (auto& entry : accepts_) ::CancelIoEx(entry.second->pipe.get(), &entry.second->op);
    std::vector<Connection*> connections;
    for (auto& entry : inbound_) connections.push_back(entry.first);
    for (Connection* c : connections) CloseInbound(c);
    yielded_.clear();
    {
        SrwGuard guard(outbound_lock_);
        for (auto& entry : outbound_) entry.second->broken = true;
        outbound_.clear();
    }
    if (window_) ::DestroyWindow(window_);
    ::SetEvent(stopped_event_.get());
}

// Close called by the receiver: the endpoint thread stops its endpoint right
// there, not once the receiver returns, so that peers find it gone at once.
// The inbound pipes are closed now, not with their connections (a read still
// pending keeps a connection until it completes): a peer's next write then
// fails instead of filling a pipe nobody reads, while what we wrote and it has
// not read yet (a reply made in this receiver call) stays readable. The frame
// being delivered keeps its buffer; the reading code above the receiver finds
// its connection closed.
void Endpoint::StopInsideReceiver() {
    std::vector<std::shared_ptr<Connection>> connections;
    for (auto& entry : inbound_) connections.push_back(entry.second);
    BeginStop();  // marks them broken: no write starts on them from now on
    for (auto& connection : connections) {
        Connection& c = *connection;
        {
            // A reply another thread is writing ends within its bound.
            SrwGuard guard(c.write_lock);
            while (c.writing) guard.Wait(c.write_done, INFINITE);
        }
        c.pipe.reset();
    }
    // A peer that looked up the window just before could still connect: the
    // pipe instances waiting for a client are closed too (their cancelled
    // operations keep their memory until they complete).
    for (auto& entry : accepts_) entry.second->pipe.reset();
}

// Handles every operation that has finished, whichever event woke us.
void Endpoint::Sweep() {
    std::vector<PendingAccept*> accepted;
    for (auto& entry : accepts_) {
        if (HasOverlappedIoCompleted(&entry.second->op)) accepted.push_back(entry.first);
    }
    for (PendingAccept* accept : accepted) {
        DWORD bytes = 0;
        OnAccepted(accept, ::GetOverlappedResult(accept->pipe.get(), &accept->op, &bytes, FALSE)
                               ? 0
                               : ::GetLastError());
    }
    std::vector<std::shared_ptr<Connection>> ready;
    for (auto& entry : inbound_) {
        if (entry.second->read_pending && HasOverlappedIoCompleted(&entry.second->read_op)) {
            ready.push_back(entry.second);
        }
    }
    const int64_t now_us = ready.empty() ? 0 : NowMicros();
    for (auto& connection : ready) {
        connection->gathering.Completed(now_us);
        connection->StopWatching();
        connection->read_pending = false;
        if (!inbound_.count(connection.get())) continue;  // closed by a receiver call meanwhile
        DWORD bytes = 0;
        const DWORD err =
            ::GetOverlappedResult(connection->pipe.get(), &connection->read_op, &bytes, FALSE)
                ? 0
                : ::GetLastError();
        bytes =
            static_cast<DWORD>(connection->read_op.InternalHigh);  // also set for ERROR_MORE_DATA
        if (OnReadResult(connection.get(), err, bytes)) StartReading(connection);
    }
    for (auto it = closing_reads_.begin(); it != closing_reads_.end();) {
        if (HasOverlappedIoCompleted(&it->second->read_op)) it = closing_reads_.erase(it);
        else ++it;
    }
}

void Endpoint::ThreadLoop() {
    const bool started = Startup();
    ::SetEvent(startup_event_.get());
    if (!started) BeginStop();
    last_housekeeping_ = ::GetTickCount();
    std::vector<HANDLE> handles;
    for (;;) {
        if (stop_requested_ && !stopping_) BeginStop();
        if (stopping_ && ((accepts_.empty() && closing_reads_.empty()) ||
                          ::GetTickCount() - stop_tick_ > kDrainWaitMs)) {
            break;
        }
        std::vector<std::shared_ptr<Connection>> resume;
        resume.swap(yielded_);
        for (auto& connection : resume) {
            if (inbound_.count(connection.get())) StartReading(connection);
        }
        CheckRecords();
        DWORD due = HousekeepingDue();
        if (due == 0) {
            Housekeeping();
            due = HousekeepingDue();
        }
        // An idle endpoint waits on its events and, at the latest, the next
        // check of the name records.
        if (!stopping_ && window_) due = std::min(due, kRecordCheckIdleMs);

        handles.clear();
        handles.push_back(wake_event_.get());
        for (auto& entry : accepts_) handles.push_back(entry.second->event.get());
        for (auto& entry : inbound_) {
            if (entry.second->read_pending) handles.push_back(entry.second->read_event.get());
        }
        for (auto& entry : closing_reads_) handles.push_back(entry.second->read_event.get());
        // More than the system waits for at once: the rest are swept on each wake.
        const DWORD count =
            static_cast<DWORD>(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
        const DWORD timeout =
            !yielded_.empty()
                ? 0
                : (stopping_ || handles.size() > count ? std::min(due, kBusyPollMs) : due);
        ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
        Sweep();
    }
    // Operations that never finished keep their memory: the system may still write to it.
    for (auto& entry : closing_reads_) KeepForever(entry.second);
    closing_reads_.clear();
    for (auto& entry : accepts_) Abandon(entry.second);
    accepts_.clear();
    {
        SrwGuard guard(senders_lock_);
        senders_.clear();
    }
    inbound_.clear();
    thread_left_ =
        true;  // from here the thread only drops its share of the endpoint and the module
}

}  // namespace rezchan
