// Accepting inbound connections, and which of them stay.
//
// Hostile clients. Any process of the user can open the pipe, so what a client
// may hold is bounded: a connection whose first frame is not a valid hello,
// or that sends none within kHelloBoundMs (EndpointThread.cpp), is closed;
// which connections stay when another arrives is pontil/ChannelAdmission.h's
// rule (a few per process, idle and unproven ones first, and the peer this
// endpoint waits for always gets in); a client that does not read its
// replies loses its connection (Outbound.cpp). Malformed frames are dropped
// without closing anything.
#include "Endpoint.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {
namespace {

using rezwin::SrwGuard;

// Size of a pipe instance's buffers, each direction.
constexpr DWORD kPipeBufferBytes = 65536;

}  // namespace

bool Endpoint::AddAccept(bool first) {
    const std::wstring name = PipeName(pid_, window_);
    auto accept = std::make_unique<PendingAccept>();
    accept->pipe.reset(::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, registry_.security()));
    if (!accept->pipe || !accept->op.usable()) return false;
    PendingAccept* pending = accept.get();
    accepts_.emplace(pending, std::move(accept));
    if (::ConnectNamedPipe(pending->pipe.get(), pending->op.Next())) {
        OnAccepted(pending, 0);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) return true;
    if (err == ERROR_PIPE_CONNECTED) {  // connected before we asked
        OnAccepted(pending, 0);
        return true;
    }
    accepts_.erase(pending);
    return false;
}

void Endpoint::OnAccepted(PendingAccept* pending, DWORD err) {
    auto it = accepts_.find(pending);
    std::unique_ptr<PendingAccept> accept = std::move(it->second);
    accepts_.erase(it);
    ULONG client_pid = 0;
    if (!err && !stopping_ && ::GetNamedPipeClientProcessId(accept->pipe.get(), &client_pid)) {
        auto connection = std::make_shared<InboundConnection>(std::move(accept->pipe), client_pid,
                                                              ::GetTickCount());
        if (connection->usable() && Admit(client_pid)) StartReading(connection);
    }
    if (!stopping_) AddAccept(false);  // housekeeping tops up when this fails
}

// Makes room for a connection from pid, or refuses it (pontil/ChannelAdmission.h).
bool Endpoint::Admit(DWORD pid) {
    std::vector<pontil::InboundInfo> infos;
    std::vector<InboundConnection*> connections;
    infos.reserve(inbound_.size());
    connections.reserve(inbound_.size());
    for (auto& entry : inbound_) {
        InboundConnection* c = entry.first;
        infos.push_back(pontil::InboundInfo{c->peer_pid(), c->accepted_tick, c->hello_seen,
                                            c->sender != nullptr});
        connections.push_back(c);
    }
    const pontil::Admission admission =
        pontil::ChooseAdmission(infos, pid, [&] { return registry_.OwnsLookedUpName(pid); });
    if (admission.evict != pontil::Admission::kNone) CloseInbound(connections[admission.evict]);
    return admission.admit;
}

void Endpoint::CloseInbound(InboundConnection* c) {
    auto it = inbound_.find(c);
    if (it == inbound_.end()) return;
    std::shared_ptr<InboundConnection> connection = std::move(it->second);
    inbound_.erase(it);
    connection->broken = true;
    // Also closes the record now, not with the connection's memory: a
    // relaunched sender cannot make its record anew while the view holds it.
    ForgetSender(c);
    // A pipe StopInsideReceiver closed has nothing left to cancel.
    if (connection->pipe() != INVALID_HANDLE_VALUE) ::CancelIoEx(connection->pipe(), nullptr);
    if (connection->read.pending()) closing_reads_[c] = connection;
}

}  // namespace rezchan
