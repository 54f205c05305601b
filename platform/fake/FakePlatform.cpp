// The fake platform (see fake/FakePlatform.h): CShareAgent, WTimer,
// FileLogger, CodeConversion::s2t, the process functions of CommonUtils and
// the winapi:: seam, all in-process and scripted by the tests.
#include "fake/FakePlatform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <set>
#include <thread>

#include "rez/Protocol.h"
#include "varnex/Varnex.h"

namespace {

// Callers that are inside a delivery or a tick, per object: a destructor or
// KillTimer waits for the others, never for its own thread.
struct InFlight {
    // A multiset, because one thread can be inside the same object more than once, for example
    // when a listener starts a nested delivery. Each entry to a delivery or tick adds one id, and
    // each exit takes one away.
    std::multiset<std::thread::id> threads;
    // Compares the total with the calling thread's own share. With entries {A, A, B}, thread A
    // sees 3 against 2 and gets true; with {A, A} it sees 2 against 2 and gets false. Call it with
    // State::mutex held.
    bool OthersBusy() const { return threads.size() != threads.count(std::this_thread::get_id()); }
};

// Held by shared_ptr from the CShareAgent, from State::endpoints while open, and from a delivery
// in progress. The delivery can therefore still touch in_flight after the agent was destroyed from
// inside its own listener.
struct EndpointState {
    fake::EndpointInfo info;
    bool open = true;
    bool registered = false;  // holds its name: opened with init_result 0
    InFlight in_flight;
};

struct TimerState {
    // Back pointer handed to OnTimer. It may be used only after armed was checked under the mutex,
    // because the destructor clears armed before the WTimer goes away.
    WTimer* timer = nullptr;
    ITimerEvent* sink = nullptr;
    // Kept as data only: no clock runs on it, and ticks come solely from FireTimers.
    uint32_t period = 0;
    // Stays true after a tick, so a timer fires on each FireTimers call until it is killed,
    // destroyed or given a null sink.
    bool armed = false;
    InFlight in_flight;
};

// Neither image nor pid has to be unique. Lookups walk the list in insertion order, so the first
// match wins.
struct Process {
    std::wstring image;
    uint32_t pid;
};

// What a test sets: the world the agent meets. Reset() restores it by one
// assignment.
struct Settings {
    // channel
    bool service_registered = true;
    // Independent of service_registered: clearing it makes IsWindow and GetAgentProcessId report a
    // dead service while FindAgent still finds its handle.
    bool service_window_alive = true;
    uint32_t service_owner = 0;  // process owning the service's endpoint
    // What a new endpoint reports. A success here can still turn into kInitNameTaken in the
    // constructor; a failure is passed on as it is.
    int32_t init_result = 0;
    bool put_result = true;
    // Returned by SendMsg next to send_reply. The two are independent, so a failing result can
    // come with a filled reply.
    int send_result = 0;
    fake::Message send_reply;
    std::map<std::wstring, std::string> values;
    // Run by both PutMsg and SendMsg, before they take the mutex and look at the settings.
    std::function<void()> send_hook;
    std::function<void()> construct_hook;
    // processes
    std::vector<Process> processes;
    // Any value but 0 makes OpenProcess fail and becomes the calling thread's last error.
    uint32_t open_error = 0;
    // Any value but 0 is returned by RunProcess, and then no process is added to the table.
    uint32_t run_result = 0;
    uint32_t next_pid = 4000;
    bool admin = false;
    std::wstring app_name = L"HostApp";
    std::function<void()> app_name_hook;
    // Name of the function that is to throw, matched by MaybeThrowLocked and cleared when it
    // fires.
    std::string throw_in;
};

// What the agent did. Reset() clears it by one assignment.
struct Records {
    std::vector<fake::Message> posted;
    std::vector<fake::Message> requests;
    int endpoints_created = 0;
    fake::EndpointInfo last_endpoint;
    int find_agent_calls = 0;
    uint32_t last_period = 0;
    int set_timer_calls = 0;
    int kill_timer_calls = 0;
    std::vector<fake::OpenCall> open_calls;
    std::vector<fake::RunCall> run_calls;
    std::vector<uint32_t> terminated;
    std::vector<winapi::HANDLE> admin_queries;
    int get_process_id_calls = 0;
    std::vector<fake::ProcessLookup> lookups;
    // Starts above 0 so that a handle is never null, and grows by 4: 0x1000, 0x1004, 0x1008.
    uintptr_t next_handle = 0x1000;
    std::map<uintptr_t, uint32_t> open_handles;  // handle -> pid (0 for thread handles)
    std::vector<winapi::HMODULE> app_name_modules;
    // One list for platform calls and the tests' own Trace entries, so that a test can check the
    // order between them.
    std::vector<std::string> events;
    std::vector<fake::LogEntry> logs;
};

// The mutex guards everything in here. It is not recursive, so hooks, listeners and timer sinks
// must be called with it released, or their first call back into the fake would deadlock.
struct State {
    std::mutex mutex;
    // Also signalled when a delivery starts and when a destructor begins to wait, which is what
    // the two WaitFor functions listen for. Every waiter shares it, so use notify_all and a
    // predicate.
    std::condition_variable idle;  // an in-flight delivery or tick ended
    Settings settings;
    Records records;
    // Live objects, not reset: they end with their owners.
    std::vector<std::shared_ptr<EndpointState>> endpoints;  // open ones, oldest first
    std::vector<std::shared_ptr<TimerState>> timers;        // every live WTimer
    int closes_waiting = 0;  // endpoint destructors waiting for another thread's delivery
};

State& S() {
    static State* state = new State;  // never destroyed: static destructors may still log
    return *state;
}

// Atomic and outside State, so reading the tick takes no lock. Being unsigned it wraps: 0xFFFFFFFF
// advanced by 2 gives 1.
std::atomic<uint32_t> g_tick{0};
// Per thread, as in Win32. Only a failing OpenProcess writes it; neither success nor Reset()
// clears it.
thread_local uint32_t t_last_error = 0;

// Callers must hold State::mutex while they read or assign the string. It lives outside Settings,
// so Reset() has to restore it separately.
std::wstring& CommandLine() {
    static std::wstring* cmdline = new std::wstring(L"\"C:\\Host\\HostApp.exe\" --fake");
    return *cmdline;
}

// Only the addresses of these tokens matter. Distinct objects have distinct non-null addresses,
// which makes them usable as opaque handles; their contents are not read.
char kServiceToken = 0;
char kOtherToken = 0;
char kServiceWindowToken = 0;
char kHostModuleToken = 0;

// Ignores case for ASCII letters only, independent of the locale: "HostApp.exe" equals
// "HOSTAPP.EXE", while other letters must match exactly.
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

// Throws bad_alloc when the test asked for it in function (once).
void MaybeThrowLocked(State& s, const char* function) {
    if (!s.settings.throw_in.empty() && s.settings.throw_in == function) {
        // Cleared before the throw, so the next call of the same function succeeds. The caller's
        // lock_guard releases the mutex during unwinding.
        s.settings.throw_in.clear();
        throw std::bad_alloc();
    }
}

// The caller holds the mutex. The handle counts as open until CloseHandle erases it, and its
// number is not handed out again before Reset().
winapi::HANDLE NewHandleLocked(State& s, uint32_t pid) {
    const uintptr_t h = s.records.next_handle;
    s.records.next_handle += 4;
    s.records.open_handles[h] = pid;
    return reinterpret_cast<winapi::HANDLE>(h);
}

}  // namespace

