// The pending start queue: QVAP_StartDownloadFile and QVAP_CancelDownloadFile,
// the replay at the ready notification, and which host pointers count as
// handed over. The order and lock rules are at the top of REZidodoraAgent.h.
#include "REZidodoraAgent.h"

#include <utility>

#include "AdapterLog.h"
// ---------------------------------------------------------------------------
// Host pointers

CREZidodoraAgent::HandOver::HandOver(CREZidodoraAgent& agent,
                                     std::initializer_list<uintptr_t> pointers)
    : agent_(agent) {
    size_t i = 0;
    for (uintptr_t p : pointers) {
        if (i < 3) pointers_[i++] = p;
    }
    // Counted already while being sent: the service may name them in a
    // notification before the post returns.
    rez::MutexLock lock(agent_.mutex_);
    for (uintptr_t p : pointers_) {
        if (p) ++agent_.sending_pointers_[p];
    }
}

CREZidodoraAgent::HandOver::~HandOver() {
    rez::MutexLock lock(agent_.mutex_);
    for (uintptr_t p : pointers_) {
        if (!p) continue;
        if (kept_) agent_.RememberHandedOverLocked(p);
        auto it = agent_.sending_pointers_.find(p);
        if (it != agent_.sending_pointers_.end() && --it->second == 0)
            agent_.sending_pointers_.erase(it);
    }
}

bool CREZidodoraAgent::HandOver::Keep(bool sent_or_queued) {
    kept_ = sent_or_queued;
    return sent_or_queued;
}

void CREZidodoraAgent::RememberHandedOverLocked(uintptr_t address) {
    auto known = host_pointers_.find(address);
    if (known != host_pointers_.end()) {
        handed_order_.splice(handed_order_.begin(), handed_order_, known->second);
        return;
    }
    handed_order_.push_front(address);
    host_pointers_[address] = handed_order_.begin();
    if (handed_order_.size() > kMaxHandedOver) {
        host_pointers_.erase(handed_order_.back());
        handed_order_.pop_back();
    }
}

size_t CREZidodoraAgent::HandedOverCount() const {
    rez::MutexLock lock(mutex_);
    return host_pointers_.size();
}

bool CREZidodoraAgent::IsHandedOver(uintptr_t address) const {
    rez::MutexLock lock(mutex_);
    return host_pointers_.count(address) != 0 || sending_pointers_.count(address) != 0;
}

// ---------------------------------------------------------------------------
// Start, cancel and the pending queue

bool CREZidodoraAgent::StartDownloadFile(const StartTask& task, MissingTexts missing) {
    HandOver pointers(*this, {task.host_pointer_1, task.host_pointer_2, task.host_pointer_3});
    auto send_now = [&] {
        // A null optional text goes as empty; a null required one is refused.
        return pointers.Keep(missing != MissingTexts::kRequired &&
                             WasPosted(StartDownloadFileNotify(task)));
    };
    // Sent at once only while the service is ready and nothing waits before it.
    bool ready = false, idle = false;
    std::string tag;
    {
        rez::MutexLock lock(mutex_);
        ready = service_ready_;
        idle = !replaying_ && start_task_list_.empty();
        tag = endpoint_tag_;
    }
    if (ready && idle) return send_now();
    if (!ready) {
        const std::wstring wide_url = CodeConversion::utf82t(task.url);
        const std::wstring wide_name = CodeConversion::utf82t(task.full_name);
        REZ_LOG_API(0, L"Assistant进程尚未初始化完成 url:%s,full_name:%s", CQVOBJ(wide_url.c_str()),
                    CQVOBJ(wide_name.c_str()));
    }
    if (missing != MissingTexts::kNone) return false;  // a request with a null text is never queued
    // One that could never be sent is refused now rather than queued.
    CShareMsg probe;
    if (!rez::Encode(StartMessage(task, tag), probe)) return false;
    QueuedCommand queued;
    queued.task = task;
    {
        rez::MutexLock lock(mutex_);
        ready = service_ready_;
        idle = !replaying_ && start_task_list_.empty();
        if (!(ready && idle)) {
            // Held until the service is ready, or behind a replay that runs.
            if (!g_service_started) return false;
            start_task_list_.push_back(std::move(queued));
            return pointers.Keep(true);
        }
    }
    return send_now();  // the replay ended meanwhile
}

bool CREZidodoraAgent::CancelDownloadFile(const char* url, const char* full_name, bool cancel_flag,
                                          int32_t host_value) {
    bool queue_it = false;
    {
        rez::MutexLock lock(mutex_);
        // A queued start is removed while the service is not ready, and also
        // while the replay runs or waits for the channel: it was never sent.
        if (!service_ready_ || replaying_) DeleteStartTaskLocked(full_name);
        queue_it = replaying_ && url && full_name;
        if (queue_it) {
            // Behind the commands the replay has still to send.
            QueuedCommand cancel;
            cancel.is_cancel = true;
            cancel.task.url = url;
            cancel.task.full_name = full_name;
            cancel.task.host_value = host_value;
            cancel.cancel_flag = cancel_flag;
            start_task_list_.push_back(std::move(cancel));
        }
    }
    if (queue_it) return true;
    return WasPosted(CancelDownloadFileNotify(url, full_name, cancel_flag, host_value));
}

