#include "REZidodoraAgent.h"

#include <chrono>
#include <utility>

#include "AdapterLog.h"
#include "HostCall.h"
#include "varnex/Varnex.h"
#include "winapi/WinApi.h"

bool g_service_started = false;
int32_t g_restart_count = 0;

namespace {

const uint32_t kTickPeriodMs = 1000;

// A delivery that arrives while Init is still constructing the endpoint waits
// this long for Init to store it (the service may write to us as soon as our
// name is registered, before the constructor returns).
const auto kInitWaitBound = std::chrono::seconds(10);

// The send operations' answer: the post was handed over. Why one was not
// changes nothing for their callers (a refused replay is kept whatever the
// reason), so the reason stops here.
bool Sent(CShareAgent::PostResult result) { return result == CShareAgent::PostResult::kPosted; }

// A notification's callback field or user value names a host function or its
// argument by its low pointer-width bits.
uintptr_t Low(uint64_t field) { return static_cast<uintptr_t>(field); }

// Host pointers travel zero-extended, host values sign-extended.
int64_t ZeroExtend(uintptr_t pointer) {
    return static_cast<int64_t>(static_cast<uint64_t>(pointer));
}
int64_t SignExtend(int32_t value) { return static_cast<int64_t>(value); }

}  // namespace

CREZidodoraAgent::CREZidodoraAgent() {
    app_name_ = CommonUtils::GetAppName(winapi::GetModuleHandleW(nullptr));
    last_active_tick_ = winapi::GetTickCount();
    lost_count_ = 0;
}

// Runs at unload or at process exit. The library's threads hold the module
// while they run, so at unload none of them runs any more; at exit they are
// gone, possibly in the middle of holding mutex_. So this neither locks nor
// waits: it closes the endpoint (UnInit without MSG_UNINITIALIZE), then
// timer_ (declared last) is destroyed first of the members, then the queue
// and the strings.
CREZidodoraAgent::~CREZidodoraAgent() { share_agent_.reset(); }

// ---------------------------------------------------------------------------
// Lifecycle

bool CREZidodoraAgent::Init(const char* endpoint_tag, QVAP_RestartCallback restart_callback) {
    std::string tag;
    const wchar_t* cmdline = nullptr;
    {
        rez::MutexLock lock(mutex_);
        if (share_agent_ || initializing_ || !endpoint_tag) return false;
        cmdline = winapi::GetCommandLineW();
        endpoint_tag_ = endpoint_tag;
        restart_callback_ = restart_callback;
        tag = endpoint_tag_;
        initializing_ = true;
    }
    // Clears initializing_ on every way out, so that waiting deliveries go on.
    // An open endpoint moves into share_agent_: no other copy is left that
    // UnInit would have to wait for.
    // The queue's step for the open endpoint is taken with it; its actions
    // (a replay that waited for an endpoint resumes) follow the timer.
    startqueue::Actions resume;
    struct InitDone {
        CREZidodoraAgent* agent;
        startqueue::Actions* resume;
        std::unique_ptr<CShareAgent> endpoint;  // stored when set
        InitDone(CREZidodoraAgent* owner, startqueue::Actions* opened)
            : agent(owner), resume(opened) {}
        InitDone(const InitDone&) = delete;
        InitDone& operator=(const InitDone&) = delete;
        ~InitDone() {
            {
                rez::MutexLock lock(agent->mutex_);
                if (endpoint) {
                    agent->share_agent_ = std::move(endpoint);
                    ++agent->connection_;
                    startqueue::Event opened;
                    opened.kind = startqueue::EventKind::kOpened;
                    *resume = agent->start_task_list_.Step(opened);
                }
                agent->initializing_ = false;
            }
            agent->init_done_.notify_all();
        }
    };
    std::unique_ptr<CShareAgent> endpoint;
    bool open = false;
    RequireService();  // before the endpoint opens: the service may write at once
    {
        InitDone done(this, &resume);
        endpoint = std::make_unique<CShareAgent>(rez::kAdapterEndpoint, tag.c_str(), this, cmdline);
        const CShareAgent::InitResult result = endpoint->init_result();
        REZ_LOG_AGENT(0, L"AssistantAgent Init ret:%d", CQVOBJ(static_cast<int>(result)));
        open = result == CShareAgent::InitResult::kOpen;
        if (open) done.endpoint = std::move(endpoint);
    }
    if (!open) {
        endpoint.reset();  // destroyed outside the guard; share_agent_ stays null
        return false;
    }
    timer_.SetTimer(this, kTickPeriodMs);
    Perform(resume, false);  // a replay that waited for an endpoint goes on here
    return true;
}

