// CShareAgent on Win32: a named endpoint of the current user's session.
//
// Registration. An endpoint owns a message-only window (class kWindowClass,
// the agent name as title) made on its own thread, and claims a name record:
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
// Threads. One thread per endpoint owns the window, accepts connections,
// reads the inbound pipes (overlapped, one event each, one wait for all) and
// calls the listener, in arrival order, right where a frame was read: no
// hand-over between threads and no completion port, both of which cost more
// under Wine than the pipe itself. A listener that blocks stops the reads, so
// the senders' pipes fill and their posts time out; a request a listener
// sends to its own endpoint cannot be answered before it returns. At most
// kMaxInbound connections are accepted at once.
// Writes are made by the posting thread and never stay pending past the
// call: a write the peer does not take within the bound is cancelled, so a
// post reported false is not delivered later. Replies are read by the waiting
// SendMsg callers themselves, one at a time, each reply handed to its waiter
// by request id. The thread holds a reference to this module and leaves
// through FreeLibraryAndExitThread, so the code stays mapped while it runs.
//
// Closing. The destructor waits until no listener call can come and then,
// from another thread than the endpoint's, until that thread has ended (up to
// kThreadEndWaitMs): its module reference is given back, so the owner's
// FreeLibrary right after unloads the module at once. Inside the listener it
// waits for neither; the thread leaves once the listener returns. Waiting for
// a thread's end under the loader lock deadlocks (the thread's exit takes
// it), so endpoints are closed in their owner's explicit stop, outside it.
// The wait is only for a thread that was still in its loop when the close
// began: such a thread holds its module reference, so this module is not
// being unloaded. A static destructor at FreeLibrary runs only after the
// thread has let go of the module, and so never waits. The caller must hold a
// reference to this module of its own, or the thread's is the last one and
// the module is unloaded under the waiting caller.
#include "pontil/ShareAgent.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr wchar_t kWindowClass[] = L"RezChannelEndpoint";
constexpr size_t kFrameHeader = 8;
constexpr size_t kMaxFrame = kFrameHeader + CShareMsg::kMaxMessageBytes;
// Reads start small (the system checks every page of a read buffer on each
// read) and grow fourfold while a frame continues (ERROR_MORE_DATA).
constexpr size_t kFirstRead = 4096;
constexpr DWORD kStalledWaitMs = 10;      // a write after one that timed out
constexpr DWORD kCancelWaitMs = 2000;     // a cancelled write completes in < 1 ms
constexpr DWORD kStartupWaitMs = 10000;   // endpoint thread: window and pipe
constexpr DWORD kStopWaitMs = 2000;       // destructor: window gone
constexpr DWORD kDrainWaitMs = 3000;      // endpoint thread: cancelled I/O completes
constexpr DWORD kThreadEndWaitMs = 5000;  // destructor: endpoint thread ended
constexpr size_t kListeners = 2;          // inbound instances kept listening
constexpr int kConnectAttempts = 16;
constexpr size_t kMaxCachedRecords = 64;

enum FrameKind : uint8_t { kHello = 1, kPost = 2, kRequest = 3, kReply = 4 };

// Inbound connections per endpoint: each pending read is one handle of the
// endpoint thread's wait (at most MAXIMUM_WAIT_OBJECTS with the wake event
// and the listening instances).
constexpr size_t kMaxInbound = 60;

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