bool CREZidodoraAgent::StartUnpatchFile(const char* text_1, const char* text_2, uint64_t number_1,
                                        int32_t host_value, uintptr_t host_pointer_1,
                                        uintptr_t host_pointer_2) {
    HandOver pointers(*this, {host_pointer_1, host_pointer_2});
    return pointers.Keep(WasPosted(StartUnpatchFileNotify(text_1, text_2, number_1, host_value,
                                                          host_pointer_1, host_pointer_2)));
}

void CREZidodoraAgent::DeleteStartTask(const char* full_name) {
    rez::MutexLock lock(mutex_);
    DeleteStartTaskLocked(full_name);
}

void CREZidodoraAgent::DeleteStartTaskLocked(const char* full_name) {
    if (!full_name) return;  // matches nothing
    const std::string key(full_name);
    for (auto it = start_task_list_.begin(); it != start_task_list_.end(); ++it) {
        if (!it->is_cancel && it->task.full_name == key) {
            start_task_list_.erase(it);
            const std::wstring wide = CodeConversion::utf82t(key);
            REZ_LOG_AGENT(0, L"delete task from task_list ,full_name:%s", CQVOBJ(wide.c_str()));
            return;
        }
    }
}

bool CREZidodoraAgent::PostQueued(const QueuedCommand& c) {
    const StartTask& t = c.task;
    if (c.is_cancel) {
        return WasPosted(CancelDownloadFileNotify(t.url.c_str(), t.full_name.c_str(), c.cancel_flag,
                                                  t.host_value));
    }
    return WasPosted(StartDownloadFileNotify(t));
}

// Oldest first, one entry out of the queue at a time; the lock is not held
// across a post (see the top of REZidodoraAgent.h). Each post finds the
// endpoint anew. A post the channel refuses (its window to the service is
// full, or the service is not reachable) goes back in front: the service
// stays ready, and the replay goes on from replay_timer_ as soon as the
// channel takes it again, with nothing depending on a further ready
// notification. A relaunch (not ready any more) or a closed endpoint ends
// the replay and leaves the queue for the next ready notification.
CREZidodoraAgent::ReplayResult CREZidodoraAgent::ReplayQueue() {
    for (;;) {
        QueuedCommand next;
        {
            rez::MutexLock lock(mutex_);
            if (!service_ready_ || !share_agent_ || start_task_list_.empty()) {
                // Closed meanwhile: the rest waits for a ready notification
                // on the next endpoint.
                if (!share_agent_ && !start_task_list_.empty()) service_ready_ = false;
                replaying_ = false;
                replay_stalled_ = false;
                return kReplayEnded;
            }
            next = std::move(start_task_list_.front());
            start_task_list_.pop_front();
        }
        bool sent = false;
        try {
            sent = PostQueued(next);
        } catch (...) {
            // Out of memory while sending: kept, like a refused post.
        }
        if (!sent) {
            rez::MutexLock lock(mutex_);
            start_task_list_.push_front(std::move(next));
            replay_stalled_ = true;
            return kReplayStalled;
        }
    }
}

// The replay after a refused post is driven by replay_timer_, armed here and
// stopped by its own tick once the replay has ended. replay_timer_mutex_
// orders the arming against that stop, so that a replay that stalls again
// while the tick ends is not left without a timer.
void CREZidodoraAgent::ResumeReplayLater() {
    rez::MutexLock arming(replay_timer_mutex_);
    replay_timer_.SetTimer(this, kReplayRetryMs);
}

void CREZidodoraAgent::ResumeStalledReplay() {
    bool stalled = false;
    {
        rez::MutexLock lock(mutex_);
        stalled = replay_stalled_ && share_agent_;
    }
    if (stalled) ResumeReplayLater();
}

void CREZidodoraAgent::OnReplayTick() {
    {
        rez::MutexLock lock(mutex_);
        if (!replay_stalled_) return;  // a tick of an arming whose replay ended
        replay_stalled_ = false;
    }
    if (ReplayQueue() == kReplayStalled) return;  // the next tick tries again
    rez::MutexLock arming(replay_timer_mutex_);
    bool stalled = false;
    {
        rez::MutexLock lock(mutex_);
        stalled = replay_stalled_;  // a new replay stalled meanwhile and armed it
    }
    if (!stalled) replay_timer_.KillTimer();  // from inside its own tick: does not wait
}
