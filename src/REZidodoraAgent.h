// CREZidodoraAgent: the one object that holds the adapter's state: the
// endpoint to the download service, the pending start queue, the keep-alive
// state and the supervision of the service process.
//
// Threads: exports run on host threads, OnRecvMsg on the channel's dispatcher
// thread, OnTimer on the timer's thread. One lock, mutex_, guards every member
// below it. It is held only to read or change those members: no call into the
// channel, no process launch, no host callback and no timer arming or
// stopping happens while it is held. So no host call ever waits for a post
// of another thread: each export waits at most for its own channel call.
// Some log lines are written with mutex_ held, so that the line and the
// change it reports are one step: "AssistantAgent Init ret" is not, but the
// queue's deletion and ready lines and the supervisor's miss line are; the
// logger takes only its own lock and calls nothing back.
// The compiler checks these rules (rez/ThreadSafety.h): each guarded member
// is GUARDED_BY(mutex_), and every operation that calls into the channel,
// launches, calls the host or takes mutex_ itself EXCLUDES(mutex_). The two
// other locks, launch_mutex_ and replay_timer_mutex_, are taken before
// mutex_, never after it (ACQUIRED_BEFORE).
//
// The pending queue: start_task_list_ is one state machine
// (src/StartQueue.h): every decision about holding, sending, replaying,
// retrying and dropping queued commands is its transition, made under
// mutex_; the agent performs the actions it returns (post this entry, arm or
// stop the retry timer, flush the connection) outside the lock. Queued
// commands leave the queue one at a time, oldest first, and a start or
// cancel made meanwhile goes in behind them. A replay belongs to the
// endpoint it posts on: QVAP_UnInitialize stops it there and, when a start
// or cancel was posted on that endpoint, waits until the service has read
// what the connection holds (one keep-alive period at most, and never more
// than kFlushBoundMs), so that what the next endpoint posts never overtakes
// it; the next endpoint resumes the replay with the rest.
//
// The endpoint: operations hold an EndpointRef only across their channel
// calls (find, post, request, value), never across a host callback, a launch
// or the replay as a whole. UnInit waits until the other threads' refs are
// dropped and destroys the endpoint itself, so that the endpoint's destructor
// (which waits for a delivery in progress on another thread) runs on the
// thread that closes, never on the timer's or the dispatcher's thread unless
// a host callback closes from there.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "REZidodoraAdapter.h"
#include "StartQueue.h"
#include "oskel/Oskel.h"
#include "pontil/ShareAgent.h"
#include "rez/Messages.h"
#include "rez/Mutex.h"
#include "rez/Protocol.h"

// Process-wide, outside the agent; read and written under the agent's guard.
extern bool g_service_started;   // set by a QVAP_Initialize that connected; never cleared
extern int32_t g_restart_count;  // relaunches by the supervisor; never reset

