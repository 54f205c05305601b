// The fake channel: CShareAgent endpoints, the service's endpoint and window
// as the tests set them, and deliveries from the service on the test's
// thread. Between endpoints of the fake it is a channel of its own, held to
// the real one's contract (tests/contract): posts and requests are delivered
// in order on the receiving endpoint's own thread, replies matched to their
// request, values owned by their publisher.
#include <algorithm>
#include <chrono>

#include "FakeState.h"
#include "rez/Protocol.h"

using namespace fake::detail;

namespace {
// Only the addresses matter: they serve as handles and as a window, and the contents are not read.
// Three separate objects make the three addresses differ.
char kServiceToken = 0;
char kOtherToken = 0;
char kServiceWindowToken = 0;
}  // namespace

namespace fake {

AgentHandle ServiceHandle() { return &kServiceToken; }
AgentHandle OtherHandle() { return &kOtherToken; }

void SetServiceRegistered(bool registered) { FAKE_SET(settings.service_registered, registered); }
void SetServiceWindowAlive(bool alive) { FAKE_SET(settings.service_window_alive, alive); }
void SetInitResult(int32_t result) { FAKE_SET(settings.init_result, result); }
void SetPutMsgResult(bool accepted) {
    SetPutMsgResult(accepted ? CShareAgent::PostResult::kPosted
                             : CShareAgent::PostResult::kTimeout);
}
void SetPutMsgResult(CShareAgent::PostResult result) { FAKE_SET(settings.put_result, result); }
void SetServiceOwner(uint32_t pid) { FAKE_SET(settings.service_owner, pid); }
void SetSendMsgReply(int result, const Message& reply) {
    rez::MutexLock lock(StateMutex());
    S().settings.send_result = result;
    S().settings.send_reply = reply;
}
void PublishValue(const std::wstring& name, const std::string& text) {
    rez::MutexLock lock(StateMutex());
    S().settings.values[name] = text;
}
void UnpublishValue(const std::wstring& name) {
    rez::MutexLock lock(StateMutex());
    S().settings.values.erase(name);
}
void SetSendHook(std::function<void()> hook) { FAKE_SET(settings.send_hook, std::move(hook)); }
void SetChannelCallHook(std::function<void(const char*)> hook) {
    FAKE_SET(settings.channel_hook, std::move(hook));
}
void SetConstructHook(std::function<void()> hook) {
    FAKE_SET(settings.construct_hook, std::move(hook));
}
bool WaitForCloseWaitingForDelivery(int seconds) {
    State& s = S();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    rez::MutexLock lock(StateMutex());
    while (s.closes_waiting == 0)
        if (!lock.WaitUntil(s.idle, deadline)) return s.closes_waiting > 0;
    return true;
}
namespace {
bool DeliveryInFlightLocked(const State& s) REQUIRES(StateMutex()) {
    for (const auto& e : s.endpoints) {
        if (!e->in_flight.threads.empty()) return true;
    }
    return false;
}
}  // namespace
bool WaitForDeliveryInFlight(int seconds) {
    State& s = S();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    rez::MutexLock lock(StateMutex());
    while (!DeliveryInFlightLocked(s))
        if (!lock.WaitUntil(s.idle, deadline)) return DeliveryInFlightLocked(s);
    return true;
}

void SetServiceReading(bool reading) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.settings.service_reading = reading;
    if (!reading) return;
    // What the pipes held: the newest connection is read first, so that what
    // a new endpoint sent overtakes what an older one's pipe still held.
    auto& connections = s.records.service_connections;
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        for (Message& m : it->unread) s.records.posted.push_back(std::move(m));
        it->unread.clear();
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const ServiceConnection& c) { return !c.sender_open; }),
                      connections.end());
}
void SetServicePipeFrames(size_t frames) { FAKE_SET(settings.service_pipe_frames, frames); }
void SetFlushHook(std::function<void()> hook) { FAKE_SET(settings.flush_hook, std::move(hook)); }
std::vector<Message> DropUnread() {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    std::vector<Message> dropped;
    for (ServiceConnection& c : s.records.service_connections) {
        for (Message& m : c.unread) dropped.push_back(std::move(m));
        c.unread.clear();
    }
    return dropped;
}
int UnreadCount() {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    size_t n = 0;
    for (const ServiceConnection& c : s.records.service_connections) n += c.unread.size();
    return static_cast<int>(n);
}