// =========================================================== fake controls
namespace fake {

// Live endpoints and timers stay listed, because their owners still have to remove them. Handle
// numbering restarts, so a handle kept from before a reset may equal a new one.
void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = Settings();
    s.records = Records();
    CommandLine() = L"\"C:\\Host\\HostApp.exe\" --fake";
    g_tick.store(0);
}

// Each builder sets the kind and just the member that belongs to it. Both signed kinds use i and
// both unsigned kinds use u, whatever their width.
Field Str(const std::string& v) { Field f; f.kind = CShareMsg::kStr; f.str = v; return f; }
Field WStr(const std::wstring& v) { Field f; f.kind = CShareMsg::kWStr; f.wstr = v; return f; }
Field I32(int32_t v) { Field f; f.kind = CShareMsg::kI32; f.i = v; return f; }
Field U32(uint32_t v) { Field f; f.kind = CShareMsg::kU32; f.u = v; return f; }
Field I64(int64_t v) { Field f; f.kind = CShareMsg::kI64; f.i = v; return f; }
Field U64(uint64_t v) { Field f; f.kind = CShareMsg::kU64; f.u = v; return f; }

std::string Describe(const Field& f) {
    switch (f.kind) {
        case CShareMsg::kStr: return "str \"" + f.str + "\"";
        case CShareMsg::kWStr: return "wstr \"" + CodeConversion::t2utf8(f.wstr) + "\"";
        case CShareMsg::kI32: return "i32 " + std::to_string(f.i);
        case CShareMsg::kU32: return "u32 " + std::to_string(f.u);
        case CShareMsg::kI64: return "i64 " + std::to_string(f.i);
        case CShareMsg::kU64: return "u64 " + std::to_string(f.u);
        default: return "none";
    }
}

