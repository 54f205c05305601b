#include "Registry.h"

#include <algorithm>
#include <cstring>

#include "PeerIdentity.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using rezwin::SrwGuard;

// Names Find remembers before it starts over.
constexpr size_t kMaxLookups = 64;
// A stale name record that another process holds open (a lookup reading it)
// cannot be taken over: waited for this long, in steps of kStaleRetryMs.
constexpr DWORD kStaleWaitMs = 2000;
constexpr DWORD kStaleRetryMs = 10;
// Reads of a value that is being rewritten before GetValue gives up.
constexpr int kValueReadAttempts = 1000;

struct NameRecord {
    volatile OwnerWord owner;
};

// New mappings are zero-filled, so a fresh record has no owner, an even seq and an empty text. The
// text carries no terminator: length alone says how many bytes count.
struct ValueRecord {
    volatile OwnerWord owner;
    volatile LONG seq;  // odd while the text is written
    volatile LONG length;
    char text[CShareAgent::kMaxValueBytes];
};

// Escaping also covers the backslash, which an object name may not contain after its namespace
// prefix.
std::wstring NameRecordName(const std::wstring& name) {
    return L"Local\\rezchan.agent." + EscapeName(name);
}
std::wstring ValueRecordName(const std::wstring& name) {
    return L"Local\\rezchan.value." + EscapeName(name);
}

// A plain 64-bit atomic load (one FILD on x86): works on read-only views,
// where InterlockedCompareExchange64 would fault.
OwnerWord AtomicRead64(const volatile OwnerWord* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// Makes mine the record's owner unless a live one holds it.
bool ClaimOwner(volatile OwnerWord* slot, OwnerWord mine) {
    // The exchange succeeds only if the slot still holds the word just judged dead. If another
    // claimer came first, its word is judged afresh, so two live claimers cannot both win.
    for (;;) {
        const OwnerWord seen = AtomicRead64(slot);
        if (seen == mine) return true;
        if (LiveOwner(seen)) return false;
        if (::InterlockedCompareExchange64(slot, mine, seen) == seen) return true;
    }
}

// Clears the slot only while it still holds mine, so a record that someone else has taken over
// keeps its new owner.
void ReleaseOwner(volatile OwnerWord* slot, OwnerWord mine) {
    ::InterlockedCompareExchange64(slot, 0, mine);
}

}  // namespace

// Window in the high half, process id in the low: window 0x000A0B0C and pid 0x1234 give
// 0x000A0B0C00001234. Window handles carry only 32 significant bits, so 32-bit and 64-bit
// processes can share the word. Zero means no owner.
OwnerWord PackOwner(HWND window, DWORD pid) {
    return static_cast<OwnerWord>(
        (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFFu) << 32) | pid);
}

HWND LiveOwner(OwnerWord owner) {
    const DWORD pid = static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu);
    HWND window =
        reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint64_t>(owner) >> 32));
    if (!pid || !window) return nullptr;
    DWORD window_pid = 0;
    // Window handles are reused: a window that now belongs to another process does not keep the
    // old owner alive.
    if (!::GetWindowThreadProcessId(window, &window_pid) || window_pid != pid) return nullptr;
    return window;
}