std::vector<Message> Posted() { FAKE_GET(records.posted); }
std::vector<Message> Requests() { FAKE_GET(records.requests); }
void ClearPosted() {
    rez::MutexLock lock(StateMutex());
    S().records.posted.clear();
}
int PostedCount(uint32_t id) {
    rez::MutexLock lock(StateMutex());
    return static_cast<int>(std::count_if(S().records.posted.begin(), S().records.posted.end(),
                                          [id](const Message& m) { return m.id == id; }));
}
int OpenEndpoints() { FAKE_GET(endpoints.size()); }
int EndpointsCreated() { FAKE_GET(records.endpoints_created); }
EndpointInfo LastEndpoint() { FAKE_GET(records.last_endpoint); }
int FindAgentCalls() { FAKE_GET(records.find_agent_calls); }

bool DeliverFrom(AgentHandle sender, const Message& m) {
    State& s = S();
    std::shared_ptr<EndpointState> target;
    {
        rez::MutexLock lock(StateMutex());
        if (s.endpoints.empty()) return false;
        target = s.endpoints.back();
        target->in_flight.threads.insert(std::this_thread::get_id());
    }
    s.idle.notify_all();
    CShareMsg msg = Encode(m);
    msg.sender = sender;
    target->info.listener->OnRecvMsg(&msg, 0, 0);
    {
        rez::MutexLock lock(StateMutex());
        target->in_flight.threads.erase(target->in_flight.threads.find(std::this_thread::get_id()));
    }
    s.idle.notify_all();
    return true;
}
bool DeliverFromService(const Message& m) { return DeliverFrom(ServiceHandle(), m); }

}  // namespace fake

struct CShareAgent::Impl {
    // Shared, because the endpoint list, the delivery thread and a SendMsg in progress hold the
    // state too and may need it after the agent is gone.
    std::shared_ptr<EndpointState> state;
};

namespace {

// The open endpoint behind handle, or null.
std::shared_ptr<EndpointState> LiveEndpointLocked(State& s, AgentHandle handle)
    REQUIRES(StateMutex()) {
    if (!handle) return nullptr;
    for (const auto& e : s.endpoints) {
        if (e->handle == handle && e->Usable()) return e;
    }
    return nullptr;
}

// Delivers what other endpoints sent, in order, until the endpoint closes;
// what is still queued then is dropped, as the real channel drops it.
void DeliveryLoop(const std::shared_ptr<EndpointState>& e) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    for (;;) {
        while (e->open && e->inbound.empty()) lock.Wait(e->inbound_ready);
        if (!e->open) return;
        CShareMsg msg = std::move(e->inbound.front());
        e->inbound.pop_front();
        if (!e->info.listener) continue;
        e->in_flight.threads.insert(std::this_thread::get_id());
        lock.Unlock();
        s.idle.notify_all();
        e->info.listener->OnRecvMsg(&msg, msg.request_id ? 1 : 0, 0);
        lock.Lock();
        e->in_flight.threads.erase(e->in_flight.threads.find(std::this_thread::get_id()));
        s.idle.notify_all();
    }
}

// Queues msg for target as the wire would carry it: a fresh copy of its
// bytes, with the sender's handle.
void EnqueueLocked(const std::shared_ptr<EndpointState>& target, const std::vector<uint8_t>& bytes,
                   AgentHandle sender, uint32_t request_id) REQUIRES(StateMutex()) {
    CShareMsg copy;
    copy.Parse(bytes.data(), bytes.size());
    copy.sender = sender;
    copy.request_id = request_id;
    target->inbound.push_back(std::move(copy));
    if (!target->delivery.joinable()) target->delivery = std::thread(DeliveryLoop, target);
    target->inbound_ready.notify_all();
}

