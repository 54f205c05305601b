// Supervision: the tick, the keep-alive check, the relaunch of a vanished or
// unresponsive service, and the administrator check.
#include "REZidodoraAgent.h"

#include <climits>

#include "AdapterLog.h"
#include "HostCall.h"
#include "varnex/Varnex.h"
#include "winapi/WinApi.h"
// ---------------------------------------------------------------------------
// Supervision

bool CREZidodoraAgent::OnTimer(WTimer* timer) {
    if (timer && *timer == replay_timer_) {
        try {
            OnReplayTick();
        } catch (...) {
        }
        return true;
    }
    if (!timer || !(*timer == timer_)) return false;
    try {
        HeartbeatNotify();
        return SuperviseService();
    } catch (...) {
        return false;  // out of memory: this tick is skipped, the next one tries again
    }
}

bool CREZidodoraAgent::CheckKeepAlive() {
    rez::MutexLock lock(mutex_);
    if (callbacks_running_ > 0) return true;  // the host's time, not the service's silence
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

// Launches are serialised by launch_mutex_: each one counts in launches_,
// and a caller that finds the count moved since it looked at the service
// knows another launch came first and leaves it at that.
uint64_t CREZidodoraAgent::LaunchCount() const {
    rez::MutexLock lock(mutex_);
    return launches_;
}

winapi::Win32Error CREZidodoraAgent::LaunchServiceLocked(bool close_handles,
                                                         winapi::PROCESS_INFORMATION* info) {
    std::wstring path, cmdline;
    {
        rez::MutexLock lock(mutex_);
        path = service_path_;
        cmdline = service_cmdline_;
        ++launches_;
    }
    const winapi::Win32Error r =
        CommonUtils::RunProcess(path, cmdline, info, nullptr, false, 0, close_handles);
    if (r == winapi::Win32Error::kSuccess && info->dwProcessId) {
        {
            rez::MutexLock lock(mutex_);
            launched_pid_ = info->dwProcessId;
        }
        RequireService();
    }
    return r;
}

bool CREZidodoraAgent::LaunchUnlessRunning(const std::wstring& image_name) {
    rez::MutexLock launching(launch_mutex_);
    if (CommonUtils::IsProcessRunning(image_name)) return false;
    winapi::PROCESS_INFORMATION info;
    LaunchServiceLocked(true, &info);  // result not examined
    return true;
}

// The relaunch, for a vanished service (kind 0) and for a terminated one
// (kind 1, with the handle and id of what was terminated): the service marked
// not ready, the host told, a new one launched, the relaunch counted.
// The callback may close and reopen the endpoint (QVAP_Initialize launches
// the service when none runs): the step still ends as it began, with at most
// one launch between them; its lines are written and it counts all the same.
// False when another thread reconnected before the callback: that reconnect
// has launched what it needed and this step is void.
bool CREZidodoraAgent::Relaunch(int32_t kind, uint64_t connection, uint64_t launches,
                                QVAP_RestartCallback callback, winapi::HANDLE terminated,
                                uint32_t pid) {
    // Not ready before the host is told: a start it makes in answer to the
    // callback waits for the new service's ready notification.
    startqueue::Actions not_ready;
    {
        rez::MutexLock lock(mutex_);
        if (share_agent_ && connection_ != connection) return false;
        startqueue::Event relaunch;
        relaunch.kind = startqueue::EventKind::kRelaunch;
        not_ready = start_task_list_.Step(relaunch);
    }
    Perform(not_ready, false);
    if (callback) hostcall::Restart(reinterpret_cast<uintptr_t>(callback), kind);
    if (kind == 1) {
        REZ_LOG_AGENT(0, L"REZidodora进程失去响应,强行终止进程 HANDLE:0x%x PID:0x%x",
                      CQVOBJ(static_cast<const void*>(terminated)),
                      CQVOBJ(static_cast<unsigned int>(pid)));
    }
    {
        rez::MutexLock launching(launch_mutex_);
        if (LaunchCount() == launches) {
            winapi::PROCESS_INFORMATION info;
            LaunchServiceLocked(true, &info);
        }
    }
    if (kind == 0) {
        REZ_LOG_AGENT(0, L"检测到REZidodora进程不存在，正在重新启动REZidodora进程...");
    } else {
        REZ_LOG_AGENT(0, L"REZidodora失去响应，正在重新启动");
    }
    rez::MutexLock lock(mutex_);
    ++g_restart_count;
    return true;
}

bool CREZidodoraAgent::SuperviseService() {
    // 1-2. Budget and connection.
    QVAP_RestartCallback callback = nullptr;
    uint64_t connection = 0;
    uint64_t launches = 0;
    {
        rez::MutexLock lock(mutex_);
        if (g_restart_count >= restart_max_count_) return false;
        callback = restart_callback_;
        connection = connection_;
        launches = launches_;
    }
    // 3. The service's endpoint. Not held across the callback: it may close
    // and reopen the endpoint.
    AgentHandle peer = nullptr;
    {
        EndpointRef endpoint(*this);
        if (!endpoint) return false;
        peer = endpoint->FindAgent(rez::kServiceEndpoint);
        if (peer && !winapi::IsWindow(endpoint->GetAgentHWND(peer))) peer = nullptr;
    }
    // 4. Without a reachable endpoint: a process of the service's image name.
    uint32_t pid = 0;
    if (!peer) {
        pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
        // 5. Vanished: tell the host, then start a new one.
        if (pid == 0) {
            Relaunch(0, connection, launches, callback, nullptr, 0);
            return false;
        }
    }
    // 6. Keep-alive.
    if (CheckKeepAlive()) return true;
    // 7. Unresponsive: terminate it, tell the host, start a new one. With the
    // endpoint present, the process that owns it is terminated when its image
    // is the service's; any other owner (a record pointed at another
    // process's window) is left alone and the service is looked up by name.
    if (peer) {
        {
            EndpointRef endpoint(*this);
            pid = endpoint ? endpoint->GetAgentProcessId(peer) : 0;
        }
        if (pid == 0 || !CommonUtils::IsProcessImage(pid, rez::kServiceImageName)) {
            pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
        }
    }
    {
        rez::MutexLock lock(mutex_);
        if (share_agent_ && connection_ != connection) return false;
    }
    // Also with no id: the open then fails and nothing is terminated. The
    // handle is closed at once; its value is only logged.
    winapi::HANDLE terminated = nullptr;
    if (winapi::ProcessHandle process =
            winapi::OpenProcess(winapi::kProcessTerminate, false, pid)) {
        winapi::TerminateProcess(process, 0);
        terminated = process.get();
    }
    return Relaunch(1, connection, launches, callback, terminated, pid);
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
    // One launch at a time: a thread that finds no service launches under
    // launch_mutex_, and one that comes after it finds that service.
    rez::MutexLock launching(launch_mutex_);
    const uint32_t pid = CommonUtils::GetProcessId(rez::kServiceImageName, false);
    if (pid != 0) {
        launching.Unlock();
        const winapi::ProcessHandle process = winapi::OpenProcess(
            winapi::kProcessQueryInformation | winapi::kProcessVmRead, false, pid);
        if (!process) {
            const uint32_t error = winapi::GetLastError();
            REZ_LOG_AGENT(0, L"OpenProcess error GetLastError %u",
                          CQVOBJ(static_cast<unsigned long>(error)));
            return false;
        }
        return CommonUtils::IsAdministrator(process.get());
    }
    REZ_LOG_AGENT(0, L"判断进程权限时检测到REZidodora进程不存在，正在重新启动REZidodora进程...");
    winapi::PROCESS_INFORMATION info;
    // The process handle is ours; the thread's is closed.
    const winapi::Win32Error result = LaunchServiceLocked(false, &info);
    launching.Unlock();
    if (result == winapi::Win32Error::kSuccess) {
        const winapi::ProcessHandle process(info.hProcess);  // the launch's, now ours
        return CommonUtils::IsAdministrator(process.get());
    }
    std::wstring path, cmdline;
    {
        rez::MutexLock lock(mutex_);
        path = service_path_;
        cmdline = service_cmdline_;
    }
    REZ_LOG_AGENT(0, L"启动REZidodora进程失败 %s %s", CQVOBJ(path.c_str()),
                  CQVOBJ(cmdline.c_str()));
    return false;
}
