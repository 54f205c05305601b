/*
 * Runs jobs on threads that are made on demand and then kept. TryRun claims an idle worker by
 * lowering idle_ before it queues the job, so two callers cannot count on the same one. Work
 * raises idle_ again after each job, and mutex_ guards the count, the queue and the stop flag.
 */
#include "WorkerPool.h"

#include <system_error>

namespace rezsvc {

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool WorkerPool::TryRun(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    if (idle_ > 0) {
        --idle_;
        handed_.push_back(std::move(job));
        work_cv_.notify_one();
        return true;
    }
    if (threads_.size() >= limit_) return false;
    try {
        threads_.emplace_back([this, first = std::move(job)]() mutable { Work(std::move(first)); });
    } catch (const std::system_error&) {
        return false;  // the process has no thread to spare
    }
    return true;
}

bool WorkerPool::WaitForFreeWorker(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return free_cv_.wait_for(lock, timeout, [this] { return HasFree(); });
}

size_t WorkerPool::Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void WorkerPool::Work(std::function<void()> job) {
    for (;;) {
        try {
            job();
        } catch (...) {
        }
        // Destroys what the job captured before this thread counts as idle, and outside the lock.
        job = nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        free_cv_.notify_all();
        work_cv_.wait(lock, [this] { return stop_ || !handed_.empty(); });
        // Only an empty queue ends the thread: a job already handed over still runs.
        if (handed_.empty()) return;  // stopping
        job = std::move(handed_.front());
        handed_.pop_front();
    }
}

}  // namespace rezsvc