// One pipe connection, inbound (we are the server) or outbound (we are the
// client of a peer's pipe). Inbound reads belong to the endpoint thread;
// outbound reads (replies) to the SendMsg callers, one at a time; writes to
// the posting threads, one at a time.
struct Conn {
    Conn(HANDLE pipe_handle, bool is_outbound) : pipe(pipe_handle), outbound(is_outbound) {
        wevent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        revent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Conn() {
        if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
        if (wevent) ::CloseHandle(wevent);
        if (revent) ::CloseHandle(revent);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Where the next read goes and how much it may take.
    uint8_t* ReadTarget(DWORD* length) {
        size_t chunk = kFirstRead;
        if (discarding) chunk = 16 * kFirstRead;
        else if (rlen) chunk = std::min(3 * rlen, kMaxFrame + 1 - rlen);
        if (rbuf.size() < rlen + chunk) rbuf.resize(rlen + chunk);
        *length = static_cast<DWORD>(chunk);
        return rbuf.data() + rlen;
    }
    enum ReadOutcome { kReadFrame, kReadMore, kReadFailed };
    // Accounts one finished read. kReadFrame: a whole frame is in
    // rbuf[0, *frame_size). A frame longer than kMaxFrame is read to its end
    // and dropped.
    ReadOutcome Account(DWORD status, DWORD bytes, size_t* frame_size) {
        if (status == ERROR_MORE_DATA) {
            if (!discarding) rlen += bytes;
            if (rlen > kMaxFrame) {
                discarding = true;
                rlen = 0;
            }
            return kReadMore;
        }
        if (status) return kReadFailed;
        if (discarding) {
            discarding = false;
            rlen = 0;
            return kReadMore;
        }
        *frame_size = rlen + bytes;
        rlen = 0;
        return kReadFrame;
    }
    // After a large frame was handled: give its memory back.
    void TrimReadBuffer() {
        if (rbuf.capacity() > 16 * kFirstRead) std::vector<uint8_t>().swap(rbuf);
    }

    HANDLE pipe;
    const bool outbound;
    HWND peer = nullptr;     // outbound: the peer's window
    DWORD peer_pid = 0;      // the process at the other end, from the system
    HWND sender = nullptr;   // inbound: the authenticated sender, or null
    bool hello_done = false; // inbound
    std::atomic<bool> broken{false};
    HANDLE wevent = nullptr;
    HANDLE revent = nullptr;

    // Reads: the endpoint thread (inbound) or the reply reader (outbound).
    OVERLAPPED rov{};
    std::vector<uint8_t> rbuf;
    size_t rlen = 0;          // bytes of the frame read so far
    bool discarding = false;  // inside an oversized frame
    bool read_pending = false;
    bool reader_busy = false; // outbound: a SendMsg caller reads, under the endpoint's req_lock_

    // Writes, under wlock.
    SRWLOCK wlock = SRWLOCK_INIT;
    CONDITION_VARIABLE wcv = CONDITION_VARIABLE_INIT;
    OVERLAPPED wov{};
    bool writing = false;    // a thread owns wov
    bool stalled = false;    // the last write timed out
    bool leaked = false;     // an operation never completed: the memory stays
};

struct ListenOp {
    OVERLAPPED ov{};
    HANDLE pipe = INVALID_HANDLE_VALUE;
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

// Waits for an overlapped operation on event; one that does not finish by the
// deadline is cancelled. Returns the final status (0 success) and the bytes
// moved; false when even the cancellation did not finish (the OVERLAPPED must
// then stay untouched).
bool FinishOverlapped(HANDLE pipe, OVERLAPPED* ov, HANDLE event, DWORD wait_ms, DWORD* status, DWORD* bytes) {
    DWORD deadline = ::GetTickCount() + wait_ms;
    bool cancelled = false;
    while (!HasOverlappedIoCompleted(ov)) {
        const DWORD left = Remaining(deadline);
        if (left == 0) {
            if (cancelled) return false;
            ::CancelIoEx(pipe, ov);
            cancelled = true;
            deadline = ::GetTickCount() + kCancelWaitMs;
            continue;
        }
        // The completion sets the event; a stale signal is cleared and the
        // operation's own status checked again before the next wait.
        if (::WaitForSingleObject(event, left) == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(ov)) ::ResetEvent(event);
    }
    DWORD moved = 0;
    *status = ::GetOverlappedResult(pipe, ov, &moved, FALSE) ? 0 : ::GetLastError();
    *bytes = static_cast<DWORD>(ov->InternalHigh);  // also set for ERROR_MORE_DATA
    return true;
}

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

    void ThreadLoop();

private:
    bool StartThread();
    std::shared_ptr<Conn> GetConn(HWND peer, DWORD deadline);
    bool WriteFrame(const std::shared_ptr<Conn>& conn, const std::vector<uint8_t>& frame, DWORD deadline);
    void DropConn(const std::shared_ptr<Conn>& conn);
    void FailWaiters(Conn* conn);
    void ReadReply(const std::shared_ptr<Conn>& conn, DWORD deadline);

    // Endpoint thread.
    bool Startup();
    bool AddListener(bool first);
    void OnListen(ListenOp* op, DWORD err);
    void StartReading(const std::shared_ptr<Conn>& conn);
    bool OnReadResult(Conn* conn, DWORD err, DWORD bytes);
    void CloseConn(Conn* conn);
    void Sweep();
    void OnFrame(Conn* conn, const uint8_t* data, size_t size);
    void Deliver(const uint8_t* data, size_t size, HWND sender, uint32_t flags, uint32_t request_id);
    void BeginStop();
    void Housekeeping();
    HWND Authenticate(const std::wstring& claimed, DWORD pid);

public:
    std::wstring name_;
    std::string tag_;
    std::wstring cmdline_;

private:
    CShareAgentListener* listener_ = nullptr;
    HMODULE module_ = nullptr;  // owner of the window class
    UserOnlySecurity security_;
    HANDLE wake_event_ = nullptr;  // Close asks the endpoint thread to stop
    std::atomic<bool> stop_requested_{false};
    HWND window_ = nullptr;
    DWORD pid_ = 0;
    LONGLONG owner_word_ = 0;
    Mapping name_record_;
    bool name_claimed_ = false;
    HANDLE startup_event_ = nullptr;
    HANDLE stopped_event_ = nullptr;  // the window is gone
    std::atomic<bool> closing_{false};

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

    // Listener calls: the endpoint thread makes them; Close stops them.
    SRWLOCK call_lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE call_cv_ = CONDITION_VARIABLE_INIT;
    bool stop_calls_ = false;
    bool in_callback_ = false;
    DWORD thread_id_ = 0;
    HANDLE thread_ = nullptr;                // the endpoint thread, closed by Close
    std::atomic<bool> thread_left_{false};   // it has left its loop and lets go of the module

    // Endpoint thread state.
    std::unordered_map<Conn*, std::shared_ptr<Conn>> live_;  // inbound connections
    std::vector<std::shared_ptr<Conn>> resume_;  // yielded after a run of frames
    // Closed with a read still pending: kept until its completion arrives.
    std::unordered_map<Conn*, std::shared_ptr<Conn>> closed_pending_;
    std::unordered_set<ListenOp*> listeners_;
    bool stopping_ = false;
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
};

DWORD WINAPI ThreadMain(void* param) {
    auto* start = static_cast<ThreadStart*>(param);
    HMODULE module = start->module;
    {
        std::shared_ptr<Core> core = std::move(start->core);
        delete start;
        core->ThreadLoop();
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

bool Core::StartThread() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadMain),
                              &module)) {
        return false;
    }
    auto* start = new ThreadStart{shared_from_this(), module};
    DWORD tid = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, ThreadMain, start, CREATE_SUSPENDED, &tid);
    if (!thread) {
        delete start;
        ::FreeLibrary(module);
        return false;
    }
    thread_id_ = tid;
    thread_ = thread;  // Close waits for its end
    ::ResumeThread(thread);
    return true;
}

