// CShareAgent on Win32: a named endpoint of the current user's session.
//
// Registration. An endpoint owns a message-only window (class kWindowClass,
// the agent name as title) made on its I/O thread, and claims a name record:
// the named mapping "Local\rezchan.agent.<name>" holding (window, process id)
// in one 64-bit word. The first live endpoint wins the name; a record whose
// window is gone or owned by another process is stale and may be claimed.
// FindAgent reads the record and returns the window as the handle: the same
// value is reported as msg->sender, and GetAgentHWND gives it back as is.
//
// Transport. Each endpoint is the server of its own inbound pipe
// "\\.\pipe\rezchan.<pid>.<window>" (message mode, overlapped, current user
// only, no remote clients). A sender keeps one client connection per peer
// window; the first frame it writes is a hello with its own agent name.
// Frames: u8 kind, 3 zero bytes, u32 request id, then the encoded CShareMsg.
// Replies travel back on the requester's connection.
//
// Who sent a message. The operating system names the process at the other
// end of a pipe. The server takes the client's process id
// (GetNamedPipeClientProcessId) and believes the name claimed in the hello
// only when that name's record is live and owned by that process; then
// msg->sender is the record's window, otherwise null (the message is still
// delivered, with sender null, and a listener that checks senders drops it).
// The client checks GetNamedPipeServerProcessId against the owner of the
// window it looked up before it writes anything, because a second process can
// create a pipe of the same name (Wine does not enforce
// FILE_FLAG_FIRST_PIPE_INSTANCE).
//
// Threads. Per endpoint an I/O thread (window, completion port, all reads)
// and a dispatcher thread (listener calls, in arrival order). Writes are made
// by the posting thread and never stay pending past the call: a write the
// peer does not take within the bound is cancelled, so a post reported false
// is not delivered later. Both threads hold a reference to this module and
// leave through FreeLibraryAndExitThread, so the code stays mapped while they
// run; the destructor waits only until no listener call can come.
#include "pontil/ShareAgent.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr wchar_t kWindowClass[] = L"RezChannelEndpoint";
constexpr size_t kFrameHeader = 8;
constexpr size_t kMaxFrame = kFrameHeader + CShareMsg::kMaxMessageBytes;
// One byte more than the largest frame, so ERROR_MORE_DATA means oversized.
constexpr size_t kReadBufBytes = kMaxFrame + 1;
constexpr DWORD kStalledWaitMs = 10;      // a write after one that timed out
constexpr DWORD kCancelWaitMs = 2000;     // a cancelled write completes in < 1 ms
constexpr DWORD kStartupWaitMs = 10000;   // I/O thread: window and pipe
constexpr DWORD kStopWaitMs = 2000;       // destructor: window gone
constexpr DWORD kDrainWaitMs = 3000;      // I/O thread: cancelled I/O completes
constexpr size_t kListeners = 2;          // inbound instances kept listening
constexpr int kConnectAttempts = 16;
// Receive queue: reads pause above the high mark and resume below the low one.
constexpr size_t kQueueHighItems = 4096;
constexpr size_t kQueueHighBytes = 8u << 20;
constexpr size_t kQueueLowItems = 1024;
constexpr size_t kMaxCachedRecords = 64;

enum FrameKind : uint8_t { kHello = 1, kPost = 2, kRequest = 3, kReply = 4 };

// Completion keys: I/O operations use 0, the rest are wake-ups of the I/O thread.
constexpr ULONG_PTR kKeyIo = 0;
constexpr ULONG_PTR kKeyStop = 1;
constexpr ULONG_PTR kKeyNewConn = 2;
constexpr ULONG_PTR kKeyResume = 3;

// ---------------------------------------------------------------- process exit
using ShutdownProbe = BOOLEAN(WINAPI*)();
std::atomic<ShutdownProbe> g_shutdown_probe{nullptr};

// Resolved on a caller's thread: GetProcAddress takes the loader lock.
void ResolveShutdownProbe() {
    if (g_shutdown_probe.load(std::memory_order_acquire)) return;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        g_shutdown_probe.store(reinterpret_cast<ShutdownProbe>(
                                   reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress"))),
                               std::memory_order_release);
    }
}

bool ProcessExiting() {
    ShutdownProbe probe = g_shutdown_probe.load(std::memory_order_acquire);
    return probe && probe() != 0;
}

// ---------------------------------------------------------------- small helpers
DWORD Remaining(DWORD deadline) {
    const DWORD now = ::GetTickCount();
    const DWORD left = deadline - now;
    return static_cast<int32_t>(left) > 0 ? left : 0;
}

class SrwExclusive {
public:
    explicit SrwExclusive(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~SrwExclusive() { ::ReleaseSRWLockExclusive(&lock_); }
    SrwExclusive(const SrwExclusive&) = delete;
    SrwExclusive& operator=(const SrwExclusive&) = delete;
private:
    SRWLOCK& lock_;
};

// Waits on cv until pred() or the deadline; true when pred() holds.
template <class Pred>
bool WaitUntil(CONDITION_VARIABLE& cv, SRWLOCK& lock, DWORD deadline, Pred pred) {
    while (!pred()) {
        const DWORD left = Remaining(deadline);
        if (left == 0) return false;
        ::SleepConditionVariableSRW(&cv, &lock, left, 0);
    }
    return true;
}

// Kernel object names: the agent name with '\' and other unsafe characters
// escaped as %XXXX, so every name maps to one object name.
std::wstring EscapeName(const std::wstring& name) {
    std::wstring out;
    for (wchar_t c : name) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.';
        if (plain) {
            out += c;
        } else {
            wchar_t esc[8];
            ::wsprintfW(esc, L"%%%04X", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return out;
}

std::wstring PipeName(DWORD pid, HWND window) {
    wchar_t buf[96];
    ::wsprintfW(buf, L"\\\\.\\pipe\\rezchan.%lu.%08lX", static_cast<unsigned long>(pid),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
    return buf;
}

// The owner word of a record: window in the high half, process id in the low.
// Window handles are 32-bit values in every process of a session.
LONGLONG PackOwner(HWND window, DWORD pid) {
    return static_cast<LONGLONG>((static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFFu) << 32) |
                                 pid);
}

// The window of a live owner, null when the owner's window is gone or belongs
// to another process than the one recorded.
HWND LiveOwner(LONGLONG owner) {
    const DWORD pid = static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu);
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint64_t>(owner) >> 32));
    if (!pid || !window) return nullptr;
    DWORD window_pid = 0;
    if (!::GetWindowThreadProcessId(window, &window_pid) || window_pid != pid) return nullptr;
    return window;
}

