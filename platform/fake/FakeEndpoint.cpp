// The fake channel: CShareAgent endpoints, the service's endpoint and window
// as the tests set them, and deliveries on the test's thread.
#include <algorithm>
#include <chrono>

#include "FakeState.h"
#include "rez/Protocol.h"

using namespace fake::detail;

namespace {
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
    SetPutMsgResult(accepted ? CShareAgent::PostResult::kPosted : CShareAgent::PostResult::kTimeout);
}
void SetPutMsgResult(CShareAgent::PostResult result) { FAKE_SET(settings.put_result, result); }
void SetServiceOwner(uint32_t pid) { FAKE_SET(settings.service_owner, pid); }
void SetSendMsgReply(int result, const Message& reply) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().settings.send_result = result;
    S().settings.send_reply = reply;
}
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
bool WaitForCloseWaitingForDelivery(int seconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::seconds(seconds), [&] { return s.closes_waiting > 0; });
}
bool WaitForDeliveryInFlight(int seconds) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.idle.wait_for(lock, std::chrono::seconds(seconds), [&] {
        for (auto& e : s.endpoints) {
            if (!e->in_flight.threads.empty()) return true;
        }
        return false;
    });
}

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

bool DeliverFrom(AgentHandle sender, const Message& m) {
    State& s = S();
    std::shared_ptr<EndpointState> target;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.endpoints.empty()) return false;
        target = s.endpoints.back();
        target->in_flight.threads.insert(std::this_thread::get_id());
    }
    s.idle.notify_all();
    CShareMsg msg = Encode(m);
    msg.sender = sender;
    target->info.listener->OnRecvMsg(&msg, 0, 0);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        target->in_flight.threads.erase(target->in_flight.threads.find(std::this_thread::get_id()));
    }
    s.idle.notify_all();
    return true;
}
bool DeliverFromService(const Message& m) { return DeliverFrom(ServiceHandle(), m); }

}  // namespace fake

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
        s.records.last_endpoint = state->info;
        init_result = s.settings.init_result;
        // As the real channel: one live endpoint per name.
        const bool taken = std::any_of(s.endpoints.begin(), s.endpoints.end(), [&](const auto& e) {
            return e->registered && e->info.name == agent_name;
        });
        if (init_result == kInitOk && taken) init_result = kInitNameTaken;
        state->registered = init_result == kInitOk;
        s.endpoints.push_back(state);
        hook = s.settings.construct_hook;
    }
    if (hook) hook();
}

CShareAgent::~CShareAgent() {
    State& s = S();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        impl_->state->open = false;
        auto& eps = s.endpoints;
        eps.erase(std::remove(eps.begin(), eps.end(), impl_->state), eps.end());
        // Waits for a delivery on another thread, never for its own.
        if (impl_->state->in_flight.OthersBusy()) {
            ++s.closes_waiting;
            s.idle.notify_all();
            s.idle.wait(lock, [&] { return !impl_->state->in_flight.OthersBusy(); });
            --s.closes_waiting;
        }
    }
    delete impl_;
}

AgentHandle CShareAgent::FindAgent(const wchar_t* name) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().records.find_agent_calls;
    if (name && std::wstring(name) == rez::kServiceEndpoint && S().settings.service_registered) {
        return fake::ServiceHandle();
    }
    return nullptr;
}

CShareAgent::PostResult CShareAgent::PutMsg(AgentHandle peer, const CShareMsg& msg) {
    RunHook(&Settings::send_hook);
    std::lock_guard<std::mutex> lock(S().mutex);
    MaybeThrowLocked(S(), "PutMsg");
    S().records.events.push_back("PutMsg");
    if (peer != fake::ServiceHandle()) return PostResult::kNoPeer;
    if (S().settings.put_result != PostResult::kPosted) return S().settings.put_result;
    S().records.posted.push_back(fake::Decode(msg));
    return PostResult::kPosted;
}

int CShareAgent::SendMsg(AgentHandle peer, const CShareMsg& request, CShareMsg& reply) {
    RunHook(&Settings::send_hook);
    std::lock_guard<std::mutex> lock(S().mutex);
    if (peer != fake::ServiceHandle()) return kSendNoPeer;
    S().records.requests.push_back(fake::Decode(request));
    reply = fake::Encode(S().settings.send_reply);
    return S().settings.send_result;
}

bool CShareAgent::ReplyMsg(const CShareMsg&, const CShareMsg&) { return false; }

winapi::HWND CShareAgent::GetAgentHWND(AgentHandle peer) {
    return peer == fake::ServiceHandle() ? static_cast<winapi::HWND>(&kServiceWindowToken) : nullptr;
}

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
    if (it == S().settings.values.end()) return false;
    value.Assign(it->second);
    return true;
}

namespace winapi {

bool IsWindow(HWND window) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return window == static_cast<HWND>(&kServiceWindowToken) && S().settings.service_window_alive;
}

}  // namespace winapi
