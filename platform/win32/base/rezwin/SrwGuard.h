// SRW locks: SrwLock, an SRWLOCK the thread-safety analysis knows as a lock
// (rez/ThreadSafety.h), and SrwGuard, the exclusive hold of one for a scope.
// A guard over a bare SRWLOCK is not checked.
#pragma once
#include <windows.h>

#include "rez/ThreadSafety.h"

namespace rezwin {

class CAPABILITY("mutex") SrwLock {
public:
    SrwLock() = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;
    void Lock() ACQUIRE() { ::AcquireSRWLockExclusive(&lock_); }
    void Unlock() RELEASE() { ::ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK* native() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class SCOPED_CAPABILITY SrwGuard {
public:
    explicit SrwGuard(SrwLock& lock) ACQUIRE(lock) : lock_(*lock.native()), held_(true) {
        ::AcquireSRWLockExclusive(&lock_);
    }
    explicit SrwGuard(SRWLOCK& lock) : lock_(lock), held_(true) {
        ::AcquireSRWLockExclusive(&lock_);
    }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;
    ~SrwGuard() RELEASE() {
        if (held_) ::ReleaseSRWLockExclusive(&lock_);
    }
    // Takes the lock only when it is free at once; see held().
    static SrwGuard TryAcquire(SRWLOCK& lock) {
        return SrwGuard(lock, ::TryAcquireSRWLockExclusive(&lock) != FALSE);
    }
    bool held() const { return held_; }

    // Gives the lock up, and takes it again.
    void Unlock() RELEASE() {
        ::ReleaseSRWLockExclusive(&lock_);
        held_ = false;
    }
    void Lock() ACQUIRE() {
        ::AcquireSRWLockExclusive(&lock_);
        held_ = true;
    }

    // Sleeps on cv with the lock given up meanwhile (SleepConditionVariableSRW).
    void Wait(CONDITION_VARIABLE& cv, DWORD timeout_ms) {
        ::SleepConditionVariableSRW(&cv, &lock_, timeout_ms, 0);
    }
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