void CREZidodoraAgent::UnInit() {
    // The replay stops posting on this endpoint; once its post in progress
    // has come back, what it posted here is read by the service before the
    // endpoint closes, so that the next endpoint's posts come after it.
    startqueue::Actions closing_queue;
    {
        startqueue::Event e;
        e.kind = startqueue::EventKind::kClosing;
        rez::MutexLock lock(mutex_);
        for (;;) {
            closing_queue = start_task_list_.Step(e);
            if (!closing_queue.wait_for_post) break;
            lock.Wait(replay_idle_);
        }
    }
    if (closing_queue.flush) {
        uint32_t bound = kFlushBoundMs;
        {
            rez::MutexLock lock(mutex_);
            if (keep_alive_timeout_ < bound) bound = keep_alive_timeout_;
        }
        EndpointRef endpoint(*this);
        if (endpoint) {
            AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
            if (peer) endpoint->Flush(peer, bound);  // a service gone has read all it will
        }
    }
    std::shared_ptr<CShareAgent> closing;
    {
        rez::MutexLock lock(mutex_);
        closing.swap(share_agent_);
        if (closing) ++connection_;
        // No new ref can be taken now. The ones other threads hold cover only
        // bounded channel calls, none of which waits for this thread: wait
        // for them, so that the destructor runs here. Were the last copy
        // dropped on the timer's thread, its destructor would wait for a
        // delivery whose callback may be waiting in KillTimer for that tick.
        while (closing.use_count() > 1) lock.Wait(endpoint_released_);
    }
    // The destructor waits for a delivery in progress on another thread,
    // which may need the guard: it runs outside it. Called from inside a
    // delivery it does not wait for itself.
    closing.reset();
}

void CREZidodoraAgent::StopTimer() {
    // Not under replay_timer_mutex_: a replay tick in progress may be
    // waiting for it, and this waits for that tick. Only a delivery arms the
    // replay timer, and the endpoint is closed by now.
    replay_timer_.KillTimer();
    timer_.KillTimer();
    // A QVAP_Initialize made meanwhile by a callback that the close waited
    // for has opened a new endpoint, and its tick must go on.
    bool connected = false;
    {
        rez::MutexLock lock(mutex_);
        connected = share_agent_ != nullptr;
    }
    if (connected) {
        timer_.SetTimer(this, kTickPeriodMs);
        ApplyRetryTimer(false);
    }
}

CREZidodoraAgent::EndpointRef::EndpointRef(const CREZidodoraAgent& agent) : agent_(agent) {
    rez::MutexLock lock(agent_.mutex_);
    endpoint_ = agent_.share_agent_;
}

void CREZidodoraAgent::EndpointRef::Reset() {
    if (!endpoint_) return;
    endpoint_.reset();
    // Taken after the release, so that a waiting UnInit cannot miss it.
    rez::MutexLock lock(agent_.mutex_);
    agent_.endpoint_released_.notify_all();
}

// ---------------------------------------------------------------------------
// Settings

void CREZidodoraAgent::SetServicePaths(const std::wstring& service_path,
                                       const std::wstring& service_cmdline) {
    {
        rez::MutexLock lock(mutex_);
        service_path_ = service_path;
        service_cmdline_ = service_cmdline;
    }
    RequireService();
}

// The service is the endpoint whose process runs the configured image or is
// the one launched last; a record naming any other process is looked past.
void CREZidodoraAgent::RequireService() {
    CShareAgent::PeerIdentity identity;
    {
        rez::MutexLock lock(mutex_);
        identity.image_path = service_path_;
        identity.process_id = launched_pid_;
    }
    CShareAgent::RequirePeer(rez::kServiceEndpoint, identity);
}