// A message with id 5 and the fields I32(7) and Str("a") gives: id 5 { i32 7; str "a"; }
std::string Describe(const Message& m) {
    std::string out = "id " + std::to_string(m.id) + " {";
    for (const Field& f : m.fields) out += " " + Describe(f) + ";";
    return out + " }";
}

// Reads from a rewound copy, so the caller's message keeps its own read position and is decoded
// from the start.
Message Decode(const CShareMsg& source) {
    CShareMsg msg = source;
    msg.Rewind();
    Message out;
    out.id = msg.id;
    for (;;) {
        Field f;
        f.kind = msg.NextKind();
        bool ok = false;
        switch (f.kind) {
            case CShareMsg::kStr: ok = msg.ReadStrAssign(f.str); break;
            case CShareMsg::kWStr: ok = msg.ReadWStrAssign(f.wstr); break;
            // Reads into a variable of the exact wire width and then widens, so an I32 of -1
            // arrives as -1 in the 64-bit member.
            case CShareMsg::kI32: { int32_t v = 0; ok = msg.ReadInt(v); f.i = v; break; }
            case CShareMsg::kU32: { uint32_t v = 0; ok = msg.ReadUint(v); f.u = v; break; }
            case CShareMsg::kI64: { int64_t v = 0; ok = msg.ReadInt64(v); f.i = v; break; }
            case CShareMsg::kU64: { uint64_t v = 0; ok = msg.ReadUint64(v); f.u = v; break; }
            default: break;
        }
        // Ends the loop both at a kind not handled above and at a failed read. The fields read
        // before it are kept; the failing one is dropped.
        if (!ok) break;
        out.fields.push_back(f);
    }
    return out;
}

// Counterpart of Decode. The 32-bit kinds are narrowed from the 64-bit members, and a field of any
// other kind is skipped, so later fields move up one place.
CShareMsg Encode(const Message& m) {
    CShareMsg msg;
    msg.id = m.id;
    for (const Field& f : m.fields) {
        switch (f.kind) {
            case CShareMsg::kStr: msg.WriteString(f.str); break;
            case CShareMsg::kWStr: msg.WriteWStr(f.wstr); break;
            case CShareMsg::kI32: msg.WriteInt(static_cast<int32_t>(f.i)); break;
            case CShareMsg::kU32: msg.WriteUint(static_cast<uint32_t>(f.u)); break;
            case CShareMsg::kI64: msg.WriteInt64(f.i); break;
            case CShareMsg::kU64: msg.WriteUint64(f.u); break;
            default: break;
        }
    }
    return msg;
}

AgentHandle ServiceHandle() { return &kServiceToken; }
AgentHandle OtherHandle() { return &kOtherToken; }

// The value expression is evaluated with the mutex held, so it must not call anything that locks
// the state. The do/while makes the macro a single statement.
#define FAKE_SET(field, value)                         \
    do {                                               \
        std::lock_guard<std::mutex> lock(S().mutex);   \
        S().field = value;                             \
    } while (0)