// The connection of endpoint to the service, made by its first post.
ServiceConnection& ServiceConnectionLocked(State& s, const void* endpoint) REQUIRES(StateMutex()) {
    for (ServiceConnection& c : s.records.service_connections) {
        if (c.endpoint == endpoint && c.sender_open) return c;
    }
    s.records.service_connections.push_back(ServiceConnection{endpoint, true, {}});
    return s.records.service_connections.back();
}

// What the open connection of endpoint to the service holds unread.
size_t UnreadLocked(const State& s, const void* endpoint) REQUIRES(StateMutex()) {
    for (const ServiceConnection& c : s.records.service_connections) {
        if (c.endpoint == endpoint && c.sender_open) return c.unread.size();
    }
    return 0;
}

bool BadName(const std::wstring& name) {
    return name.empty() || name.size() > CShareAgent::kMaxNameChars;
}

}  // namespace

CShareAgent::CShareAgent(const std::wstring& agent_name, const char* tag,
                         CShareAgentListener* listener, const wchar_t* cmdline) {
    auto state = std::make_shared<EndpointState>();
    state->info.name = agent_name;
    state->info.tag = tag ? tag : "";
    state->info.cmdline = cmdline ? cmdline : L"";
    state->info.listener = listener;
    impl_ = std::make_unique<Impl>(Impl{state});
    State& s = S();
    std::function<void()> hook;
    {
        rez::MutexLock lock(StateMutex());
        ++s.records.endpoints_created;
        s.records.last_endpoint = state->info;
        s.handle_tokens.emplace_back(0);
        state->handle = &s.handle_tokens.back();
        init_result_ = static_cast<InitResult>(s.settings.init_result);
        // As the real channel: one live endpoint per name.
        bool taken = false;
        for (const auto& e : s.endpoints)
            taken = taken || (e->registered && e->info.name == agent_name);
        if (init_result_ == InitResult::kOpen && BadName(agent_name))
            init_result_ = InitResult::kBadName;
        if (init_result_ == InitResult::kOpen && taken) init_result_ = InitResult::kNameTaken;
        state->registered = init_result_ == InitResult::kOpen;
        s.endpoints.push_back(state);
        hook = s.settings.construct_hook;
    }
    if (hook) hook();
}

CShareAgent::~CShareAgent() {
    State& s = S();
    std::thread delivery;
    {
        rez::MutexLock lock(StateMutex());
        const std::shared_ptr<EndpointState>& self = impl_->state;
        self->open = false;
        for (ServiceConnection& c : s.records.service_connections) {
            if (c.endpoint == self->handle) c.sender_open = false;  // what it holds stays
        }
        auto& eps = s.endpoints;
        eps.erase(std::remove(eps.begin(), eps.end(), self), eps.end());
        for (auto it = s.published.begin(); it != s.published.end();) {
            if (it->second.owner == self.get()) it = s.published.erase(it);
            else ++it;
        }
        // Requests it received and did not answer: their senders find no peer.
        for (auto it = s.requests.begin(); it != s.requests.end();) {
            const auto receiver = it->second.receiver.lock();
            if (receiver && receiver != self) {
                ++it;
            } else if (it->second.waiting) {  // its sender takes the entry away
                if (!it->second.answered) it->second.failed = true;
                ++it;
            } else {
                it = s.requests.erase(it);
            }
        }
        s.replied.notify_all();
        self->inbound.clear();
        self->inbound_ready.notify_all();
        // Waits for a delivery on another thread, never for its own.
        if (self->in_flight.OthersBusy()) {
            ++s.closes_waiting;
            s.idle.notify_all();
            while (self->in_flight.OthersBusy()) lock.Wait(s.idle);
            --s.closes_waiting;
        }
        if (self->delivery.joinable()) {
            if (self->delivery.get_id() == std::this_thread::get_id()) self->delivery.detach();
            else delivery = std::move(self->delivery);
        }
    }
    if (delivery.joinable()) delivery.join();
}