int32_t Core::Open(const std::wstring& name, CShareAgentListener* listener) {
    if (name.empty() || name.size() > CShareAgent::kMaxNameChars) return CShareAgent::kInitBadName;
    ResolveShutdownProbe();
    listener_ = listener;
    name_ = name;
    pid_ = ::GetCurrentProcessId();
    module_ = ThisModule();  // here: it takes the loader lock, which the endpoint thread avoids
    if (!security_.Build()) return CShareAgent::kInitSystemFailed;
    wake_event_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    startup_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stopped_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake_event_ || !startup_event_ || !stopped_event_) return CShareAgent::kInitSystemFailed;

    bool existed = false;
    if (!name_record_.Create(L"Local\\rezchan.agent." + EscapeName(name), sizeof(NameRecord), security_.get(),
                             &existed)) {
        return CShareAgent::kInitSystemFailed;
    }
    if (LiveOwner(AtomicRead64(&name_record_.As<NameRecord>()->owner))) return CShareAgent::kInitNameTaken;

    // Listener calls wait until the name is ours: see stop_calls_ below.
    stop_calls_ = true;
    if (!StartThread()) return CShareAgent::kInitThreadFailed;
    if (::WaitForSingleObject(startup_event_, kStartupWaitMs) != WAIT_OBJECT_0) return CShareAgent::kInitThreadFailed;
    if (startup_result_ != CShareAgent::kInitOk) return startup_result_;

    owner_word_ = PackOwner(window_, pid_);
    if (!ClaimOwner(&name_record_.As<NameRecord>()->owner, owner_word_)) return CShareAgent::kInitNameTaken;
    name_claimed_ = true;
    SrwExclusive lock(call_lock_);
    stop_calls_ = false;
    return CShareAgent::kInitOk;
}

