#include "StartQueue.h"

#include <utility>

namespace startqueue {

using Reply = Actions::Reply;

Actions StartQueue::Step(const Event& e) {
    switch (e.kind) {
        case EventKind::kStart: return OnStart(e);
        case EventKind::kCancel: return OnCancel(e);
        case EventKind::kReady: return OnReady();
        case EventKind::kRelaunch: {
            // Held entries wait for the new service's ready notification.
            Actions a;
            state_ = State::kNotReady;
            SetRetry(false, a);
            return a;
        }
        case EventKind::kClosing: {
            Actions a;
            connected_ = false;
            SetRetry(false, a);
            if (posting_) {
                a.wait_for_post = true;  // its result decides what the pipe holds
                return a;
            }
            a.flush = posted_here_;
            posted_here_ = false;
            return a;
        }
        case EventKind::kOpened: {
            Actions a;
            connected_ = true;
            posted_here_ = false;
            // A replay that waited for an endpoint goes on from the retry
            // timer, not inside Initialize.
            if ((state_ == State::kStalled || state_ == State::kReplaying) && !posting_) {
                state_ = queue_.empty() ? State::kReady : State::kStalled;
                SetRetry(!queue_.empty(), a);
            }
            return a;
        }
        case EventKind::kPosted: return OnPosted(e);
        case EventKind::kSent: posted_here_ = posted_here_ || connected_; return Actions();
        case EventKind::kRetryTick: return OnRetryTick();
    }
    return Actions();
}

Actions StartQueue::OnStart(const Event& e) {
    Actions a;
    if (state_ == State::kReady) {
        a.reply = Reply::kSend;
        return a;
    }
    // A request with a null text, or one that could never be sent, is never
    // held; nor is one made before an Initialize started the service.
    if (!e.complete || !e.service_started) {
        a.reply = Reply::kFalse;
        return a;
    }
    queue_.push_back(e.command);
    a.reply = Reply::kTrue;
    return a;
}

Actions StartQueue::OnCancel(const Event& e) {
    Actions a;
    if (state_ == State::kReady) {
        a.reply = Reply::kSend;
        return a;
    }
    // The start was never sent: deleting it is the cancel's effect here.
    if (e.named && DeleteStart(e.command.task.full_name)) {
        a.log_deleted = true;
        a.deleted = e.command.task.full_name;
    }
    if (state_ == State::kNotReady || !e.complete) {
        a.reply = Reply::kSend;
        return a;
    }
    // Behind the entries the replay has still to send.
    QueuedCommand cancel = e.command;
    cancel.is_cancel = true;
    queue_.push_back(std::move(cancel));
    a.reply = Reply::kTrue;
    return a;
}

Actions StartQueue::OnReady() {
    Actions a;
    if (state_ != State::kNotReady) return a;  // a repeated ready changes nothing
    state_ = State::kReplaying;
    Continue(a);
    return a;
}

Actions StartQueue::OnPosted(const Event& e) {
    Actions a;
    posting_ = false;
    const bool taken = e.result == Post::kTaken;
    // Taken: in this endpoint's connection, read or not. Not taken: not
    // delivered, neither now nor later; it goes back in front.
    if (taken) posted_here_ = true;
    else queue_.push_front(e.command);
    if (state_ == State::kNotReady) return a;  // relaunched meanwhile: the next ready replays
    if (!taken) {
        const bool peer_gone = e.result == Post::kNoPeer || e.result == Post::kConnectionLost;
        if (peer_gone && !e.recoverable) {
            // Nothing can end this stall: not a queue any more.
            a.dropped = queue_.size();
            queue_.clear();
            state_ = State::kReady;
            SetRetry(false, a);
            return a;
        }
        state_ = State::kStalled;
        SetRetry(connected_, a);
        return a;
    }
    state_ = State::kReplaying;
    Continue(a);
    return a;
}

Actions StartQueue::OnRetryTick() {
    Actions a;
    if (state_ != State::kStalled) {
        // A tick of a timer whose stall has ended.
        if (state_ != State::kReplaying) SetRetry(false, a);
        return a;
    }
    if (!connected_ || posting_) return a;
    state_ = State::kReplaying;
    Continue(a);
    return a;
}

void StartQueue::Continue(Actions& a) {
    if (posting_) return;  // its result continues the replay
    if (queue_.empty()) {
        state_ = State::kReady;
        SetRetry(false, a);
        return;
    }
    if (!connected_) {
        state_ = State::kStalled;  // the next endpoint resumes it
        return;
    }
    a.post = true;
    a.entry = std::move(queue_.front());
    queue_.pop_front();
    posting_ = true;
}

void StartQueue::SetRetry(bool on, Actions& a) {
    if (on == retry_) return;
    retry_ = on;
    a.arm_retry = on;
    a.stop_retry = !on;
}

bool StartQueue::DeleteStart(const std::string& full_name) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!it->is_cancel && it->task.full_name == full_name) {
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

const char* StateName(State state) {
    switch (state) {
        case State::kNotReady: return "not ready";
        case State::kReady: return "ready";
        case State::kReplaying: return "replaying";
        case State::kStalled: return "stalled";
    }
    return "unknown";
}

const char* PostName(Post post) {
    switch (post) {
        case Post::kTaken: return "taken";
        case Post::kWindowFull: return "window full";
        case Post::kNoPeer: return "no peer";
        case Post::kConnectionLost: return "connection lost";
        case Post::kEndpointClosed: return "endpoint closed";
        case Post::kTooLarge: return "too large";
    }
    return "unknown";
}

}  // namespace startqueue