// The fake's peers are scripted: who they are is the script's word. What
// the agent requires is recorded.
void CShareAgent::RequirePeer(const wchar_t* name, const PeerIdentity& identity) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.records.required_peers.push_back(fake::RequiredPeer{
        name ? name : L"", identity.image_path, identity.process_id, s.records.endpoints_created});
}
void CShareAgent::MayOpenBesideHeldName(const wchar_t*) {}

AgentHandle CShareAgent::FindAgent(const wchar_t* name) {
    RunChannelHook("FindAgent");
    State& s = S();
    rez::MutexLock lock(StateMutex());
    ++s.records.find_agent_calls;
    if (!impl_->state->Usable() || !name || !*name) return nullptr;
    if (std::wstring(name) == rez::kServiceEndpoint && s.settings.service_registered) {
        return fake::ServiceHandle();
    }
    for (const auto& e : s.endpoints) {
        if (e->Usable() && e->info.name == name) return e->handle;
    }
    return nullptr;
}

CShareAgent::PostResult CShareAgent::PutMsg(AgentHandle peer, const CShareMsg& msg) {
    RunChannelHook("PutMsg");
    RunHook(&Settings::send_hook);
    State& s = S();
    rez::MutexLock lock(StateMutex());
    MaybeThrowLocked(s, "PutMsg");
    s.records.events.push_back("PutMsg");
    if (!impl_->state->Usable()) return PostResult::kRefused;
    if (!peer) return PostResult::kNoPeer;
    const std::vector<uint8_t> bytes = msg.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return PostResult::kTooLarge;
    if (peer == fake::ServiceHandle()) {
        if (s.settings.put_result != PostResult::kPosted) return s.settings.put_result;
        ServiceConnection& c = ServiceConnectionLocked(s, impl_->state->handle);
        if (s.settings.service_reading) {
            s.records.posted.push_back(fake::Decode(msg));
            return PostResult::kPosted;
        }
        // Not read: the pipe holds it, until its window is full.
        if (c.unread.size() >= s.settings.service_pipe_frames) return PostResult::kTimeout;
        c.unread.push_back(fake::Decode(msg));
        return PostResult::kPosted;
    }
    const std::shared_ptr<EndpointState> target = LiveEndpointLocked(s, peer);
    if (!target) return PostResult::kNoPeer;
    EnqueueLocked(target, bytes, impl_->state->handle, 0);
    return PostResult::kPosted;
}

bool CShareAgent::Flush(AgentHandle peer, uint32_t timeout_ms) {
    State& s = S();
    const void* self = impl_->state->handle;
    {
        rez::MutexLock lock(StateMutex());
        if (!impl_->state->Usable() || !peer) return false;
        if (peer != fake::ServiceHandle()) {
            const std::shared_ptr<EndpointState> target = LiveEndpointLocked(s, peer);
            if (!target) return false;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (!target->inbound.empty() || !target->in_flight.threads.empty())
                if (!lock.WaitUntil(s.idle, deadline))
                    return target->inbound.empty() && target->in_flight.threads.empty();
            return true;
        }
        if (UnreadLocked(s, self) == 0) return true;
    }
    // The time the bound gives the service: the test decides what it does.
    RunHook(&Settings::flush_hook);
    rez::MutexLock lock(StateMutex());
    return UnreadLocked(s, self) == 0;
}

