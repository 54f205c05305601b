#include "WorkerPool.h"

#include <system_error>

namespace rezsvc {

WorkerPool::~WorkerPool() {
    {
        rez::MutexLock lock(mutex_);
        stop_ = true;
    }
    work_cv_.notify_all();
    // No job is handed over once stop_ is set, so no thread is added now.
    std::vector<std::thread> threads;
    {
        rez::MutexLock lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

bool WorkerPool::TryRun(std::function<void()> job) {
    rez::MutexLock lock(mutex_);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    rez::MutexLock lock(mutex_);
    while (!HasFree()) {
        if (!lock.WaitUntil(free_cv_, deadline)) return HasFree();
    }
    return true;
}

size_t WorkerPool::Threads() {
    rez::MutexLock lock(mutex_);
    return threads_.size();
}

void WorkerPool::Work(std::function<void()> job) {
    for (;;) {
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
        rez::MutexLock lock(mutex_);
        ++idle_;
        free_cv_.notify_all();
        while (!stop_ && handed_.empty()) lock.Wait(work_cv_);
        if (handed_.empty()) return;  // stopping
        job = std::move(handed_.front());
        handed_.pop_front();
    }
}

}  // namespace rezsvc