// The percent sign is escaped too, so two different names cannot give the same result: a space
// becomes %0020, while a literal %0020 becomes %00250020.
std::wstring EscapeName(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.';
        if (plain) {
            out += c;
        } else {
            wchar_t escaped[8];
            ::wsprintfW(escaped, L"%%%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

bool UserOnlySecurity::Build(DWORD user_access, DWORD owner_rights_access) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return false;
    rezwin::UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    token_user_.resize(size ? size : 1);
    if (!::GetTokenInformation(token.get(), TokenUser, token_user_.data(), size, &size))
        return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(token_user_.data())->User.Sid;
    PSID owner_rights = nullptr;
    size_t acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    if (owner_rights_access) {
        SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
        owner_rights_sid_.resize(::GetSidLengthRequired(1));
        owner_rights = owner_rights_sid_.data();
        if (!::InitializeSid(owner_rights, &creator, 1)) return false;
        *::GetSidSubAuthority(owner_rights, 0) = SECURITY_CREATOR_OWNER_RIGHTS_RID;
        acl_size += sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(owner_rights);
    }
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!BuildLabel(token.get()) ||
        !::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, user_access, sid) ||
        (owner_rights &&
         !::AddAccessAllowedAce(acl, ACL_REVISION, owner_rights_access, owner_rights)) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorSacl(&descriptor_, TRUE, reinterpret_cast<PACL>(sacl_.data()),
                                     FALSE)) {
        return false;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
}

// The label is medium, or the process's own level when that is lower: an
// object may not be labelled above its maker, and a sandboxed host's own
// objects then still keep out what runs below it.
bool UserOnlySecurity::BuildLabel(HANDLE token) {
    DWORD level = SECURITY_MANDATORY_MEDIUM_RID;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<uint8_t> own(size ? size : 1);
    if (size && ::GetTokenInformation(token, TokenIntegrityLevel, own.data(), size, &size)) {
        PSID own_sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(own.data())->Label.Sid;
        const DWORD count = *::GetSidSubAuthorityCount(own_sid);
        if (count > 0) level = std::min<DWORD>(level, *::GetSidSubAuthority(own_sid, count - 1));
    }
    SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
    label_sid_.resize(::GetSidLengthRequired(1));
    PSID label = label_sid_.data();
    if (!::InitializeSid(label, &mandatory, 1)) return false;
    *::GetSidSubAuthority(label, 0) = level;
    sacl_.resize(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + ::GetLengthSid(label));
    PACL sacl = reinterpret_cast<PACL>(sacl_.data());
    return ::InitializeAcl(sacl, static_cast<DWORD>(sacl_.size()), ACL_REVISION) &&
           ::AddMandatoryAce(sacl, ACL_REVISION, 0, kLabelPolicy, label);
}

bool Mapping::Create(const std::wstring& name, size_t size, SECURITY_ATTRIBUTES* security,
                     bool* existed) {
    Reset();
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(size), name.c_str());
    // Read before any other call can overwrite it: on success too, it tells whether the object
    // already existed.
    const DWORD err = ::GetLastError();
    if (!mapping) return false;
    mapping_.reset(mapping);
    *existed = err == ERROR_ALREADY_EXISTS;
    view_ = ::MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (!view_) Reset();
    return view_ != nullptr;
}

bool Mapping::OpenRead(const std::wstring& name, size_t size) {
    Reset();
    mapping_.reset(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (!mapping_) return false;
    view_ = ::MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, size);
    if (!view_) Reset();
    return view_ != nullptr;
}

// Both the view and the handle keep the object alive, so both must go before its name can vanish.
void Mapping::Reset() {
    if (view_) ::UnmapViewOfFile(view_);
    view_ = nullptr;
    mapping_.reset();
}

bool Registry::Init() {
    return security_.Build() && name_security_.Build(kNameRecordUserAccess, kNameRecordOwnerRights);
}

