#include "REZidodoraAgent.h"

#include <chrono>
#include <climits>
#include <utility>

#include "AdapterLog.h"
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

// Host pointers travel zero-extended, host values sign-extended.
int64_t ZeroExtend(uintptr_t pointer) { return static_cast<int64_t>(static_cast<uint64_t>(pointer)); }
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
        std::lock_guard<std::mutex> lock(mutex_);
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
    struct InitDone {
        CREZidodoraAgent* agent;
        std::unique_ptr<CShareAgent> endpoint;  // stored when set
        ~InitDone() {
            {
                std::lock_guard<std::mutex> lock(agent->mutex_);
                if (endpoint) {
                    agent->share_agent_ = std::move(endpoint);
                    ++agent->connection_;
                }
                agent->initializing_ = false;
            }
            agent->init_done_.notify_all();
        }
    };
    std::unique_ptr<CShareAgent> endpoint;
    int32_t result = -1;
    {
        InitDone done{this, nullptr};
        endpoint.reset(new CShareAgent(rez::kAdapterEndpoint, tag.c_str(), this, cmdline));
        result = endpoint->init_result;
        REZ_LOG_AGENT(0, L"AssistantAgent Init ret:%d", CQVOBJ(static_cast<int>(result)));
        if (result == 0) done.endpoint = std::move(endpoint);
    }
    if (result != 0) {
        endpoint.reset();  // destroyed outside the guard; share_agent_ stays null
        return false;
    }
    timer_.SetTimer(this, kTickPeriodMs);
    return true;
}

void CREZidodoraAgent::UnInit() {
    std::shared_ptr<CShareAgent> closing;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closing.swap(share_agent_);
        if (closing) ++connection_;
        // No new ref can be taken now. The ones other threads hold cover only
        // bounded channel calls, none of which waits for this thread: wait
        // for them, so that the destructor runs here. Were the last copy
        // dropped on the timer's thread, its destructor would wait for a
        // delivery whose callback may be waiting in KillTimer for that tick.
        endpoint_released_.wait(lock, [&] { return closing.use_count() <= 1; });
    }
    // The destructor waits for a delivery in progress on another thread,
    // which may need the guard: it runs outside it. Called from inside a
    // delivery it does not wait for itself.
    closing.reset();
}

void CREZidodoraAgent::StopTimer() {
    timer_.KillTimer();
    // A QVAP_Initialize made meanwhile by a callback that the close waited
    // for has opened a new endpoint, and its tick must go on.
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected = share_agent_ != nullptr;
    }
    if (connected) timer_.SetTimer(this, kTickPeriodMs);
}

CREZidodoraAgent::EndpointRef::EndpointRef(const CREZidodoraAgent& agent) : agent_(agent) {
    std::lock_guard<std::mutex> lock(agent_.mutex_);
    endpoint_ = agent_.share_agent_;
}

void CREZidodoraAgent::EndpointRef::Reset() {
    if (!endpoint_) return;
    endpoint_.reset();
    // Taken after the release, so that a waiting UnInit cannot miss it.
    std::lock_guard<std::mutex> lock(agent_.mutex_);
    agent_.endpoint_released_.notify_all();
}

// ---------------------------------------------------------------------------
// Settings

void CREZidodoraAgent::SetServicePaths(const std::wstring& service_path,
                                       const std::wstring& service_cmdline) {
    std::lock_guard<std::mutex> lock(mutex_);
    service_path_ = service_path;
    service_cmdline_ = service_cmdline;
}

void CREZidodoraAgent::SetProcKeepAliveTimeout(int32_t timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_alive_timeout_ = static_cast<uint32_t>(timeout_ms);
}

void CREZidodoraAgent::SetRestartMaxCount(int32_t restart_max_count) {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_max_count_ = restart_max_count;
}

void CREZidodoraAgent::MarkServiceStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    g_service_started = true;
}

bool CREZidodoraAgent::IsServiceReady() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_ready_;
}

void CREZidodoraAgent::RecordHostPointers(std::initializer_list<uintptr_t> pointers) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uintptr_t p : pointers) {
        if (p) host_pointers_.insert(p);
    }
}

bool CREZidodoraAgent::IsHandedOver(uintptr_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_pointers_.count(address) != 0;
}

// ---------------------------------------------------------------------------
// Send operations. Each finds the service's endpoint anew. A field that the
// codec refuses (the message would pass its size limit) fails the whole
// command rather than sending a message with fields missing.