CShareAgent::SendResult CShareAgent::SendMsg(AgentHandle peer, const CShareMsg& request,
                                             CShareMsg& reply) {
    RunChannelHook("SendMsg");
    RunHook(&Settings::send_hook);
    State& s = S();
    rez::MutexLock lock(StateMutex());
    const std::shared_ptr<EndpointState> self = impl_->state;
    if (!self->Usable()) return SendResult::kRefused;
    if (!peer) return SendResult::kNoPeer;
    const std::vector<uint8_t> bytes = request.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return SendResult::kRefused;
    if (peer == fake::ServiceHandle()) {
        s.records.requests.push_back(fake::Decode(request));
        reply = fake::Encode(s.settings.send_reply);
        return static_cast<SendResult>(s.settings.send_result);
    }
    const std::shared_ptr<EndpointState> target = LiveEndpointLocked(s, peer);
    if (!target) return SendResult::kNoPeer;
    uint32_t id = 0;
    do id = ++s.next_request_id;
    while (id == 0 || s.requests.count(id));
    Request& entry = s.requests[id];
    entry.receiver = target;
    EnqueueLocked(target, bytes, self->handle, id);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    while (entry.reply.empty() && !entry.failed && self->open)
        if (!lock.WaitUntil(s.replied, deadline)) break;
    SendResult result = SendResult::kTimeout;
    if (!entry.reply.empty()) {
        result = reply.Parse(entry.reply.data(), entry.reply.size()) ? SendResult::kReplied
                                                                     : SendResult::kBadReply;
        reply.sender = peer;
        reply.request_id = 0;
    } else if (entry.failed) {
        result = SendResult::kNoPeer;
    } else if (!self->open) {
        result = SendResult::kRefused;
    }
    // Kept for a late reply, which is then taken and discarded.
    entry.waiting = false;
    if (!entry.reply.empty() || entry.failed) s.requests.erase(id);
    return result;
}

bool CShareAgent::ReplyMsg(const CShareMsg& request, const CShareMsg& reply) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    if (!impl_->state->Usable() || !request.request_id) return false;
    auto it = s.requests.find(request.request_id);
    if (it == s.requests.end() || it->second.answered || it->second.receiver.lock() != impl_->state)
        return false;
    std::vector<uint8_t> bytes = reply.Serialize();
    if (bytes.size() > CShareMsg::kMaxMessageBytes) return false;
    it->second.answered = true;
    if (!it->second.waiting) {
        s.requests.erase(it);
        return true;
    }
    it->second.reply = std::move(bytes);
    s.replied.notify_all();
    return true;
}

// Does not check that the peer is open; IsWindow does that. The service's window differs from its
// handle, so IsWindow has to be given the result of this call.
winapi::HWND CShareAgent::GetAgentHWND(AgentHandle peer) {
    // As on Win32, an endpoint's handle is its window.
    return peer == fake::ServiceHandle() ? static_cast<winapi::HWND>(&kServiceWindowToken) : peer;
}

uint32_t CShareAgent::GetAgentProcessId(AgentHandle peer) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    const Settings& w = s.settings;
    if (peer == fake::ServiceHandle())
        return w.service_registered && w.service_window_alive ? w.service_owner : 0;
    return LiveEndpointLocked(s, peer) ? kOwnProcessId : 0;
}

bool CShareAgent::SetValue(const wchar_t* name, const std::string& text) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    if (!impl_->state->Usable() || !name || !*name || text.size() > kMaxValueBytes) return false;
    auto it = s.published.find(name);
    if (it != s.published.end() && it->second.owner != impl_->state.get()) return false;
    s.published[name] = Published{impl_->state.get(), text};
    return true;
}

bool CShareAgent::GetValue(const wchar_t* name, CShareValue& value) {
    RunChannelHook("GetValue");
    State& s = S();
    rez::MutexLock lock(StateMutex());
    if (!impl_->state->registered || !name || !*name) return false;
    auto mine = s.published.find(name);
    if (mine != s.published.end()) {
        value.Assign(mine->second.text);
        return true;
    }
    auto it = s.settings.values.find(name);
    if (it == s.settings.values.end()) return false;
    value.Assign(it->second);
    return true;
}

namespace winapi {

bool IsWindow(HWND window) {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    if (window == static_cast<HWND>(&kServiceWindowToken)) return s.settings.service_window_alive;
    return LiveEndpointLocked(s, window) != nullptr;
}

}  // namespace winapi
