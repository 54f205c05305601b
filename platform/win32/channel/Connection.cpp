/*
 * Bounds how long a pipe connection waits for overlapped I/O. An operation that outlasts its tick
 * deadline is cancelled and given a second, short wait. If that fails too, its memory must outlive
 * it, which Abandon and KeepForever ensure by never freeing it.
 */
#include "Connection.h"

#include <algorithm>

namespace rezchan {
namespace {

// A cancelled operation completes in well under a millisecond.
constexpr DWORD kCancelWaitMs = 2000;

}  // namespace

DWORD Remaining(DWORD deadline) {
    // Unsigned subtraction survives the tick counter's wrap: deadline 5 at tick 0xFFFFFFFB leaves
    // 10. A passed deadline turns negative as signed, so waits must stay below 2^31 ms.
    const DWORD left = deadline - ::GetTickCount();
    return static_cast<int32_t>(left) > 0 ? left : 0;
}

int64_t NowMicros() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    // Seconds and remainder are scaled apart because counter * 1000000 could overflow. At
    // frequency 10000000, a count of 25000000 gives 2000000 + 500000.
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

Connection::Connection(rezwin::UniqueFileHandle pipe_handle, bool is_outbound)
    : pipe(std::move(pipe_handle)),
      outbound(is_outbound),
      link(is_outbound ? new OutboundLink(pontil::kMaxUnackedFrames, kStalledWriteWaitMs)
                       : nullptr),
      read_event(rezwin::MakeEvent(true)),
      write_event(rezwin::MakeEvent(true)) {}

Connection::~Connection() {
    if (!Watching() || HasOverlappedIoCompleted(&read_op)) return;
    ::CancelIoEx(pipe.get(), &read_op);
    const DWORD deadline = ::GetTickCount() + kCancelWaitMs;
    while (!HasOverlappedIoCompleted(&read_op) && Remaining(deadline) > 0) {
        ::WaitForSingleObject(read_event.get(), Remaining(deadline));
    }
    if (!HasOverlappedIoCompleted(&read_op)) Abandon(read_state);
}

void KeepForever(const std::shared_ptr<Connection>& connection) {
    // This heap copy is never deleted, so the count cannot reach zero and ~Connection never runs.
    new std::shared_ptr<Connection>(connection);
}

bool FinishOverlapped(HANDLE pipe, OVERLAPPED* op, HANDLE event, DWORD wait_ms, DWORD* status,
                      DWORD* bytes) {
    DWORD deadline = ::GetTickCount() + wait_ms;
    bool cancelled = false;
    while (!HasOverlappedIoCompleted(op)) {
        const DWORD left = Remaining(deadline);
        if (left == 0) {
            // The cancellation has also used up kCancelWaitMs; status and bytes stay unwritten.
            if (cancelled) return false;
            ::CancelIoEx(pipe, op);
            cancelled = true;
            deadline = ::GetTickCount() + kCancelWaitMs;
            continue;
        }
        // The completion sets the event; a stale signal is cleared and the
        // operation's own status checked again before the next wait.
        if (::WaitForSingleObject(event, left) == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(op))
            ::ResetEvent(event);
    }
    DWORD moved = 0;
    *status = ::GetOverlappedResult(pipe, op, &moved, FALSE) ? 0 : ::GetLastError();
    *bytes = static_cast<DWORD>(op->InternalHigh);  // also set for ERROR_MORE_DATA
    return true;
}

}  // namespace rezchan