bool CREZidodoraAgent::Post(CShareAgent& endpoint, const CShareMsg& msg) {
    AgentHandle peer = endpoint.FindAgent(rez::kServiceEndpoint);
    if (!peer) return false;
    return endpoint.PutMsg(peer, msg);
}

bool CREZidodoraAgent::HeartbeatNotify() {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_HEARTBEAT;
    if (!msg.WriteWStr(app_name_)) return false;  // app_name_ is fixed after construction
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::StartDownloadFileNotify(const char* url, const char* text_1, const char* text_2,
                                               uint64_t number_1, const char* full_name,
                                               const char* text_3, uint64_t number_2,
                                               const std::string& text_4, int32_t host_value,
                                               uintptr_t host_pointer_1, uintptr_t host_pointer_2,
                                               uintptr_t host_pointer_3, uint32_t number_3,
                                               const char* text_5) {
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tag = endpoint_tag_;
    }
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!url || !full_name || !text_3 || !text_5) return false;
    CShareMsg msg;
    msg.id = MSG_START_DOWNLOAD;
    const bool ok = msg.WriteString(tag) && msg.WriteString(url) && msg.WriteString(text_1) &&
                    msg.WriteString(text_2) && msg.WriteUint64(number_1) &&
                    msg.WriteString(full_name) && msg.WriteString(text_3) &&
                    msg.WriteUint64(number_2) && msg.WriteString(text_4) &&
                    msg.WriteInt64(SignExtend(host_value)) &&
                    msg.WriteInt64(ZeroExtend(host_pointer_1)) &&
                    msg.WriteInt64(ZeroExtend(host_pointer_2)) &&
                    msg.WriteInt64(ZeroExtend(host_pointer_3)) && msg.WriteUint(number_3) &&
                    msg.WriteString(text_5);
    if (!ok) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::CancelDownloadFileNotify(const char* url, const char* full_name,
                                                bool cancel_flag, int32_t host_value) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!url || !full_name) return false;
    CShareMsg msg;
    msg.id = MSG_CANCEL_DOWNLOAD;
    const bool ok = msg.WriteString(url) && msg.WriteString(full_name) &&
                    msg.WriteUint(cancel_flag ? 1u : 0u) && msg.WriteInt64(SignExtend(host_value));
    if (!ok) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::StartUnpatchFileNotify(const char* text_1, const char* text_2,
                                              uint64_t number_1, int32_t host_value,
                                              uintptr_t host_pointer_1, uintptr_t host_pointer_2) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!text_1 || !text_2) return false;
    CShareMsg msg;
    msg.id = MSG_START_UNPATCH;
    const bool ok = msg.WriteString(text_1) && msg.WriteString(text_2) &&
                    msg.WriteUint64(number_1) && msg.WriteInt64(SignExtend(host_value)) &&
                    msg.WriteInt64(ZeroExtend(host_pointer_1)) &&
                    msg.WriteInt64(ZeroExtend(host_pointer_2));
    if (!ok) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::CancelUnpatchFileNotify(const char* text_1, int32_t host_value) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!text_1) return false;
    CShareMsg msg;
    msg.id = MSG_CANCEL_UNPATCH;
    if (!(msg.WriteString(text_1) && msg.WriteInt64(SignExtend(host_value)))) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::CollectShareFileNotify(const char* text_1, const char* text_2,
                                              const char* text_3) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!text_1 || !text_2 || !text_3) {
        REZ_LOG_AGENT(0, L"CollectShareFileNotify 函数参数字符串不能为NULL");
        return false;
    }
    CShareMsg msg;
    msg.id = MSG_COLLECT_SHARE_FILE;
    if (!(msg.WriteString(text_1) && msg.WriteString(text_2) && msg.WriteString(text_3))) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::UnInitializeNotify(const char* uninit_text) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!uninit_text) return false;
    CShareMsg msg;
    msg.id = MSG_UNINITIALIZE;
    if (!msg.WriteString(uninit_text)) return false;
    return Post(*endpoint, msg);
}

int64_t CREZidodoraAgent::QueryDownloadCompletedSize(const char* text_1) {
    EndpointRef endpoint(*this);
    if (!endpoint || !text_1) return 0;
    CShareMsg request;
    request.id = MSG_GET_COMPLETED_SIZE;
    if (!request.WriteString(text_1)) return -1;
    AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
    int64_t result = -1;
    CShareMsg reply;
    if (peer && endpoint->SendMsg(peer, request, reply) == 0) {
        reply.ReadInt64(result);  // a reply without a 64-bit integer leaves -1
    }
    return result;
}