CShareAgent::InitResult Registry::OpenName(const std::wstring& name) {
    const std::wstring record = NameRecordName(name);
    const bool may_beside = PeerRules::Get().MayOpenBeside(name);
    const std::wstring own_image =
        may_beside ? ProcessImagePath(::GetCurrentProcessId()) : std::wstring();
    // A name that may be opened beside its record: when a live endpoint of
    // another image holds it, or nobody live owns it (held open all the same).
    const auto beside = [&](OwnerWord holder) {
        if (!may_beside) return false;
        if (!LiveOwner(holder)) return true;
        const DWORD pid = static_cast<DWORD>(static_cast<uint64_t>(holder) & 0xFFFFFFFFu);
        return !SamePath(ProcessImagePath(pid), own_image);
    };
    const DWORD start = ::GetTickCount();
    for (;;) {
        bool existed = false;
        DWORD err = 0;
        {
            SrwGuard guard(name_lock_);
            may_beside_ = may_beside;
            if (name_record_.Create(record, sizeof(NameRecord), name_security_.get(), &existed)) {
                // Made now, or (where the DACL is not enforced) opened writable.
                const OwnerWord holder = AtomicRead64(&name_record_.As<NameRecord>()->owner);
                if (!LiveOwner(holder)) return CShareAgent::InitResult::kOpen;
                if (!beside(holder)) return CShareAgent::InitResult::kNameTaken;
                name_record_.Reset();
                beside_ = true;
                return CShareAgent::InitResult::kOpen;
            }
            err = ::GetLastError();
        }
        if (err != ERROR_ACCESS_DENIED) return CShareAgent::InitResult::kSystemFailed;
        const OwnerWord holder = ReadOwner(name);
        if (beside(holder)) {
            // Never waited for: a name held against us may never come free.
            SrwGuard guard(name_lock_);
            beside_ = true;
            return CShareAgent::InitResult::kOpen;
        }
        if (LiveOwner(holder)) return CShareAgent::InitResult::kNameTaken;
        if (::GetTickCount() - start >= kStaleWaitMs) return CShareAgent::InitResult::kNameTaken;
        ::Sleep(kStaleRetryMs);
    }
}

// Writes our word back over whatever replaced it, and returns true only if it had been changed.
// name_claimed_ also vouches that the record is mapped.
bool Registry::RestoreName() {
    SrwGuard guard(name_lock_);
    if (!name_claimed_) return false;
    volatile OwnerWord* slot = &name_record_.As<NameRecord>()->owner;
    if (AtomicRead64(slot) == owner_) return false;
    ::InterlockedExchange64(slot, owner_);
    return true;
}

// Returns 0 both for a missing record and for an unowned one; LiveOwner treats them alike. The
// mapping closes on return, so a lookup holds up a takeover only briefly.
OwnerWord Registry::ReadOwner(const std::wstring& name) {
    Mapping record;
    if (!record.OpenRead(NameRecordName(name), sizeof(NameRecord))) return 0;
    return AtomicRead64(&record.As<NameRecord>()->owner);
}

// Stays mapped between calls, so Owner sees later changes without opening the record again. The
// view also keeps the record in existence after its owner is gone.
bool NameRecordView::Open(const std::wstring& name) {
    return mapping_.OpenRead(NameRecordName(name), sizeof(NameRecord));
}

OwnerWord NameRecordView::Owner() const {
    const NameRecord* record = mapping_.As<NameRecord>();
    return record ? AtomicRead64(&record->owner) : 0;
}

bool Registry::OwnsLookedUpName(DWORD pid) {
    std::vector<std::wstring> names;
    {
        SrwGuard guard(lookups_lock_);
        for (const auto& entry : lookups_) names.push_back(entry.first);
    }
    if (PeerRules::Get().BelievedAsAnyOf(names, pid)) return true;
    for (const std::wstring& name : names) {
        const OwnerWord owner = ReadOwner(name);
        if (static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu) == pid &&
            LiveOwner(owner))
            return true;
    }
    return false;
}

bool Registry::ClaimName(OwnerWord owner) {
    owner_ = owner;
    SrwGuard guard(name_lock_);
    if (!beside_) name_claimed_ = ClaimOwner(&name_record_.As<NameRecord>()->owner, owner_);
    if (name_claimed_ || !may_beside_) return name_claimed_;
    // Taken meanwhile: beside it.
    name_record_.Reset();
    beside_ = true;
    return true;
}

