// The channel's pipe connections: what both kinds have (the pipe, the writer,
// the watch on the peer's end), the inbound connection the endpoint thread
// owns and the outbound one whose reads belong to its link's reader token.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Overlapped.h"
#include "Registry.h"
#include "ThreadRole.h"
#include "pontil/ChannelFrame.h"
#include "pontil/FrameBuffer.h"
#include "pontil/OutboundLink.h"
#include "pontil/ReadGathering.h"
#include "rezwin/Handle.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

class Endpoint;

// How long a reply or an acknowledgement may wait for its client to read: a
// client that lets them pile up loses its connection after this, so the
// endpoint thread that writes them never waits longer for one client.
constexpr DWORD kReplyWriteWaitMs = 50;

// A post or a write after one that timed out waits only this long for the peer.
constexpr DWORD kStalledWriteWaitMs = 10;

// The performance counter in microseconds: cheap enough to read on every
// read of the endpoint thread.
int64_t NowMicros();

// The lock of an outbound connection's owner (pontil/OutboundLink.h).
struct SrwSync {
    using Mutex = rezwin::SrwLock;
    using Lock = rezwin::SrwGuard;
    using Condition = CONDITION_VARIABLE;
    static void Wait(Lock& lock, Condition& condition, uint32_t ms) { lock.Wait(condition, ms); }
    static void WakeAll(Condition& condition) { ::WakeAllConditionVariable(&condition); }
    static uint32_t Now() { return ::GetTickCount(); }
};
using OutboundLink = pontil::OutboundLink<SrwSync>;
using ReaderToken = OutboundLink::ReaderToken;

// pontil::FrameBuffer with the pipe's status codes.
class FrameBuffer : public pontil::FrameBuffer {
public:
    uint8_t* ReadTarget(DWORD* length) {
        size_t n = 0;
        uint8_t* target = pontil::FrameBuffer::ReadTarget(&n);
        *length = static_cast<DWORD>(n);
        return target;
    }
    Outcome Account(const IoResult& read, size_t* size) {
        const ReadStatus status = read.status == ERROR_MORE_DATA ? kReadMoreData
                                  : read.status                  ? kReadFailed
                                                                 : kReadDone;
        return pontil::FrameBuffer::Account(status, read.bytes, size);
    }
};

// Frames read and not yet delivered, back to back in one buffer that keeps
// its room from batch to batch (no allocation per frame).
class HeldFrames {
public:
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    void Add(const uint8_t* data, size_t size) {
        bytes_.insert(bytes_.end(), data, data + size);
        ends_.push_back(bytes_.size());
    }
    const uint8_t* Frame(size_t i, size_t* size) const {
        const size_t begin = i ? ends_[i - 1] : 0;
        *size = ends_[i] - begin;
        return bytes_.data() + begin;
    }
    void Clear() {
        bytes_.clear();
        ends_.clear();
    }
    void Swap(HeldFrames& other) {
        bytes_.swap(other.bytes_);
        ends_.swap(other.ends_);
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> ends_;
};

// Whether the peer's end of a connection is known open, asked from any thread
// without a system call. A read left pending completes when the peer's end
// breaks (the peer ended or closed its endpoint), so while the reader has
// one posted and not yet taken, that operation's status says it. The reader
// shows the operation only once the system has it and hides it before it
// touches the OVERLAPPED again; others read its status, with the documented
// poll (HasOverlappedIoCompleted), only while it is shown, under the lock.
class EndWatch {
public:
    void Show(const OVERLAPPED* op) EXCLUDES(lock_) {
        rezwin::SrwGuard guard(lock_);
        op_ = op;
    }
    void Hide() EXCLUDES(lock_) {
        rezwin::SrwGuard guard(lock_);
        op_ = nullptr;
    }
    bool Open() const EXCLUDES(lock_) {
        rezwin::SrwGuard guard(lock_);
        return op_ && !HasOverlappedIoCompleted(op_);
    }

private:
    friend class Endpoint;  // names lock_ in the channel's lock order
    mutable rezwin::SrwLock lock_;
    const OVERLAPPED* op_ GUARDED_BY(lock_) = nullptr;
};

// A connection's reads into its frame buffer, one at a time, each shown to
// the connection's watch while it is pending.
class PipeRead {
public:
    explicit PipeRead(EndWatch* watch) : watch_(watch) {}
    bool usable() const { return op_.usable(); }
    FrameBuffer& frames() { return op_.buffer(); }
    HANDLE event() const { return op_.event(); }

    // Starts the next read: ERROR_IO_PENDING when it is left pending (and
    // shown), 0 or ERROR_MORE_DATA when it finished at once (its result is
    // then Take's), any other error when the read could not be made.
    DWORD Start(HANDLE pipe);
    // A read was started and its result not yet taken.
    bool pending() const { return pending_; }
    bool Completed() const { return op_.Completed(); }
    // Until the pending read completed or deadline passed; true when it did.
    bool WaitUntil(DWORD deadline) const { return op_.WaitUntil(deadline); }
    // The completed read's result; from here no read is pending.
    IoResult Take(HANDLE pipe);
    // The pending read may still run: its block is given up.
    void Abandon() { op_.Abandon(); }
    // A read still running is cancelled; one that does not complete keeps
    // its memory for the life of the process. Only a started read is asked:
    // one the system refused at once may never report itself complete.
    void Discard(HANDLE pipe) {
        watch_->Hide();
        if (pending_) op_.Discard(pipe);
    }

private:
    EndWatch* const watch_;
    Overlapped<FrameBuffer> op_;
    bool pending_ = false;
};

// Frames written on a connection: by whichever thread writes, one at a time,
// each whole within its bound or cancelled.
class FrameWriter {
public:
    bool usable() const { return op_.usable(); }