// A plain 64-bit atomic load (one FILD on x86): works on read-only views,
// where InterlockedCompareExchange64 would fault.
LONGLONG AtomicRead64(const volatile LONGLONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

// Makes owner the record's owner unless a live one holds it.
bool ClaimOwner(volatile LONGLONG* slot, LONGLONG mine) {
    for (;;) {
        const LONGLONG seen = AtomicRead64(slot);
        if (seen == mine) return true;
        if (LiveOwner(seen)) return false;
        if (::InterlockedCompareExchange64(slot, mine, seen) == seen) return true;
    }
}

void ReleaseOwner(volatile LONGLONG* slot, LONGLONG mine) { ::InterlockedCompareExchange64(slot, 0, mine); }

struct NameRecord {
    volatile LONGLONG owner;
};

struct ValueRecord {
    volatile LONGLONG owner;
    volatile LONG seq;  // odd while the text is written
    volatile LONG length;
    char text[CShareAgent::kMaxValueBytes];
};

// A view of a named mapping, unmapped and closed on destruction.
class Mapping {
public:
    Mapping() = default;
    ~Mapping() { Reset(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // Creates or opens; existed tells which.
    bool Create(const std::wstring& name, size_t size, SECURITY_ATTRIBUTES* sa, bool* existed) {
        Reset();
        handle_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                       name.c_str());
        if (!handle_) return false;
        *existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
        view_ = ::MapViewOfFile(handle_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
        if (!view_) Reset();
        return view_ != nullptr;
    }
    bool OpenRead(const std::wstring& name, size_t size) {
        Reset();
        handle_ = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
        if (!handle_) return false;
        view_ = ::MapViewOfFile(handle_, FILE_MAP_READ, 0, 0, size);
        if (!view_) Reset();
        return view_ != nullptr;
    }
    void Reset() {
        if (view_) ::UnmapViewOfFile(view_);
        if (handle_) ::CloseHandle(handle_);
        view_ = nullptr;
        handle_ = nullptr;
    }
    template <class T> T* As() const { return static_cast<T*>(view_); }

private:
    HANDLE handle_ = nullptr;
    void* view_ = nullptr;
};

// A DACL that grants everything to the current user and nothing to anyone else.
class UserOnlySecurity {
public:
    bool Build() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size ? size : 1);
        const BOOL got = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        ::CloseHandle(token);
        if (!got) return false;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) {
            return false;
        }
        sa_.nLength = sizeof(sa_);
        sa_.lpSecurityDescriptor = &sd_;
        sa_.bInheritHandle = FALSE;
        return true;
    }
    SECURITY_ATTRIBUTES* get() { return &sa_; }

private:
    std::vector<uint8_t> user_;
    std::vector<uint8_t> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

std::vector<uint8_t> MakeFrame(FrameKind kind, uint32_t request_id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(kFrameHeader + payload.size());
    frame[0] = kind;
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(request_id >> (8 * i));
    if (!payload.empty()) std::memcpy(frame.data() + kFrameHeader, payload.data(), payload.size());
    return frame;
}

// ---------------------------------------------------------------- connections
enum OpKind { kOpRead, kOpWrite, kOpListen };

struct IoOp {
    OVERLAPPED ov{};
    OpKind kind;
    explicit IoOp(OpKind k) : kind(k) {}
};

// One pipe connection, inbound (we are the server) or outbound (we are the
// client of a peer's pipe). Reads belong to the I/O thread; writes to the
// posting threads, one at a time.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(HANDLE pipe_handle, bool is_outbound) : pipe(pipe_handle), outbound(is_outbound) {
        rbuf = static_cast<uint8_t*>(::VirtualAlloc(nullptr, kReadBufBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    }
    ~Conn() {
        if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
        if (rbuf) ::VirtualFree(rbuf, 0, MEM_RELEASE);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    HANDLE pipe;
    const bool outbound;
    HWND peer = nullptr;     // outbound: the peer's window
    DWORD peer_pid = 0;      // the process at the other end, from the system
    HWND sender = nullptr;   // inbound: the authenticated sender, or null
    bool hello_done = false; // inbound
    std::atomic<bool> broken{false};

    // I/O thread only.
    IoOp read_op{kOpRead};
    uint8_t* rbuf = nullptr;
    bool discarding = false;  // inside an oversized frame
    bool read_pending = false;

    // Write state, under wlock.
    SRWLOCK wlock = SRWLOCK_INIT;
    CONDITION_VARIABLE wcv = CONDITION_VARIABLE_INIT;
    IoOp write_op{kOpWrite};
    bool writing = false;    // a thread owns write_op
    bool stalled = false;    // the last write timed out
    bool write_done = false;
    DWORD write_status = 0;
    DWORD write_bytes = 0;
    std::shared_ptr<Conn> write_ref;  // keeps the op's memory while it is pending
};

Conn* ConnOfOp(IoOp* op) {
    if (op->kind == kOpRead) return CONTAINING_RECORD(op, Conn, read_op);
    return CONTAINING_RECORD(op, Conn, write_op);
}

struct ListenOp {
    IoOp op{kOpListen};
    HANDLE pipe = INVALID_HANDLE_VALUE;
};

struct Delivery {
    std::vector<uint8_t> bytes;  // the encoded message
    HWND sender;
    uint32_t flags;
    uint32_t request_id;
};

struct InboundRequest {
    std::weak_ptr<Conn> conn;
    uint32_t remote_id;
    DWORD tick;
};

struct Waiter {
    Conn* conn = nullptr;
    bool done = false;
    bool failed = false;
    std::vector<uint8_t> reply;
};

}  // namespace

// ---------------------------------------------------------------- the endpoint
struct Core : std::enable_shared_from_this<Core> {
    ~Core();

    int32_t Open(const std::wstring& name, CShareAgentListener* listener);
    void Close();

    HWND FindAgent(const wchar_t* name);
    bool PutMsg(HWND peer, const CShareMsg& msg);
    int SendMsg(HWND peer, const CShareMsg& request, CShareMsg& reply);
    bool ReplyMsg(const CShareMsg& request, const CShareMsg& reply);
    bool SetValue(const wchar_t* name, const std::string& text);
    bool GetValue(const wchar_t* name, CShareValue& value);

    void IoLoop();
    void DispatchLoop();

private:
    bool StartThread(bool io);
    std::shared_ptr<Conn> GetConn(HWND peer, DWORD deadline);
    bool WriteFrame(const std::shared_ptr<Conn>& conn, const std::vector<uint8_t>& frame, DWORD deadline);
    void DropConn(const std::shared_ptr<Conn>& conn);

    // I/O thread.
    bool IoStartup();
    bool AddListener(bool first);
    void OnListen(ListenOp* op, DWORD err);
    void StartReading(const std::shared_ptr<Conn>& conn);
    bool OnReadResult(Conn* conn, DWORD err, DWORD bytes);
    void CloseConn(Conn* conn);
    void OnWriteDone(Conn* conn, DWORD err, DWORD bytes);
    void OnFrame(Conn* conn, const uint8_t* data, size_t size);
    void Deliver(Delivery&& d);
    void BeginStop();
    void Housekeeping();
    HWND Authenticate(const std::wstring& claimed, DWORD pid);

public:
    std::wstring name_;
    std::string tag_;
    std::wstring cmdline_;

private:
    CShareAgentListener* listener_ = nullptr;
    UserOnlySecurity security_;
    HANDLE port_ = nullptr;
    HWND window_ = nullptr;
    DWORD pid_ = 0;
    LONGLONG owner_word_ = 0;
    Mapping name_record_;
    bool name_claimed_ = false;
    HANDLE startup_event_ = nullptr;
    HANDLE stopped_event_ = nullptr;  // the window is gone
    std::atomic<bool> closing_{false};
    std::atomic<bool> leak_port_{false};
    std::atomic<long> outstanding_{0};  // I/O operations whose completion is still due

    // Outbound connections, by peer window.
    SRWLOCK conns_lock_ = SRWLOCK_INIT;
    std::unordered_map<HWND, std::shared_ptr<Conn>> out_conns_;
    SRWLOCK connect_lock_ = SRWLOCK_INIT;  // one connect at a time

    // Name records looked up by FindAgent and the hello check.
    SRWLOCK records_lock_ = SRWLOCK_INIT;
    std::map<std::wstring, std::unique_ptr<Mapping>> records_;

    // Values this endpoint publishes.
    SRWLOCK values_lock_ = SRWLOCK_INIT;
    std::map<std::wstring, std::unique_ptr<Mapping>> values_;

    // Requests: ours waiting for replies, and received ones awaiting ReplyMsg.
    SRWLOCK req_lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE reply_cv_ = CONDITION_VARIABLE_INIT;
    std::unordered_map<uint32_t, Waiter*> waiters_;
    std::unordered_map<uint32_t, InboundRequest> inbound_;
    uint32_t next_request_id_ = 0;
    uint32_t next_inbound_id_ = 0;

    // Receive queue and the dispatcher.
    SRWLOCK q_lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE q_cv_ = CONDITION_VARIABLE_INIT;
    std::deque<Delivery> queue_;
    size_t queue_bytes_ = 0;
    bool paused_ = false;        // the I/O thread holds back reads
    bool stop_dispatch_ = false;
    bool in_callback_ = false;
    DWORD dispatcher_tid_ = 0;

    // I/O thread state.
    std::unordered_map<Conn*, std::shared_ptr<Conn>> live_;  // reading or paused
    std::vector<std::shared_ptr<Conn>> paused_conns_;
    // Closed with a read still pending: kept until its completion arrives.
    std::unordered_map<Conn*, std::shared_ptr<Conn>> closed_pending_;
    std::unordered_set<ListenOp*> listeners_;
    bool io_stopping_ = false;
    DWORD last_housekeeping_ = 0;
    int32_t startup_result_ = CShareAgent::kInitThreadFailed;
};

struct CShareAgent::Impl {
    std::shared_ptr<Core> core;
};

namespace {

struct ThreadStart {
    std::shared_ptr<Core> core;
    HMODULE module;
    bool io;
};

DWORD WINAPI ThreadMain(void* param) {
    auto* start = static_cast<ThreadStart*>(param);
    HMODULE module = start->module;
    {
        std::shared_ptr<Core> core = std::move(start->core);
        const bool io = start->io;
        delete start;
        if (io) core->IoLoop();
        else core->DispatchLoop();
    }
    // The module reference taken for this thread keeps the code mapped until here.
    ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThreadMain), &module);
    return module;
}

}  // namespace

