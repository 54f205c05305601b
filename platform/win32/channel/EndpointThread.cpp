// Which thread delivers: the endpoint thread, and its loop.
//
// It owns the window, accepts connections (Accept.cpp), reads the inbound
// pipes (InboundRead.cpp; overlapped, one event each, one wait for all) and
// calls the receiver (Delivery.cpp), in arrival order, right where a frame was
// read: no hand-over between threads and no completion port, both of which
// cost more under Wine than the pipe itself. A receiver that blocks stops the
// reads, so the senders' pipes fill and their posts time out; a request a
// receiver sends to its own endpoint cannot be answered before it returns.
#include <algorithm>

#include "Endpoint.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using rezwin::SrwGuard;

// A connection must send its hello within this bound.
constexpr DWORD kHelloBoundMs = 1500;
// Pipe instances kept waiting for a client.
constexpr size_t kAcceptsKept = 2;
// The housekeeping (stale requests, hello deadlines, broken connections,
// accepts topped up, window messages) runs when one of them falls due; a
// failed top-up is retried after this.
constexpr DWORD kHousekeepingMs = 500;
// The name records are checked (memory reads, Registry.h) whenever the
// endpoint thread wakes; one that has not woken for this long wakes for
// them. Longer than the heartbeat's second, so that a connected pair never
// wakes for them alone.
constexpr DWORD kRecordCheckIdleMs = 2000;
// The wait's timeout while stopping or while more handles are open than one
// wait takes (the rest are swept on each wake).
constexpr DWORD kBusyPollMs = 50;
// Stopping: how long cancelled operations get to complete.
constexpr DWORD kDrainWaitMs = 3000;
// The first message-only window of a fresh Wine session rarely fails without
// a reason while the session's desktop comes up, and under load that took
// more than a second: the class and the window are retried for about three.
constexpr int kWindowAttempts = 150;
constexpr DWORD kWindowRetryMs = 20;

// The wake event, the accepts kept and one pending read per inbound
// connection fit one wait; reads of connections being closed may not, and
// are then swept on each wake (kBusyPollMs).
static_assert(1 + kAcceptsKept + pontil::kMaxInbound <= MAXIMUM_WAIT_OBJECTS,
              "one wait takes every open connection's read");

}  // namespace

