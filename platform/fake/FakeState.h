// The fake platform's shared state, private to its files: what a test set
// (Settings), what the agent did (Records) and the live endpoints and timers,
// all under one lock, StateMutex(). Each file of the fake implements one concern on it:
// endpoint, timer and clock, processes, log.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake/FakePlatform.h"
#include "rez/Mutex.h"

namespace fake::detail {

// The lock of all the fake's state; never destroyed: static destructors may
// still log.
rez::Mutex& StateMutex();

// Callers that are inside a delivery or a tick, per object: a destructor or
// KillTimer waits for the others, never for its own thread.
struct InFlight {
    std::multiset<std::thread::id> threads GUARDED_BY(StateMutex());
    bool OthersBusy() const REQUIRES(StateMutex()) {
        return threads.size() != threads.count(std::this_thread::get_id());
    }
};

struct EndpointState {
    fake::EndpointInfo info;       // set before it is shared
    AgentHandle handle = nullptr;  // also its window; never given to another endpoint; set
                                   // before it is shared
    bool open GUARDED_BY(StateMutex()) = true;         // false from the start of its destructor on
    bool registered GUARDED_BY(StateMutex()) = false;  // holds its name: opened with init_result 0
    InFlight in_flight;
    // Posts and requests from other endpoints of the fake, delivered in
    // order on the endpoint's own thread (started by the first of them).
    std::deque<CShareMsg> inbound GUARDED_BY(StateMutex());
    std::condition_variable inbound_ready;
    std::thread delivery GUARDED_BY(StateMutex());
    bool Usable() const REQUIRES(StateMutex()) { return open && registered; }
};

// A request between endpoints of the fake, until its reply or its end.
struct Request {
    std::weak_ptr<EndpointState> receiver GUARDED_BY(StateMutex());
    bool waiting GUARDED_BY(StateMutex()) = true;    // its sender still waits for the reply
    bool answered GUARDED_BY(StateMutex()) = false;  // ReplyMsg was called for it
    bool failed GUARDED_BY(StateMutex()) = false;    // the receiver closed before answering
    std::vector<uint8_t> reply GUARDED_BY(StateMutex());
};

// A value published by an endpoint of the fake: gone with it.
struct Published {
    const EndpointState* owner = nullptr;
    std::string text;
};

struct TimerState {
    WTimer* timer = nullptr;  // set before it is shared
    ITimerEvent* sink GUARDED_BY(StateMutex()) = nullptr;
    uint32_t period GUARDED_BY(StateMutex()) = 0;
    bool armed GUARDED_BY(StateMutex()) = false;
    InFlight in_flight;
};

// One connection of an endpoint of the fake to the service, as a pipe holds
// it: the posts the service's pipe took and the service has not read yet.
// It outlives the endpoint that made it, as a pipe's contents do.
struct ServiceConnection {
    const void* endpoint = nullptr;  // the handle of the endpoint that posts on it (never reused)
    bool sender_open = true;
    std::deque<fake::Message> unread;
};

struct Process {
    std::wstring image;
    uint32_t pid;
};

// What a test sets: the world the agent meets. Reset() restores it by one
// assignment.
struct Settings {
    // channel
    bool service_registered = true;
    bool service_window_alive = true;
    uint32_t service_owner = 0;  // process owning the service's endpoint
    int32_t init_result = 0;
    CShareAgent::PostResult put_result = CShareAgent::PostResult::kPosted;
    bool service_reading = true;       // the service reads its pipes
    size_t service_pipe_frames = 256;  // what one connection holds unread at most
    std::function<void()> flush_hook;
    int send_result = 0;
    fake::Message send_reply;
    std::map<std::wstring, std::string> values;
    std::function<void()> send_hook;
    std::function<void(const char*)> channel_hook;
    std::function<void()> construct_hook;
    // processes
    std::vector<Process> processes;
    uint32_t open_error = 0;
    uint32_t run_result = 0;
    uint32_t next_pid = 4000;
    bool admin = false;
    std::wstring app_name = L"HostApp";
    std::function<void()> app_name_hook;
    std::function<void()> run_hook;
    std::string throw_in;
};

// What the agent did. Reset() clears it by one assignment.
struct Records {
    std::vector<fake::Message> posted;  // what the service read, in the order it read it
    std::vector<ServiceConnection> service_connections;  // oldest first
    std::vector<fake::Message> requests;
    int endpoints_created = 0;
    fake::EndpointInfo last_endpoint;
    int find_agent_calls = 0;
    uint32_t last_period = 0;
    int set_timer_calls = 0;
    int kill_timer_calls = 0;
    std::vector<fake::OpenCall> open_calls;
    std::vector<fake::RunCall> run_calls;
    std::vector<fake::RequiredPeer> required_peers;
    std::vector<uint32_t> terminated;
    std::vector<uint32_t> exit_codes;  // of those terminations
    std::vector<winapi::HANDLE> admin_queries;
    int get_process_id_calls = 0;
    std::vector<fake::ProcessLookup> lookups;
    uintptr_t next_handle = 0x1000;
    std::map<uintptr_t, uint32_t> open_handles;  // handle -> pid (0 for thread handles)
    std::vector<winapi::HMODULE> app_name_modules;
    std::vector<std::string> events;
    std::vector<fake::LogEntry> logs;
};

struct State {
    std::condition_variable idle;  // an in-flight delivery or tick ended
    Settings settings GUARDED_BY(StateMutex());
    Records records GUARDED_BY(StateMutex());
    // Live objects, not reset: they end with their owners.
    // Open endpoints, oldest first, and every live WTimer.
    std::vector<std::shared_ptr<EndpointState>> endpoints GUARDED_BY(StateMutex());
    std::vector<std::shared_ptr<TimerState>> timers GUARDED_BY(StateMutex());
    // Endpoint destructors waiting for another thread's delivery.
    int closes_waiting GUARDED_BY(StateMutex()) = 0;
    // Endpoint handles: one element per endpoint ever made, so a handle of a
    // closed endpoint never names a later one.
    std::deque<char> handle_tokens GUARDED_BY(StateMutex());
    // By the request id its receiver sees.
    std::map<uint32_t, Request> requests GUARDED_BY(StateMutex());
    uint32_t next_request_id GUARDED_BY(StateMutex()) = 0;
    std::condition_variable replied;  // a request was answered or failed
    std::map<std::wstring, Published> published GUARDED_BY(StateMutex());
};

// The process id the fake reports for the owner of its own endpoints.
constexpr uint32_t kOwnProcessId = 1000;

// The one state; never destroyed: static destructors may still log.
State& S();

// The host's command line as GetCommandLineW returns it.
std::wstring& CommandLine();

// GetTickCount's value.
inline std::atomic<uint32_t> g_tick{0};

// Throws bad_alloc when the test asked for it in function (once).
void MaybeThrowLocked(State& s, const char* function) REQUIRES(StateMutex());

// Calls the hook a test set in settings, without the fake's lock.
void RunHook(std::function<void()> Settings::*hook);
void RunChannelHook(const char* call);

}  // namespace fake::detail

// One setting written, or one value read, under the fake's lock.
#define FAKE_SET(field, value)                           \
    do {                                                 \
        rez::MutexLock lock(fake::detail::StateMutex()); \
        fake::detail::S().field = value;                 \
    } while (0)

#define FAKE_GET(expr)                               \
    rez::MutexLock lock(fake::detail::StateMutex()); \
    return fake::detail::S().expr