bool Core::StartThread(bool io) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                              &module)) {
        return false;
    }
    auto* start = new ThreadStart{shared_from_this(), module, io};
    DWORD tid = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, ThreadMain, start, 0, &tid);
    if (!thread) {
        delete start;
        ::FreeLibrary(module);
        return false;
    }
    if (!io) dispatcher_tid_ = tid;
    ::CloseHandle(thread);
    return true;
}

int32_t Core::Open(const std::wstring& name, CShareAgentListener* listener) {
    if (name.empty() || name.size() > CShareAgent::kMaxNameChars) return CShareAgent::kInitBadName;
    ResolveShutdownProbe();
    listener_ = listener;
    name_ = name;
    pid_ = ::GetCurrentProcessId();
    if (!security_.Build()) return CShareAgent::kInitSystemFailed;
    port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    startup_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopped_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!port_ || !startup_event_ || !stopped_event_) return CShareAgent::kInitSystemFailed;

    bool existed = false;
    if (!name_record_.Create(L"Local\\rezchan.agent." + EscapeName(name), sizeof(NameRecord), security_.get(),
                             &existed)) {
        return CShareAgent::kInitSystemFailed;
    }
    if (LiveOwner(AtomicRead64(&name_record_.As<NameRecord>()->owner))) return CShareAgent::kInitNameTaken;

    if (!StartThread(true)) return CShareAgent::kInitThreadFailed;
    if (::WaitForSingleObject(startup_event_, kStartupWaitMs) != WAIT_OBJECT_0) return CShareAgent::kInitThreadFailed;
    if (startup_result_ != CShareAgent::kInitOk) return startup_result_;

    owner_word_ = PackOwner(window_, pid_);
    if (!ClaimOwner(&name_record_.As<NameRecord>()->owner, owner_word_)) return CShareAgent::kInitNameTaken;
    name_claimed_ = true;
    if (!StartThread(false)) return CShareAgent::kInitThreadFailed;
    return CShareAgent::kInitOk;
}

