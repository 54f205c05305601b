// Opening and closing an endpoint.
//
// Closing waits until no receiver call can come and then, from another thread
// than the endpoint's, joins that thread (rezwin::ModuleThread's rule), so the
// owner's FreeLibrary right after unloads at once. Inside the receiver it
// waits for neither: the endpoint thread gives up its name, window and
// connections there and then (StopInsideReceiver), and leaves once the
// receiver returns. BeginStop is the endpoint thread's part of every close.
#include "Endpoint.h"

#include "rezwin/ShutdownProbe.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using rezwin::SrwGuard;

// Open: until the endpoint thread made its window and its pipe. A process's
// first window call waits until the session's desktop process answers (under
// Wine explorer.exe, which Wine itself gives 10 s to come up when it has to
// start it): the bound is well above that, or a slow desktop would fail an
// open that is about to succeed.
constexpr DWORD kStartupWaitMs = 30000;
// Close: until the endpoint thread destroyed the window.
constexpr DWORD kStopWaitMs = 2000;

HMODULE ThisModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&kWindowClass), &module);
    return module;
}

}  // namespace

std::wstring PipeName(DWORD pid, HWND window) {
    wchar_t name[96];
    ::wsprintfW(name, L"\\\\.\\pipe\\rezchan.%lu.%08lX", static_cast<unsigned long>(pid),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
    return name;
}

CShareAgent::InitResult Endpoint::Open(const std::wstring& name, const char* tag,
                                       const wchar_t* cmdline, CShareAgentListener* receiver) {
    tag_ = tag ? tag : "";
    cmdline_ = cmdline ? cmdline : L"";
    if (name.empty() || name.size() > CShareAgent::kMaxNameChars)
        return CShareAgent::InitResult::kBadName;
    rezwin::ResolveShutdownProbe();
    receiver_ = receiver;
    name_ = name;
    pid_ = ::GetCurrentProcessId();
    module_ = ThisModule();  // here: it takes the loader lock, which the endpoint thread avoids
    if (!registry_.Init()) return CShareAgent::InitResult::kSystemFailed;
    wake_event_ = rezwin::MakeEvent(false);
    startup_event_ = rezwin::MakeEvent(true);
    stopped_event_ = rezwin::MakeEvent(true);
    if (!wake_event_ || !startup_event_ || !stopped_event_)
        return CShareAgent::InitResult::kSystemFailed;

    const CShareAgent::InitResult name_state = registry_.OpenName(name);
    if (name_state != CShareAgent::InitResult::kOpen) return name_state;

    {
        // Receiver calls wait until the name is ours: see calls_stopped_ below.
        SrwGuard guard(calls_lock_);
        calls_stopped_ = true;
    }
    std::shared_ptr<Endpoint> self = shared_from_this();
    if (!thread_.Start([self] { self->ThreadLoop(); }))
        return CShareAgent::InitResult::kThreadFailed;
    if (::WaitForSingleObject(startup_event_.get(), kStartupWaitMs) != WAIT_OBJECT_0) {
        return CShareAgent::InitResult::kThreadFailed;
    }
    if (startup_result_ != CShareAgent::InitResult::kOpen) return startup_result_;

    if (!registry_.ClaimName(PackOwner(window_, pid_))) return CShareAgent::InitResult::kNameTaken;
    SrwGuard guard(calls_lock_);
    calls_stopped_ = false;
    return CShareAgent::InitResult::kOpen;
}

// Called once, by CShareAgent's destructor on a caller's thread, possibly the
// endpoint thread itself from inside the receiver.
void Endpoint::Close() {
    closing_ = true;
    registry_.ReleaseAll();
    // A peer that believed us holds our name record open while our connection
    // to it lives: the connections go now, not when the endpoint thread
    // stops (after the receiver call this may come from), so that the name
    // can be made anew at once.
    std::vector<std::shared_ptr<OutboundConnection>> outbound;
    {
        SrwGuard guard(outbound_lock_);
        for (auto& entry : outbound_) {
            entry.second->broken = true;
            outbound.push_back(std::move(entry.second));
        }
        outbound_.clear();
    }
    const bool on_thread = thread_.IsCurrent();
    // Read before the stop is requested: a thread still in its loop holds its
    // module reference, so this is not the module's unload and its end may be
    // waited for.
    const bool thread_in_loop = thread_.started() && !thread_left_;
    {
        // No receiver call after this block: the endpoint thread checks the
        // flag before each one, and we wait for the call in progress unless
        // it is our own caller.
        SrwGuard guard(calls_lock_);
        calls_stopped_ = true;
        if (!on_thread) {
            while (in_call_) guard.Wait(call_ended_, INFINITE);
        }
    }
    // Requests waiting for replies see closing_ now.
    for (auto& connection : outbound) connection->link().Wake();
    stop_requested_ = true;
    // window_ is the endpoint thread's until it signalled its startup (an
    // open that gave up waiting leaves it still starting).
    const bool started_up =
        startup_event_ && ::WaitForSingleObject(startup_event_.get(), 0) == WAIT_OBJECT_0;
    const bool woken = wake_event_ && ::SetEvent(wake_event_.get());
    if (on_thread) {
        // Inside the receiver, on the endpoint thread (by design, see
        // Deliver): the thread owns the window and the inbound connections,
        // so it gives them up here, before this returns.
        endpoint_thread.Assume();
        if (started_up) StopInsideReceiver();
    } else if (woken && started_up && window_) {
        ::WaitForSingleObject(stopped_event_.get(), kStopWaitMs);
    }
    if (thread_in_loop) thread_.Join();
    else thread_.Detach();
}

void Endpoint::BeginStop() {
    stopping_ = true;
    stop_tick_ = ::GetTickCount();
    for (auto& entry : accepts_) entry.second->op.StartCancel(entry.second->pipe.get());
    std::vector<InboundConnection*> connections;
    for (auto& entry : inbound_) connections.push_back(entry.first);
    for (InboundConnection* c : connections) CloseInbound(c);
    yielded_.clear();
    {
        SrwGuard guard(outbound_lock_);
        for (auto& entry : outbound_) entry.second->broken = true;
        outbound_.clear();
    }
    if (window_) ::DestroyWindow(window_);
    ::SetEvent(stopped_event_.get());
}

// Close called by the receiver: the endpoint thread stops its endpoint right
// there, not once the receiver returns, so that peers find it gone at once.
// The inbound pipes are closed now, not with their connections (a read still
// pending keeps a connection until it completes): a peer's next write then
// fails instead of filling a pipe nobody reads, while what we wrote and it has
// not read yet (a reply made in this receiver call) stays readable. The frame
// being delivered keeps its buffer; the reading code above the receiver finds
// its connection closed.
void Endpoint::StopInsideReceiver() {
    std::vector<std::shared_ptr<InboundConnection>> connections;
    for (auto& entry : inbound_) connections.push_back(entry.second);
    BeginStop();  // marks them broken: no write starts on them from now on
    for (auto& connection : connections) {
        // A reply another thread is writing ends within its bound.
        connection->writer.AwaitIdle();
        connection->ClosePipe();
    }
    // A peer that looked up the window just before could still connect: the
    // pipe instances waiting for a client are closed too (their cancelled
    // operations keep their memory until they complete).
    for (auto& entry : accepts_) entry.second->pipe.reset();
}

HWND Endpoint::FindAgent(const wchar_t* name) {
    if (!name || !*name || closing_) return nullptr;
    // What a lookup learnt stays true while the record names the same owner
    // and the connection to that window is open: the peer's end breaking
    // completes the connection's pending read within milliseconds.
    return registry_.Find(name, [this](HWND window) { return PeerWatched(window); });
}

bool Endpoint::SetValue(const wchar_t* name, const std::string& text) {
    if (!name || !*name || closing_) return false;
    return registry_.SetValue(name, text);
}

bool Endpoint::GetValue(const wchar_t* name, CShareValue& value) {
    if (!name || !*name) return false;
    return registry_.GetValue(name, value);
}

}  // namespace rezchan
