/*
 * Moves bytes through a connection's overlapped pipe operations, one read and one write at a time.
 * A read goes from Start to Take, and the watch sees it only while it is pending in between. A
 * writer calls Begin, fills the frame, then calls Write and End; Write holds no lock, as the turn
 * alone guards the operation.
 */
#include "Connection.h"

namespace rezchan {

int64_t NowMicros() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    // Seconds and remainder are scaled apart so that the product stays within 64 bits: at 10000000
    // ticks a second, 25000000 ticks give 2000000 + 500000.
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

DWORD PipeRead::Start(HANDLE pipe) {
    watch_->Hide();
    DWORD length = 0;
    uint8_t* target = frames().ReadTarget(&length);
    const DWORD err = ::ReadFile(pipe, target, length, nullptr, op_.Next()) ? 0 : ::GetLastError();
    // Done at once too, the operation reports its own completion.
    pending_ = err == 0 || err == ERROR_MORE_DATA || err == ERROR_IO_PENDING;
    if (err == ERROR_IO_PENDING) watch_->Show(&op_.op());
    return err;
}

IoResult PipeRead::Take(HANDLE pipe) {
    watch_->Hide();
    pending_ = false;
    return op_.Result(pipe);
}

bool FrameWriter::Begin(DWORD deadline, const std::atomic<bool>& broken, bool* was_stalled) {
    rezwin::SrwGuard guard(lock_);
    while (writing_) {
        const DWORD left = Remaining(deadline);
        if (left == 0) return false;
        guard.Wait(done_, left);
    }
    if (broken || !op_.usable()) return false;
    writing_ = true;
    *was_stalled = stalled_;
    return true;
}

bool FrameWriter::Write(HANDLE pipe, DWORD wait_ms, IoResult* result) {
    const std::vector<uint8_t>& bytes = op_.buffer();
    const DWORD size = static_cast<DWORD>(bytes.size());
    OVERLAPPED* op = op_.Next();
    if (::WriteFile(pipe, bytes.data(), size, nullptr, op)) {
        *result = IoResult{0, static_cast<DWORD>(op->InternalHigh)};
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
        *result = IoResult{err, 0};
        return true;
    }
    if (op_.Finish(pipe, wait_ms, result)) return true;
    // The system may still be reading the frame's bytes, so their block is given up, not reused.
    op_.Abandon();
    *result = IoResult{ERROR_IO_PENDING, 0};
    return false;
}

void FrameWriter::End(bool stalled, bool give_up, std::atomic<bool>* broken) {
    rezwin::SrwGuard guard(lock_);
    writing_ = false;
    stalled_ = stalled;
    // Set in the same hold that frees the turn, so a waiter woken in Begin sees it and refuses.
    if (give_up) *broken = true;
    ::WakeAllConditionVariable(&done_);
}

void FrameWriter::AwaitIdle() {
    rezwin::SrwGuard guard(lock_);
    while (writing_) guard.Wait(done_, INFINITE);
}

}  // namespace rezchan