class CREZidodoraAgent : public CShareAgentListener,
                         public ITimerEvent,
                         public CSingleton<CREZidodoraAgent> {
public:
    CREZidodoraAgent();
    // At unload: closes the endpoint without MSG_UNINITIALIZE, stops the
    // timer, drops the queue unsent.
    ~CREZidodoraAgent() override;
    CREZidodoraAgent(const CREZidodoraAgent&) = delete;
    CREZidodoraAgent& operator=(const CREZidodoraAgent&) = delete;

    // Lifecycle.
    bool Init(const char* endpoint_tag, QVAP_RestartCallback restart_callback) EXCLUDES(mutex_);
    // Closes the endpoint: when it returns the endpoint is destroyed and no
    // further message reaches OnRecvMsg; a delivery in progress on another
    // thread has ended. Waits for other threads' channel calls (bounded).
    void UnInit() EXCLUDES(mutex_);
    void StopTimer() EXCLUDES(mutex_);  // QVAP_UnInitialize: no tick after it returns

    // Send operations, one per command; true when the message was handed to
    // the channel for the service's endpoint.
    bool HeartbeatNotify() EXCLUDES(mutex_);
    bool StartDownloadFileNotify(const StartTask& task) EXCLUDES(mutex_);
    bool CancelDownloadFileNotify(const char* url, const char* full_name, bool cancel_flag,
                                  int32_t host_value) EXCLUDES(mutex_);
    bool StartUnpatchFileNotify(const char* text_1, const char* text_2, uint64_t number_1,
                                int32_t host_value, uintptr_t host_pointer_1,
                                uintptr_t host_pointer_2) EXCLUDES(mutex_);
    bool CancelUnpatchFileNotify(const char* text_1, int32_t host_value) EXCLUDES(mutex_);
    bool CollectShareFileNotify(const char* text_1, const char* text_2, const char* text_3)
        EXCLUDES(mutex_);
    bool UnInitializeNotify(const char* uninit_text) EXCLUDES(mutex_);
    int64_t QueryDownloadCompletedSize(const char* text_1) EXCLUDES(mutex_);
    bool SpeedLimitControlNotify(int32_t uploadspeedlimit, const wchar_t* game_list)
        EXCLUDES(mutex_);
    bool SetAccountNotify(const std::wstring& account_name, uint32_t number_1) EXCLUDES(mutex_);
    bool RetryConnectNotify() EXCLUDES(mutex_);
    bool CollectCurrentDownloadSpeedNotify(const char* text_1, const char* text_2,
                                           int32_t host_value) EXCLUDES(mutex_);
    bool PowerBroadcastNotify() EXCLUDES(mutex_);
    bool AddStatisticAttributeNotify(const std::wstring& text_1, const std::wstring& text_2)
        EXCLUDES(mutex_);

    // QVAP_StartDownloadFile and QVAP_CancelDownloadFile: sent at once while
    // the service is ready and nothing is queued; otherwise the start is
    // queued (or refused), the cancel deletes a queued start first.
    // missing says which of the host's texts were null (given as empty in
    // task): a start with any of them null is never queued, one with a
    // required text null is never sent.
    enum class MissingTexts { kNone, kOptional, kRequired };
    bool StartDownloadFile(const StartTask& task, MissingTexts missing) EXCLUDES(mutex_);
    bool CancelDownloadFile(const char* url, const char* full_name, bool cancel_flag,
                            int32_t host_value) EXCLUDES(mutex_);
    // QVAP_StartUnpatchFile: its host pointers count as handed over once sent.
    bool StartUnpatchFile(const char* text_1, const char* text_2, uint64_t number_1,
                          int32_t host_value, uintptr_t host_pointer_1, uintptr_t host_pointer_2)
        EXCLUDES(mutex_);
    // Settings and state used by the exports.
    void SetServicePaths(const std::wstring& service_path, const std::wstring& service_cmdline)
        EXCLUDES(mutex_);
    void SetProcKeepAliveTimeout(int32_t timeout_ms) EXCLUDES(mutex_);
    void SetRestartMaxCount(int32_t restart_max_count) EXCLUDES(mutex_);
    void MarkServiceStarted() EXCLUDES(mutex_);
    // How many addresses count as handed over for good.
    size_t HandedOverCount() const EXCLUDES(mutex_);
    static constexpr size_t kMaxHandedOver = 1024;
    // QVAP_Initialize: launches the service unless a process of image_name
    // runs; true when it launched. One launch at a time (launch_mutex_).
    bool LaunchUnlessRunning(const std::wstring& image_name) EXCLUDES(mutex_);
    bool IsServiceReady() const EXCLUDES(mutex_);
    size_t QueuedCount() const EXCLUDES(mutex_);  // commands held in the pending queue

    // Channel listener.
    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t reserved) EXCLUDES(mutex_) override;
    void OnAgentNotify(uint32_t) override {}
    void OnAgentEvent(uint32_t, uint32_t, uint32_t) override {}

    // Supervision.
    bool OnTimer(WTimer* timer) EXCLUDES(mutex_) override;
    bool CheckKeepAlive() EXCLUDES(mutex_);
    bool SuperviseService() EXCLUDES(mutex_);
    bool IsServiceAdmin() EXCLUDES(mutex_);