// Called once, by the destructor on a caller's thread, possibly the endpoint
// thread itself from inside the listener.
void Core::Close() {
    closing_ = true;
    if (name_claimed_) ReleaseOwner(&name_record_.As<NameRecord>()->owner, owner_word_);
    {
        SrwExclusive lock(values_lock_);
        for (auto& v : values_) ReleaseOwner(&v.second->As<ValueRecord>()->owner, owner_word_);
        values_.clear();
    }
    const bool on_thread = ::GetCurrentThreadId() == thread_id_;
    // Read before the stop is requested: a thread still in its loop holds its
    // module reference, so this is not the module's unload and its end may be
    // waited for.
    const bool thread_in_loop = thread_ && !thread_left_;
    {
        // No listener call after this block: the endpoint thread checks the
        // flag before each one, and we wait for the call in progress unless
        // it is our own caller.
        SrwExclusive lock(call_lock_);
        stop_calls_ = true;
        if (!on_thread) {
            while (in_callback_) ::SleepConditionVariableSRW(&call_cv_, &call_lock_, INFINITE, 0);
        }
    }
    {
        SrwExclusive lock(req_lock_);
        ::WakeAllConditionVariable(&reply_cv_);
    }
    stop_requested_ = true;
    if (wake_event_ && ::SetEvent(wake_event_) && window_ && !on_thread) {
        ::WaitForSingleObject(stopped_event_, kStopWaitMs);
    }
    if (thread_) {
        if (thread_in_loop && !on_thread) ::WaitForSingleObject(thread_, kThreadEndWaitMs);
        ::CloseHandle(thread_);
        thread_ = nullptr;
    }
}

Core::~Core() {
    if (thread_) ::CloseHandle(thread_);
    if (wake_event_) ::CloseHandle(wake_event_);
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
        // Connections to endpoints that are gone are only noticed on use: sweep.
        if (out_conns_.size() >= 16) {
            for (auto i = out_conns_.begin(); i != out_conns_.end();) {
                if (!::IsWindow(i->first)) i = out_conns_.erase(i);
                else ++i;
            }
        }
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
            // Someone else's instance under the peer's pipe name: leave without a word.
            ::CloseHandle(pipe);
            continue;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
            ::CloseHandle(pipe);
            return nullptr;
        }
        auto conn = std::make_shared<Conn>(pipe, true);
        if (!conn->wevent || !conn->revent) return nullptr;
        conn->peer = peer;
        conn->peer_pid = pid;
        std::vector<uint8_t> hello_payload(name_.size() * 2);
        for (size_t i = 0; i < name_.size(); ++i) {
            hello_payload[2 * i] = static_cast<uint8_t>(name_[i]);
            hello_payload[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(name_[i]) >> 8);
        }
        if (!WriteFrame(conn, MakeFrame(kHello, 0, hello_payload), deadline)) return nullptr;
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

