// Who owns a name: the name and value records of the current user's session.
//
// An endpoint claims a name record, the named mapping
// "Local\rezchan.agent.<name>" holding (window, process id) in one 64-bit
// owner word. The first live endpoint wins the name; a record whose window is
// gone or owned by another process than the one recorded is stale and may be
// claimed. Published values are records "Local\rezchan.value.<name>" with the
// same owner word, a sequence number (odd while the text is written) and the
// text. Mappings are made with a DACL that admits only the current user.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pontil/ShareAgent.h"
#include "rezwin/Handle.h"

namespace rezchan {

// Window in the high half, process id in the low. Window handles are 32-bit
// values in every process of a session.
using OwnerWord = LONGLONG;
OwnerWord PackOwner(HWND window, DWORD pid);
// The window of a live owner, null when the owner's window is gone or belongs
// to another process than the one recorded.
HWND LiveOwner(OwnerWord owner);

// Kernel object names: the agent name with '\' and other unsafe characters
// escaped as %XXXX, so every name maps to one object name.
std::wstring EscapeName(const std::wstring& name);

// A DACL that grants everything to the current user and nothing to anyone else.
class UserOnlySecurity {
public:
    bool Build();
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    std::vector<uint8_t> token_user_;
    std::vector<uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// A view of a named mapping, unmapped and closed on destruction.
class Mapping {
public:
    Mapping() = default;
    ~Mapping() { Reset(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Creates or opens; existed tells which.
    bool Create(const std::wstring& name, size_t size, SECURITY_ATTRIBUTES* security, bool* existed);
    bool OpenRead(const std::wstring& name, size_t size);
    void Reset();
    template <class T> T* As() const { return static_cast<T*>(view_); }

private:
    rezwin::UniqueHandle mapping_;
    void* view_ = nullptr;
};

class Registry {
public:
    // The security descriptor; false when the user's token cannot be read.
    bool Init();
    SECURITY_ATTRIBUTES* security() { return security_.get(); }

    // Opens this endpoint's name record; kInitOk, kInitNameTaken while a live
    // endpoint holds it, kInitSystemFailed.
    int32_t OpenName(const std::wstring& name);
    // Takes the opened name for owner; false when a live endpoint got it first.
    bool ClaimName(OwnerWord owner);
    // Gives up the name and every published value.
    void ReleaseAll();

    // The window of the live endpoint registered under name, or null. A
    // window verified earlier for the same owner word is returned without a
    // system call while still_open(window) says its owner is known alive.
    HWND Find(const std::wstring& name, const std::function<bool(HWND)>& still_open);

    bool SetValue(const std::wstring& name, const std::string& text);
    bool GetValue(const std::wstring& name, CShareValue& value);

private:
    UserOnlySecurity security_;
    OwnerWord owner_ = 0;
    Mapping name_record_;
    bool name_claimed_ = false;

    // Name records looked up by Find, kept open.
    SRWLOCK lookups_lock_ = SRWLOCK_INIT;
    struct Lookup {
        Mapping record;
        OwnerWord verified_owner = 0;  // the owner word last found live
        HWND verified_window = nullptr;
    };
    std::map<std::wstring, std::unique_ptr<Lookup>> lookups_;

    // Values this endpoint publishes.
    SRWLOCK values_lock_ = SRWLOCK_INIT;
    std::map<std::wstring, std::unique_ptr<Mapping>> values_;
};

}  // namespace rezchan