bool CREZidodoraAgent::SpeedLimitControlNotify(int32_t uploadspeedlimit, const wchar_t* game_list) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_SPEED_LIMIT_CONTROL;
    if (!(msg.WriteInt(uploadspeedlimit) && msg.WriteWString(game_list))) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::SetAccountNotify(const std::wstring& account_name, uint32_t number_1) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_SET_ACCOUNT;
    if (!(msg.WriteWStr(account_name) && msg.WriteUint(number_1))) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::RetryConnectNotify() {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_RETRY_CONNECT;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::CollectCurrentDownloadSpeedNotify(const char* text_1, const char* text_2,
                                                         int32_t host_value) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    if (!text_1 || !text_2) return false;
    CShareMsg msg;
    msg.id = MSG_COLLECT_DOWNLOAD_SPEED;
    const bool ok = msg.WriteString(text_1) && msg.WriteString(text_2) &&
                    msg.WriteInt64(SignExtend(host_value));
    if (!ok) return false;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::PowerBroadcastNotify() {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_POWER_BROADCAST;
    return Post(*endpoint, msg);
}

bool CREZidodoraAgent::AddStatisticAttributeNotify(const std::wstring& text_1,
                                                   const std::wstring& text_2) {
    EndpointRef endpoint(*this);
    if (!endpoint) return false;
    CShareMsg msg;
    msg.id = MSG_ADD_STATISTIC_ATTRIBUTE;
    if (!(msg.WriteWStr(text_1) && msg.WriteWStr(text_2))) return false;
    return Post(*endpoint, msg);
}

// ---------------------------------------------------------------------------
// The pending start queue

std::unique_lock<std::mutex> CREZidodoraAgent::LockStartQueue() {
    return std::unique_lock<std::mutex>(start_queue_mutex_);
}

bool CREZidodoraAgent::AppendStartTask(const StartTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!g_service_started) return false;
    start_task_list_.push_back(task);
    return true;
}

void CREZidodoraAgent::DeleteStartTask(const char* full_name) {
    if (!full_name) return;  // matches nothing
    const std::string key(full_name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = start_task_list_.begin(); it != start_task_list_.end(); ++it) {
        if (it->full_name == key) {
            start_task_list_.erase(it);
            const std::wstring wide = CodeConversion::utf82t(key);
            REZ_LOG_AGENT(0, L"delete task from task_list ,full_name:%s", CQVOBJ(wide.c_str()));
            return;
        }
    }
}

// Each send finds the endpoint anew: a QVAP_UnInitialize meanwhile closes it
// without waiting for the rest of the replay, whose sends then fail.
void CREZidodoraAgent::ReplayStartTasks(const std::vector<StartTask>& tasks) {
    for (const StartTask& t : tasks) {
        StartDownloadFileNotify(t.url.c_str(), t.text_1.c_str(), t.text_2.c_str(), t.number_1,
                                t.full_name.c_str(), t.text_3.c_str(), t.number_2, t.text_4,
                                t.host_value, t.host_pointer_1, t.host_pointer_2, t.host_pointer_3,
                                t.number_3, t.text_5.c_str());
    }
}

// ---------------------------------------------------------------------------
// Notifications

void CREZidodoraAgent::OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t reserved) {
    (void)flags;
    (void)reserved;
    if (!msg) return;
    try {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            init_done_.wait_for(lock, kInitWaitBound, [this] { return !initializing_; });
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
            std::lock_guard<std::mutex> lock(mutex_);
            last_active_tick_ = winapi::GetTickCount();
            lost_count_ = 0;
        }
        const uint32_t id = msg->id;
        if (id != MSG_SERVICE_READY) {
            REZ_LOG_AGENT(0, L"CREZidodoraAgent recv:%x", CQVOBJ(static_cast<int>(id)));
        }
        if (id == MSG_SERVICE_READY) {
            // No start or cancel runs from here to the end of the replay: it
            // would overtake the queued starts.
            std::lock_guard<std::mutex> queue(start_queue_mutex_);
            std::vector<StartTask> tasks;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (service_ready_) return;
                REZ_LOG_AGENT(0, L"Assistant进程初始化完成 start_task_list_ size:%d",
                              CQVOBJ(static_cast<unsigned int>(start_task_list_.size())));
                // Set after the line: a line that fails leaves ready and the
                // queue for the next ready notification.
                service_ready_ = true;
                tasks.swap(start_task_list_);  // the queue is empty from here on
            }
            ReplayStartTasks(tasks);
            return;
        }
        HandleNotification(*msg);
    } catch (...) {
        // Out of memory while handling one message: that message is dropped.
    }
}