// Writes one frame on the calling thread; a write the peer does not take by
// the deadline is cancelled and reported false, and nothing stays pending
// when this returns. One writer at a time per connection keeps frames in order.
bool Core::WriteFrame(const std::shared_ptr<Conn>& conn, const std::vector<uint8_t>& frame, DWORD deadline) {
    Conn& c = *conn;
    bool was_stalled = false;
    {
        SrwExclusive lock(c.wlock);
        if (!WaitUntil(c.wcv, c.wlock, deadline, [&] { return !c.writing; }) || c.broken) return false;
        c.writing = true;
        was_stalled = c.stalled;
    }
    c.wov = OVERLAPPED{};
    c.wov.hEvent = c.wevent;
    const DWORD size = static_cast<DWORD>(frame.size());
    DWORD status = 0, bytes = 0;
    bool finished = true;
    if (::WriteFile(c.pipe, frame.data(), size, nullptr, &c.wov)) {
        bytes = static_cast<DWORD>(c.wov.InternalHigh);
    } else if ((status = ::GetLastError()) == ERROR_IO_PENDING) {
        // The peer's buffer is full: a reading peer frees it at once, a hung
        // one never; after one timeout, later writes wait only briefly.
        const DWORD wait_ms = was_stalled ? std::min(Remaining(deadline), kStalledWaitMs) : Remaining(deadline);
        finished = FinishOverlapped(c.pipe, &c.wov, c.wevent, wait_ms, &status, &bytes);
    }
    const bool success = finished && status == 0 && bytes == size;
    bool broken = false;
    {
        SrwExclusive lock(c.wlock);
        c.writing = false;
        c.stalled = finished && status == ERROR_OPERATION_ABORTED;
        if (!finished) {
            // The system still owns wov: this connection is never used
            // again, and its memory is never freed.
            c.leaked = true;
            new std::shared_ptr<Conn>(conn);
        }
        if (!success && !c.stalled) c.broken = true;
        broken = c.broken;
        ::WakeAllConditionVariable(&c.wcv);
    }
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

void Core::FailWaiters(Conn* conn) {
    for (auto& w : waiters_) {
        if (w.second->conn == conn) w.second->failed = true;
    }
    ::WakeAllConditionVariable(&reply_cv_);
}

// Reads replies from an outbound connection until a frame arrived, the
// deadline passed or the connection broke; hands each reply to its waiter.
// Called by one SendMsg caller at a time (conn->reader_busy).
void Core::ReadReply(const std::shared_ptr<Conn>& conn, DWORD deadline) {
    Conn& c = *conn;
    for (;;) {
        c.rov = OVERLAPPED{};
        c.rov.hEvent = c.revent;
        DWORD status = 0, bytes = 0, length = 0;
        bool finished = true;
        uint8_t* target = c.ReadTarget(&length);
        if (!::ReadFile(c.pipe, target, length, nullptr, &c.rov)) status = ::GetLastError();
        if (status == ERROR_IO_PENDING) {
            finished = FinishOverlapped(c.pipe, &c.rov, c.revent, Remaining(deadline), &status, &bytes);
        } else {
            bytes = static_cast<DWORD>(c.rov.InternalHigh);  // done at once, also ERROR_MORE_DATA
        }
        if (!finished) {
            c.leaked = true;
            new std::shared_ptr<Conn>(conn);
        }
        if (status == ERROR_OPERATION_ABORTED) return;  // our deadline, not the connection's end
        size_t size = 0;
        const Conn::ReadOutcome outcome = finished ? c.Account(status, bytes, &size) : Conn::kReadFailed;
        if (outcome == Conn::kReadFailed) {
            DropConn(conn);
            SrwExclusive lock(req_lock_);
            FailWaiters(&c);
            return;
        }
        if (outcome == Conn::kReadMore) continue;
        const uint8_t* frame = c.rbuf.data();
        if (size < kFrameHeader || frame[0] != kReply) continue;  // malformed: dropped
        const uint32_t id = frame[4] | (frame[5] << 8) | (frame[6] << 16) | (static_cast<uint32_t>(frame[7]) << 24);
        SrwExclusive lock(req_lock_);
        auto it = waiters_.find(id);
        if (it == waiters_.end() || it->second->conn != &c) continue;  // late or foreign: discarded
        it->second->reply.assign(frame + kFrameHeader, frame + size);
        it->second->done = true;
        c.TrimReadBuffer();
        ::WakeAllConditionVariable(&reply_cv_);
        return;
    }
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
        while (result == CShareAgent::kSendOk && !waiter.done) {
            if (waiter.failed) result = CShareAgent::kSendNoPeer;
            else if (closing_) result = CShareAgent::kSendRefused;
            else if (Remaining(deadline) == 0) result = CShareAgent::kSendTimeout;
            else if (!conn->reader_busy) {
                // Leader: read until some reply came; it may be another caller's.
                conn->reader_busy = true;
                ::ReleaseSRWLockExclusive(&req_lock_);
                ReadReply(conn, deadline);
                ::AcquireSRWLockExclusive(&req_lock_);
                conn->reader_busy = false;
                ::WakeAllConditionVariable(&reply_cv_);
            } else {
                ::SleepConditionVariableSRW(&reply_cv_, &req_lock_, Remaining(deadline), 0);
            }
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

// ---------------------------------------------------------------- endpoint thread
bool Core::AddListener(bool first) {
    if (live_.size() >= kMaxInbound) return false;
    const std::wstring name = PipeName(pid_, window_);
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(),
                                     PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, security_.get());
    if (pipe == INVALID_HANDLE_VALUE) return false;
    auto* op = new ListenOp;
    op->pipe = pipe;
    op->ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!op->ov.hEvent) {
        ::CloseHandle(pipe);
        delete op;
        return false;
    }
    listeners_.insert(op);
    if (::ConnectNamedPipe(pipe, &op->ov)) {
        OnListen(op, 0);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) return true;
    if (err == ERROR_PIPE_CONNECTED) {  // connected before we asked
        OnListen(op, 0);
        return true;
    }
    listeners_.erase(op);
    ::CloseHandle(pipe);
    ::CloseHandle(op->ov.hEvent);
    delete op;
    return false;
}

void Core::OnListen(ListenOp* op, DWORD err) {
    listeners_.erase(op);
    HANDLE pipe = op->pipe;
    ::CloseHandle(op->ov.hEvent);
    delete op;
    if (err || stopping_) {
        ::CloseHandle(pipe);
    } else {
        auto conn = std::make_shared<Conn>(pipe, false);
        ULONG client_pid = 0;
        if (conn->wevent && conn->revent && ::GetNamedPipeClientProcessId(pipe, &client_pid)) {
            conn->peer_pid = client_pid;
            StartReading(conn);
        }
    }
    if (!stopping_) AddListener(false);  // housekeeping tops up when this fails
}

// Reads and delivers what is there, then leaves one read pending. After a
// run of frames from one connection it yields to the others.
void Core::StartReading(const std::shared_ptr<Conn>& conn) {
    live_[conn.get()] = conn;
    Conn* c = conn.get();
    for (int run = 0;; ++run) {
        if (c->broken || stopping_) {
            CloseConn(c);
            return;
        }
        if (run == 64) {
            resume_.push_back(conn);
            return;
        }
        c->rov = OVERLAPPED{};
        c->rov.hEvent = c->revent;
        DWORD length = 0;
        uint8_t* target = c->ReadTarget(&length);
        const BOOL ok = ::ReadFile(c->pipe, target, length, nullptr, &c->rov);
        const DWORD err = ok ? 0 : ::GetLastError();
        if (err == ERROR_IO_PENDING) {
            c->read_pending = true;
            return;
        }
        if (!OnReadResult(c, err, static_cast<DWORD>(c->rov.InternalHigh))) return;
    }
}

// Handles one finished read; false when the connection was closed.
bool Core::OnReadResult(Conn* c, DWORD err, DWORD bytes) {
    size_t size = 0;
    switch (c->Account(err, bytes, &size)) {
        case Conn::kReadFailed:
            CloseConn(c);
            return false;
        case Conn::kReadMore:
            return true;
        case Conn::kReadFrame:
            OnFrame(c, c->rbuf.data(), size);
            c->TrimReadBuffer();
            return true;
    }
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
}

void Core::OnFrame(Conn* c, const uint8_t* data, size_t size) {
    if (size < kFrameHeader) return;  // malformed: dropped
    const uint8_t kind = data[0];
    const uint32_t id = data[4] | (data[5] << 8) | (data[6] << 16) | (static_cast<uint32_t>(data[7]) << 24);
    const uint8_t* payload = data + kFrameHeader;
    const size_t payload_size = size - kFrameHeader;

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
        Deliver(payload, payload_size, c->sender, 0, 0);
    } else if (kind == kRequest) {
        uint32_t local = 0;
        {
            SrwExclusive lock(req_lock_);
            do local = ++next_inbound_id_; while (local == 0 || inbound_.count(local));
            inbound_[local] = InboundRequest{live_[c], id, ::GetTickCount()};
        }
        Deliver(payload, payload_size, c->sender, 1, local);
    }
}

