#include "Registry.h"

#include <cstring>

#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using rezwin::SrwGuard;

// Name records kept open by Find before the cache starts over.
constexpr size_t kMaxOpenLookups = 64;
// Reads of a value that is being rewritten before GetValue gives up.
constexpr int kValueReadAttempts = 1000;

struct NameRecord {
    volatile OwnerWord owner;
};

struct ValueRecord {
    volatile OwnerWord owner;
    volatile LONG seq;  // odd while the text is written
    volatile LONG length;
    char text[CShareAgent::kMaxValueBytes];
};

std::wstring NameRecordName(const std::wstring& name) { return L"Local\\rezchan.agent." + EscapeName(name); }
std::wstring ValueRecordName(const std::wstring& name) { return L"Local\\rezchan.value." + EscapeName(name); }

// A plain 64-bit atomic load (one FILD on x86): works on read-only views,
// where InterlockedCompareExchange64 would fault.
OwnerWord AtomicRead64(const volatile OwnerWord* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// Makes mine the record's owner unless a live one holds it.
bool ClaimOwner(volatile OwnerWord* slot, OwnerWord mine) {
    for (;;) {
        const OwnerWord seen = AtomicRead64(slot);
        if (seen == mine) return true;
        if (LiveOwner(seen)) return false;
        if (::InterlockedCompareExchange64(slot, mine, seen) == seen) return true;
    }
}

void ReleaseOwner(volatile OwnerWord* slot, OwnerWord mine) { ::InterlockedCompareExchange64(slot, 0, mine); }

}  // namespace

OwnerWord PackOwner(HWND window, DWORD pid) {
    return static_cast<OwnerWord>((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFFu) << 32) |
                                  pid);
}

HWND LiveOwner(OwnerWord owner) {
    const DWORD pid = static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu);
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint64_t>(owner) >> 32));
    if (!pid || !window) return nullptr;
    DWORD window_pid = 0;
    if (!::GetWindowThreadProcessId(window, &window_pid) || window_pid != pid) return nullptr;
    return window;
}

std::wstring EscapeName(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                           c == L'_' || c == L'-' || c == L'.';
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

bool UserOnlySecurity::Build() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return false;
    rezwin::UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    token_user_.resize(size ? size : 1);
    if (!::GetTokenInformation(token.get(), TokenUser, token_user_.data(), size, &size)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(token_user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
        return false;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
}

bool Mapping::Create(const std::wstring& name, size_t size, SECURITY_ATTRIBUTES* security, bool* existed) {
    Reset();
    mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                        name.c_str()));
    if (!mapping_) return false;
    *existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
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

void Mapping::Reset() {
    if (view_) ::UnmapViewOfFile(view_);
    view_ = nullptr;
    mapping_.reset();
}

bool Registry::Init() { return security_.Build(); }

int32_t Registry::OpenName(const std::wstring& name) {
    bool existed = false;
    if (!name_record_.Create(NameRecordName(name), sizeof(NameRecord), security_.get(), &existed)) {
        return CShareAgent::kInitSystemFailed;
    }
    if (LiveOwner(AtomicRead64(&name_record_.As<NameRecord>()->owner))) return CShareAgent::kInitNameTaken;
    return CShareAgent::kInitOk;
}

bool Registry::ClaimName(OwnerWord owner) {
    owner_ = owner;
    name_claimed_ = ClaimOwner(&name_record_.As<NameRecord>()->owner, owner_);
    return name_claimed_;
}

void Registry::ReleaseAll() {
    if (name_claimed_) ReleaseOwner(&name_record_.As<NameRecord>()->owner, owner_);
    name_claimed_ = false;
    SrwGuard guard(values_lock_);
    for (auto& value : values_) ReleaseOwner(&value.second->As<ValueRecord>()->owner, owner_);
    values_.clear();
}

HWND Registry::Find(const std::wstring& name, const std::function<bool(HWND)>& still_open) {
    OwnerWord owner = 0;
    Lookup* lookup = nullptr;
    {
        SrwGuard guard(lookups_lock_);
        auto it = lookups_.find(name);
        if (it == lookups_.end()) {
            auto fresh = std::make_unique<Lookup>();
            if (!fresh->record.OpenRead(NameRecordName(name), sizeof(NameRecord))) return nullptr;
            if (lookups_.size() >= kMaxOpenLookups) lookups_.clear();
            it = lookups_.emplace(name, std::move(fresh)).first;
        }
        lookup = it->second.get();
        owner = AtomicRead64(&lookup->record.As<NameRecord>()->owner);
        if (owner == lookup->verified_owner && lookup->verified_window) {
            HWND window = lookup->verified_window;
            if (still_open(window)) return window;
        }
    }
    HWND window = LiveOwner(owner);
    SrwGuard guard(lookups_lock_);
    auto it = lookups_.find(name);
    if (it != lookups_.end()) {
        it->second->verified_owner = window ? owner : 0;
        it->second->verified_window = window;
    }
    return window;
}

bool Registry::SetValue(const std::wstring& name, const std::string& text) {
    if (text.size() > CShareAgent::kMaxValueBytes) return false;
    SrwGuard guard(values_lock_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        auto record = std::make_unique<Mapping>();
        bool existed = false;
        if (!record->Create(ValueRecordName(name), sizeof(ValueRecord), security_.get(), &existed) ||
            !ClaimOwner(&record->As<ValueRecord>()->owner, owner_)) {
            return false;
        }
        it = values_.emplace(name, std::move(record)).first;
    }
    ValueRecord* rec = it->second->As<ValueRecord>();
    ::InterlockedIncrement(&rec->seq);  // odd: readers retry
    std::memcpy(rec->text, text.data(), text.size());
    rec->length = static_cast<LONG>(text.size());
    ::InterlockedIncrement(&rec->seq);
    return true;
}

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
        if (length < 0 || static_cast<size_t>(length) > CShareAgent::kMaxValueBytes) continue;
        std::string text(rec->text, rec->text + length);
        ::MemoryBarrier();
        if (rec->seq == before) {
            value.Assign(text);
            return true;
        }
    }
    return false;
}

}  // namespace rezchan
