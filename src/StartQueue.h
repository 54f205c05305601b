// The pending start queue and its replay, as one state machine.
//
// States:
//   kNotReady   the service has not said ready since it was last launched:
//               starts are held (when the adapter was started with the
//               service), a cancel deletes a held start and is sent at once.
//   kReady      ready, nothing held: starts and cancels are sent at once.
//   kReplaying  ready, the held entries are being posted, oldest first, one
//               at a time; starts and cancels go in behind them.
//   kStalled    ready, the channel did not take the oldest entry: it stays
//               in front and the retry timer tries again every kRetryMs.
// The endpoint is a second, independent fact: a replay posts only on an open
// endpoint. Closing it stops the replay where it is and, when a start or
// cancel was posted on it, first waits until the service has read what that
// connection holds (Actions::flush), so that nothing a new endpoint posts
// overtakes it; opening the next endpoint resumes the replay. Closing never
// makes the service not ready: only a relaunch does.
//
// A stall that nothing can end (the service's endpoint gone, no relaunch
// left and no service process) is not kept: its entries are dropped, as lost
// with the service, the timer stops and the machine is ready with nothing
// held, so that later starts and cancels return the send's result.
//
// Step runs under the agent's lock and changes nothing but the machine; the
// agent performs the Actions it returns outside the lock, in the order of
// their fields. The not-ready and ready log lines are the agent's: each is
// written before the step it reports, so that a line that cannot be written
// leaves the machine as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "rez/Messages.h"

// One held start request: the arguments of QVAP_StartDownloadFile, copied at
// the host's widths; its endpoint tag is set when it is sent.
using StartTask = rez::BasicStartDownload<int32_t, uintptr_t>;

// One entry of the pending queue: a start request, or a cancel made while the
// queue was being replayed (it goes out behind the starts queued before it).
struct QueuedCommand {
    bool is_cancel = false;
    StartTask task;            // a cancel uses url, full_name and host_value
    bool cancel_flag = false;  // a cancel's flag
};

namespace startqueue {

enum class State { kNotReady, kReady, kReplaying, kStalled };

// What became of one replayed post. The channel's reasons are kept apart
// because the queue answers them differently.
enum class Post {
    kTaken,           // the service's pipe took it
    kWindowFull,      // not taken in time: the service does not read now
    kNoPeer,          // the service's endpoint is not found
    kConnectionLost,  // the connection broke during the post: not delivered
    kEndpointClosed,  // our endpoint is not open (closing)
    kTooLarge,        // can never be sent
};

enum class EventKind {
    kStart,     // QVAP_StartDownloadFile
    kCancel,    // QVAP_CancelDownloadFile
    kReady,     // MSG_SERVICE_READY from the service
    kRelaunch,  // the supervisor relaunches the service
    kClosing,   // QVAP_UnInitialize is about to close the endpoint
    kOpened,    // Init opened an endpoint
    kPosted,    // the result of the entry the replay posted
    kSent,      // a start or cancel sent at once was taken
    kRetryTick  // the retry timer fired
};

struct Event {
    EventKind kind = EventKind::kStart;
    QueuedCommand command;  // kStart, kCancel
    // kStart: the request has all its texts and its message encodes.
    // kCancel: url and full_name are not null; named: full_name is not null.
    bool complete = true;
    bool named = true;
    bool service_started = true;  // kStart: g_service_started
    Post result = Post::kTaken;   // kPosted
    // kPosted: something can still end a stall without the service's
    // endpoint (a relaunch within the budget, a service process that runs).
    bool recoverable = true;
};

struct Actions {
    // The export's answer: kSend means "send it now and return that result".
    enum class Reply { kNone, kSend, kTrue, kFalse };
    Reply reply = Reply::kNone;
    bool log_deleted = false;    // "delete task from task_list ..." for deleted
    std::string deleted;         // full_name of the start a cancel deleted
    bool wait_for_post = false;  // kClosing: a replayed post is out; wait, then again
    bool flush = false;          // kClosing: wait until the service read this endpoint's posts
    size_t dropped = 0;          // entries dropped with a stall nothing can end
    bool post = false;           // post entry (the replay's next one)
    QueuedCommand entry;
    bool arm_retry = false;   // the retry timer starts
    bool stop_retry = false;  // the retry timer stops
};

class StartQueue {
public:
    static constexpr uint32_t kRetryMs = 20;

    Actions Step(const Event& event);

    State state() const { return state_; }
    // The service has said ready since it was last launched.
    bool ready() const { return state_ != State::kNotReady; }
    size_t size() const { return queue_.size(); }
    bool connected() const { return connected_; }
    bool posting() const { return posting_; }
    // Whether the retry timer should be running.
    bool retrying() const { return retry_; }
    const std::deque<QueuedCommand>& entries() const { return queue_; }

private:
    Actions OnStart(const Event& e);
    Actions OnCancel(const Event& e);
    Actions OnReady();
    Actions OnPosted(const Event& e);
    Actions OnRetryTick();
    // Posts the front entry when the replay may: the endpoint is open and no
    // post is out. Ends the replay when nothing is left.
    void Continue(Actions& a);
    void SetRetry(bool on, Actions& a);
    bool DeleteStart(const std::string& full_name);

    State state_ = State::kNotReady;
    bool connected_ = false;    // an endpoint is open and not closing
    bool posting_ = false;      // the replay's entry is out, being posted
    bool posted_here_ = false;  // a start or cancel was taken on the open endpoint
    bool retry_ = false;        // the retry timer should run
    std::deque<QueuedCommand> queue_;
};

const char* StateName(State state);
const char* PostName(Post post);

}  // namespace startqueue