// Called once, by the destructor on a caller's thread (possibly the
// dispatcher, from inside the listener).
void Core::Close() {
    closing_ = true;
    if (name_claimed_) ReleaseOwner(&name_record_.As<NameRecord>()->owner, owner_word_);
    {
        SrwExclusive lock(values_lock_);
        for (auto& v : values_) ReleaseOwner(&v.second->As<ValueRecord>()->owner, owner_word_);
        values_.clear();
    }
    {
        // No listener call after this block: the dispatcher checks the flag
        // before each one, and we wait for the call in progress unless it is
        // our own caller.
        SrwExclusive lock(q_lock_);
        stop_dispatch_ = true;
        ::WakeAllConditionVariable(&q_cv_);
        if (::GetCurrentThreadId() != dispatcher_tid_) {
            while (in_callback_) ::SleepConditionVariableSRW(&q_cv_, &q_lock_, INFINITE, 0);
        }
    }
    {
        SrwExclusive lock(req_lock_);
        ::WakeAllConditionVariable(&reply_cv_);
    }
    if (port_ && ::PostQueuedCompletionStatus(port_, 0, kKeyStop, nullptr) && window_) {
        ::WaitForSingleObject(stopped_event_, kStopWaitMs);
    }
}

Core::~Core() {
    if (port_ && !leak_port_) ::CloseHandle(port_);
    if (startup_event_) ::CloseHandle(startup_event_);
    if (stopped_event_) ::CloseHandle(stopped_event_);
}

// ---------------------------------------------------------------- lookups
HWND Core::FindAgent(const wchar_t* name) {
    if (!name || !*name || closing_) return nullptr;
    const std::wstring key(name);
    LONGLONG owner = 0;
    {
        SrwExclusive lock(records_lock_);
        auto it = records_.find(key);
        if (it == records_.end()) {
            auto mapping = std::make_unique<Mapping>();
            if (!mapping->OpenRead(L"Local\\rezchan.agent." + EscapeName(key), sizeof(NameRecord))) return nullptr;
            if (records_.size() >= kMaxCachedRecords) records_.clear();
            it = records_.emplace(key, std::move(mapping)).first;
        }
        owner = AtomicRead64(&it->second->As<NameRecord>()->owner);
    }
    return LiveOwner(owner);
}

HWND Core::Authenticate(const std::wstring& claimed, DWORD pid) {
    HWND window = FindAgent(claimed.c_str());
    if (!window) return nullptr;
    DWORD owner_pid = 0;
    ::GetWindowThreadProcessId(window, &owner_pid);
    return owner_pid == pid ? window : nullptr;
}

