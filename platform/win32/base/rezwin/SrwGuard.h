// SRW locks the thread-safety analysis checks (rez/ThreadSafety.h): SrwLock,
// a capability over one SRWLOCK, and SrwGuard, the exclusive hold of one for a
// scope. A bare SRWLOCK has no guard here, so every hold of an SRW lock is one
// the compiler sees.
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
    // Takes the lock only when it is free at once.
    bool TryLock() TRY_ACQUIRE(true) { return ::TryAcquireSRWLockExclusive(&lock_) != FALSE; }

private:
    friend class SrwGuard;
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// Tag of the SrwGuard that takes over a hold its caller already has.
struct AdoptLock {};
constexpr AdoptLock kAdoptLock{};

class SCOPED_CAPABILITY SrwGuard {
public:
    explicit SrwGuard(SrwLock& lock) ACQUIRE(lock) : lock_(lock.lock_) {
        ::AcquireSRWLockExclusive(&lock_);
    }
    // Releases, when it ends, the hold the caller took (SrwLock::TryLock).
    SrwGuard(SrwLock& lock, AdoptLock) REQUIRES(lock) : lock_(lock.lock_) {}
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;
    ~SrwGuard() RELEASE() {
        if (held_) ::ReleaseSRWLockExclusive(&lock_);
    }

    // Gives the lock up, and takes it again.
    void Unlock() RELEASE() {
        ::ReleaseSRWLockExclusive(&lock_);
        held_ = false;
    }
    void Lock() ACQUIRE() {
        ::AcquireSRWLockExclusive(&lock_);
        held_ = true;
    }

    // Sleeps on cv with the lock given up meanwhile (SleepConditionVariableSRW);
    // the lock is held again when it returns.
    void Wait(CONDITION_VARIABLE& cv, DWORD timeout_ms) {
        ::SleepConditionVariableSRW(&cv, &lock_, timeout_ms, 0);
    }
    // Gives the lock up for the scope of a call made without it. The call is
    // a function of its own to the analysis, which holds no lock there.
    template <class F>
    void Unlocked(F&& f) {
        struct Relock {
            SRWLOCK& lock;
            ~Relock() { ::AcquireSRWLockExclusive(&lock); }
        };
        ::ReleaseSRWLockExclusive(&lock_);
        Relock relock{lock_};
        f();
    }

private:
    SRWLOCK& lock_;
    bool held_ = true;
};

}  // namespace rezwin
