// One overlapped operation at a time on a pipe, with everything the system
// touches while it runs: the OVERLAPPED, its event and the buffer. They live
// in one block, which is given up, never freed, when an operation does not
// finish: the system may still write into it and signal its event.
#pragma once
#include <windows.h>

#include <memory>
#include <utility>

#include "pontil/Ticks.h"
#include "rezwin/Handle.h"

namespace rezchan {

// Milliseconds left until deadline (a GetTickCount value), 0 once passed.
inline DWORD Remaining(DWORD deadline) { return pontil::TicksLeft(deadline, ::GetTickCount()); }

// How an operation ended: status 0 on success, else the Win32 error
// (ERROR_MORE_DATA: a message read in part); the bytes it moved, also then.
struct IoResult {
    DWORD status = 0;
    DWORD bytes = 0;
};

// The steps shared by every kind of buffer.
namespace overlapped {
// Until op completed or deadline passed; true when it completed.
bool WaitUntil(const OVERLAPPED& op, HANDLE event, DWORD deadline);
// The outcome of a completed op.
IoResult Result(HANDLE file, OVERLAPPED& op);
// Waits for op up to wait_ms, then cancels it and waits for the
// cancellation; false when even that did not finish.
bool Finish(HANDLE file, OVERLAPPED& op, HANDLE event, DWORD wait_ms, IoResult* result);
// Cancels op and waits briefly for it; false when it did not finish.
bool Cancel(HANDLE file, OVERLAPPED& op, HANDLE event);
}  // namespace overlapped

struct NoBuffer {};

template <class Buffer>
class Overlapped {
public:
    Overlapped() : block_(new Block) { block_->event = rezwin::MakeEvent(true); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    // The owner makes sure no operation runs when it goes (Discard).
    ~Overlapped() = default;

    bool usable() const { return block_ && block_->event; }
    Buffer& buffer() { return block_->buffer; }
    HANDLE event() const { return block_->event.get(); }
    // A cleared OVERLAPPED with the event, for the next operation.
    OVERLAPPED* Next() {
        block_->op = OVERLAPPED{};
        block_->op.hEvent = event();
        return &block_->op;
    }
    const OVERLAPPED& op() const { return block_->op; }
    bool Completed() const { return HasOverlappedIoCompleted(&block_->op); }
    bool WaitUntil(DWORD deadline) const {
        return overlapped::WaitUntil(block_->op, event(), deadline);
    }
    IoResult Result(HANDLE file) { return overlapped::Result(file, block_->op); }
    bool Finish(HANDLE file, DWORD wait_ms, IoResult* result) {
        return overlapped::Finish(file, block_->op, event(), wait_ms, result);
    }
    // Asks for the running operation's cancellation; its completion comes later.
    void StartCancel(HANDLE file) { ::CancelIoEx(file, &block_->op); }
    // Lets go of the block without freeing it: the operation may still run.
    void Abandon() { static_cast<void>(block_.release()); }
    // Cancels a running operation and gives its block up when the
    // cancellation does not finish.
    void Discard(HANDLE file) {
        if (block_ && !Completed() && !overlapped::Cancel(file, block_->op, event())) Abandon();
    }

private:
    struct Block {
        OVERLAPPED op{};
        rezwin::UniqueHandle event;
        Buffer buffer{};
    };
    std::unique_ptr<Block> block_;
};

}  // namespace rezchan