// ---------------------------------------------------------------- sending
std::shared_ptr<Conn> Core::GetConn(HWND peer, DWORD deadline) {
    {
        SrwExclusive lock(conns_lock_);
        auto it = out_conns_.find(peer);
        if (it != out_conns_.end()) {
            if (!it->second->broken) return it->second;
            out_conns_.erase(it);
        }
    }
    SrwExclusive connecting(connect_lock_);
    {
        SrwExclusive lock(conns_lock_);
        auto it = out_conns_.find(peer);
        if (it != out_conns_.end() && !it->second->broken) return it->second;
    }
    DWORD pid = 0;
    if (!::GetWindowThreadProcessId(peer, &pid) || !pid) return nullptr;
    const std::wstring pipe_name = PipeName(pid, peer);
    for (int attempt = 0; attempt < kConnectAttempts && Remaining(deadline) > 0 && !closing_; ++attempt) {
        HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            if (::GetLastError() != ERROR_PIPE_BUSY) return nullptr;
            ::WaitNamedPipeW(pipe_name.c_str(), std::min<DWORD>(50, std::max<DWORD>(1, Remaining(deadline))));
            continue;
        }
        ULONG server_pid = 0;
        if (!::GetNamedPipeServerProcessId(pipe, &server_pid) || server_pid != pid) {
            // Someone else's instance under the peer's pipe name: leave it untouched.
            ::CloseHandle(pipe);
            continue;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) ||
            !::CreateIoCompletionPort(pipe, port_, kKeyIo, 0) ||
            !::SetFileCompletionNotificationModes(pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
            ::CloseHandle(pipe);
            return nullptr;
        }
        auto conn = std::make_shared<Conn>(pipe, true);
        if (!conn->rbuf) return nullptr;
        conn->peer = peer;
        conn->peer_pid = pid;
        std::vector<uint8_t> hello_payload(name_.size() * 2);
        for (size_t i = 0; i < name_.size(); ++i) {
            hello_payload[2 * i] = static_cast<uint8_t>(name_[i]);
            hello_payload[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(name_[i]) >> 8);
        }
        if (!WriteFrame(conn, MakeFrame(kHello, 0, hello_payload), deadline)) return nullptr;
        // The I/O thread issues the reads: I/O it starts is not tied to a
        // caller's thread that may exit.
        auto* handoff = new std::shared_ptr<Conn>(conn);
        if (!::PostQueuedCompletionStatus(port_, 0, kKeyNewConn, reinterpret_cast<LPOVERLAPPED>(handoff))) {
            delete handoff;
            return nullptr;
        }
        SrwExclusive lock(conns_lock_);
        out_conns_[peer] = conn;
        return conn;
    }
    return nullptr;
}

void Core::DropConn(const std::shared_ptr<Conn>& conn) {
    conn->broken = true;
    if (conn->outbound) {
        SrwExclusive lock(conns_lock_);
        auto it = out_conns_.find(conn->peer);
        if (it != out_conns_.end() && it->second == conn) out_conns_.erase(it);
    }
}

// Writes one frame; a write the peer does not take by the deadline is
// cancelled and reported false. One writer at a time per connection keeps
// the frames in order.
bool Core::WriteFrame(const std::shared_ptr<Conn>& conn, const std::vector<uint8_t>& frame, DWORD deadline) {
    Conn& c = *conn;
    AcquireSRWLockExclusive(&c.wlock);
    if (!WaitUntil(c.wcv, c.wlock, deadline, [&] { return !c.writing; }) || c.broken) {
        ReleaseSRWLockExclusive(&c.wlock);
        return false;
    }
    c.writing = true;
    c.write_done = false;
    c.write_ref = conn;
    const bool was_stalled = c.stalled;
    ReleaseSRWLockExclusive(&c.wlock);

    c.write_op.ov = OVERLAPPED{};
    ++outstanding_;
    const BOOL ok = ::WriteFile(c.pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &c.write_op.ov);
    const DWORD err = ok ? 0 : ::GetLastError();

    AcquireSRWLockExclusive(&c.wlock);
    bool success = false;
    if (ok || err != ERROR_IO_PENDING) {
        // Completed at once: no completion packet comes (skip-on-success).
        --outstanding_;
        success = ok && c.write_op.ov.InternalHigh == frame.size();
        c.write_ref.reset();
        c.stalled = false;
        if (!ok) c.broken = true;
    } else {
        DWORD wait_until = deadline;
        if (was_stalled) wait_until = std::min<DWORD>(Remaining(deadline), kStalledWaitMs) + ::GetTickCount();
        if (!WaitUntil(c.wcv, c.wlock, wait_until, [&] { return c.write_done; })) {
            ReleaseSRWLockExclusive(&c.wlock);
            ::CancelIoEx(c.pipe, &c.write_op.ov);
            AcquireSRWLockExclusive(&c.wlock);
            if (!WaitUntil(c.wcv, c.wlock, ::GetTickCount() + kCancelWaitMs, [&] { return c.write_done; })) {
                // Never reuse an operation that may still be pending; its
                // completion releases write_ref.
                c.broken = true;
                c.writing = false;
                ::WakeAllConditionVariable(&c.wcv);
                ReleaseSRWLockExclusive(&c.wlock);
                return false;
            }
        }
        success = c.write_status == 0 && c.write_bytes == frame.size();
        c.stalled = c.write_status == ERROR_OPERATION_ABORTED;
        if (!success && !c.stalled) c.broken = true;
    }
    const bool broken = c.broken;
    c.writing = false;
    ::WakeAllConditionVariable(&c.wcv);
    ReleaseSRWLockExclusive(&c.wlock);
    if (broken) DropConn(conn);
    return success;
}

bool Core::PutMsg(HWND peer, const CShareMsg& msg) {
    if (!peer || closing_) return false;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kPostTimeoutMs;
    const std::vector<uint8_t> bytes = msg.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return false;
    std::shared_ptr<Conn> conn = GetConn(peer, deadline);
    return conn && WriteFrame(conn, MakeFrame(kPost, 0, bytes), deadline);
}