void CREZidodoraAgent::SetProcKeepAliveTimeout(int32_t timeout_ms) {
    rez::MutexLock lock(mutex_);
    keep_alive_timeout_ = static_cast<uint32_t>(timeout_ms);
}

void CREZidodoraAgent::SetRestartMaxCount(int32_t restart_max_count) {
    rez::MutexLock lock(mutex_);
    restart_max_count_ = restart_max_count;
}

void CREZidodoraAgent::MarkServiceStarted() {
    rez::MutexLock lock(mutex_);
    g_service_started = true;
}

bool CREZidodoraAgent::IsServiceReady() const {
    rez::MutexLock lock(mutex_);
    return start_task_list_.ready();
}

size_t CREZidodoraAgent::QueuedCount() const {
    rez::MutexLock lock(mutex_);
    return start_task_list_.size();
}

// ---------------------------------------------------------------------------
// Send operations. Each finds the service's endpoint anew. A field that the
// codec refuses (the message would pass its size limit) fails the whole
// command rather than sending a message with fields missing.

bool CREZidodoraAgent::Connected() const {
    rez::MutexLock lock(mutex_);
    return share_agent_ != nullptr;
}

template <class Message>
CShareAgent::PostResult CREZidodoraAgent::PostCommand(const Message& message) {
    using Result = CShareAgent::PostResult;
    EndpointRef endpoint(*this);
    if (!endpoint) return Result::kRefused;
    CShareMsg msg;
    if (!rez::Encode(message, msg)) return Result::kTooLarge;
    AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
    if (!peer) return Result::kNoPeer;
    return endpoint->PutMsg(peer, msg);
}

bool CREZidodoraAgent::HeartbeatNotify() {
    // app_name_ is fixed after construction.
    return Sent(PostCommand(rez::Heartbeat{app_name_}));
}

rez::StartDownload CREZidodoraAgent::StartMessage(const StartTask& t, const std::string& tag) {
    rez::StartDownload message = rez::ConvertFields<rez::StartDownload>(t);
    message.endpoint_tag = tag;
    return message;
}

bool CREZidodoraAgent::StartDownloadFileNotify(const StartTask& task) {
    if (!Connected()) return false;
    std::string tag;
    {
        rez::MutexLock lock(mutex_);
        tag = endpoint_tag_;
    }
    return Sent(PostCommand(StartMessage(task, tag)));
}

// The replay's post of one queued command, with the channel's reason kept.
CShareAgent::PostResult CREZidodoraAgent::PostQueued(const QueuedCommand& c) {
    const StartTask& t = c.task;
    if (c.is_cancel) {
        const uint32_t flag = c.cancel_flag ? 1u : 0u;
        return PostCommand(rez::CancelDownload{t.url, t.full_name, flag, SignExtend(t.host_value)});
    }
    std::string tag;
    {
        rez::MutexLock lock(mutex_);
        tag = endpoint_tag_;
    }
    return PostCommand(StartMessage(t, tag));
}

bool CREZidodoraAgent::CancelDownloadFileNotify(const char* url, const char* full_name,
                                                bool cancel_flag, int32_t host_value) {
    if (!Connected()) return false;
    if (!url || !full_name) return false;
    const uint32_t flag = cancel_flag ? 1u : 0u;
    return Sent(PostCommand(rez::CancelDownload{url, full_name, flag, SignExtend(host_value)}));
}

bool CREZidodoraAgent::StartUnpatchFileNotify(const char* text_1, const char* text_2,
                                              uint64_t number_1, int32_t host_value,
                                              uintptr_t host_pointer_1, uintptr_t host_pointer_2) {
    if (!Connected()) return false;
    if (!text_1 || !text_2) return false;
    return Sent(
        PostCommand(rez::StartUnpatch{text_1, text_2, number_1, SignExtend(host_value),
                                      ZeroExtend(host_pointer_1), ZeroExtend(host_pointer_2)}));
}

