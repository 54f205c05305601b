// A std::mutex the thread-safety analysis knows as a lock, and its scoped
// guard, which also waits on a condition variable. libstdc++'s std::mutex
// and its guards carry no annotations, so members guarded by one could not
// be checked.
//
// Waits take no predicate (a lambda is analysed as a function of its own,
// which holds no lock): the caller loops on its condition, which is then
// checked with the lock held.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rez/ThreadSafety.h"

namespace rez {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds mutex from construction to destruction, unless unlocked meanwhile.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // Releases the lock until condition is notified (or wakes spuriously),
    // and holds it again when it returns.
    void Wait(std::condition_variable& condition) { condition.wait(lock_); }
    // As Wait, until deadline at the latest; false when it passed.
    bool WaitUntil(std::condition_variable& condition,
                   std::chrono::steady_clock::time_point deadline) {
        return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace rez