void Endpoint::Housekeeping() {
    last_housekeeping_ = ::GetTickCount();
    {
        // Requests never answered: their senders gave up long ago.
        SrwGuard guard(requests_lock_);
        for (auto it = inbound_requests_.begin(); it != inbound_requests_.end();) {
            if (last_housekeeping_ - it->second.tick > 2 * CShareAgent::kSendTimeoutMs)
                it = inbound_requests_.erase(it);
            else ++it;
        }
    }
    // Connections without a hello past the bound, and those a failed reply
    // write broke.
    std::vector<InboundConnection*> expired;
    for (auto& entry : inbound_) {
        InboundConnection* c = entry.first;
        if (c->broken ||
            (!c->hello_seen && last_housekeeping_ - c->accepted_tick > kHelloBoundMs)) {
            expired.push_back(c);
        }
    }
    for (InboundConnection* c : expired) CloseInbound(c);
    if (!stopping_ && window_) {
        for (size_t i = accepts_.size(); i < kAcceptsKept; ++i) AddAccept(false);
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

// Milliseconds until the housekeeping has work (0: now), INFINITE when none
// is foreseen.
DWORD Endpoint::HousekeepingDue() {
    const DWORD now = ::GetTickCount();
    DWORD due = INFINITE;
    const auto at = [&](DWORD deadline) {
        due = std::min<DWORD>(due, pontil::TicksLeft(deadline, now));
    };
    for (auto& entry : inbound_) {
        InboundConnection* c = entry.first;
        if (c->broken) return 0;
        if (!c->hello_seen) at(c->accepted_tick + kHelloBoundMs + 1);
    }
    if (!stopping_ && window_ && accepts_.size() < kAcceptsKept)
        at(last_housekeeping_ + kHousekeepingMs);
    SrwGuard guard(requests_lock_);
    for (auto& entry : inbound_requests_)
        at(entry.second.tick + 2 * CShareAgent::kSendTimeoutMs + 1);
    return due;
}

bool Endpoint::Startup() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // DefWindowProcW, not ours: the class outlives an unloaded module.
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = module_;
    wc.lpszClassName = kWindowClass;
    bool registered = false;
    for (int attempt = 0; attempt < kWindowAttempts && !window_; ++attempt) {
        registered =
            registered || ::RegisterClassExW(&wc) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        if (registered)
            window_ = ::CreateWindowExW(0, kWindowClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, module_, nullptr);
        if (!window_) ::Sleep(kWindowRetryMs);
    }
    if (!window_) {
        startup_result_ = CShareAgent::InitResult::kWindowFailed;
        return false;
    }
    bool ok = AddAccept(true);
    for (size_t i = 1; ok && i < kAcceptsKept; ++i) ok = AddAccept(false);
    if (!ok) {
        startup_result_ = CShareAgent::InitResult::kPipeFailed;
        return false;
    }
    startup_result_ = CShareAgent::InitResult::kOpen;
    return true;
}

// Handles every operation that has finished, whichever event woke us.
void Endpoint::Sweep() {
    std::vector<PendingAccept*> accepted;
    for (auto& entry : accepts_) {
        if (entry.second->op.Completed()) accepted.push_back(entry.first);
    }
    for (PendingAccept* accept : accepted) {
        OnAccepted(accept, accept->op.Result(accept->pipe.get()).status);
    }
    std::vector<std::shared_ptr<InboundConnection>> ready;
    for (auto& entry : inbound_) {
        if (entry.second->read.pending() && entry.second->read.Completed()) {
            ready.push_back(entry.second);
        }
    }
    const int64_t now_us = ready.empty() ? 0 : NowMicros();
    for (auto& connection : ready) {
        connection->gathering.Completed(now_us);
        if (!inbound_.count(connection.get())) continue;  // closed by a receiver call meanwhile
        const IoResult read = connection->read.Take(connection->pipe());
        if (OnReadResult(connection.get(), read)) StartReading(connection);
    }
    for (auto it = closing_reads_.begin(); it != closing_reads_.end();) {
        if (it->second->read.Completed()) it = closing_reads_.erase(it);
        else ++it;
    }
}

void Endpoint::ThreadLoop() {
    endpoint_thread.Assume();
    const bool started = Startup();
    ::SetEvent(startup_event_.get());
    if (!started) BeginStop();
    last_housekeeping_ = ::GetTickCount();
    std::vector<HANDLE> handles;
    for (;;) {
        if (stop_requested_ && !stopping_) BeginStop();
        if (stopping_ && ((accepts_.empty() && closing_reads_.empty()) ||
                          ::GetTickCount() - stop_tick_ > kDrainWaitMs)) {
            break;
        }
        std::vector<std::shared_ptr<InboundConnection>> resume;
        resume.swap(yielded_);
        for (auto& connection : resume) {
            if (inbound_.count(connection.get())) StartReading(connection);
        }
        CheckRecords();
        DWORD due = HousekeepingDue();
        if (due == 0) {
            Housekeeping();
            due = HousekeepingDue();
        }
        // An idle endpoint waits on its events and, at the latest, the next
        // check of the name records.
        if (!stopping_ && window_) due = std::min(due, kRecordCheckIdleMs);

        handles.clear();
        handles.push_back(wake_event_.get());
        for (auto& entry : accepts_) handles.push_back(entry.second->op.event());
        for (auto& entry : inbound_) {
            if (entry.second->read.pending()) handles.push_back(entry.second->read.event());
        }
        for (auto& entry : closing_reads_) handles.push_back(entry.second->read.event());
        // More than the system waits for at once: the rest are swept on each wake.
        const DWORD count =
            static_cast<DWORD>(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
        const DWORD timeout =
            !yielded_.empty()
                ? 0
                : (stopping_ || handles.size() > count ? std::min(due, kBusyPollMs) : due);
        ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
        Sweep();
    }
    // Operations that never finished keep their memory: the system may still write to it.
    for (auto& entry : closing_reads_) entry.second->read.Abandon();
    closing_reads_.clear();
    for (auto& entry : accepts_) entry.second->op.Abandon();
    accepts_.clear();
    {
        SrwGuard guard(senders_lock_);
        senders_.clear();
    }
    inbound_.clear();
    thread_left_ =
        true;  // from here the thread only drops its share of the endpoint and the module
}

}  // namespace rezchan