    // Waits for the writer's turn until deadline; false at the deadline or
    // when broken became true. was_stalled: the last write timed out.
    bool Begin(DWORD deadline, const std::atomic<bool>& broken, bool* was_stalled) EXCLUDES(lock_);
    // The turn's frame, made in place: the bytes belong to the operation, so
    // a write that is never finished keeps them.
    std::vector<uint8_t>& frame() { return op_.buffer(); }
    // The holder of the turn writes its frame, waiting up to wait_ms for the
    // peer to take it; false when even the write's cancellation did not
    // finish (the writer is then never used again).
    bool Write(HANDLE pipe, DWORD wait_ms, IoResult* result);
    // Ends the turn: stalled says whether this write timed out, broken is set
    // when give_up; waiters are woken.
    void End(bool stalled, bool give_up, std::atomic<bool>* broken) EXCLUDES(lock_);
    // Until no write is under way (the connection is broken, so none starts).
    void AwaitIdle() EXCLUDES(lock_);

private:
    friend class Endpoint;  // names lock_ in the channel's lock order
    rezwin::SrwLock lock_;
    CONDITION_VARIABLE done_ = CONDITION_VARIABLE_INIT;
    bool writing_ GUARDED_BY(lock_) = false;  // a thread has the turn, and op_
    bool stalled_ GUARDED_BY(lock_) = false;  // the last write timed out
    Overlapped<std::vector<uint8_t>> op_;
};

// What both kinds of connection have.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    HANDLE pipe() const { return pipe_.get(); }
    // The process at the other end, as the system reports it.
    DWORD peer_pid() const { return peer_pid_; }
    // The peer's end is known open (EndWatch).
    bool Watched() const { return !broken.load() && watch_.Open(); }

    std::atomic<bool> broken{false};
    FrameWriter writer;

protected:
    Connection(rezwin::UniqueFileHandle pipe, DWORD peer_pid)
        : pipe_(std::move(pipe)), peer_pid_(peer_pid) {}
    ~Connection() = default;

    rezwin::UniqueFileHandle pipe_;
    const DWORD peer_pid_;
    EndWatch watch_;
};

// A client's connection to this endpoint's pipe: read, authenticated and
// closed by the endpoint thread alone; written also by ReplyMsg's callers.
class InboundConnection : public Connection {
public:
    InboundConnection(rezwin::UniqueFileHandle pipe, DWORD peer_pid, DWORD accepted)
        : Connection(std::move(pipe), peer_pid), accepted_tick(accepted), read(&watch_) {}
    ~InboundConnection() { read.Discard(pipe()); }
    bool usable() const REQUIRES(endpoint_thread) {
        return pipe_ && writer.usable() && read.usable();
    }

    // The pipe is closed now, not with the connection (Endpoint::StopInsideReceiver).
    void ClosePipe() REQUIRES(endpoint_thread) { pipe_.reset(); }

    const DWORD accepted_tick;  // when the connection was accepted
    // The authenticated sender, or null; the record of the name it proved,
    // open while the connection lives (closed in Endpoint::CloseInbound), and
    // its owner word then.
    HWND sender GUARDED_BY(endpoint_thread) = nullptr;
    NameRecordView sender_record GUARDED_BY(endpoint_thread);
    OwnerWord sender_owner GUARDED_BY(endpoint_thread) = 0;
    bool hello_seen GUARDED_BY(endpoint_thread) = false;  // a valid hello came first
    // Posts and requests handled, for the acknowledgements of flow control
    // (pontil/ChannelFrame.h).
    uint32_t frames_handled GUARDED_BY(endpoint_thread) = 0;
    // Whether the next read lets a stream of posts gather first
    // (pontil/ReadGathering.h).
    pontil::ReadGathering gathering GUARDED_BY(endpoint_thread);
    // Frames read and not yet delivered.
    HeldFrames held GUARDED_BY(endpoint_thread);
    PipeRead read GUARDED_BY(endpoint_thread);
};

// This endpoint's connection to a peer's pipe. Its replies and
// acknowledgements are read by the holder of its link's reader token, which
// alone reaches the read state.
class OutboundConnection : public Connection {
public:
    OutboundConnection(rezwin::UniqueFileHandle pipe, DWORD peer_pid, HWND window)
        : Connection(std::move(pipe), peer_pid), peer_window(window), read_(&watch_) {}
    ~OutboundConnection() { read_.Discard(pipe()); }
    bool usable() const { return pipe_ && writer.usable() && read_.usable(); }

    OutboundLink& link() { return link_; }
    PipeRead& read(const ReaderToken&) { return read_; }

    const HWND peer_window;

private:
    // Who reads, the flow-control window and the requests waiting for replies.
    OutboundLink link_{pontil::kMaxUnackedFrames, kStalledWriteWaitMs};
    PipeRead read_;
};

}  // namespace rezchan