void CREZidodoraAgent::HandleNotification(CShareMsg& msg) {
    uint64_t callback = 0;
    uint64_t user = 0;
    switch (msg.id) {
        case MSG_NOTIFY_COUNTS:
        case MSG_NOTIFY_CODES:
        case MSG_NOTIFY_JSON:
        case MSG_NOTIFY_TEXT:
            break;
        default:
            return;
    }
    msg.ReadUint64(callback);
    msg.ReadUint64(user);
    // The low pointer-width bits name the host function and its user value.
    const uintptr_t address = static_cast<uintptr_t>(callback);
    const uintptr_t user_value = static_cast<uintptr_t>(user);

    uint64_t count_1 = 0, count_2 = 0;
    uint32_t count_3 = 0;
    int32_t code_1 = 0, code_2 = 0, json_value = 0;
    std::string text;
    switch (msg.id) {
        case MSG_NOTIFY_COUNTS:
            msg.ReadUint64(count_1);
            msg.ReadUint64(count_2);
            msg.ReadUint(count_3);
            break;
        case MSG_NOTIFY_CODES:
            msg.ReadInt(code_1);
            msg.ReadInt(code_2);
            msg.ReadUint64(count_1);
            msg.ReadUint64(count_2);
            break;
        case MSG_NOTIFY_JSON:
            msg.ReadInt(json_value);
            break;
        case MSG_NOTIFY_TEXT:
            msg.ReadStrAssign(text);
            break;
    }
    if (address == 0) return;
    // Only an address the host itself handed over is ever called: a message
    // must not make the host jump to an address of the sender's choice.
    if (!IsHandedOver(address)) {
        REZ_LOG_AGENT(0, L"callback address %x was never handed over by the host; not called",
                      CQVOBJ(reinterpret_cast<const void*>(address)));
        return;
    }
    switch (msg.id) {
        case MSG_NOTIFY_COUNTS:
            reinterpret_cast<QVAP_CountsCallback>(address)(user_value, count_1, count_2, count_3);
            break;
        case MSG_NOTIFY_CODES:
            reinterpret_cast<QVAP_CodesCallback>(address)(user_value, count_1, count_2, code_1, code_2);
            break;
        case MSG_NOTIFY_JSON: {
            ProtoValue root(static_cast<ProtoValue::ValueType>(0));
            root[L"dl_use_third_cdn"] = ProtoValue(static_cast<int>(json_value));
            std::string json;
            ProtoValueJsonConvertor::ProtoValue2JsonStr(root, json);
            reinterpret_cast<QVAP_TextCallback>(address)(user_value, json.c_str(), 1);
            break;
        }
        case MSG_NOTIFY_TEXT:
            reinterpret_cast<QVAP_TextCallback>(address)(user_value, text.c_str(), 2);
            break;
    }
}

// ---------------------------------------------------------------------------
// Supervision

bool CREZidodoraAgent::OnTimer(WTimer* timer) {
    if (!timer || !(*timer == timer_)) return false;
    try {
        HeartbeatNotify();
        return SuperviseService();
    } catch (...) {
        return false;  // out of memory: this tick is skipped, the next one tries again
    }
}

bool CREZidodoraAgent::CheckKeepAlive() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t elapsed = winapi::GetTickCount() - last_active_tick_;  // modulo 2^32
    if (elapsed <= keep_alive_timeout_) return true;
    if (lost_count_ < INT32_MAX) ++lost_count_;
    if (lost_count_ >= 2) {
        last_active_tick_ = winapi::GetTickCount();
        return false;
    }
    REZ_LOG_AGENT(0, L"REZidodora进程失去响应一次");
    last_active_tick_ = winapi::GetTickCount();
    return true;
}

void CREZidodoraAgent::LaunchService(bool close_handles, winapi::PROCESS_INFORMATION* info,
                                     uint32_t* result) {
    std::wstring path, cmdline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = service_path_;
        cmdline = service_cmdline_;
    }
    const uint32_t r = CommonUtils::RunProcess(path, cmdline, info, nullptr, false, 0, close_handles);
    if (result) *result = r;
}