// Calls the listener on the endpoint thread, in arrival order.
void Core::Deliver(const uint8_t* data, size_t size, HWND sender, uint32_t flags, uint32_t request_id) {
    CShareMsg msg;
    const bool parsed = msg.Parse(data, size);
    if (!parsed || !listener_) {
        if (request_id) {  // nothing will answer it
            SrwExclusive lock(req_lock_);
            inbound_.erase(request_id);
        }
        return;
    }
    msg.sender = sender;
    msg.request_id = request_id;
    {
        SrwExclusive lock(call_lock_);
        if (stop_calls_) return;
        in_callback_ = true;
    }
    listener_->OnRecvMsg(&msg, flags, 0);
    SrwExclusive lock(call_lock_);
    in_callback_ = false;
    ::WakeAllConditionVariable(&call_cv_);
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
    if (!stopping_ && window_) {
        for (size_t i = listeners_.size(); i < kListeners; ++i) AddListener(false);
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

bool Core::Startup() {
    HINSTANCE instance = module_;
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
    // The first message-only window of a fresh Wine session rarely fails
    // without a reason while the session's desktop comes up: retry for a second.
    for (int attempt = 0; attempt < 50 && !window_; ++attempt) {
        window_ = ::CreateWindowExW(0, kWindowClass, name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                    nullptr);
        if (!window_) ::Sleep(20);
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
    stopping_ = true;
    for (ListenOp* op : listeners_) ::CancelIoEx(op->pipe, &op->ov);
    std::vector<Conn*> conns;
    for (auto& entry : live_) conns.push_back(entry.first);
    for (Conn* c : conns) CloseConn(c);
    resume_.clear();
    {
        SrwExclusive lock(conns_lock_);
        for (auto& entry : out_conns_) entry.second->broken = true;
        out_conns_.clear();
    }
    if (window_) ::DestroyWindow(window_);
    ::SetEvent(stopped_event_);
}

// Handles every operation that has finished, whichever event woke us.
void Core::Sweep() {
    std::vector<ListenOp*> listens(listeners_.begin(), listeners_.end());
    for (ListenOp* op : listens) {
        if (!HasOverlappedIoCompleted(&op->ov)) continue;
        DWORD bytes = 0;
        OnListen(op, ::GetOverlappedResult(op->pipe, &op->ov, &bytes, FALSE) ? 0 : ::GetLastError());
    }
    std::vector<std::shared_ptr<Conn>> ready;
    for (auto& entry : live_) {
        if (entry.second->read_pending && HasOverlappedIoCompleted(&entry.second->rov)) ready.push_back(entry.second);
    }
    for (auto& conn : ready) {
        conn->read_pending = false;
        if (!live_.count(conn.get())) continue;  // closed by a listener call meanwhile
        DWORD bytes = 0;
        const DWORD err = ::GetOverlappedResult(conn->pipe, &conn->rov, &bytes, FALSE) ? 0 : ::GetLastError();
        bytes = static_cast<DWORD>(conn->rov.InternalHigh);  // also set for ERROR_MORE_DATA
        if (OnReadResult(conn.get(), err, bytes)) StartReading(conn);
    }
    for (auto it = closed_pending_.begin(); it != closed_pending_.end();) {
        if (HasOverlappedIoCompleted(&it->second->rov)) it = closed_pending_.erase(it);
        else ++it;
    }
}

void Core::ThreadLoop() {
    const bool started = Startup();
    ::SetEvent(startup_event_);
    if (!started) BeginStop();
    DWORD stop_tick = ::GetTickCount();
    last_housekeeping_ = ::GetTickCount();
    std::vector<HANDLE> handles;
    for (;;) {
        if (stop_requested_ && !stopping_) {
            BeginStop();
            stop_tick = ::GetTickCount();
        }
        if (stopping_ && ((listeners_.empty() && closed_pending_.empty()) ||
                          ::GetTickCount() - stop_tick > kDrainWaitMs)) {
            break;
        }
        std::vector<std::shared_ptr<Conn>> resume;
        resume.swap(resume_);
        for (auto& conn : resume) {
            if (live_.count(conn.get())) StartReading(conn);
        }
        if (::GetTickCount() - last_housekeeping_ >= 500) Housekeeping();

        handles.clear();
        handles.push_back(wake_event_);
        for (ListenOp* op : listeners_) handles.push_back(op->ov.hEvent);
        for (auto& entry : live_) {
            if (entry.second->read_pending) handles.push_back(entry.second->revent);
        }
        for (auto& entry : closed_pending_) handles.push_back(entry.second->revent);
        // More than the system waits for at once: the rest are swept on each wake.
        const DWORD count = static_cast<DWORD>(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
        const DWORD timeout = !resume_.empty() ? 0 : (stopping_ || handles.size() > count ? 50 : 500);
        ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
        Sweep();
    }
    // Operations that never finished keep their memory: the system may still write to it.
    for (auto& entry : closed_pending_) new std::shared_ptr<Conn>(std::move(entry.second));
    closed_pending_.clear();
    listeners_.clear();
    live_.clear();
    thread_left_ = true;  // from here the thread only drops its share of the endpoint and the module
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
    // At process exit the library's thread is gone, perhaps holding our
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

uint32_t CShareAgent::GetAgentProcessId(AgentHandle peer) {
    DWORD pid = 0;
    if (!peer || !::IsWindow(static_cast<HWND>(peer)) || !::GetWindowThreadProcessId(static_cast<HWND>(peer), &pid))
        return 0;
    return pid;
}

bool CShareAgent::SetValue(const wchar_t* name, const std::string& text) {
    return init_result == kInitOk && impl_->core->SetValue(name, text);
}

bool CShareAgent::GetValue(const wchar_t* name, CShareValue& value) {
    return init_result == kInitOk && impl_->core->GetValue(name, value);
}
