#include "Overlapped.h"

namespace rezchan {
namespace {

// How long a cancelled operation is waited for. One completes within a
// millisecond (a pipe write 0.3 ms under Wine); this bound only keeps a
// thread from waiting forever for one that never does, whose block is then
// given up.
constexpr DWORD kCancelWaitMs = 2000;

}  // namespace

namespace overlapped {

bool WaitUntil(const OVERLAPPED& op, HANDLE event, DWORD deadline) {
    while (!HasOverlappedIoCompleted(&op)) {
        const DWORD left = Remaining(deadline);
        if (left == 0) return false;
        // The completion sets the event; a stale signal is cleared and the
        // operation's own status checked again before the next wait.
        if (::WaitForSingleObject(event, left) == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&op))
            ::ResetEvent(event);
    }
    return true;
}

IoResult Result(HANDLE file, OVERLAPPED& op) {
    IoResult result;
    DWORD moved = 0;
    result.status = ::GetOverlappedResult(file, &op, &moved, FALSE) ? 0 : ::GetLastError();
    result.bytes = static_cast<DWORD>(op.InternalHigh);  // also set for ERROR_MORE_DATA
    return result;
}

bool Cancel(HANDLE file, OVERLAPPED& op, HANDLE event) {
    ::CancelIoEx(file, &op);
    return WaitUntil(op, event, ::GetTickCount() + kCancelWaitMs);
}

bool Finish(HANDLE file, OVERLAPPED& op, HANDLE event, DWORD wait_ms, IoResult* result) {
    if (!WaitUntil(op, event, ::GetTickCount() + wait_ms) && !Cancel(file, op, event)) return false;
    *result = Result(file, op);
    return true;
}

}  // namespace overlapped
}  // namespace rezchan