bool CREZidodoraAgent::CancelUnpatchFileNotify(const char* text_1, int32_t host_value) {
    if (!Connected()) return false;
    if (!text_1) return false;
    return Sent(PostCommand(rez::CancelUnpatch{text_1, SignExtend(host_value)}));
}

bool CREZidodoraAgent::CollectShareFileNotify(const char* text_1, const char* text_2,
                                              const char* text_3) {
    if (!Connected()) return false;
    if (!text_1 || !text_2 || !text_3) {
        REZ_LOG_AGENT(0, L"CollectShareFileNotify 函数参数字符串不能为NULL");
        return false;
    }
    return Sent(PostCommand(rez::CollectShareFile{text_1, text_2, text_3}));
}

bool CREZidodoraAgent::UnInitializeNotify(const char* uninit_text) {
    if (!Connected()) return false;
    if (!uninit_text) return false;
    return Sent(PostCommand(rez::UnInitialize{uninit_text}));
}

int64_t CREZidodoraAgent::QueryDownloadCompletedSize(const char* text_1) {
    EndpointRef endpoint(*this);
    if (!endpoint || !text_1) return 0;
    CShareMsg request;
    if (!rez::Encode(rez::GetCompletedSize{text_1}, request)) return -1;
    AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
    rez::CompletedSizeReply answer;
    answer.completed_size = -1;  // a reply without a 64-bit integer leaves -1
    CShareMsg reply;
    if (peer && endpoint->SendMsg(peer, request, reply) == CShareAgent::SendResult::kReplied)
        rez::Decode(reply, answer);
    return answer.completed_size;
}

bool CREZidodoraAgent::SpeedLimitControlNotify(int32_t uploadspeedlimit, const wchar_t* game_list) {
    return Sent(PostCommand(rez::SpeedLimitControl{uploadspeedlimit, game_list ? game_list : L""}));
}

bool CREZidodoraAgent::SetAccountNotify(const std::wstring& account_name, uint32_t number_1) {
    return Sent(PostCommand(rez::SetAccount{account_name, number_1}));
}

bool CREZidodoraAgent::RetryConnectNotify() { return Sent(PostCommand(rez::RetryConnect{})); }

bool CREZidodoraAgent::CollectCurrentDownloadSpeedNotify(const char* text_1, const char* text_2,
                                                         int32_t host_value) {
    if (!Connected()) return false;
    if (!text_1 || !text_2) return false;
    return Sent(PostCommand(rez::CollectDownloadSpeed{text_1, text_2, SignExtend(host_value)}));
}

bool CREZidodoraAgent::PowerBroadcastNotify() { return Sent(PostCommand(rez::PowerBroadcast{})); }

bool CREZidodoraAgent::AddStatisticAttributeNotify(const std::wstring& text_1,
                                                   const std::wstring& text_2) {
    return Sent(PostCommand(rez::AddStatisticAttribute{text_1, text_2}));
}

// ---------------------------------------------------------------------------
// Notifications

void CREZidodoraAgent::OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t reserved) {
    (void)flags;
    (void)reserved;
    if (!msg) return;
    try {
        {
            rez::MutexLock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + kInitWaitBound;
            while (initializing_ && lock.WaitUntil(init_done_, deadline)) {
            }
        }
        {
            // Held for the sender check only: a callback below may close the
            // endpoint and open a new one under the same name.
            EndpointRef endpoint(*this);
            if (!endpoint) return;
            // Only the service's endpoint is heard; the channel says who sent it.
            AgentHandle service = endpoint->FindAgent(rez::kServiceEndpoint);
            if (!service || msg->sender != service) return;
        }

        {
            rez::MutexLock lock(mutex_);
            last_active_tick_ = winapi::GetTickCount();
            lost_count_ = 0;
        }
        const uint32_t id = msg->id;
        if (id != MSG_SERVICE_READY) {
            // Made once: the line is written for every message.
            static const std::wstring kRecvFormat = L"CREZidodoraAgent recv:%x";
            REZ_LOG_AGENT(0, kRecvFormat, CQVOBJ(static_cast<int>(id)));
        }
        if (id == MSG_SERVICE_READY) {
            startqueue::Event ready;
            ready.kind = startqueue::EventKind::kReady;
            startqueue::Actions a;
            {
                rez::MutexLock lock(mutex_);
                if (start_task_list_.ready()) return;
                // Written before the step: a line that fails leaves the
                // service not ready and the queue for the next ready.
                REZ_LOG_AGENT(0, L"Assistant进程初始化完成 start_task_list_ size:%d",
                              CQVOBJ(static_cast<unsigned int>(start_task_list_.size())));
                a = start_task_list_.Step(ready);
            }
            Perform(a, false);
            return;
        }
        HandleNotification(*msg);
    } catch (...) {
        // Out of memory while handling one message: that message is dropped.
    }
}

