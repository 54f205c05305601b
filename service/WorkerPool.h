// The service's download threads: at most a fixed number run at once. A job
// that finds no free thread is refused at once rather than queued, so a flood
// of starts costs the service a refusal each, never its threads or its life.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "rez/Mutex.h"

namespace rezsvc {

class WorkerPool {
public:
    explicit WorkerPool(size_t limit) : limit_(limit) {}
    // Waits for the running jobs to end, then for every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job on an idle thread, or on a new one while fewer than the limit
    // exist. False, and job not run, when every thread is busy or a new one
    // cannot be made. An exception that leaves a job is swallowed: jobs
    // report their own failures.
    bool TryRun(std::function<void()> job) EXCLUDES(mutex_);

    // Waits until a thread is idle or another may be made; false after
    // timeout.
    bool WaitForFreeWorker(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

    size_t Threads() EXCLUDES(mutex_);  // threads made so far (never more than the limit)

private:
    void Work(std::function<void()> first) EXCLUDES(mutex_);
    bool HasFree() const REQUIRES(mutex_) { return idle_ > 0 || threads_.size() < limit_; }

    const size_t limit_;
    mutable rez::Mutex mutex_;
    std::condition_variable work_cv_;                              // a job was handed over, or stop
    std::condition_variable free_cv_;                              // a thread became idle
    std::deque<std::function<void()>> handed_ GUARDED_BY(mutex_);  // jobs claimed for idle threads
    size_t idle_ GUARDED_BY(mutex_) = 0;                           // idle threads not yet claimed
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace rezsvc
