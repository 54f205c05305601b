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
#include "rezwin/Handle.h"

namespace rezchan {

// How long a reply or an acknowledgement may wait for its client to read: a
// client that lets them pile up loses its connection after this, so the
// endpoint thread that writes them never waits longer for one client.
constexpr DWORD kReplyWriteWaitMs = 50;

// Milliseconds left until deadline (a GetTickCount value), 0 once passed.
DWORD Remaining(DWORD deadline);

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
        const ReadStatus read = status == ERROR_MORE_DATA ? kReadMoreData : status ? kReadFailed : kReadDone;
        return pontil::FrameBuffer::Account(read, bytes, size);
    }
};

// One pipe connection, inbound (this endpoint is the server) or outbound (the
// client of a peer's pipe). Inbound reads belong to the endpoint thread;
// outbound reads (replies) to the SendMsg callers, one at a time; writes to
// the posting threads, one at a time, under write_lock.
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
    HWND peer_window = nullptr;    // outbound: the peer's window
    DWORD peer_pid = 0;            // the process at the other end, from the system
    HWND sender = nullptr;         // inbound: the authenticated sender, or null
    // Inbound, endpoint thread: the record of the name the sender proved, open
    // while the connection lives (closed in Endpoint::CloseInbound), and its
    // owner word then.
    NameRecordView sender_record;
    OwnerWord sender_owner = 0;
    bool hello_seen = false;       // inbound: a valid hello came first
    DWORD accepted_tick = 0;       // inbound: when the connection was accepted
    std::atomic<bool> broken{false};

    // Flow control (pontil/ChannelFrame.h). Outbound: posts and requests
    // written, and the count the peer last acknowledged; window_stalled
    // (under the endpoint's requests lock) while the last wait for an
    // acknowledgement timed out. Inbound (endpoint thread): posts and
    // requests handled.
    std::atomic<uint32_t> frames_sent{0};
    std::atomic<uint32_t> frames_acked{0};
    bool window_stalled = false;
    uint32_t frames_handled = 0;
    uint32_t Unacknowledged() const {
        return frames_sent.load(std::memory_order_acquire) - frames_acked.load(std::memory_order_acquire);
    }

    // Reads: the endpoint thread (inbound) or the reply reader (outbound).
    // The operation and its buffer live apart, so that an operation the
    // system never finishes can keep them.
    struct ReadState {
        OVERLAPPED op{};
        FrameBuffer frames;
    };
    std::unique_ptr<ReadState> read_state{new ReadState};
    OVERLAPPED& read_op = read_state->op;
    FrameBuffer& frames = read_state->frames;
    rezwin::UniqueHandle read_event;
    bool read_pending = false;
    bool reply_reader_busy = false;  // outbound: a SendMsg caller reads, under the requests lock
    // A pending read completes when the peer's end breaks (the peer ended or
    // closed its endpoint). True while a read is posted and not yet consumed;
    // see Watched(). Outbound, the read is left pending after a post (not
    // after a reply: see ReadReply); inbound, the endpoint thread keeps one
    // pending between frames.
    std::atomic<bool> watching{false};
    // The peer's end is known open (a read is pending), read without a system
    // call from any thread; a torn read of the operation errs to false.
    bool Watched() const {
        return !broken.load(std::memory_order_acquire) && watching.load(std::memory_order_acquire) &&
               !HasOverlappedIoCompleted(&read_op);
    }

    // Writes, under write_lock.
    rezwin::UniqueHandle write_event;
    SRWLOCK write_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE write_done = CONDITION_VARIABLE_INIT;
    OVERLAPPED write_op{};
    bool writing = false;  // a thread owns write_op
    bool stalled = false;  // the last write timed out
};

// An operation the system never finished may still write into the
// connection's memory: the connection is kept for the life of the process.
void KeepForever(const std::shared_ptr<Connection>& connection);

// Waits for an overlapped operation on event; one that does not finish by the
// deadline is cancelled. Returns the final status (0 success) and the bytes
// moved; false when even the cancellation did not finish (the OVERLAPPED must
// then stay untouched).
bool FinishOverlapped(HANDLE pipe, OVERLAPPED* op, HANDLE event, DWORD wait_ms, DWORD* status, DWORD* bytes);

}  // namespace rezchan
