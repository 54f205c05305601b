// Who owns a name: the name and value records of the current user's session.
//
// An endpoint claims a name record, the named mapping
// "Local\rezchan.agent.<name>" holding (window, process id) in one 64-bit
// owner word. The first live endpoint wins the name; a record whose window is
// gone or owned by another process than the one recorded is stale and may be
// claimed. Published values are records "Local\rezchan.value.<name>" with the
// same owner word, a sequence number (odd while the text is written) and the
// text. Value records and pipes are made with a DACL that admits only the
// current user and a mandatory label that keeps lower integrity levels out
// (UserOnlySecurity).
//
// A name record may be changed only by the process that made it, as far as
// the system enforces it: its DACL gives the user read access alone and the
// OWNER RIGHTS SID nothing but READ_CONTROL, so that even the object's owner
// cannot grant itself more. The maker's handle, made with the object, keeps
// write access. Since a record then cannot be taken over while anyone holds
// it open, lookups open a record only for the moment of a read, and a
// receiver keeps a sender's open only while their connection lives; a stale
// one still held is waited for a while. Where the system does not enforce the
// DACL, the owner notices its record overwritten and writes it back
// (RestoreName), and a receiver takes a sender whose record has changed since
// it authenticated it for nobody (NameRecordView). Both checks are memory
// reads, made whenever the endpoint thread wakes.
//
// For a name whose peer the process requires (PeerIdentity.h) the record
// only helps: Find looks past one that names a process failing the
// requirement, to the endpoint's window. A name allowed to open beside its
// record (PeerRules::MayOpenBeside) comes up without one when it cannot take
// it, instead of waiting for a record held against it.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pontil/ShareAgent.h"
#include "rezwin/Handle.h"
#include "rezwin/SrwGuard.h"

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

// A security descriptor for the current user alone: the user as owner; a
// DACL with user_access, everything the user may do by default, and with
// owner_rights_access set an OWNER RIGHTS entry too, which replaces the
// rights the object's owner would otherwise have implicitly; and a mandatory
// label (medium, or the maker's own level when lower) that keeps processes of
// a lower integrity level from writing or reading the object whatever the DACL
// grants them.
class UserOnlySecurity {
public:
    bool Build(DWORD user_access = GENERIC_ALL, DWORD owner_rights_access = 0);
    SECURITY_ATTRIBUTES* get() { return &attributes_; }
    static constexpr DWORD kLabelPolicy =
        SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP;

private:
    bool BuildLabel(HANDLE token);

    std::vector<uint8_t> token_user_;
    std::vector<uint8_t> owner_rights_sid_;
    std::vector<uint8_t> acl_;
    std::vector<uint8_t> label_sid_;
    std::vector<uint8_t> sacl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// What a name record's DACL lets anyone, its maker's owner included, open it for.
constexpr DWORD kNameRecordUserAccess =
    SECTION_QUERY | SECTION_MAP_READ | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kNameRecordOwnerRights = READ_CONTROL;

// A view of a named mapping, unmapped and closed on destruction.
class Mapping {
public:
    Mapping() = default;
    ~Mapping() { Reset(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Creates or opens; existed tells which. False with GetLastError()
    // ERROR_ACCESS_DENIED when it exists and its DACL refuses us.
    bool Create(const std::wstring& name, size_t size, SECURITY_ATTRIBUTES* security,
                bool* existed);
    bool OpenRead(const std::wstring& name, size_t size);
    void Reset();
    template <class T>
    T* As() const {
        return static_cast<T*>(view_);
    }

private:
    rezwin::UniqueHandle mapping_;
    void* view_ = nullptr;
};

// A read-only view of a sender's name record, kept while its connection
// lives so that the sender is re-checked with a memory read. While anyone
// holds a record open nobody can make it anew (a relaunched owner's claim
// waits for it): the view is closed with the connection.
class NameRecordView {
public:
    bool Open(const std::wstring& name);
    void Reset() { mapping_.Reset(); }
    // The owner word as it is now; 0 when not open.
    OwnerWord Owner() const;

private:
    Mapping mapping_;
};

class Registry {
public:
    // The security descriptor; false when the user's token cannot be read.
    bool Init();
    SECURITY_ATTRIBUTES* security() { return security_.get(); }

    // Opens this endpoint's name record; kOpen, kNameTaken while a live
    // endpoint holds it (or a stale record stays held open by another
    // process), kSystemFailed. A name that may be opened beside its
    // record (PeerRules) gives kOpen without one when a live endpoint of
    // another image holds it or a stale one is held open.
    CShareAgent::InitResult OpenName(const std::wstring& name) EXCLUDES(name_lock_);
    // Writes this endpoint's owner word back when something else overwrote
    // it; true when it had to.
    bool RestoreName() EXCLUDES(name_lock_);
    // Takes the opened name for owner; false when a live endpoint got it first.
    bool ClaimName(OwnerWord owner) EXCLUDES(name_lock_);
    // Gives up the name and every published value.
    void ReleaseAll() EXCLUDES(name_lock_, values_lock_);

    // The window of the live endpoint registered under name, or null. A
    // window verified earlier is returned without a system call while
    // still_open(window) says that endpoint is known alive.
    // Asked for every message received: a name verified earlier is looked up
    // without a copy of it.
    HWND Find(std::wstring_view name, const std::function<bool(HWND)>& still_open)
        EXCLUDES(lookups_lock_);
    // The owner word of name's record as it is now; 0 when there is none.
    static OwnerWord ReadOwner(const std::wstring& name);
    // pid owns the live record of a name this endpoint has looked up.
    bool OwnsLookedUpName(DWORD pid) EXCLUDES(lookups_lock_);

    bool SetValue(const std::wstring& name, const std::string& text) EXCLUDES(values_lock_);
    bool GetValue(const std::wstring& name, CShareValue& value);

private:
    UserOnlySecurity security_;
    UserOnlySecurity name_security_;
    OwnerWord owner_ = 0;  // set by ClaimName before a value is published or the record restored
    rezwin::SrwLock name_lock_;  // the record, between Open/Close and the housekeeping
    Mapping name_record_ GUARDED_BY(name_lock_);
    bool name_claimed_ GUARDED_BY(name_lock_) = false;
    // The name may be opened beside its record (PeerRules::MayOpenBeside),
    // and is: the endpoint has no record, peers find it by its window.
    bool may_beside_ GUARDED_BY(name_lock_) = false;
    bool beside_ GUARDED_BY(name_lock_) = false;

    // What Find learnt, by name (the records themselves are not kept open).
    rezwin::SrwLock lookups_lock_;
    struct Lookup {
        HWND verified_window = nullptr;  // the window last found live
    };
    std::map<std::wstring, Lookup, std::less<>> lookups_ GUARDED_BY(lookups_lock_);

    // Values this endpoint publishes.
    rezwin::SrwLock values_lock_;
    std::map<std::wstring, std::unique_ptr<Mapping>> values_ GUARDED_BY(values_lock_);
};

}  // namespace rezchan
