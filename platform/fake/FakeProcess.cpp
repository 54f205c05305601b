// The fake processes: a table of running processes, process handles that
// are counted until closed, launches, and the host module and command line.
#include <algorithm>

#include "FakeState.h"
#include "varnex/Varnex.h"

using namespace fake::detail;

namespace {

// One value per thread, as in Win32. It is written only when OpenProcess fails, so it means
// something only right after such a failure.
thread_local uint32_t t_last_error = 0;
char kHostModuleToken = 0;

// Folds A to Z only, so "Tool.EXE" equals "tool.exe" whatever the locale, and other characters are
// compared exactly.
bool SameImage(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

winapi::HANDLE NewHandleLocked(State& s, uint32_t pid) REQUIRES(StateMutex()) {
    const uintptr_t h = s.records.next_handle;
    s.records.next_handle += 4;
    s.records.open_handles[h] = pid;
    return reinterpret_cast<winapi::HANDLE>(h);
}

}  // namespace

namespace fake {

void FailOpenProcess(uint32_t error) { FAKE_SET(settings.open_error, error); }
void SetRunProcessResult(uint32_t result) { FAKE_SET(settings.run_result, result); }
void SetLaunchedPid(uint32_t pid) { FAKE_SET(settings.next_pid, pid); }
void SetAdministrator(bool admin) { FAKE_SET(settings.admin, admin); }
void SetAppName(const std::wstring& name) { FAKE_SET(settings.app_name, name); }
void SetRunProcessHook(std::function<void()> hook) { FAKE_SET(settings.run_hook, std::move(hook)); }
void SetAppNameHook(std::function<void()> hook) {
    FAKE_SET(settings.app_name_hook, std::move(hook));
}
void SetCommandLine(const std::wstring& cmdline) {
    rez::MutexLock lock(StateMutex());
    CommandLine() = cmdline;
}

void AddProcess(const std::wstring& image, uint32_t pid) {
    rez::MutexLock lock(StateMutex());
    S().settings.processes.push_back(Process{image, pid});
}
void EndProcesses(const std::wstring& image) {
    rez::MutexLock lock(StateMutex());
    auto& all = S().settings.processes;
    all.erase(
        std::remove_if(all.begin(), all.end(), [&](const Process& p) { return p.image == image; }),
        all.end());
}
bool ProcessRunning(uint32_t pid) {
    rez::MutexLock lock(StateMutex());
    for (const Process& p : S().settings.processes) {
        if (p.pid == pid) return true;
    }
    return false;
}
std::vector<OpenCall> OpenCalls() { FAKE_GET(records.open_calls); }
std::vector<RunCall> RunCalls() { FAKE_GET(records.run_calls); }
std::vector<RequiredPeer> RequiredPeers() { FAKE_GET(records.required_peers); }
std::vector<uint32_t> TerminatedPids() { FAKE_GET(records.terminated); }
std::vector<uint32_t> TerminateExitCodes() { FAKE_GET(records.exit_codes); }
std::vector<winapi::HANDLE> AdministratorQueries() { FAKE_GET(records.admin_queries); }
int GetProcessIdCalls() { FAKE_GET(records.get_process_id_calls); }
std::vector<ProcessLookup> ProcessLookups() { FAKE_GET(records.lookups); }
int LeakedHandles() { FAKE_GET(records.open_handles.size()); }
winapi::HMODULE HostModule() { return &kHostModuleToken; }
std::vector<winapi::HMODULE> AppNameModules() { FAKE_GET(records.app_name_modules); }

}  // namespace fake

std::wstring CommonUtils::GetAppName(winapi::HMODULE module) {
    RunHook(&Settings::app_name_hook);
    rez::MutexLock lock(StateMutex());
    MaybeThrowLocked(S(), "GetAppName");
    S().records.app_name_modules.push_back(module);
    return S().settings.app_name;
}

bool CommonUtils::IsProcessRunning(const std::wstring& image_name) {
    rez::MutexLock lock(StateMutex());
    S().records.lookups.push_back(fake::ProcessLookup{"IsProcessRunning", image_name, false});
    for (const Process& p : S().settings.processes) {
        if (SameImage(p.image, image_name)) return true;
    }
    return false;
}

uint32_t CommonUtils::GetProcessId(const std::wstring& image_name, bool include_self) {
    rez::MutexLock lock(StateMutex());
    ++S().records.get_process_id_calls;
    S().records.lookups.push_back(fake::ProcessLookup{"GetProcessId", image_name, include_self});
    for (const Process& p : S().settings.processes) {
        if (SameImage(p.image, image_name)) return p.pid;
    }
    return 0;
}

bool CommonUtils::IsProcessImage(uint32_t pid, const std::wstring& image_name) {
    rez::MutexLock lock(StateMutex());
    S().records.lookups.push_back(fake::ProcessLookup{"IsProcessImage", image_name, false});
    for (const Process& p : S().settings.processes) {
        if (p.pid == pid) return SameImage(p.image, image_name);
    }
    return false;
}

winapi::Win32Error CommonUtils::RunProcess(const std::wstring& program_path,
                                           const std::wstring& params,
                                           winapi::PROCESS_INFORMATION* info,
                                           const wchar_t* work_dir, bool inherit_handles,
                                           uint32_t creation_flags, bool close_handles) {
    RunHook(&Settings::run_hook);
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.records.run_calls.push_back(fake::RunCall{program_path, params, work_dir == nullptr,
                                                inherit_handles, creation_flags, close_handles});
    s.records.events.push_back("RunProcess");
    if (info) *info = winapi::PROCESS_INFORMATION();
    if (s.settings.run_result != 0) return winapi::Win32Error{s.settings.run_result};
    const uint32_t pid = s.settings.next_pid++;
    s.settings.processes.push_back(Process{FileUtils::GetFileName(program_path, false), pid});
    if (info && !close_handles) {
        // The process handle is the caller's; the thread handle is closed.
        info->hProcess = NewHandleLocked(s, pid);
        info->dwProcessId = pid;
    } else if (info) {
        info->dwProcessId = pid;
    }
    return winapi::Win32Error::kSuccess;
}

winapi::HANDLE CommonUtils::TakeLauncherHandle() { return nullptr; }

bool CommonUtils::IsAdministrator(winapi::HANDLE process) {
    rez::MutexLock lock(StateMutex());
    S().records.admin_queries.push_back(process);
    return S().records.open_handles.count(reinterpret_cast<uintptr_t>(process)) != 0 &&
           S().settings.admin;
}

namespace winapi {

HMODULE GetModuleHandleW(const wchar_t* name) { return name ? nullptr : fake::HostModule(); }

const wchar_t* GetCommandLineW() {
    rez::MutexLock lock(StateMutex());
    return CommandLine().c_str();
}

ProcessHandle OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.records.events.push_back("OpenProcess");
    HANDLE result = nullptr;
    if (s.settings.open_error != 0) {
        t_last_error = s.settings.open_error;
    } else {
        bool found = false;
        for (const Process& p : s.settings.processes) found = found || p.pid == pid;
        if (found) {
            result = NewHandleLocked(s, pid);
        } else {
            t_last_error = 87;  // ERROR_INVALID_PARAMETER, as Win32 answers for an unknown id
        }
    }
    s.records.open_calls.push_back(fake::OpenCall{access, inherit, pid, result});
    return ProcessHandle(result);
}

bool TerminateProcess(const ProcessHandle& process, uint32_t exit_code) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.records.events.push_back("TerminateProcess");
    auto it = s.records.open_handles.find(reinterpret_cast<uintptr_t>(process.get()));
    if (it == s.records.open_handles.end() || it->second == 0) return false;
    const uint32_t pid = it->second;
    s.records.terminated.push_back(pid);
    s.records.exit_codes.push_back(exit_code);
    s.settings.processes.erase(
        std::remove_if(s.settings.processes.begin(), s.settings.processes.end(),
                       [pid](const Process& p) { return p.pid == pid; }),
        s.settings.processes.end());
    return true;
}

bool CloseHandle(HANDLE handle) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.records.events.push_back("CloseHandle");
    return s.records.open_handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

uint32_t GetLastError() { return t_last_error; }

}  // namespace winapi
