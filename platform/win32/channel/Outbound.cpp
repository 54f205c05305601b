// The sending side: connecting to a peer, writing frames, requests and their
// replies, and answers to received requests.
//
// A write is made by the posting thread and never stays pending past the
// call: a write the peer does not take within the bound is cancelled, so a
// post reported false is not delivered later.
#include <algorithm>

#include "Endpoint.h"
#include "PeerIdentity.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using pontil::FrameKind;
using rezwin::SrwGuard;

// Connection attempts while the peer's pipe instances are all busy.
constexpr int kConnectAttempts = 16;
// Longest wait for a busy pipe instance to become free, per attempt.
constexpr DWORD kBusyPipeWaitMs = 50;
}  // namespace

std::shared_ptr<Connection> Endpoint::LiveOutbound(HWND peer) {
    auto it = outbound_.find(peer);
    if (it == outbound_.end()) return nullptr;
    if (!it->second->broken) return it->second;
    outbound_.erase(it);
    return nullptr;
}

std::shared_ptr<Connection> Endpoint::Connect(HWND peer, DWORD deadline) {
    {
        SrwGuard guard(outbound_lock_);
        if (std::shared_ptr<Connection> live = LiveOutbound(peer)) return live;
    }
    SrwGuard connecting(connect_lock_);
    {
        SrwGuard guard(outbound_lock_);
        if (std::shared_ptr<Connection> live = LiveOutbound(peer)) return live;
        // Connections to endpoints that are gone are only noticed on use: each
        // new connection first lets go of them, so a peer that is relaunched
        // again and again leaves no pipe or events behind.
        for (auto i = outbound_.begin(); i != outbound_.end();) {
            if (i->second->broken || !::IsWindow(i->first)) i = outbound_.erase(i);
            else ++i;
        }
    }
    DWORD pid = 0;
    if (!::GetWindowThreadProcessId(peer, &pid) || !pid) return nullptr;
    // Nothing, not even the hello, goes to an endpoint that fails its rule.
    if (!PeerRules::Get().WindowBelieved(peer, pid)) return nullptr;
    const std::wstring pipe_name = PipeName(pid, peer);
    for (int attempt = 0; attempt < kConnectAttempts && Remaining(deadline) > 0 && !closing_;
         ++attempt) {
        rezwin::UniqueFileHandle pipe(::CreateFileW(
            pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!pipe) {
            if (::GetLastError() != ERROR_PIPE_BUSY) return nullptr;
            ::WaitNamedPipeW(
                pipe_name.c_str(),
                std::min<DWORD>(kBusyPipeWaitMs, std::max<DWORD>(1, Remaining(deadline))));
            continue;
        }
        ULONG server_pid = 0;
        if (!::GetNamedPipeServerProcessId(pipe.get(), &server_pid) || server_pid != pid) {
            continue;  // someone else's instance under the peer's pipe name: leave without a word
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return nullptr;
        auto connection = std::make_shared<Connection>(std::move(pipe), true);
        if (!connection->usable()) return nullptr;
        connection->peer_window = peer;
        connection->peer_pid = pid;
        if (!WriteFrame(connection, pontil::MakeHelloFrame(name_), deadline)) return nullptr;
        if (!PostReplyRead(*connection)) return nullptr;
        SrwGuard guard(outbound_lock_);
        outbound_[peer] = connection;
        return connection;
    }
    return nullptr;
}

bool Endpoint::PeerWatched(HWND peer) {
    {
        SrwGuard guard(outbound_lock_);
        auto it = outbound_.find(peer);
        if (it != outbound_.end() && it->second->Watched()) return true;
    }
    // The peer's own connection to us: its end breaks as ours would.
    SrwGuard guard(senders_lock_);
    auto it = senders_.find(peer);
    return it != senders_.end() && it->second->Watched();
}

void Endpoint::DropConnection(const std::shared_ptr<Connection>& connection) {
    connection->broken = true;
    if (connection->outbound) {
        SrwGuard guard(outbound_lock_);
        auto it = outbound_.find(connection->peer_window);
        if (it != outbound_.end() && it->second == connection) outbound_.erase(it);
    } else if (!thread_.IsCurrent()) {
        ::SetEvent(wake_event_.get());  // the endpoint thread closes it
    }
}

// Writes one frame on the calling thread; a write the peer does not take by
// the deadline is cancelled and reported false, and nothing stays pending
// when this returns. One writer at a time per connection keeps frames in order.
bool Endpoint::WriteFrame(const std::shared_ptr<Connection>& connection,
                          const std::vector<uint8_t>& frame, DWORD deadline) {
    Connection& c = *connection;
    bool was_stalled = false;
    {
        SrwGuard guard(c.write_lock);
        while (c.writing) {
            const DWORD left = Remaining(deadline);
            if (left == 0) return false;
            guard.Wait(c.write_done, left);
        }
        if (c.broken) return false;
        c.writing = true;
        was_stalled = c.stalled;
    }
    c.write_op = OVERLAPPED{};
    c.write_op.hEvent = c.write_event.get();
    const DWORD size = static_cast<DWORD>(frame.size());
    DWORD status = 0, bytes = 0;
    bool finished = true;
    if (::WriteFile(c.pipe.get(), frame.data(), size, nullptr, &c.write_op)) {
        bytes = static_cast<DWORD>(c.write_op.InternalHigh);
    } else if ((status = ::GetLastError()) == ERROR_IO_PENDING) {
        // The peer's buffer is full: a reading peer frees it at once, a hung
        // one never; after one timeout, later writes wait only briefly.
        const DWORD wait_ms =
            was_stalled ? std::min(Remaining(deadline), kStalledWriteWaitMs) : Remaining(deadline);
        finished = FinishOverlapped(c.pipe.get(), &c.write_op, c.write_event.get(), wait_ms,
                                    &status, &bytes);
    }
    const bool success = finished && status == 0 && bytes == size;
    bool broken = false;
    {
        SrwGuard guard(c.write_lock);
        const auto kind = static_cast<FrameKind>(frame[0]);
        if (success && c.link && (kind == FrameKind::kPost || kind == FrameKind::kRequest))
            c.link->CountSent();
        c.writing = false;
        c.stalled = finished && status == ERROR_OPERATION_ABORTED;
        // The system still owns write_op: the connection is never used again.
        if (!finished) KeepForever(connection);
        // A timed-out post leaves the connection to a slow peer open; an
        // inbound connection whose reply was not taken is given up. One whose
        // peer closed its end is not: what the peer wrote before is still
        // read, and the read that finds the end of it closes the connection.
        const bool peer_closed = status == ERROR_BROKEN_PIPE || status == ERROR_NO_DATA ||
                                 status == ERROR_PIPE_NOT_CONNECTED;
        if (!success && (c.outbound ? !c.stalled : !peer_closed)) c.broken = true;
        broken = c.broken;
        ::WakeAllConditionVariable(&c.write_done);
    }
    if (broken) DropConnection(connection);
    return success;
}

CShareAgent::PostResult Endpoint::PutMsg(HWND peer, const CShareMsg& msg) {
    using Result = CShareAgent::PostResult;
    if (closing_) return Result::kRefused;
    if (!peer) return Result::kNoPeer;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kPostTimeoutMs;
    const std::vector<uint8_t> bytes = msg.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return Result::kTooLarge;
    std::shared_ptr<Connection> connection = Connect(peer, deadline);
    if (!connection) return Result::kNoPeer;
    if (!AwaitWindow(connection, deadline) ||
        !WriteFrame(connection, pontil::MakeFrame(FrameKind::kPost, 0, bytes), deadline)) {
        return connection->broken ? Result::kConnectionLost : Result::kTimeout;
    }
    WatchPeer(connection);
    return Result::kPosted;
}

// Leaves a read pending on an outbound connection that has none, unless a
// reader is at work: it watches the peer's end (see Connection::Watched).
void Endpoint::WatchPeer(const std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    c.link->WithIdleToken([&] {
        if (c.read_pending || c.broken) return;
        if (!PostReplyRead(c)) {
            DropConnection(connection);
            c.link->Fail();
        }
    });
}

bool Endpoint::AwaitWindow(const std::shared_ptr<Connection>& connection, DWORD deadline) {
    Connection& c = *connection;
    return c.link->AwaitWindow(
        deadline, [&] { return c.broken.load(); },
        // Asked with the reader token free: the read state is nobody's then.
        [&] { return c.read_pending && HasOverlappedIoCompleted(&c.read_op); },
        [&](uint32_t until) { ReadReply(connection, until); });
}

// Posts the outbound connection's next read; false when the connection broke.
bool Endpoint::PostReplyRead(Connection& c) {
    c.BeginRead();
    DWORD length = 0;
    uint8_t* target = c.frames.ReadTarget(&length);
    if (!::ReadFile(c.pipe.get(), target, length, nullptr, &c.read_op)) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return false;
    }
    // Also when done at once: the operation reports its own completion.
    c.read_pending = true;
    c.Watch();
    return true;
}

// Reads replies from an outbound connection until a frame arrived, the
// deadline passed or the connection broke; hands each reply to its waiter.
// The read is left pending at the deadline: it watches the peer's end until
// the next request. Called by the holder of the link's reader token.
void Endpoint::ReadReply(const std::shared_ptr<Connection>& connection, DWORD deadline) {
    Connection& c = *connection;
    for (;;) {
        if (!c.read_pending && !PostReplyRead(c)) {
            DropConnection(connection);
            c.link->Fail();
            return;
        }
        while (!HasOverlappedIoCompleted(&c.read_op)) {
            const DWORD left = Remaining(deadline);
            if (left == 0) return;
            // The completion sets the event; a stale signal is cleared and the
            // operation's own status checked again before the next wait.
            if (::WaitForSingleObject(c.read_event.get(), left) == WAIT_OBJECT_0 &&
                !HasOverlappedIoCompleted(&c.read_op)) {
                ::ResetEvent(c.read_event.get());
            }
        }
        c.StopWatching();
        c.read_pending = false;
        DWORD moved = 0;
        const DWORD status =
            ::GetOverlappedResult(c.pipe.get(), &c.read_op, &moved, FALSE) ? 0 : ::GetLastError();
        const DWORD bytes =
            static_cast<DWORD>(c.read_op.InternalHigh);  // also set for ERROR_MORE_DATA
        // The system cancels a thread's pending reads when the thread ends:
        // the pipe is still open, so the read is posted again.
        if (status == ERROR_OPERATION_ABORTED) continue;
        size_t size = 0;
        const FrameBuffer::Outcome outcome = c.frames.Account(status, bytes, &size);
        if (outcome == FrameBuffer::kFailed) {
            DropConnection(connection);
            c.link->Fail();
            return;
        }
        if (outcome == FrameBuffer::kMore) continue;
        pontil::FrameView frame;
        if (!pontil::ParseFrame(c.frames.data(), size, &frame)) continue;
        if (frame.kind == FrameKind::kAck) {
            c.link->Acknowledged(frame.request_id);
            if (!PostReplyRead(c)) DropConnection(connection);
            return;
        }
        if (frame.kind != FrameKind::kReply) continue;
        // Late or foreign: discarded.
        if (!c.link->Replied(frame.request_id, frame.payload, frame.payload_size)) continue;
        c.frames.Trim();
        // No read is posted now: a request written while a read is pending on
        // the connection waits far longer for its reply under Wine. The next
        // request posts its read after its write; the next post puts the
        // watching read back (WatchPeer).
        return;
    }
}

CShareAgent::SendResult Endpoint::SendMsg(HWND peer, const CShareMsg& request, CShareMsg& reply) {
    if (closing_) return CShareAgent::SendResult::kRefused;
    if (!peer) return CShareAgent::SendResult::kNoPeer;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kSendTimeoutMs;
    const std::vector<uint8_t> bytes = request.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return CShareAgent::SendResult::kRefused;
    std::shared_ptr<Connection> connection = Connect(peer, deadline);
    if (!connection) return CShareAgent::SendResult::kNoPeer;

    OutboundLink& link = *connection->link;
    pontil::ReplyWaiter waiter;
    const uint32_t id = link.Expect(&waiter);
    if (!WriteFrame(connection, pontil::MakeFrame(FrameKind::kRequest, id, bytes), deadline)) {
        link.Forget(id);
        return connection->broken ? CShareAgent::SendResult::kNoPeer
                                  : CShareAgent::SendResult::kTimeout;
    }
    // The caller reads its reply itself unless another reader is at work;
    // from its return on, a late reply finds no waiter and is discarded.
    switch (link.AwaitReply(
        id, waiter, deadline, [&] { return closing_.load(); },
        [&](uint32_t until) { ReadReply(connection, until); })) {
        case OutboundLink::Awaited::kReplied: break;
        case OutboundLink::Awaited::kFailed: return CShareAgent::SendResult::kNoPeer;
        case OutboundLink::Awaited::kStopped: return CShareAgent::SendResult::kRefused;
        case OutboundLink::Awaited::kTimedOut: return CShareAgent::SendResult::kTimeout;
    }
    if (!reply.Parse(waiter.reply.data(), waiter.reply.size()))
        return CShareAgent::SendResult::kBadReply;
    reply.sender = peer;
    reply.request_id = 0;
    return CShareAgent::SendResult::kReplied;
}

bool Endpoint::ReplyMsg(const CShareMsg& request, const CShareMsg& reply) {
    if (!request.request_id || closing_) return false;
    InboundRequest entry;
    {
        SrwGuard guard(requests_lock_);
        auto it = inbound_requests_.find(request.request_id);
        if (it == inbound_requests_.end()) return false;
        entry = it->second;
        inbound_requests_.erase(it);
    }
    std::shared_ptr<Connection> connection = entry.connection.lock();
    if (!connection || connection->broken) return false;
    const std::vector<uint8_t> bytes = reply.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return false;
    return WriteFrame(connection, pontil::MakeFrame(FrameKind::kReply, entry.remote_id, bytes),
                      ::GetTickCount() + kReplyWriteWaitMs);
}

}  // namespace rezchan
