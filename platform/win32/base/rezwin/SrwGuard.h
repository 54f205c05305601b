// Exclusive hold of an SRW lock for a scope.
#pragma once
#include <windows.h>

namespace rezwin {

class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& lock) : lock_(lock), held_(true) { ::AcquireSRWLockExclusive(&lock_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;
    ~SrwGuard() {
        if (held_) ::ReleaseSRWLockExclusive(&lock_);
    }
    // Takes the lock only when it is free at once; see held().
    static SrwGuard TryAcquire(SRWLOCK& lock) { return SrwGuard(lock, ::TryAcquireSRWLockExclusive(&lock) != FALSE); }
    bool held() const { return held_; }

    // Sleeps on cv with the lock given up meanwhile (SleepConditionVariableSRW).
    void Wait(CONDITION_VARIABLE& cv, DWORD timeout_ms) { ::SleepConditionVariableSRW(&cv, &lock_, timeout_ms, 0); }
    // Gives the lock up for the scope of a call made without it.
    template <class F>
    void Unlocked(F&& f) {
        ::ReleaseSRWLockExclusive(&lock_);
        f();
        ::AcquireSRWLockExclusive(&lock_);
    }

private:
    SrwGuard(SRWLOCK& lock, bool held) : lock_(lock), held_(held) {}
    SRWLOCK& lock_;
    bool held_;
};

}  // namespace rezwin
