#include "PeerIdentity.h"

#include <vector>

#include "Endpoint.h"

namespace rezchan {

using rezwin::SrwGuard;

PeerRules& PeerRules::Get() {
    static PeerRules rules;
    return rules;
}

void PeerRules::Require(const std::wstring& name, const std::wstring& image_path, DWORD pid) {
    Rule rule;
    wchar_t full[MAX_PATH * 4];
    const DWORD n = image_path.empty()
                        ? 0
                        : ::GetFullPathNameW(image_path.c_str(), MAX_PATH * 4, full, nullptr);
    rule.image_path = n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : image_path;
    if (pid) {
        auto process = std::make_shared<rezwin::UniqueHandle>(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        // One that already ended, or cannot be held, is not believed by its id.
        if (*process && ::WaitForSingleObject(process->get(), 0) == WAIT_TIMEOUT) {
            rule.pid = pid;
            rule.process = std::move(process);
        }
    }
    SrwGuard guard(lock_);
    rules_[name] = std::move(rule);
}

bool PeerRules::Lookup(const std::wstring& name, Rule* rule) {
    SrwGuard guard(lock_);
    auto it = rules_.find(name);
    if (it == rules_.end()) return false;
    *rule = it->second;
    return true;
}

bool PeerRules::Required(const std::wstring& name) {
    SrwGuard guard(lock_);
    return rules_.count(name) != 0;
}

bool PeerRules::Passes(const Rule& rule, DWORD pid) {
    if (!pid) return false;
    if (rule.pid == pid && rule.process &&
        ::WaitForSingleObject(rule.process->get(), 0) == WAIT_TIMEOUT)
        return true;
    return !rule.image_path.empty() && SamePath(ProcessImagePath(pid), rule.image_path);
}

bool PeerRules::Believed(const std::wstring& name, DWORD pid) {
    Rule rule;
    return !Lookup(name, &rule) || Passes(rule, pid);
}

bool PeerRules::BelievedAsAnyOf(const std::vector<std::wstring>& names, DWORD pid) {
    for (const std::wstring& name : names) {
        Rule rule;
        if (Lookup(name, &rule) && Passes(rule, pid)) return true;
    }
    return false;
}

bool PeerRules::WindowBelieved(HWND window, DWORD pid) {
    {
        SrwGuard guard(lock_);
        if (rules_.empty()) return true;
    }
    // The title is the endpoint's name; read without a message to the owner.
    wchar_t title[CShareAgent::kMaxNameChars + 2];
    const int n = ::InternalGetWindowText(window, title, CShareAgent::kMaxNameChars + 2);
    return Believed(std::wstring(title, n > 0 ? n : 0), pid);
}

void PeerRules::AllowBeside(const std::wstring& name) {
    SrwGuard guard(lock_);
    beside_.insert(name);
}

bool PeerRules::MayOpenBeside(const std::wstring& name) {
    SrwGuard guard(lock_);
    return beside_.count(name) != 0;
}

std::wstring ProcessImagePath(DWORD pid) {
    rezwin::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::vector<wchar_t> path(32768);
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
    return std::wstring(path.data(), size);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

HWND FindEndpointWindow(const std::wstring& name, const std::function<bool(DWORD pid)>& accept) {
    // Each process asked once: a process's many windows cost one answer.
    std::map<DWORD, bool> answers;
    HWND window = nullptr;
    for (int i = 0; i < kMaxWindowsScanned; ++i) {
        window = ::FindWindowExW(HWND_MESSAGE, window, kWindowClass, name.c_str());
        if (!window) return nullptr;
        DWORD pid = 0;
        if (!::GetWindowThreadProcessId(window, &pid) || !pid) continue;
        auto it = answers.find(pid);
        if (it == answers.end()) it = answers.emplace(pid, accept(pid)).first;
        if (it->second) return window;
    }
    return nullptr;
}

}  // namespace rezchan
