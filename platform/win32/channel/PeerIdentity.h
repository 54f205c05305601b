// Who a peer is, from what the system reports about the process behind it.
//
// A name record is written by whoever holds it, so it only helps to find an
// endpoint. For a name whose peer this process requires (CShareAgent::
// RequirePeer), an endpoint is believed to be that peer only when the
// process that owns its window, serves its pipe or connects to ours runs the
// required image (QueryFullProcessImageNameW against the full path, without
// regard to case) or is the required process, whose handle is kept so that
// its id cannot pass to another process while it is believed. Such a peer is
// found by its window (class kWindowClass, the name as title), and no record
// of it is kept open.
//
// The rules are process-wide, read by every endpoint of the process; their
// lock is taken alone, and no system call is made under it.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rezwin/Handle.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

class PeerRules {
public:
    static PeerRules& Get();

    void Require(const std::wstring& name, const std::wstring& image_path, DWORD pid)
        EXCLUDES(lock_);
    // name has a rule.
    bool Required(const std::wstring& name) EXCLUDES(lock_);
    // pid passes name's rule; true when name has none.
    bool Believed(const std::wstring& name, DWORD pid) EXCLUDES(lock_);
    // pid passes the rule of one of names.
    bool BelievedAsAnyOf(const std::vector<std::wstring>& names, DWORD pid) EXCLUDES(lock_);
    // window's endpoint, owned by pid, passes the rule of the name it is
    // titled with; true when that name has none.
    bool WindowBelieved(HWND window, DWORD pid) EXCLUDES(lock_);

    void AllowBeside(const std::wstring& name) EXCLUDES(lock_);
    bool MayOpenBeside(const std::wstring& name) EXCLUDES(lock_);

private:
    struct Rule {
        std::wstring image_path;
        DWORD pid = 0;
        std::shared_ptr<rezwin::UniqueHandle> process;  // keeps pid from being reused
    };
    bool Lookup(const std::wstring& name, Rule* rule) EXCLUDES(lock_);
    static bool Passes(const Rule& rule, DWORD pid);

    rezwin::SrwLock lock_;
    std::map<std::wstring, Rule> rules_ GUARDED_BY(lock_);
    std::set<std::wstring> beside_ GUARDED_BY(lock_);
};

// The full image path of process pid; empty when it cannot be read.
std::wstring ProcessImagePath(DWORD pid);
// The same path, compared as the file system does (without regard to case).
bool SamePath(const std::wstring& a, const std::wstring& b);

// The first endpoint window titled name whose owner accept() takes, looked
// at among at most kMaxWindowsScanned windows of that title; null when none.
HWND FindEndpointWindow(const std::wstring& name, const std::function<bool(DWORD pid)>& accept);
constexpr int kMaxWindowsScanned = 4096;

}  // namespace rezchan
