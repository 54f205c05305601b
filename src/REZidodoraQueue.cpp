// The pending start queue: QVAP_StartDownloadFile and QVAP_CancelDownloadFile,
// the replay at the ready notification, and which host pointers count as
// handed over. The order and lock rules are at the top of REZidodoraAgent.h.
#include "REZidodoraAgent.h"

#include <utility>

#include "AdapterLog.h"
#include "varnex/Varnex.h"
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

using startqueue::Actions;
using startqueue::Event;
using startqueue::EventKind;
using startqueue::Post;

namespace {

Post QueueResult(CShareAgent::PostResult result) {
    using R = CShareAgent::PostResult;
    switch (result) {
        case R::kPosted: return Post::kTaken;
        case R::kTimeout: return Post::kWindowFull;
        case R::kNoPeer: return Post::kNoPeer;
        case R::kConnectionLost: return Post::kConnectionLost;
        case R::kRefused: return Post::kEndpointClosed;
        case R::kTooLarge: return Post::kTooLarge;
    }
    return Post::kWindowFull;
}

Event SentEvent() {
    Event e;
    e.kind = EventKind::kSent;
    return e;
}

}  // namespace

Actions CREZidodoraAgent::Step(const Event& event) {
    Actions a;
    {
        rez::MutexLock lock(mutex_);
        a = start_task_list_.Step(event);
        if (a.log_deleted) {
            const std::wstring wide = CodeConversion::utf82t(a.deleted);
            REZ_LOG_AGENT(0, L"delete task from task_list ,full_name:%s", CQVOBJ(wide.c_str()));
        }
    }
    replay_idle_.notify_all();
    return a;
}

bool CREZidodoraAgent::StartDownloadFile(const StartTask& task, MissingTexts missing) {
    HandOver pointers(*this, {task.host_pointer_1, task.host_pointer_2, task.host_pointer_3});
    bool ready = false;
    std::string tag;
    {
        rez::MutexLock lock(mutex_);
        ready = start_task_list_.ready();
        tag = endpoint_tag_;
    }
    // Written before the request is held: a start whose line cannot be
    // written is neither held nor sent.
    if (!ready) {
        const std::wstring wide_url = CodeConversion::utf82t(task.url);
        const std::wstring wide_name = CodeConversion::utf82t(task.full_name);
        REZ_LOG_API(0, L"Assistant进程尚未初始化完成 url:%s,full_name:%s", CQVOBJ(wide_url.c_str()),
                    CQVOBJ(wide_name.c_str()));
    }
    Event e;
    e.kind = EventKind::kStart;
    e.command.task = task;
    // One that could never be sent is refused now rather than held.
    CShareMsg probe;
    e.complete = missing == MissingTexts::kNone && rez::Encode(StartMessage(task, tag), probe);
    {
        rez::MutexLock lock(mutex_);
        e.service_started = g_service_started;
    }
    const Actions a = Step(e);
    switch (a.reply) {
        case Actions::Reply::kSend: {
            // A null optional text goes as empty; a null required one is refused.
            const bool sent = missing != MissingTexts::kRequired && StartDownloadFileNotify(task);
            if (sent) Step(SentEvent());
            return pointers.Keep(sent);
        }
        case Actions::Reply::kTrue: return pointers.Keep(true);
        default: return false;
    }
}

bool CREZidodoraAgent::CancelDownloadFile(const char* url, const char* full_name, bool cancel_flag,
                                          int32_t host_value) {
    Event e;
    e.kind = EventKind::kCancel;
    e.complete = url && full_name;
    e.named = full_name != nullptr;
    e.command.is_cancel = true;
    if (url) e.command.task.url = url;
    if (full_name) e.command.task.full_name = full_name;
    e.command.task.host_value = host_value;
    e.command.cancel_flag = cancel_flag;
    const Actions a = Step(e);
    if (a.reply == Actions::Reply::kTrue) return true;
    const bool sent = CancelDownloadFileNotify(url, full_name, cancel_flag, host_value);
    if (sent) Step(SentEvent());
    return sent;
}

bool CREZidodoraAgent::StartUnpatchFile(const char* text_1, const char* text_2, uint64_t number_1,
                                        int32_t host_value, uintptr_t host_pointer_1,
                                        uintptr_t host_pointer_2) {
    HandOver pointers(*this, {host_pointer_1, host_pointer_2});
    return pointers.Keep(StartUnpatchFileNotify(text_1, text_2, number_1, host_value,
                                                host_pointer_1, host_pointer_2));
}

bool CREZidodoraAgent::CanRecover() {
    {
        rez::MutexLock lock(mutex_);
        if (g_restart_count < restart_max_count_) return true;  // the supervisor relaunches
    }
    return CommonUtils::GetProcessId(rez::kServiceImageName, false) != 0;
}

// The replay: each entry the queue hands out is posted without the lock (see
// the top of REZidodoraAgent.h), and its result is the next step. Each post
// finds the endpoint anew.
void CREZidodoraAgent::Perform(Actions a, bool in_tick) {
    for (;;) {
        if (a.arm_retry || a.stop_retry) ApplyRetryTimer(in_tick);
        if (!a.post) return;
        Event e;
        e.kind = EventKind::kPosted;
        e.command = std::move(a.entry);
        CShareAgent::PostResult result = CShareAgent::PostResult::kTimeout;
        try {
            result = PostQueued(e.command);
        } catch (...) {
            // Out of memory while sending: kept, like a post not taken.
        }
        e.result = QueueResult(result);
        if (e.result == Post::kNoPeer || e.result == Post::kConnectionLost)
            e.recoverable = CanRecover();
        a = Step(e);
    }
}

// replay_timer_mutex_ orders each arming against the stop made by the
// timer's own tick, so that a replay that stalls again while a tick ends is
// not left without a timer. The stop is made only from inside the tick (it
// does not wait there); a timer the queue stopped wanting elsewhere stops at
// its next tick.
void CREZidodoraAgent::ApplyRetryTimer(bool in_tick) {
    rez::MutexLock arming(replay_timer_mutex_);
    bool wanted = false;
    {
        rez::MutexLock lock(mutex_);
        wanted = start_task_list_.retrying();
    }
    if (wanted) replay_timer_.SetTimer(this, startqueue::StartQueue::kRetryMs);
    else if (in_tick) replay_timer_.KillTimer();
}

void CREZidodoraAgent::OnReplayTick() {
    Event e;
    e.kind = EventKind::kRetryTick;
    Perform(Step(e), true);
    rez::MutexLock arming(replay_timer_mutex_);
    bool wanted = false;
    {
        rez::MutexLock lock(mutex_);
        wanted = start_task_list_.retrying();
    }
    if (!wanted) replay_timer_.KillTimer();  // from inside its own tick: does not wait
}