// Each notification is decoded whole, every field preset, so that a missing
// one passes 0 or an empty text; the low pointer-width bits of its callback
// field and user value name the host function and its argument.
void CREZidodoraAgent::HandleNotification(CShareMsg& msg) {
    switch (msg.id) {
        case MSG_NOTIFY_COUNTS: {
            rez::NotifyCounts n;
            rez::Decode(msg, n);
            if (!Callable(n.callback)) return;
            CallbackTime running(*this);
            hostcall::Counts(Low(n.callback), Low(n.user_value), n.count_1, n.count_2, n.count_3);
            return;
        }
        case MSG_NOTIFY_CODES: {
            rez::NotifyCodes n;
            rez::Decode(msg, n);
            if (!Callable(n.callback)) return;
            CallbackTime running(*this);
            // Counts before codes.
            hostcall::Codes(Low(n.callback), Low(n.user_value), n.count_1, n.count_2, n.code_1,
                            n.code_2);
            return;
        }
        case MSG_NOTIFY_JSON: {
            rez::NotifyJson n;
            rez::Decode(msg, n);
            if (!Callable(n.callback)) return;  // no text is built for nobody
            CallbackTime running(*this);
            ProtoValue root(static_cast<ProtoValue::ValueType>(0));
            root[L"dl_use_third_cdn"] = ProtoValue(static_cast<int>(n.value));
            std::string json;
            ProtoValueJsonConvertor::ProtoValue2JsonStr(root, json);
            hostcall::Text(Low(n.callback), Low(n.user_value), json.c_str(), 1);
            return;
        }
        case MSG_NOTIFY_TEXT: {
            rez::NotifyText n;
            rez::Decode(msg, n);
            if (!Callable(n.callback)) return;
            CallbackTime running(*this);
            hostcall::Text(Low(n.callback), Low(n.user_value), n.text.c_str(), 2);
            return;
        }
        default: return;  // any other id is only logged
    }
}

bool CREZidodoraAgent::Callable(uint64_t callback) {
    const uintptr_t address = Low(callback);
    if (address == 0) return false;
    // Only an address the host itself handed over is ever called: a message
    // must not make the host jump to an address of the sender's choice.
    if (!IsHandedOver(address)) {
        REZ_LOG_AGENT(0, L"callback address %x was never handed over by the host; not called",
                      CQVOBJ(reinterpret_cast<const void*>(address)));
        return false;
    }
    return true;
}

// The channel reads on the thread that calls back, so while a host callback
// runs nothing from the service is read, however alive it is. That time is
// taken out of the silence: the keep-alive check counts no miss while a
// callback runs, and when the last one returns the silence period's start
// moves forward by the time they took (to now at most). A service that hangs
// meanwhile is judged from then on, by the usual two periods.
CREZidodoraAgent::CallbackTime::CallbackTime(CREZidodoraAgent& agent) : agent_(agent) {
    rez::MutexLock lock(agent_.mutex_);
    if (agent_.callbacks_running_++ == 0) agent_.callbacks_began_ = winapi::GetTickCount();
}

CREZidodoraAgent::CallbackTime::~CallbackTime() {
    rez::MutexLock lock(agent_.mutex_);
    if (--agent_.callbacks_running_ != 0) return;
    const uint32_t now = winapi::GetTickCount();
    const uint32_t inside = now - agent_.callbacks_began_;
    const uint32_t silent = now - agent_.last_active_tick_;
    agent_.last_active_tick_ = silent > inside ? agent_.last_active_tick_ + inside : now;
}