int Core::SendMsg(HWND peer, const CShareMsg& request, CShareMsg& reply) {
    if (closing_) return CShareAgent::kSendRefused;
    if (!peer) return CShareAgent::kSendNoPeer;
    const DWORD deadline = ::GetTickCount() + CShareAgent::kSendTimeoutMs;
    const std::vector<uint8_t> bytes = request.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return CShareAgent::kSendRefused;
    std::shared_ptr<Conn> conn = GetConn(peer, deadline);
    if (!conn) return CShareAgent::kSendNoPeer;

    Waiter waiter;
    waiter.conn = conn.get();
    uint32_t id = 0;
    {
        SrwExclusive lock(req_lock_);
        do id = ++next_request_id_; while (id == 0 || waiters_.count(id));
        waiters_[id] = &waiter;
    }
    int result = CShareAgent::kSendOk;
    if (!WriteFrame(conn, MakeFrame(kRequest, id, bytes), deadline)) {
        result = conn->broken ? CShareAgent::kSendNoPeer : CShareAgent::kSendTimeout;
    }
    {
        SrwExclusive lock(req_lock_);
        if (result == CShareAgent::kSendOk) {
            const bool ended = WaitUntil(reply_cv_, req_lock_, deadline,
                                         [&] { return waiter.done || waiter.failed || closing_; });
            if (waiter.done) result = CShareAgent::kSendOk;
            else if (waiter.failed) result = CShareAgent::kSendNoPeer;
            else if (!ended) result = CShareAgent::kSendTimeout;
            else result = CShareAgent::kSendRefused;
        }
        // From here a late reply finds no waiter and is discarded.
        waiters_.erase(id);
    }
    if (result != CShareAgent::kSendOk) return result;
    if (!reply.Parse(waiter.reply.data(), waiter.reply.size())) return CShareAgent::kSendBadReply;
    reply.sender = peer;
    reply.request_id = 0;
    return CShareAgent::kSendOk;
}

bool Core::ReplyMsg(const CShareMsg& request, const CShareMsg& reply) {
    if (!request.request_id || closing_) return false;
    InboundRequest entry;
    {
        SrwExclusive lock(req_lock_);
        auto it = inbound_.find(request.request_id);
        if (it == inbound_.end()) return false;
        entry = it->second;
        inbound_.erase(it);
    }
    std::shared_ptr<Conn> conn = entry.conn.lock();
    if (!conn || conn->broken) return false;
    const std::vector<uint8_t> bytes = reply.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return false;
    return WriteFrame(conn, MakeFrame(kReply, entry.remote_id, bytes),
                      ::GetTickCount() + CShareAgent::kPostTimeoutMs);
}

// ---------------------------------------------------------------- values
bool Core::SetValue(const wchar_t* name, const std::string& text) {
    if (!name || !*name || closing_ || text.size() > CShareAgent::kMaxValueBytes) return false;
    SrwExclusive lock(values_lock_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        auto mapping = std::make_unique<Mapping>();
        bool existed = false;
        if (!mapping->Create(L"Local\\rezchan.value." + EscapeName(name), sizeof(ValueRecord), security_.get(),
                             &existed) ||
            !ClaimOwner(&mapping->As<ValueRecord>()->owner, owner_word_)) {
            return false;
        }
        it = values_.emplace(name, std::move(mapping)).first;
    }
    ValueRecord* rec = it->second->As<ValueRecord>();
    ::InterlockedIncrement(&rec->seq);  // odd: readers retry
    std::memcpy(rec->text, text.data(), text.size());
    rec->length = static_cast<LONG>(text.size());
    ::InterlockedIncrement(&rec->seq);
    return true;
}