void SetServiceRegistered(bool registered) { FAKE_SET(settings.service_registered, registered); }
void SetServiceWindowAlive(bool alive) { FAKE_SET(settings.service_window_alive, alive); }
void SetInitResult(int32_t result) { FAKE_SET(settings.init_result, result); }
void SetPutMsgResult(bool accepted) { FAKE_SET(settings.put_result, accepted); }
void SetServiceOwner(uint32_t pid) { FAKE_SET(settings.service_owner, pid); }
// Sets both under one lock, so a SendMsg on another thread cannot pair the new result with the old
// reply.
void SetSendMsgReply(int result, const Message& reply) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.send_result = result;
    S().settings.send_reply = reply;
}
// Writes to the same map as CShareAgent::SetValue, so each can replace what the other stored under
// a name.
void PublishValue(const std::wstring& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.values[name] = text;
}
void UnpublishValue(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.values.erase(name);
}
void SetSendHook(std::function<void()> hook) { FAKE_SET(settings.send_hook, std::move(hook)); }
void SetConstructHook(std::function<void()> hook) { FAKE_SET(settings.construct_hook, std::move(hook)); }
// True once an endpoint destructor is blocked on another thread's delivery, false after the
// timeout. A destructor that is already waiting is noticed at once, because the predicate is
// tested before sleeping.
bool WaitForCloseWaitingForDelivery(int seconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::seconds(seconds), [&] { return s.closes_waiting > 0; });
}
bool WaitForDeliveryInFlight(int seconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::seconds(seconds), [&] {
        // Looks at listed endpoints only. One whose destructor has begun is already off the list,
        // even if its delivery is still running.
        for (auto& e : s.endpoints) {
            if (!e->in_flight.threads.empty()) return true;
        }
        return false;
    });
}
void FailOpenProcess(uint32_t error) { FAKE_SET(settings.open_error, error); }
void SetRunProcessResult(uint32_t result) { FAKE_SET(settings.run_result, result); }
void SetLaunchedPid(uint32_t pid) { FAKE_SET(settings.next_pid, pid); }
void SetAdministrator(bool admin) { FAKE_SET(settings.admin, admin); }
void SetAppName(const std::wstring& name) { FAKE_SET(settings.app_name, name); }
void SetAppNameHook(std::function<void()> hook) { FAKE_SET(settings.app_name_hook, std::move(hook)); }
void SetCommandLine(const std::wstring& cmdline) {
    std::lock_guard<std::mutex> lock(S().mutex);
    CommandLine() = cmdline;
}

// Expands to two statements, so it must be the whole body of a function. The result is copied into
// the return value before the lock is released, which gives the test a snapshot.
#define FAKE_GET(expr)                                 \
    std::lock_guard<std::mutex> lock(S().mutex);       \
    return S().expr

std::vector<Message> Posted() { FAKE_GET(records.posted); }
std::vector<Message> Requests() { FAKE_GET(records.requests); }
void ClearPosted() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().records.posted.clear();
}
int PostedCount(uint32_t id) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(std::count_if(S().records.posted.begin(), S().records.posted.end(),
                                          [id](const Message& m) { return m.id == id; }));
}
int OpenEndpoints() { FAKE_GET(endpoints.size()); }
int EndpointsCreated() { FAKE_GET(records.endpoints_created); }
EndpointInfo LastEndpoint() { FAKE_GET(records.last_endpoint); }
int FindAgentCalls() { FAKE_GET(records.find_agent_calls); }

// Calls the listener of the newest open endpoint synchronously on the calling thread. False means
// that no endpoint was open; the listener's own reaction is not reported.
bool DeliverFrom(AgentHandle sender, const Message& m) {
    State& s = S();
    std::shared_ptr<EndpointState> target;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.endpoints.empty()) return false;
        target = s.endpoints.back();
        // Marked under the same lock that picks the target. A destructor on another thread has
        // thus either unlisted the endpoint already or will see this entry and wait.
        target->in_flight.threads.insert(std::this_thread::get_id());
    }
    // Wakes WaitForDeliveryInFlight.
    s.idle.notify_all();
    CShareMsg msg = Encode(m);
    msg.sender = sender;
    // Runs without the mutex, so the listener may send messages or even destroy its agent. The
    // target reference keeps the endpoint state alive for the clean-up below.
    target->info.listener->OnRecvMsg(&msg, 0, 0);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Erases one entry through an iterator. Erasing by value would also remove the entries of
        // an outer delivery on the same thread, and a destructor elsewhere would stop waiting too
        // early.
        target->in_flight.threads.erase(target->in_flight.threads.find(std::this_thread::get_id()));
    }
    s.idle.notify_all();
    return true;
}
bool DeliverFromService(const Message& m) { return DeliverFrom(ServiceHandle(), m); }