private:
    // A copy of share_agent_ held across channel calls; dropping it lets a
    // waiting UnInit go on.
    class EndpointRef {
    public:
        explicit EndpointRef(const CREZidodoraAgent& agent);
        ~EndpointRef() { Reset(); }
        EndpointRef(const EndpointRef&) = delete;
        EndpointRef& operator=(const EndpointRef&) = delete;
        void Reset();
        explicit operator bool() const { return endpoint_ != nullptr; }
        CShareAgent* operator->() const { return endpoint_.get(); }
        CShareAgent& operator*() const { return *endpoint_; }
    private:
        const CREZidodoraAgent& agent_;
        std::shared_ptr<CShareAgent> endpoint_;
    };

    // Host pointers of one request, counted as handed over while the request
    // is being sent, and for good once it was sent or queued.
    class HandOver {
    public:
        HandOver(CREZidodoraAgent& agent, std::initializer_list<uintptr_t> pointers);
        HandOver(const HandOver&) = delete;
        HandOver& operator=(const HandOver&) = delete;
        ~HandOver();
        bool Keep(bool sent_or_queued);  // returns its argument
    private:
        CREZidodoraAgent& agent_;
        uintptr_t pointers_[3] = {0, 0, 0};
        bool kept_ = false;
    };

    bool Connected() const EXCLUDES(mutex_);
    // The one way a command goes out: encodes message and posts it to the
    // service's endpoint. kRefused without an endpoint, kTooLarge when a
    // field does not fit, kNoPeer when the service's endpoint is not found.
    template <class Message>
    CShareAgent::PostResult PostCommand(const Message& message) EXCLUDES(mutex_);
    // MSG_START_DOWNLOAD for task, with the endpoint tag first.
    static rez::StartDownload StartMessage(const StartTask& task, const std::string& tag);
    CShareAgent::PostResult PostQueued(const QueuedCommand& command) EXCLUDES(mutex_);
    // The queue's actions that follow a step: the deletion line, the replay's
    // posts (each result a step of its own) and the retry timer. in_tick: on
    // the retry timer's own thread.
    void Perform(startqueue::Actions actions, bool in_tick) EXCLUDES(mutex_);
    startqueue::Actions Step(const startqueue::Event& event) EXCLUDES(mutex_);
    // Whether anything can still bring back a service whose endpoint is gone.
    bool CanRecover() EXCLUDES(mutex_);
    // Arms the retry timer while the queue wants it; stops it from its own tick.
    void ApplyRetryTimer(bool in_tick) EXCLUDES(mutex_, replay_timer_mutex_);
    void OnReplayTick() EXCLUDES(mutex_);
    bool IsHandedOver(uintptr_t address) const EXCLUDES(mutex_);
    void RememberHandedOverLocked(uintptr_t address) REQUIRES(mutex_);
    void HandleNotification(CShareMsg& msg) EXCLUDES(mutex_);
    // True when a notification's callback field names a host function that
    // may be called: not 0, and handed over by the host.
    bool Callable(uint64_t callback) EXCLUDES(mutex_);
    // Marks a host callback as running for its lifetime (see CheckKeepAlive).
    class CallbackTime {
    public:
        explicit CallbackTime(CREZidodoraAgent& agent);
        ~CallbackTime();
        CallbackTime(const CallbackTime&) = delete;
        CallbackTime& operator=(const CallbackTime&) = delete;
    private:
        CREZidodoraAgent& agent_;
    };
    uint64_t LaunchCount() const EXCLUDES(mutex_);
    // Tells the channel who the service is (CShareAgent::RequirePeer).
    void RequireService() EXCLUDES(mutex_);
    // With launch_mutex_ held: one launch with the stored paths, counted.
    winapi::Win32Error LaunchServiceLocked(bool close_handles, winapi::PROCESS_INFORMATION* info)
        REQUIRES(launch_mutex_) EXCLUDES(mutex_);
    bool Relaunch(int32_t kind, uint64_t connection, uint64_t launches,
                  QVAP_RestartCallback callback, winapi::HANDLE terminated, uint32_t pid)
        EXCLUDES(mutex_);

    // Held across a check for the service's process and the launch that
    // follows, so that concurrent callers launch one service between them.
    // Taken before mutex_, never across a host callback.
    rez::Mutex launch_mutex_ ACQUIRED_BEFORE(mutex_);
    mutable rez::Mutex mutex_;           // the guard (see the top of this file)
    std::condition_variable init_done_;  // a delivery during Init waits for the endpoint
    mutable std::condition_variable endpoint_released_;  // an EndpointRef was dropped

    // Owned; null while not connected.
    std::shared_ptr<CShareAgent> share_agent_ GUARDED_BY(mutex_);
    uint32_t last_active_tick_ GUARDED_BY(mutex_) = 0;
    int32_t lost_count_ GUARDED_BY(mutex_) = 0;
    int32_t restart_max_count_ GUARDED_BY(mutex_) = 10;
    std::string endpoint_tag_ GUARDED_BY(mutex_);
    QVAP_RestartCallback restart_callback_ GUARDED_BY(mutex_) = nullptr;
    uint32_t keep_alive_timeout_ GUARDED_BY(mutex_) = 30000;
    std::wstring app_name_;
    std::wstring service_path_ GUARDED_BY(mutex_);
    std::wstring service_cmdline_ GUARDED_BY(mutex_);
    uint32_t launched_pid_ GUARDED_BY(mutex_) = 0;  // the service launched last
    // The pending queue and whether the service is ready (service_ready_ is
    // start_task_list_.ready()).
    startqueue::StartQueue start_task_list_ GUARDED_BY(mutex_);
    std::condition_variable replay_idle_;           // the replay's post came back
    bool initializing_ GUARDED_BY(mutex_) = false;  // Init is constructing the endpoint
    // Changes whenever the endpoint opens or closes.
    uint64_t connection_ GUARDED_BY(mutex_) = 0;
    // Launches made, counted under launch_mutex_.
    uint64_t launches_ GUARDED_BY(mutex_) = 0;
    // Notification callbacks running now, and when the first of them began:
    // the host's time inside them is not the service's silence.
    int callbacks_running_ GUARDED_BY(mutex_) = 0;
    uint32_t callbacks_began_ GUARDED_BY(mutex_) = 0;
    // Callback addresses the host handed over, most recently handed over
    // first, at most kMaxHandedOver: the oldest goes first, and one handed
    // over again moves to the front, so a callback passed with every request
    // stays however many per-request pointers pass through.
    std::list<uintptr_t> handed_order_ GUARDED_BY(mutex_);
    std::unordered_map<uintptr_t, std::list<uintptr_t>::iterator> host_pointers_ GUARDED_BY(mutex_);
    // Those of requests being sent, counted.
    std::map<uintptr_t, int> sending_pointers_ GUARDED_BY(mutex_);
    WTimer timer_;
    // Retries a replay the channel refused, every StartQueue::kRetryMs until
    // it ends. Armed and stopped under replay_timer_mutex_ (never under mutex_).
    rez::Mutex replay_timer_mutex_ ACQUIRED_BEFORE(mutex_);
    WTimer replay_timer_;
public:
    // Longest wait of QVAP_UnInitialize for the service to read the starts
    // and cancels posted on the endpoint it closes: the default keep-alive
    // period, after which a silent service counts as unresponsive.
    static constexpr uint32_t kFlushBoundMs = 30000;
};