bool Core::GetValue(const wchar_t* name, CShareValue& value) {
    if (!name || !*name) return false;
    Mapping mapping;
    if (!mapping.OpenRead(L"Local\\rezchan.value." + EscapeName(name), sizeof(ValueRecord))) return false;
    const ValueRecord* rec = mapping.As<ValueRecord>();
    if (!LiveOwner(AtomicRead64(&rec->owner))) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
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

// ---------------------------------------------------------------- I/O thread
bool Core::AddListener(bool first) {
    const std::wstring name = PipeName(pid_, window_);
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, security_.get());
    if (pipe == INVALID_HANDLE_VALUE) return false;
    if (!::CreateIoCompletionPort(pipe, port_, kKeyIo, 0) ||
        !::SetFileCompletionNotificationModes(pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
        ::CloseHandle(pipe);
        return false;
    }
    auto* op = new ListenOp;
    op->pipe = pipe;
    listeners_.insert(op);
    ++outstanding_;
    if (::ConnectNamedPipe(pipe, &op->op.ov)) {
        OnListen(op, 0);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) return true;
    if (err == ERROR_PIPE_CONNECTED) {  // connected before we asked: no packet comes
        OnListen(op, 0);
        return true;
    }
    --outstanding_;
    listeners_.erase(op);
    ::CloseHandle(pipe);
    delete op;
    return false;
}

void Core::OnListen(ListenOp* op, DWORD err) {
    --outstanding_;
    listeners_.erase(op);
    HANDLE pipe = op->pipe;
    delete op;
    if (err || io_stopping_) {
        ::CloseHandle(pipe);
    } else {
        auto conn = std::make_shared<Conn>(pipe, false);
        ULONG client_pid = 0;
        if (conn->rbuf && ::GetNamedPipeClientProcessId(pipe, &client_pid)) {
            conn->peer_pid = client_pid;
            StartReading(conn);
        }
    }
    if (!io_stopping_) AddListener(false);  // housekeeping tops up when this fails
}

void Core::StartReading(const std::shared_ptr<Conn>& conn) {
    live_[conn.get()] = conn;
    Conn* c = conn.get();
    for (;;) {
        if (c->broken || io_stopping_) {
            CloseConn(c);
            return;
        }
        {
            SrwExclusive lock(q_lock_);
            if (queue_.size() >= kQueueHighItems || queue_bytes_ >= kQueueHighBytes) {
                paused_ = true;
                paused_conns_.push_back(conn);
                return;
            }
        }
        c->read_op.ov = OVERLAPPED{};
        ++outstanding_;
        DWORD got = 0;
        const BOOL ok = ::ReadFile(c->pipe, c->rbuf, static_cast<DWORD>(kReadBufBytes), &got, &c->read_op.ov);
        const DWORD err = ok ? 0 : ::GetLastError();
        if (err == ERROR_IO_PENDING) {
            c->read_pending = true;
            return;
        }
        // Completed at once, also with ERROR_MORE_DATA: no packet comes.
        --outstanding_;
        if (!OnReadResult(c, err, static_cast<DWORD>(c->read_op.ov.InternalHigh))) return;
    }
}

// Handles one finished read; false when the connection was closed.
bool Core::OnReadResult(Conn* c, DWORD err, DWORD bytes) {
    if (err == ERROR_MORE_DATA) {
        c->discarding = true;  // longer than any valid frame: read it to its end and drop it
        return true;
    }
    if (err) {
        CloseConn(c);
        return false;
    }
    if (c->discarding) {
        c->discarding = false;
        return true;
    }
    OnFrame(c, c->rbuf, bytes);
    return true;
}

void Core::CloseConn(Conn* c) {
    auto it = live_.find(c);
    if (it == live_.end()) return;
    std::shared_ptr<Conn> conn = std::move(it->second);
    live_.erase(it);
    conn->broken = true;
    ::CancelIoEx(conn->pipe, nullptr);
    if (conn->read_pending) closed_pending_[c] = conn;
    if (conn->outbound) {
        DropConn(conn);
        SrwExclusive lock(req_lock_);
        for (auto& w : waiters_) {
            if (w.second->conn == c) w.second->failed = true;
        }
        ::WakeAllConditionVariable(&reply_cv_);
    }
}

void Core::OnWriteDone(Conn* c, DWORD err, DWORD bytes) {
    std::shared_ptr<Conn> ref;
    {
        SrwExclusive lock(c->wlock);
        c->write_done = true;
        c->write_status = err;
        c->write_bytes = bytes;
        ref = std::move(c->write_ref);
        ::WakeAllConditionVariable(&c->wcv);
    }
    --outstanding_;
}

void Core::OnFrame(Conn* c, const uint8_t* data, size_t size) {
    if (size < kFrameHeader) return;  // malformed: dropped
    const uint8_t kind = data[0];
    const uint32_t id = data[4] | (data[5] << 8) | (data[6] << 16) | (static_cast<uint32_t>(data[7]) << 24);
    const uint8_t* payload = data + kFrameHeader;
    const size_t payload_size = size - kFrameHeader;

    if (c->outbound) {
        if (kind != kReply) return;
        SrwExclusive lock(req_lock_);
        auto it = waiters_.find(id);
        if (it == waiters_.end() || it->second->conn != c) return;  // late or foreign: discarded
        it->second->reply.assign(payload, payload + payload_size);
        it->second->done = true;
        ::WakeAllConditionVariable(&reply_cv_);
        return;
    }
    if (!c->hello_done) {
        c->hello_done = true;
        if (kind == kHello) {
            std::wstring claimed;
            for (size_t i = 0; i + 1 < payload_size; i += 2) {
                claimed += static_cast<wchar_t>(payload[i] | (payload[i + 1] << 8));
            }
            c->sender = Authenticate(claimed, c->peer_pid);
            return;
        }
    }
    if (kind == kPost) {
        Deliver(Delivery{std::vector<uint8_t>(payload, payload + payload_size), c->sender, 0, 0});
    } else if (kind == kRequest) {
        uint32_t local = 0;
        {
            SrwExclusive lock(req_lock_);
            do local = ++next_inbound_id_; while (local == 0 || inbound_.count(local));
            inbound_[local] = InboundRequest{live_[c], id, ::GetTickCount()};
        }
        Deliver(Delivery{std::vector<uint8_t>(payload, payload + payload_size), c->sender, 1, local});
    }
}

void Core::Deliver(Delivery&& d) {
    SrwExclusive lock(q_lock_);
    if (stop_dispatch_) return;
    queue_bytes_ += d.bytes.size();
    queue_.push_back(std::move(d));
    ::WakeConditionVariable(&q_cv_);
}

void Core::Housekeeping() {
    last_housekeeping_ = ::GetTickCount();
    {
        // Requests never answered: their senders gave up long ago.
        SrwExclusive lock(req_lock_);
        for (auto it = inbound_.begin(); it != inbound_.end();) {
            if (last_housekeeping_ - it->second.tick > 2 * CShareAgent::kSendTimeoutMs) it = inbound_.erase(it);
            else ++it;
        }
    }
    if (!io_stopping_ && window_) {
        for (size_t i = listeners_.size(); i < kListeners; ++i) AddListener(false);
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

bool Core::IoStartup() {
    HINSTANCE instance = ThisModule();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // DefWindowProcW, not ours: the class outlives an unloaded module.
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        startup_result_ = CShareAgent::kInitWindowFailed;
        return false;
    }
    // The first message-only window of a fresh session rarely fails without a reason: retry.
    for (int attempt = 0; attempt < 5 && !window_; ++attempt) {
        window_ = ::CreateWindowExW(0, kWindowClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                    nullptr);
        if (!window_) ::Sleep(10);
    }
    if (!window_) {
        startup_result_ = CShareAgent::kInitWindowFailed;
        return false;
    }
    bool ok = AddListener(true);
    for (size_t i = 1; ok && i < kListeners; ++i) ok = AddListener(false);
    if (!ok) {
        startup_result_ = CShareAgent::kInitPipeFailed;
        return false;
    }
    startup_result_ = CShareAgent::kInitOk;
    return true;
}

void Core::BeginStop() {
    io_stopping_ = true;
    for (ListenOp* op : listeners_) ::CancelIoEx(op->pipe, &op->op.ov);
    std::vector<Conn*> conns;
    for (auto& entry : live_) conns.push_back(entry.first);
    for (Conn* c : conns) CloseConn(c);
    paused_conns_.clear();
    {
        SrwExclusive lock(conns_lock_);
        for (auto& entry : out_conns_) {
            entry.second->broken = true;
            ::CancelIoEx(entry.second->pipe, nullptr);
        }
        out_conns_.clear();
    }
    if (window_) ::DestroyWindow(window_);
    ::SetEvent(stopped_event_);
}

void Core::IoLoop() {
    const bool started = IoStartup();
    ::SetEvent(startup_event_);
    if (!started) BeginStop();
    DWORD stop_tick = 0;
    last_housekeeping_ = ::GetTickCount();
    for (;;) {
        if (io_stopping_ && (outstanding_ <= 0 || ::GetTickCount() - stop_tick > kDrainWaitMs)) break;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &ov, io_stopping_ ? 100 : 500);
        const DWORD err = ok ? 0 : ::GetLastError();
        if (::GetTickCount() - last_housekeeping_ >= 500) Housekeeping();
        if (!ov && key == kKeyIo) continue;  // timeout
        if (key == kKeyStop) {
            if (!io_stopping_) {
                BeginStop();
                stop_tick = ::GetTickCount();
            }
        } else if (key == kKeyNewConn) {
            auto* handoff = reinterpret_cast<std::shared_ptr<Conn>*>(ov);
            std::shared_ptr<Conn> conn = std::move(*handoff);
            delete handoff;
            if (io_stopping_) conn->broken = true;
            StartReading(conn);
        } else if (key == kKeyResume) {
            std::vector<std::shared_ptr<Conn>> resume;
            resume.swap(paused_conns_);
            for (auto& conn : resume) StartReading(conn);
        } else {
            auto* op = CONTAINING_RECORD(ov, IoOp, ov);
            if (op->kind == kOpListen) {
                OnListen(CONTAINING_RECORD(op, ListenOp, op), err);
            } else if (op->kind == kOpWrite) {
                OnWriteDone(ConnOfOp(op), err, bytes);
            } else {
                --outstanding_;
                Conn* c = ConnOfOp(op);
                c->read_pending = false;
                auto it = live_.find(c);
                if (it == live_.end()) {
                    closed_pending_.erase(c);  // closed: this was its cancelled read
                    continue;
                }
                std::shared_ptr<Conn> keep = it->second;
                if (OnReadResult(c, ok ? 0 : (err ? err : ERROR_BROKEN_PIPE), bytes)) StartReading(keep);
            }
        }
    }
    if (outstanding_ > 0) {
        // Late completions must find a valid port and live memory.
        leak_port_ = true;
        for (auto& entry : closed_pending_) new std::shared_ptr<Conn>(std::move(entry.second));
    }
    closed_pending_.clear();
    live_.clear();
}

// ---------------------------------------------------------------- dispatcher
void Core::DispatchLoop() {
    for (;;) {
        Delivery d;
        bool resume = false;
        {
            SrwExclusive lock(q_lock_);
            while (!stop_dispatch_ && queue_.empty()) ::SleepConditionVariableSRW(&q_cv_, &q_lock_, INFINITE, 0);
            if (stop_dispatch_) {
                queue_.clear();
                ::WakeAllConditionVariable(&q_cv_);
                break;
            }
            d = std::move(queue_.front());
            queue_.pop_front();
            queue_bytes_ -= d.bytes.size();
            if (paused_ && queue_.size() <= kQueueLowItems) {
                paused_ = false;
                resume = true;
            }
            in_callback_ = true;
        }
        if (resume) ::PostQueuedCompletionStatus(port_, 0, kKeyResume, nullptr);
        CShareMsg msg;
        if (msg.Parse(d.bytes.data(), d.bytes.size())) {
            msg.sender = d.sender;
            msg.request_id = d.request_id;
            if (listener_) listener_->OnRecvMsg(&msg, d.flags, 0);
        } else if (d.request_id) {
            SrwExclusive lock(req_lock_);  // malformed request: dropped, nothing to answer
            inbound_.erase(d.request_id);
        }
        SrwExclusive lock(q_lock_);
        in_callback_ = false;
        ::WakeAllConditionVariable(&q_cv_);
    }
}

// ---------------------------------------------------------------- CShareAgent
CShareAgent::CShareAgent(const std::wstring& agent_name, const char* tag, CShareAgentListener* listener,
                         const wchar_t* cmdline)
    : impl_(new Impl) {
    impl_->core = std::make_shared<Core>();
    impl_->core->tag_ = tag ? tag : "";
    impl_->core->cmdline_ = cmdline ? cmdline : L"";
    init_result = impl_->core->Open(agent_name, listener);
}

CShareAgent::~CShareAgent() {
    // At process exit the library threads are gone, perhaps holding our
    // locks: touch nothing and let the process take it all.
    if (ProcessExiting()) return;
    impl_->core->Close();
    delete impl_;
}

AgentHandle CShareAgent::FindAgent(const wchar_t* name) {
    return init_result == kInitOk ? impl_->core->FindAgent(name) : nullptr;
}

bool CShareAgent::PutMsg(AgentHandle peer, const CShareMsg& msg) {
    return init_result == kInitOk && impl_->core->PutMsg(static_cast<HWND>(peer), msg);
}

int CShareAgent::SendMsg(AgentHandle peer, const CShareMsg& request, CShareMsg& reply) {
    if (init_result != kInitOk) return kSendRefused;
    return impl_->core->SendMsg(static_cast<HWND>(peer), request, reply);
}

bool CShareAgent::ReplyMsg(const CShareMsg& request, const CShareMsg& reply) {
    return init_result == kInitOk && impl_->core->ReplyMsg(request, reply);
}

winapi::HWND CShareAgent::GetAgentHWND(AgentHandle peer) { return peer; }

bool CShareAgent::SetValue(const wchar_t* name, const std::string& text) {
    return init_result == kInitOk && impl_->core->SetValue(name, text);
}

bool CShareAgent::GetValue(const wchar_t* name, CShareValue& value) {
    return init_result == kInitOk && impl_->core->GetValue(name, value);
}