void SetTickCount(uint32_t tick) { g_tick.store(tick); }
void AdvanceTicks(uint32_t ms) { g_tick.fetch_add(ms); }

int ArmedTimers() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(std::count_if(S().timers.begin(), S().timers.end(),
                                          [](const std::shared_ptr<TimerState>& t) { return t->armed; }));
}
uint32_t LastTimerPeriod() { FAKE_GET(records.last_period); }
int SetTimerCalls() { FAKE_GET(records.set_timer_calls); }
int KillTimerCalls() { FAKE_GET(records.kill_timer_calls); }

// Works in two phases: it marks and collects the armed timers under the lock, then calls them one
// by one without it. Timers armed meanwhile wait for the next call.
int FireTimers() {
    State& s = S();
    std::vector<std::shared_ptr<TimerState>> firing;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& t : s.timers) {
            if (t->armed && t->sink) {
                // All collected timers are marked before the first sink runs, so KillTimer on
                // another thread waits until this round is done with its timer.
                t->in_flight.threads.insert(std::this_thread::get_id());
                firing.push_back(t);
            }
        }
    }
    for (auto& t : firing) {
        ITimerEvent* sink = nullptr;
        WTimer* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Checked again because an earlier sink may have killed or destroyed this timer. The
            // collected reference keeps the state valid, but sink and timer may be used only while
            // it is armed.
            if (t->armed) {
                sink = t->sink;
                timer = t->timer;
            }
        }
        if (sink) sink->OnTimer(timer);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            t->in_flight.threads.erase(t->in_flight.threads.find(std::this_thread::get_id()));
        }
        s.idle.notify_all();
    }
    // Counts the collected timers, including those disarmed before their turn. If the first of two
    // kills the second, the result is 2 after one OnTimer call.
    return static_cast<int>(firing.size());
}

void AddProcess(const std::wstring& image, uint32_t pid) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.processes.push_back(Process{image, pid});
}
bool ProcessRunning(uint32_t pid) {
    std::lock_guard<std::mutex> lock(S().mutex);
    for (const Process& p : S().settings.processes) {
        if (p.pid == pid) return true;
    }
    return false;
}
std::vector<OpenCall> OpenCalls() { FAKE_GET(records.open_calls); }
std::vector<RunCall> RunCalls() { FAKE_GET(records.run_calls); }
std::vector<uint32_t> TerminatedPids() { FAKE_GET(records.terminated); }
std::vector<winapi::HANDLE> AdministratorQueries() { FAKE_GET(records.admin_queries); }
int GetProcessIdCalls() { FAKE_GET(records.get_process_id_calls); }
std::vector<ProcessLookup> ProcessLookups() { FAKE_GET(records.lookups); }
// Handles from OpenProcess and RunProcess that were not closed yet; 0 means each one was given
// back.
int LeakedHandles() { FAKE_GET(records.open_handles.size()); }
winapi::HMODULE HostModule() { return &kHostModuleToken; }
std::vector<winapi::HMODULE> AppNameModules() { FAKE_GET(records.app_name_modules); }

void ThrowBadAllocOnce(const std::string& function) { FAKE_SET(settings.throw_in, function); }

void Trace(const std::string& event) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().records.events.push_back(event);
}
std::vector<std::string> Events() { FAKE_GET(records.events); }

std::vector<LogEntry> Logs() { FAKE_GET(records.logs); }
void ClearLogs() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().records.logs.clear();
}
// Compares the unformatted format string, so entries count together whatever their arguments were.
int CountLogs(const std::wstring& format) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(std::count_if(S().records.logs.begin(), S().records.logs.end(),
                                          [&](const LogEntry& e) { return e.format == format; }));
}

}  // namespace fake

// =========================================================== CShareAgent
struct CShareAgent::Impl {
    std::shared_ptr<EndpointState> state;
};