void Registry::ReleaseAll() {
    {
        // The record is closed now, not with the endpoint: while anyone holds
        // it open nobody can make it anew, and a closed endpoint may live on
        // (its thread still in the receiver, which may open the name again).
        SrwGuard guard(name_lock_);
        // Cleared before unmapping, so whoever still has the record open sees at once that it has
        // no owner.
        if (name_claimed_) ReleaseOwner(&name_record_.As<NameRecord>()->owner, owner_);
        name_claimed_ = false;
        name_record_.Reset();
    }
    SrwGuard guard(values_lock_);
    for (auto& value : values_) ReleaseOwner(&value.second->As<ValueRecord>()->owner, owner_);
    values_.clear();
}

HWND Registry::Find(std::wstring_view wanted, const std::function<bool(HWND)>& still_open) {
    HWND verified = nullptr;
    {
        SrwGuard guard(lookups_lock_);
        auto it = lookups_.find(wanted);
        if (it != lookups_.end()) verified = it->second.verified_window;
    }
    // Asked without the lock, which is then taken alone.
    if (verified && still_open(verified)) return verified;
    const std::wstring name(wanted);
    HWND window = LiveOwner(ReadOwner(name));
    PeerRules& rules = PeerRules::Get();
    if (rules.Required(name)) {
        // The record only helps: past one that names another process, the
        // peer is looked for by its window.
        DWORD pid = 0;
        if (!window || !::GetWindowThreadProcessId(window, &pid) || !rules.Believed(name, pid))
            window =
                FindEndpointWindow(name, [&](DWORD owner) { return rules.Believed(name, owner); });
    }
    SrwGuard guard(lookups_lock_);
    // Names are remembered also when not found: OwnsLookedUpName asks for the
    // owner of a peer that is still to come.
    if (!lookups_.count(name) && lookups_.size() >= kMaxLookups) lookups_.clear();
    lookups_[name].verified_window = window;
    return window;
}

bool Registry::SetValue(const std::wstring& name, const std::string& text) {
    if (text.size() > CShareAgent::kMaxValueBytes) return false;
    SrwGuard guard(values_lock_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        auto record = std::make_unique<Mapping>();
        bool existed = false;
        // If the claim fails, the mapping is dropped with record and values_ stays unchanged, so a
        // later call tries afresh.
        if (!record->Create(ValueRecordName(name), sizeof(ValueRecord), security_.get(),
                            &existed) ||
            !ClaimOwner(&record->As<ValueRecord>()->owner, owner_)) {
            return false;
        }
        it = values_.emplace(name, std::move(record)).first;
    }
    // The counter needs a single writer: values_lock_ orders the threads here, and the owner word
    // turns away other processes that claim.
    ValueRecord* rec = it->second->As<ValueRecord>();
    ::InterlockedIncrement(&rec->seq);  // odd: readers retry
    std::memcpy(rec->text, text.data(), text.size());
    rec->length = static_cast<LONG>(text.size());
    ::InterlockedIncrement(&rec->seq);
    return true;
}

// A value lasts only as long as its owner: once the owning window is gone, the text is no longer
// returned even if the record still exists.
bool Registry::GetValue(const std::wstring& name, CShareValue& value) {
    Mapping mapping;
    if (!mapping.OpenRead(ValueRecordName(name), sizeof(ValueRecord))) return false;
    const ValueRecord* rec = mapping.As<ValueRecord>();
    if (!LiveOwner(AtomicRead64(&rec->owner))) return false;
    for (int attempt = 0; attempt < kValueReadAttempts; ++attempt) {
        const LONG before = rec->seq;
        ::MemoryBarrier();
        if (before & 1) {
            ::SwitchToThread();
            continue;
        }
        const LONG length = rec->length;
        // Checked before the copy, since another process can change the record at any moment and a
        // bad length would read past text.
        if (length < 0 || static_cast<size_t>(length) > CShareAgent::kMaxValueBytes) continue;
        std::string text(rec->text, rec->text + length);
        ::MemoryBarrier();
        // If seq was 4 before the copy and a write has since moved it to 6, the text may mix old
        // and new bytes and is thrown away.
        if (rec->seq == before) {
            value.Assign(text);
            return true;
        }
    }
    return false;
}

}  // namespace rezchan
