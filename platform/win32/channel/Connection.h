// One pipe connection of the channel and the buffer its frames are read into.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Registry.h"
#include "pontil/ChannelFrame.h"
#include "pontil/FrameBuffer.h"
#include "pontil/OutboundLink.h"
#include "pontil/ReadGathering.h"
#include "rezwin/Handle.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

// How long a reply or an acknowledgement may wait for its client to read: a
// client that lets them pile up loses its connection after this, so the
// endpoint thread that writes them never waits longer for one client.
constexpr DWORD kReplyWriteWaitMs = 50;

// A post or a write after one that timed out waits only this long for the peer.
constexpr DWORD kStalledWriteWaitMs = 10;

// Milliseconds left until deadline (a GetTickCount value), 0 once passed.
DWORD Remaining(DWORD deadline);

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

// pontil::FrameBuffer with the pipe's status codes.
class FrameBuffer : public pontil::FrameBuffer {
public:
    uint8_t* ReadTarget(DWORD* length) {
        size_t n = 0;
        uint8_t* target = pontil::FrameBuffer::ReadTarget(&n);
        *length = static_cast<DWORD>(n);
        return target;
    }
    Outcome Account(DWORD status, DWORD bytes, size_t* size) {
        const ReadStatus read = status == ERROR_MORE_DATA ? kReadMoreData
                                : status                  ? kReadFailed
                                                          : kReadDone;
        return pontil::FrameBuffer::Account(read, bytes, size);
    }
};

// One pipe connection, inbound (this endpoint is the server) or outbound (the
// client of a peer's pipe). Inbound reads belong to the endpoint thread;
// outbound reads (replies, acknowledgements) to the holder of the link's
// reader token; writes to the posting threads, one at a time, under
// write_lock.
struct Connection {
    Connection(rezwin::UniqueFileHandle pipe_handle, bool is_outbound);
    // An outbound read still pending is cancelled; one that does not
    // complete keeps its memory for the life of the process.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool usable() const { return pipe && read_event && write_event; }

    rezwin::UniqueFileHandle pipe;
    const bool outbound;
    // Outbound: who reads, the flow-control window and the requests waiting
    // for replies. Null inbound.
    const std::unique_ptr<OutboundLink> link;
    HWND peer_window = nullptr;  // outbound: the peer's window
    DWORD peer_pid = 0;          // the process at the other end, from the system
    HWND sender = nullptr;       // inbound: the authenticated sender, or null
    // Inbound, endpoint thread: the record of the name the sender proved, open
    // while the connection lives (closed in Endpoint::CloseInbound), and its
    // owner word then.
    NameRecordView sender_record;
    OwnerWord sender_owner = 0;
    bool hello_seen = false;  // inbound: a valid hello came first
    DWORD accepted_tick = 0;  // inbound: when the connection was accepted
    std::atomic<bool> broken{false};
    // Inbound (endpoint thread): posts and requests handled, for the
    // acknowledgements of flow control (pontil/ChannelFrame.h).
    uint32_t frames_handled = 0;
    // Inbound (endpoint thread): whether the next read lets a stream of posts
    // gather first (pontil/ReadGathering.h).
    pontil::ReadGathering gathering;
    // Inbound (endpoint thread): frames read and not yet delivered.
    std::vector<std::vector<uint8_t>> held;

    // Reads: the endpoint thread's (inbound) or the reader token's holder's
    // (outbound). The operation and its buffer live apart, so that an
    // operation the system never finishes can keep them.
    struct ReadState {
        OVERLAPPED op{};
        FrameBuffer frames;
    };
    std::unique_ptr<ReadState> read_state{new ReadState};
    OVERLAPPED& read_op = read_state->op;
    FrameBuffer& frames = read_state->frames;
    rezwin::UniqueHandle read_event;
    bool read_pending = false;

    // A pending read completes when the peer's end breaks (the peer ended or
    // closed its endpoint), so while one is posted and not yet consumed, its
    // status tells any thread whether that end is open. Outbound, the read is
    // left pending after a post (not after a reply: see ReadReply); inbound,
    // the endpoint thread keeps one pending between frames. The reader says
    // when the operation is its own (BeginRead, StopWatching) and when it is
    // posted (Watch); watch_seq_ is odd meanwhile, and a check that saw it
    // change discards what it read.
    void BeginRead() {
        StopWatching();
        __atomic_store_n(&read_op.Internal, 0, __ATOMIC_RELAXED);
        read_op.InternalHigh = 0;
        read_op.Offset = 0;
        read_op.OffsetHigh = 0;
        read_op.hEvent = read_event.get();
    }
    void StopWatching() {
        const uint32_t seq = watch_seq_.load(std::memory_order_relaxed);
        if (seq & 1) return;
        watch_seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void Watch() {
        const uint32_t seq = watch_seq_.load(std::memory_order_relaxed);
        if (seq & 1) watch_seq_.store(seq + 1, std::memory_order_release);
    }
    // The peer's end is known open (a posted read is still pending): memory
    // reads, from any thread, no system call.
    bool Watched() const {
        const uint32_t before = watch_seq_.load(std::memory_order_acquire);
        if ((before & 1) || broken.load(std::memory_order_acquire)) return false;
        const ULONG_PTR status = __atomic_load_n(&read_op.Internal, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_acquire);
        return status == static_cast<ULONG_PTR>(STATUS_PENDING) &&
               watch_seq_.load(std::memory_order_relaxed) == before;
    }

    // Writes: write_op belongs to the thread that set writing.
    rezwin::UniqueHandle write_event;
    rezwin::SrwLock write_lock;
    CONDITION_VARIABLE write_done = CONDITION_VARIABLE_INIT;
    OVERLAPPED write_op{};
    bool writing GUARDED_BY(write_lock) = false;  // a thread owns write_op
    bool stalled GUARDED_BY(write_lock) = false;  // the last write timed out

private:
    bool Watching() const { return (watch_seq_.load(std::memory_order_relaxed) & 1) == 0; }
    std::atomic<uint32_t> watch_seq_{1};
};

// Lets go of an object on purpose, never freeing it: the system may still
// write into it.
template <typename T>
void Abandon(std::unique_ptr<T>& owner) {
    static_cast<void>(owner.release());
}

// An operation the system never finished may still write into the
// connection's memory: the connection is kept for the life of the process.
void KeepForever(const std::shared_ptr<Connection>& connection);

// Waits for an overlapped operation on event; one that does not finish by the
// deadline is cancelled. Returns the final status (0 success) and the bytes
// moved; false when even the cancellation did not finish (the OVERLAPPED must
// then stay untouched).
bool FinishOverlapped(HANDLE pipe, OVERLAPPED* op, HANDLE event, DWORD wait_ms, DWORD* status,
                      DWORD* bytes);

}  // namespace rezchan