CShareAgent::CShareAgent(const std::wstring& agent_name, const char* tag, CShareAgentListener* listener,
                         const wchar_t* cmdline) {
    auto state = std::make_shared<EndpointState>();
    state->info.name = agent_name;
    state->info.tag = tag ? tag : "";
    state->info.cmdline = cmdline ? cmdline : L"";
    state->info.listener = listener;
    impl_ = new Impl{state};
    State& s = S();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.records.endpoints_created;
        // A copy, so LastEndpoint() still answers after the endpoint was closed.
        s.records.last_endpoint = state->info;
        init_result = s.settings.init_result;
        // As the real channel: one live endpoint per name.
        const bool taken = std::any_of(s.endpoints.begin(), s.endpoints.end(), [&](const auto& e) {
            return e->registered && e->info.name == agent_name;
        });
        // Only an otherwise successful open is refused. Of two live endpoints with one name, the
        // second gets kInitNameTaken; once the first is destroyed, a new one can succeed.
        // Endpoints that failed to open do not block the name.
        if (init_result == kInitOk && taken) init_result = kInitNameTaken;
        state->registered = init_result == kInitOk;
        // Listed even when opening failed, so OpenEndpoints counts it and DeliverFrom may pick it.
        s.endpoints.push_back(state);
        hook = s.settings.construct_hook;
    }
    // Called after the lock is released and with the endpoint already listed, so the hook can
    // deliver a message before the constructor returns.
    if (hook) hook();
}

CShareAgent::~CShareAgent() {
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        impl_->state->open = false;
        auto& eps = s.endpoints;
        // Unlisted before the wait, so that no new delivery can choose this endpoint while the
        // destructor waits for the old ones.
        eps.erase(std::remove(eps.begin(), eps.end(), impl_->state), eps.end());
        // Waits for a delivery on another thread, never for its own.
        if (impl_->state->in_flight.OthersBusy()) {
            ++s.closes_waiting;
            // Tells WaitForCloseWaitingForDelivery that this destructor is about to block.
            s.idle.notify_all();
            // The wait releases the mutex, which the delivering thread needs to remove its entry.
            // A listener that blocks on the thread running this destructor would hang both.
            s.idle.wait(lock, [&] { return !impl_->state->in_flight.OthersBusy(); });
            --s.closes_waiting;
        }
    }
    delete impl_;
}

// Counts each lookup, failed ones too. Only the service's endpoint name can be found; endpoints
// created in this process are not searched.
AgentHandle CShareAgent::FindAgent(const wchar_t* name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().records.find_agent_calls;
    if (name && std::wstring(name) == rez::kServiceEndpoint && S().settings.service_registered) {
        return fake::ServiceHandle();
    }
    return nullptr;
}

bool CShareAgent::PutMsg(AgentHandle peer, const CShareMsg& msg) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        hook = S().settings.send_hook;
    }
    // Runs before the settings are read, so the hook can still change the outcome of this very
    // call, for example by making the service refuse it.
    if (hook) hook();
    std::lock_guard<std::mutex> lock(S().mutex);
    MaybeThrowLocked(S(), "PutMsg");
    // Recorded for refused messages too, while posted receives only the accepted ones. A call that
    // throws above leaves neither.
    S().records.events.push_back("PutMsg");
    if (peer != fake::ServiceHandle() || !S().settings.put_result) return false;
    S().records.posted.push_back(fake::Decode(msg));
    return true;
}

int CShareAgent::SendMsg(AgentHandle peer, const CShareMsg& request, CShareMsg& reply) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        hook = S().settings.send_hook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(S().mutex);
    // Without the service as peer the request is not recorded and reply keeps its old content.
    if (peer != fake::ServiceHandle()) return kSendNoPeer;
    S().records.requests.push_back(fake::Decode(request));
    reply = fake::Encode(S().settings.send_reply);
    return S().settings.send_result;
}

bool CShareAgent::ReplyMsg(const CShareMsg&, const CShareMsg&) { return false; }

// Answers by handle alone, even if the service window is set as dead; IsWindow is what tells the
// difference.
winapi::HWND CShareAgent::GetAgentHWND(AgentHandle peer) {
    return peer == fake::ServiceHandle() ? static_cast<winapi::HWND>(&kServiceWindowToken) : nullptr;
}

// 0 stands for no owner: a foreign handle, an unregistered service or a dead window. It is also
// what a live service yields until SetServiceOwner is called.
uint32_t CShareAgent::GetAgentProcessId(AgentHandle peer) {
    std::lock_guard<std::mutex> lock(S().mutex);
    const Settings& w = S().settings;
    const bool lives = peer == fake::ServiceHandle() && w.service_registered && w.service_window_alive;
    return lives ? w.service_owner : 0;
}

bool CShareAgent::SetValue(const wchar_t* name, const std::string& text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.values[name ? name : L""] = text;
    return true;
}

