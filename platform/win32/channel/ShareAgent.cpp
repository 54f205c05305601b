// CShareAgent on Win32: the public class over rezchan::Endpoint (Endpoint.h).
#include "pontil/ShareAgent.h"

#include "Endpoint.h"
#include "PeerIdentity.h"
#include "rezwin/ShutdownProbe.h"

// Puts the public agent class on top of one rezchan::Endpoint, which the constructor makes and
// opens. The result of that open stays in init_result, and messaging, lookup and value calls reach
// the endpoint only while it is kInitOk. Peer handles are window handles, so the two peer queries
// work without the endpoint.
static_assert(CShareAgent::kMaxNameChars == pontil::kMaxHelloNameChars,
              "a hello carries any endpoint name");

struct CShareAgent::Impl {
    std::shared_ptr<rezchan::Endpoint> endpoint;
};

CShareAgent::CShareAgent(const std::wstring& agent_name, const char* tag,
                         CShareAgentListener* listener, const wchar_t* cmdline)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<rezchan::Endpoint>()})) {
    init_result_ = impl_->endpoint->Open(agent_name, tag, cmdline, listener);
}

CShareAgent::~CShareAgent() {
    // At process exit the library's thread is gone, perhaps holding our
    // locks: touch nothing and let the process take it all.
    if (rezwin::ProcessExiting()) {
        static_cast<void>(impl_.release());
        return;
    }
    impl_->endpoint->Close();
}

AgentHandle CShareAgent::FindAgent(const wchar_t* name) {
    return init_result_ == InitResult::kOpen ? impl_->endpoint->FindAgent(name) : nullptr;
}

CShareAgent::PostResult CShareAgent::PutMsg(AgentHandle peer, const CShareMsg& msg) {
    if (init_result_ != InitResult::kOpen) return PostResult::kRefused;
    return impl_->endpoint->PutMsg(static_cast<HWND>(peer), msg);
}

bool CShareAgent::Flush(AgentHandle peer, uint32_t timeout_ms) {
    if (init_result_ != InitResult::kOpen) return false;
    return impl_->endpoint->Flush(static_cast<HWND>(peer), timeout_ms);
}

CShareAgent::SendResult CShareAgent::SendMsg(AgentHandle peer, const CShareMsg& request,
                                             CShareMsg& reply) {
    if (init_result_ != InitResult::kOpen) return SendResult::kRefused;
    return impl_->endpoint->SendMsg(static_cast<HWND>(peer), request, reply);
}

bool CShareAgent::ReplyMsg(const CShareMsg& request, const CShareMsg& reply) {
    return init_result_ == InitResult::kOpen && impl_->endpoint->ReplyMsg(request, reply);
}

// The handle is returned unchecked, so a peer that is gone still yields its old value.
winapi::HWND CShareAgent::GetAgentHWND(AgentHandle peer) { return peer; }

uint32_t CShareAgent::GetAgentProcessId(AgentHandle peer) {
    DWORD pid = 0;
    // A window destroyed between the two calls makes the second return 0, so that case also
    // reports process id 0.
    if (!peer || !::IsWindow(static_cast<HWND>(peer)) ||
        !::GetWindowThreadProcessId(static_cast<HWND>(peer), &pid))
        return 0;
    return pid;
}

void CShareAgent::RequirePeer(const wchar_t* name, const PeerIdentity& identity) {
    if (name && *name)
        rezchan::PeerRules::Get().Require(name, identity.image_path, identity.process_id);
}

void CShareAgent::MayOpenBesideHeldName(const wchar_t* name) {
    if (name && *name) rezchan::PeerRules::Get().AllowBeside(name);
}

bool CShareAgent::SetValue(const wchar_t* name, const std::string& text) {
    return init_result_ == InitResult::kOpen && impl_->endpoint->SetValue(name, text);
}

bool CShareAgent::GetValue(const wchar_t* name, CShareValue& value) {
    return init_result_ == InitResult::kOpen && impl_->endpoint->GetValue(name, value);
}
