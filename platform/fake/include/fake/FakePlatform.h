// The fake platform: the channel, core and utility interfaces in-process and
// scripted, for the agent's unit tests. Everything a test sets or reads is
// here; Reset() restores the defaults and clears the records between tests
// (each a single assignment of its group). Thread-safe: one lock
// guards the fake's state, and no listener, timer sink or hook is called
// while it is held.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "oskel/Oskel.h"
#include "pontil/ShareAgent.h"
#include "rez/Messages.h"
#include "winapi/WinApi.h"

namespace fake {

void Reset();

// ---------------------------------------------------------------- messages
struct Field {
    CShareMsg::Kind kind = CShareMsg::kNone;
    int64_t i = 0;      // kI32, kI64
    uint64_t u = 0;     // kU32, kU64
    std::string str;    // kStr
    std::wstring wstr;  // kWStr
    bool operator==(const Field& o) const {
        return kind == o.kind && i == o.i && u == o.u && str == o.str && wstr == o.wstr;
    }
};
Field Str(const std::string& s);
Field WStr(const std::wstring& s);
Field I32(int32_t v);
Field U32(uint32_t v);
Field I64(int64_t v);
Field U64(uint64_t v);
std::string Describe(const Field& f);

struct Message {
    uint32_t id = 0;
    std::vector<Field> fields;
    bool operator==(const Message& o) const { return id == o.id && fields == o.fields; }
};
Message Decode(const CShareMsg& msg);  // every field with its kind
CShareMsg Encode(const Message& msg);
// A message of the protocol as the codec writes it, as the fake records it.
template <class M>
Message Wire(const M& m) {
    CShareMsg msg;
    rez::Encode(m, msg);
    return Decode(msg);
}
std::string Describe(const Message& m);

// ---------------------------------------------------------------- channel
// The service's endpoint (rez::kServiceEndpoint) and one other endpoint.
// Endpoints the fake opens also reach each other by name, as on the real
// channel: their posts and requests are delivered on the receiver's own
// thread (what a test sets here applies to the service only).
AgentHandle ServiceHandle();
AgentHandle OtherHandle();
void SetServiceRegistered(bool registered);  // FindAgent finds it (default true)
void SetServiceWindowAlive(bool alive);      // IsWindow of its window (default true)
// init_result() of new endpoints, as its number (default 0, kOpen); with 0,
// a name that a live endpoint holds gives kNameTaken, as the real channel
// answers.
void SetInitResult(int32_t result);
void SetPutMsgResult(bool accepted);                   // default true; false is kTimeout
void SetPutMsgResult(CShareAgent::PostResult result);  // what PutMsg to the service returns
// The process that owns the service's endpoint, as GetAgentProcessId reports
// it while the endpoint lives (default 0).
void SetServiceOwner(uint32_t pid);
// What SendMsg to the service returns, as the number of a SendResult, and
// its reply (default: 0, kReplied, a reply without fields).
void SetSendMsgReply(int result, const Message& reply);
void PublishValue(const std::wstring& name, const std::string& text);
void UnpublishValue(const std::wstring& name);
// Called inside PutMsg/SendMsg, without the fake's lock (a test can prove
// that the caller holds no lock of its own there).
void SetSendHook(std::function<void()> hook);
// Called at the start of FindAgent, PutMsg, SendMsg and GetValue with that
// name, without the fake's lock.
void SetChannelCallHook(std::function<void(const char* call)> hook);

// Called at the end of every CShareAgent constructor, registered by then.
void SetConstructHook(std::function<void()> hook);
// Waits (bounded) until some thread is inside a delivery to an endpoint.
bool WaitForDeliveryInFlight(int seconds);
// Waits (bounded) until an endpoint's destructor waits for a delivery that
// runs on another thread (as the real channel's does; from inside its own
// delivery it does not wait).
bool WaitForCloseWaitingForDelivery(int seconds);

// The service's pipes. Each endpoint has its own connection to the service.
// While the service reads (default), a post is read at once; while it does
// not, each connection holds up to its pipe's frames (default 256) and a
// post beyond them is not taken (kTimeout). Reading again reads what the
// pipes hold, the newest connection first; a closed endpoint's connection
// keeps what it holds until then.
void SetServiceReading(bool reading);
void SetServicePipeFrames(size_t frames);
int UnreadCount();                  // posts held in the pipes, not yet read
std::vector<Message> DropUnread();  // the service died: what its pipes held is lost
// Called, without the fake's lock, when Flush finds posts unread: what the
// service does within the flush's bound. Flush then reports whether they
// were read.
void SetFlushHook(std::function<void()> hook);
std::vector<Message> Posted();    // every PutMsg the service read, in the order read
std::vector<Message> Requests();  // every SendMsg request
void ClearPosted();
int PostedCount(uint32_t id);  // posts with this id

struct EndpointInfo {
    std::wstring name;
    std::string tag;
    std::wstring cmdline;
    CShareAgentListener* listener = nullptr;
};
int OpenEndpoints();  // endpoints constructed and not yet destroyed
int EndpointsCreated();
EndpointInfo LastEndpoint();
int FindAgentCalls();
// Delivers msg to the newest open endpoint's listener on the calling thread,
// as sent by sender; false when no endpoint is open.
bool DeliverFrom(AgentHandle sender, const Message& msg);
bool DeliverFromService(const Message& msg);

// ---------------------------------------------------------------- clock
void SetTickCount(uint32_t tick);
void AdvanceTicks(uint32_t ms);  // wraps modulo 2^32

// ---------------------------------------------------------------- timer
int ArmedTimers();
uint32_t LastTimerPeriod();
int SetTimerCalls();
int KillTimerCalls();
// Fires every armed timer once, on the calling thread; returns how many fired.
int FireTimers();

// ---------------------------------------------------------------- processes
void AddProcess(const std::wstring& image, uint32_t pid);
void EndProcesses(const std::wstring& image);  // every process of that image is gone
bool ProcessRunning(uint32_t pid);
void FailOpenProcess(uint32_t error);  // every OpenProcess fails with this error
// RunProcess's result as the system's code: 0 (default, kSuccess) starts and
// adds the process.
void SetRunProcessResult(uint32_t result);
void SetLaunchedPid(uint32_t pid);  // id of the next started process (default 4000, then +1)
void SetAdministrator(bool admin);  // IsAdministrator's answer (default false)
// Called at the start of every RunProcess, without the fake's lock.
void SetRunProcessHook(std::function<void()> hook);

struct OpenCall {
    uint32_t access;
    bool inherit;
    uint32_t pid;
    winapi::HANDLE result;
};
struct RunCall {
    std::wstring path, params;
    bool work_dir_null;
    bool inherit;
    uint32_t flags;
    bool close_handles;
};
// Every CShareAgent::RequirePeer, in order, with the number of endpoints
// created before it.
struct RequiredPeer {
    std::wstring name, image_path;
    uint32_t pid;
    int endpoints_before;
};
std::vector<RequiredPeer> RequiredPeers();
std::vector<OpenCall> OpenCalls();
std::vector<RunCall> RunCalls();
std::vector<uint32_t> TerminatedPids();
std::vector<uint32_t> TerminateExitCodes();  // of every TerminateProcess that ended a process
std::vector<winapi::HANDLE> AdministratorQueries();
int GetProcessIdCalls();
// Every lookup of a process by image name, in order.
struct ProcessLookup {
    std::string function;  // "IsProcessRunning" or "GetProcessId"
    std::wstring image;
    bool include_self;  // GetProcessId's flag (false for IsProcessRunning)
};
std::vector<ProcessLookup> ProcessLookups();
int LeakedHandles();  // handles handed out and not closed

void SetAppName(const std::wstring& name);
// Called at the start of every GetAppName (the agent's construction), without
// the fake's lock.
void SetAppNameHook(std::function<void()> hook);
void SetCommandLine(const std::wstring& cmdline);
winapi::HMODULE HostModule();
std::vector<winapi::HMODULE> AppNameModules();

// ---------------------------------------------------------------- memory
// The next call of the named function ("GetAppName", "PutMsg", "Log") throws
// std::bad_alloc, as an allocation that fails inside it would.
void ThrowBadAllocOnce(const std::string& function);

// ---------------------------------------------------------------- events
// One ordered trace of platform calls ("RunProcess", "OpenProcess",
// "TerminateProcess", "CloseHandle", "PutMsg") that tests extend with their
// own entries (a callback) to check order.
void Trace(const std::string& event);
std::vector<std::string> Events();

// ---------------------------------------------------------------- log
struct LogEntry {
    int level = 0;
    int line = 0;
    std::wstring source;
    std::wstring format;
    std::vector<CQVOBJ> args;  // all nine
    std::wstring text;         // format with args, through FormatLogMessage
};
std::vector<LogEntry> Logs();
void ClearLogs();
int CountLogs(const std::wstring& format);

}  // namespace fake