bool CShareAgent::GetValue(const wchar_t* name, CShareValue& value) {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().settings.values.find(name ? name : L"");
    // A missing name leaves value untouched.
    if (it == S().settings.values.end()) return false;
    value.Assign(it->second);
    return true;
}

// =========================================================== WTimer
struct WTimer::Impl {
    std::shared_ptr<TimerState> state;
};

WTimer::WTimer() {
    auto state = std::make_shared<TimerState>();
    state->timer = this;
    impl_ = new Impl{state};
    std::lock_guard<std::mutex> lock(S().mutex);
    // Listed from construction on, though not armed until SetTimer gets a sink. FireTimers and
    // ArmedTimers filter on armed.
    S().timers.push_back(state);
}

WTimer::~WTimer() {
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        impl_->state->armed = false;
        s.timers.erase(std::remove(s.timers.begin(), s.timers.end(), impl_->state), s.timers.end());
        // Holds the WTimer until no other thread is inside its tick, because FireTimers passes the
        // raw pointer to the sink.
        s.idle.wait(lock, [&] { return !impl_->state->in_flight.OthersBusy(); });
    }
    delete impl_;
}

// Replaces an earlier sink and period without waiting for a tick in progress. A null sink disarms
// the timer and returns false.
bool WTimer::SetTimer(ITimerEvent* sink, uint32_t period_ms) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().records.set_timer_calls;
    S().records.last_period = period_ms;
    impl_->state->sink = sink;
    impl_->state->period = period_ms;
    impl_->state->armed = sink != nullptr;
    return sink != nullptr;
}

void WTimer::KillTimer() {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.records.kill_timer_calls;
    // Cleared before waiting, so a FireTimers round that has collected this timer but not called
    // it yet will skip the sink.
    impl_->state->armed = false;
    // After this no other thread is inside OnTimer. The caller must not hold a lock that the sink
    // needs, or neither side can go on.
    s.idle.wait(lock, [&] { return !impl_->state->in_flight.OthersBusy(); });
}

// =========================================================== FileLogger
struct FileLogger::Impl {};
FileLogger::FileLogger() = default;
FileLogger::~FileLogger() { delete impl_; }  // never set in the fake

void FileLogger::WriteLog(int level, int line, const wchar_t* source_file, const std::wstring& format,
                          const CQVOBJ& a1, const CQVOBJ& a2, const CQVOBJ& a3, const CQVOBJ& a4,
                          const CQVOBJ& a5, const CQVOBJ& a6, const CQVOBJ& a7, const CQVOBJ& a8,
                          const CQVOBJ& a9) {
    const CQVOBJ* const args[9] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    fake::LogEntry e;
    e.level = level;
    e.line = line;
    e.source = source_file ? source_file : L"";
    e.format = format;
    // Copied, because the arguments are references that may end with the call while the entry
    // stays in the log.
    for (const CQVOBJ* a : args) e.args.push_back(*a);
    e.text = FormatLogMessage(format, args);
    std::lock_guard<std::mutex> lock(S().mutex);
    // Formatting is done before the lock is taken. The name that triggers a throw here is "Log",
    // and the entry is then lost.
    MaybeThrowLocked(S(), "Log");
    S().records.logs.push_back(std::move(e));
}

// =========================================================== CodeConversion::s2t
// The system ANSI code page of the fake is Windows-1252.
std::wstring CodeConversion::s2t(const std::string& text, unsigned int cp) {
    (void)cp;
    // Indexed by byte minus 0x80 and used for 0x80 to 0x9F only. Byte 0x85 takes index 5 and
    // becomes 0x2026; positions without a character hold 0xFFFD.
    static const uint16_t k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::wstring out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and miss
    // the range test.
    for (unsigned char c : text) {
        out.push_back(static_cast<wchar_t>(c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c));
    }
    return out;
}

// =========================================================== CommonUtils
std::wstring CommonUtils::GetAppName(winapi::HMODULE module) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        hook = S().settings.app_name_hook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(S().mutex);
    MaybeThrowLocked(S(), "GetAppName");
    S().records.app_name_modules.push_back(module);
    return S().settings.app_name;
}

