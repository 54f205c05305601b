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

// Connection attempts that met another process's instance under the peer's
// pipe name. A busy pipe is tried again until the deadline: a process that
// connects in a loop can take each instance as it comes, and a fixed count
// of tries ran out within a few hundred milliseconds against one.
constexpr int kConnectAttempts = 16;
// Longest wait for a busy pipe instance to become free, per attempt.
constexpr DWORD kBusyPipeWaitMs = 50;
}  // namespace

std::shared_ptr<OutboundConnection> Endpoint::LiveOutbound(HWND peer) {
    auto it = outbound_.find(peer);
    if (it == outbound_.end()) return nullptr;
    if (!it->second->broken) return it->second;
    outbound_.erase(it);
    return nullptr;
}

std::shared_ptr<OutboundConnection> Endpoint::Connect(HWND peer, DWORD deadline) {
    {
        SrwGuard guard(outbound_lock_);
        if (std::shared_ptr<OutboundConnection> live = LiveOutbound(peer)) return live;
    }
    SrwGuard connecting(connect_lock_);
    {
        SrwGuard guard(outbound_lock_);
        if (std::shared_ptr<OutboundConnection> live = LiveOutbound(peer)) return live;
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
    for (int attempt = 0; attempt < kConnectAttempts && Remaining(deadline) > 0 && !closing_;) {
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
            ++attempt;
            continue;  // someone else's instance under the peer's pipe name: leave without a word
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return nullptr;
        auto connection = std::make_shared<OutboundConnection>(std::move(pipe), pid, peer);
        if (!connection->usable()) return nullptr;
        if (!WriteFrame(connection, FrameKind::kHello, 0, pontil::HelloPayload(name_), deadline))
            return nullptr;
        // Nobody else knows the connection yet: the token is free.
        bool posted = false;
        connection->link().WithIdleToken(
            [&](const ReaderToken& token) { posted = PostReplyRead(*connection, token); });
        if (!posted) return nullptr;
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

void Endpoint::DropOutbound(const std::shared_ptr<OutboundConnection>& connection) {
    connection->broken = true;
    SrwGuard guard(outbound_lock_);
    auto it = outbound_.find(connection->peer_window);
    if (it != outbound_.end() && it->second == connection) outbound_.erase(it);
}

bool Endpoint::WriteFrame(const std::shared_ptr<OutboundConnection>& connection, FrameKind kind,
                          uint32_t request_id, const std::vector<uint8_t>& payload,
                          DWORD deadline) {
    OutboundConnection& c = *connection;
    const bool success = WriteOn(c, &c.link(), kind, request_id, &payload, deadline);
    if (c.broken) DropOutbound(connection);
    return success;
}

bool Endpoint::WriteFrame(InboundConnection& c, FrameKind kind, uint32_t request_id,
                          const std::vector<uint8_t>& payload, DWORD deadline) {
    const bool success = WriteOn(c, nullptr, kind, request_id, &payload, deadline);
    // The endpoint thread closes it.
    if (c.broken && !thread_.IsCurrent()) ::SetEvent(wake_event_.get());
    return success;
}

bool Endpoint::WriteAck(InboundConnection& c, uint32_t count) {
    return WriteOn(c, nullptr, FrameKind::kAck, count, nullptr,
                   ::GetTickCount() + kReplyWriteWaitMs);
}

bool Endpoint::WriteOn(Connection& c, OutboundLink* link, FrameKind kind, uint32_t word,
                       const std::vector<uint8_t>* payload, DWORD deadline) {
    bool was_stalled = false;
    if (!c.writer.Begin(deadline, c.broken, &was_stalled)) return false;
    if (payload) pontil::EncodeFrame(kind, word, *payload, &c.writer.frame());
    else pontil::EncodeAck(word, &c.writer.frame());
    // Posts and requests are counted before the write, so that their
    // acknowledgement never comes first.
    const bool outbound = link != nullptr;
    OutboundLink* counted = pontil::CountsForWindow(kind) ? link : nullptr;
    if (counted) counted->CountSent();
    // When the peer's buffer is full, a reading peer frees it at once, a
    // hung one never; after one timeout, later writes wait only briefly.
    const DWORD wait_ms =
        was_stalled ? std::min(Remaining(deadline), kStalledWriteWaitMs) : Remaining(deadline);
    const size_t size = c.writer.frame().size();
    IoResult result;
    const bool finished = c.writer.Write(c.pipe(), wait_ms, &result);
    const bool success = finished && result.status == 0 && result.bytes == size;
    if (!success && counted) counted->CountUnsent();
    const bool stalled = finished && result.status == ERROR_OPERATION_ABORTED;
    // A timed-out post leaves the connection to a slow peer open; an
    // inbound connection whose reply was not taken is given up. One whose
    // peer closed its end is not: what the peer wrote before is still read,
    // and the read that finds the end of it closes the connection. A write
    // never finished leaves the writer unusable: the connection goes.
    const bool peer_closed = result.status == ERROR_BROKEN_PIPE || result.status == ERROR_NO_DATA ||
                             result.status == ERROR_PIPE_NOT_CONNECTED;
    const bool give_up = !success && (outbound ? !stalled : !peer_closed);
    c.writer.End(stalled, give_up, &c.broken);
    return success;
}

CShareAgent::PostResult Endpoint::PutMsg(HWND peer, const CShareMsg& msg) {
    using Result = CShareAgent::PostResult;
    if (closing_) return Result::kRefused;
    if (!peer) return Result::kNoPeer;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kPostTimeoutMs;
    const std::vector<uint8_t> bytes = msg.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return Result::kTooLarge;
    std::shared_ptr<OutboundConnection> connection = Connect(peer, deadline);
    if (!connection) return Result::kNoPeer;
    if (!AwaitWindow(connection, deadline) ||
        !WriteFrame(connection, FrameKind::kPost, 0, bytes, deadline)) {
        return connection->broken ? Result::kConnectionLost : Result::kTimeout;
    }
    WatchPeer(connection);
    return Result::kPosted;
}

// Leaves a read pending on an outbound connection that has none, unless a
// reader is at work: it watches the peer's end (see Connection::Watched).
void Endpoint::WatchPeer(const std::shared_ptr<OutboundConnection>& connection) {
    OutboundConnection& c = *connection;
    c.link().WithIdleToken([&](const ReaderToken& token) {
        // An acknowledgement that came during the write is taken now, not at
        // the next post: until then the completed read watches nothing, and
        // each lookup in between would miss its remembered answer.
        PipeRead& read = c.read(token);
        if (read.pending() && read.Completed()) ReadReply(connection, token, ::GetTickCount());
        if (read.pending() || c.broken) return;
        if (!PostReplyRead(c, token)) {
            DropOutbound(connection);
            c.link().Fail();
        }
    });
}

bool Endpoint::AwaitWindow(const std::shared_ptr<OutboundConnection>& connection, DWORD deadline) {
    OutboundConnection& c = *connection;
    return c.link().AwaitWindow(
        deadline, [&] { return c.broken.load(); },
        [&](const ReaderToken& token) {
            PipeRead& read = c.read(token);
            return read.pending() && read.Completed();
        },
        [&](const ReaderToken& token, uint32_t until) { ReadReply(connection, token, until); });
}

bool Endpoint::PostReplyRead(OutboundConnection& c, const ReaderToken& token) {
    const DWORD err = c.read(token).Start(c.pipe());
    return err == 0 || err == ERROR_MORE_DATA || err == ERROR_IO_PENDING;
}

// Reads replies from an outbound connection until a frame arrived, the
// deadline passed or the connection broke; hands each reply to its waiter.
// The read is left pending at the deadline: it watches the peer's end until
// the next request.
void Endpoint::ReadReply(const std::shared_ptr<OutboundConnection>& connection,
                         const ReaderToken& token, DWORD deadline) {
    OutboundConnection& c = *connection;
    PipeRead& read = c.read(token);
    for (;;) {
        if (!read.pending() && !PostReplyRead(c, token)) {
            DropOutbound(connection);
            c.link().Fail();
            return;
        }
        if (!read.WaitUntil(deadline)) return;
        const IoResult result = read.Take(c.pipe());
        // The system cancels a thread's pending reads when the thread ends:
        // the pipe is still open, so the read is posted again.
        if (result.status == ERROR_OPERATION_ABORTED) continue;
        size_t size = 0;
        const FrameBuffer::Outcome outcome = read.frames().Account(result, &size);
        if (outcome == FrameBuffer::kFailed) {
            DropOutbound(connection);
            c.link().Fail();
            return;
        }
        if (outcome == FrameBuffer::kMore) continue;
        pontil::FrameView frame;
        if (!pontil::ParseFrame(read.frames().data(), size, &frame)) continue;
        if (frame.kind == FrameKind::kAck) {
            c.link().Acknowledged(frame.acknowledged);
            if (!PostReplyRead(c, token)) DropOutbound(connection);
            return;
        }
        if (frame.kind != FrameKind::kReply) continue;
        // Late or foreign: discarded.
        if (!c.link().Replied(frame.request_id, frame.payload, frame.payload_size)) continue;
        read.frames().Trim();
        // No read is posted now: a request written while a read is pending on
        // the connection waits far longer for its reply under Wine. The next
        // request posts its read after its write; the next post puts the
        // watching read back (WatchPeer).
        return;
    }
}

namespace {
// Ends the flush of the thread it names (FlushFileBuffers is synchronous).
VOID CALLBACK CancelFlush(PVOID thread, BOOLEAN) { ::CancelSynchronousIo(thread); }
}  // namespace

// FlushFileBuffers on a pipe returns once the other end has read everything
// written to it, or fails when the pipe breaks; a timer-queue timer cancels
// it at the bound. Deleting the timer waits for a cancel in progress, so none
// reaches this thread's later I/O.
bool Endpoint::Flush(HWND peer, DWORD timeout_ms) {
    if (closing_ || !peer) return false;
    std::shared_ptr<OutboundConnection> connection;
    {
        SrwGuard guard(outbound_lock_);
        auto it = outbound_.find(peer);
        if (it == outbound_.end()) return true;  // nothing handed over is outstanding
        connection = it->second;
    }
    if (connection->broken) return false;
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                           &self, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    rezwin::UniqueHandle thread(self);
    HANDLE timer = nullptr;
    if (!::CreateTimerQueueTimer(&timer, nullptr, CancelFlush, thread.get(), timeout_ms, 0,
                                 WT_EXECUTEONLYONCE))
        return false;
    const BOOL flushed = ::FlushFileBuffers(connection->pipe());
    ::DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    return flushed && !connection->broken;
}

CShareAgent::SendResult Endpoint::SendMsg(HWND peer, const CShareMsg& request, CShareMsg& reply) {
    if (closing_) return CShareAgent::SendResult::kRefused;
    if (!peer) return CShareAgent::SendResult::kNoPeer;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kSendTimeoutMs;
    const std::vector<uint8_t> bytes = request.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return CShareAgent::SendResult::kRefused;
    std::shared_ptr<OutboundConnection> connection = Connect(peer, deadline);
    if (!connection) return CShareAgent::SendResult::kNoPeer;

    OutboundLink& link = connection->link();
    pontil::ReplyWaiter waiter;
    const uint32_t id = link.Expect(&waiter);
    if (!WriteFrame(connection, FrameKind::kRequest, id, bytes, deadline)) {
        link.Forget(id);
        return connection->broken ? CShareAgent::SendResult::kNoPeer
                                  : CShareAgent::SendResult::kTimeout;
    }
    // The caller reads its reply itself unless another reader is at work;
    // from its return on, a late reply finds no waiter and is discarded.
    switch (link.AwaitReply(
        id, waiter, deadline, [&] { return closing_.load(); },
        [&](const ReaderToken& token, uint32_t until) { ReadReply(connection, token, until); })) {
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
    std::shared_ptr<InboundConnection> connection = entry.connection.lock();
    if (!connection || connection->broken) return false;
    const std::vector<uint8_t> bytes = reply.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return false;
    return WriteFrame(*connection, FrameKind::kReply, entry.remote_id, bytes,
                      ::GetTickCount() + kReplyWriteWaitMs);
}

}  // namespace rezchan