bool CREZidodoraAgent::SuperviseService() {
    QVAP_RestartCallback callback = nullptr;
    uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (g_restart_count >= restart_max_count_) return false;
        callback = restart_callback_;
        connection = connection_;
    }
    // A new connection opened meanwhile (QVAP_UnInitialize and QVAP_Initialize,
    // e.g. from inside the restart callback) has launched the service as it
    // needed: this step, begun for the old one, ends without a second launch.
    auto replaced = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return share_agent_ && connection_ != connection;
    };
    bool endpoint_present = false;
    {
        // Not held across the callback: it may close and reopen the endpoint.
        EndpointRef endpoint(*this);
        if (!endpoint) return false;
        AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
        endpoint_present = peer && winapi::IsWindow(endpoint->GetAgentHWND(peer));
    }

    uint32_t pid = 0;
    if (!endpoint_present) {
        pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
        if (pid == 0) {
            // Vanished: tell the host, then start a new one.
            if (replaced()) return false;
            if (callback) callback(0);
            if (replaced()) return false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                service_ready_ = false;
            }
            winapi::PROCESS_INFORMATION info;
            LaunchService(true, &info, nullptr);
            REZ_LOG_AGENT(0, L"检测到REZidodora进程不存在，正在重新启动REZidodora进程...");
            std::lock_guard<std::mutex> lock(mutex_);
            ++g_restart_count;
            return false;
        }
    }

    if (CheckKeepAlive()) return true;

    // Unresponsive: terminate it, tell the host, start a new one.
    if (pid == 0) pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
    if (replaced()) return false;
    // Also with no id found: the open then fails and nothing is terminated.
    winapi::HANDLE process = winapi::OpenProcess(winapi::kProcessTerminate, false, pid);
    if (process) {
        winapi::TerminateProcess(process, 0);
        winapi::CloseHandle(process);
    }
    if (callback) callback(1);
    if (replaced()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service_ready_ = false;
    }
    REZ_LOG_AGENT(0, L"REZidodora进程失去响应,强行终止进程 HANDLE:0x%x PID:0x%x",
                  CQVOBJ(static_cast<const void*>(process)), CQVOBJ(static_cast<unsigned int>(pid)));
    winapi::PROCESS_INFORMATION info;
    LaunchService(true, &info, nullptr);
    REZ_LOG_AGENT(0, L"REZidodora失去响应，正在重新启动");
    std::lock_guard<std::mutex> lock(mutex_);
    ++g_restart_count;
    return true;
}

bool CREZidodoraAgent::IsServiceAdmin() {
    {
        EndpointRef endpoint(*this);
        if (endpoint) {
            AgentHandle peer = endpoint->FindAgent(rez::kServiceEndpoint);
            if (peer && winapi::IsWindow(endpoint->GetAgentHWND(peer))) {
                CShareValue value;
                endpoint->GetValue(rez::kAdminValueName, value);
                std::string text;
                value.GetStrAssign(text);
                return text == "1";
            }
        }
    }
    const uint32_t pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
    if (pid != 0) {
        winapi::HANDLE process = winapi::OpenProcess(
            winapi::kProcessQueryInformation | winapi::kProcessVmRead, false, pid);
        if (!process) {
            const uint32_t error = winapi::GetLastError();
            REZ_LOG_AGENT(0, L"OpenProcess error GetLastError %u",
                          CQVOBJ(static_cast<unsigned long>(error)));
            return false;
        }
        const bool admin = CommonUtils::IsAdministrator(process);
        winapi::CloseHandle(process);
        return admin;
    }
    REZ_LOG_AGENT(0, L"判断进程权限时检测到REZidodora进程不存在，正在重新启动REZidodora进程...");
    winapi::PROCESS_INFORMATION info;
    uint32_t result = 1;
    LaunchService(false, &info, &result);  // the process handle is ours; the thread's is closed
    if (result == 0) {
        const bool admin = CommonUtils::IsAdministrator(info.hProcess);
        winapi::CloseHandle(info.hProcess);
        return admin;
    }
    std::wstring path, cmdline;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = service_path_;
        cmdline = service_cmdline_;
    }
    REZ_LOG_AGENT(0, L"启动REZidodora进程失败 %s %s", CQVOBJ(path.c_str()), CQVOBJ(cmdline.c_str()));
    return false;
}