bool CommonUtils::IsProcessRunning(const std::wstring& image_name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().records.lookups.push_back(fake::ProcessLookup{"IsProcessRunning", image_name, false});
    for (const Process& p : S().settings.processes) {
        if (SameImage(p.image, image_name)) return true;
    }
    return false;
}

// Returns the pid of the first match in the table, or 0 for none. include_self is recorded for the
// test but does not change the search.
uint32_t CommonUtils::GetProcessId(const std::wstring& image_name, bool include_self) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().records.get_process_id_calls;
    S().records.lookups.push_back(fake::ProcessLookup{"GetProcessId", image_name, include_self});
    for (const Process& p : S().settings.processes) {
        if (SameImage(p.image, image_name)) return p.pid;
    }
    return 0;
}

uint32_t CommonUtils::RunProcess(const std::wstring& program_path, const std::wstring& params,
                                 winapi::PROCESS_INFORMATION* info, const wchar_t* work_dir,
                                 bool inherit_handles, uint32_t creation_flags, bool close_handles) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before the scripted failure is looked at, so failed launches show up in RunCalls
    // too.
    s.records.run_calls.push_back(
        fake::RunCall{program_path, params, work_dir == nullptr, inherit_handles, creation_flags, close_handles});
    s.records.events.push_back("RunProcess");
    // Cleared ahead of the failure check, so a caller never sees stale handles after a failed
    // launch.
    if (info) *info = winapi::PROCESS_INFORMATION();
    if (s.settings.run_result != 0) return s.settings.run_result;
    // Taken, then advanced: with the default setting the first launch gets 4000 and the second
    // 4001.
    const uint32_t pid = s.settings.next_pid++;
    s.settings.processes.push_back(Process{FileUtils::GetFileName(program_path, false), pid});
    if (info && !close_handles) {
        // The process handle is the caller's; the thread handle is closed.
        info->hProcess = NewHandleLocked(s, pid);
        info->dwProcessId = pid;
    } else if (info) {
        // With close_handles the caller learns the pid but gets no handle, so there is nothing to
        // close or to count as leaked.
        info->dwProcessId = pid;
    }
    return 0;
}

bool CommonUtils::IsAdministrator(winapi::HANDLE process) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().records.admin_queries.push_back(process);
    // The handle must still be open; a closed or unknown one gives false even when the test has
    // set administrator rights.
    return S().records.open_handles.count(reinterpret_cast<uintptr_t>(process)) != 0 && S().settings.admin;
}

// =========================================================== winapi
namespace winapi {

uint32_t GetTickCount() { return g_tick.load(); }

HMODULE GetModuleHandleW(const wchar_t* name) { return name ? nullptr : fake::HostModule(); }

// The pointer refers to the shared string itself. SetCommandLine and Reset() may invalidate it, so
// copy the text if it has to outlive them.
const wchar_t* GetCommandLineW() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return CommandLine().c_str();
}

HANDLE OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.events.push_back("OpenProcess");
    HANDLE result = nullptr;
    // A scripted error takes precedence over the process table, so even a listed pid fails.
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
    // Failed attempts are recorded as well, with a null result.
    s.records.open_calls.push_back(fake::OpenCall{access, inherit, pid, result});
    return result;
}

// Works through the handle table: the handle leads to the pid, and each entry with that pid is
// removed. The handle itself stays open and still has to be closed.
bool TerminateProcess(HANDLE process, uint32_t exit_code) {
    (void)exit_code;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.events.push_back("TerminateProcess");
    auto it = s.records.open_handles.find(reinterpret_cast<uintptr_t>(process));
    if (it == s.records.open_handles.end() || it->second == 0) return false;
    const uint32_t pid = it->second;
    s.records.terminated.push_back(pid);
    s.settings.processes.erase(std::remove_if(s.settings.processes.begin(), s.settings.processes.end(),
                                     [pid](const Process& p) { return p.pid == pid; }),
                      s.settings.processes.end());
    return true;
}

bool CloseHandle(HANDLE handle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.events.push_back("CloseHandle");
    // False for a handle that is unknown or already closed.
    return s.records.open_handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

uint32_t GetLastError() { return t_last_error; }

// Only the service's window token can be a window, and only while the test keeps it alive.
bool IsWindow(HWND window) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return window == static_cast<HWND>(&kServiceWindowToken) && S().settings.service_window_alive;
}

}  // namespace winapi
