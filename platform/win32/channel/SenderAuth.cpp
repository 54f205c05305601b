// Who sent an inbound connection's frames: the hello's claimed name checked
// against the client process (PeerIdentity.h) or its name record, and the
// record checked again on every wake (Registry.h).
#include "Endpoint.h"
#include "PeerIdentity.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

using rezwin::SrwGuard;

// Authenticates c's sender as the endpoint named claimed: for a name with a
// rule (PeerIdentity.h) when c's process passes it, otherwise when c's
// process owns that record now; the record then stays open in
// c->sender_record.
void Endpoint::Authenticate(InboundConnection* c, const std::wstring& claimed) {
    if (closing_) return;
    PeerRules& rules = PeerRules::Get();
    if (rules.Required(claimed)) {
        // Proven by the kernel alone (PeerIdentity.h): no record is kept.
        if (!rules.Believed(claimed, c->peer_pid())) return;
        const DWORD pid = c->peer_pid();
        HWND window = FindEndpointWindow(claimed, [pid](DWORD owner) { return owner == pid; });
        if (!window) return;
        c->sender = window;
        c->sender_owner = 0;  // no record: Reauthenticate leaves it
        SrwGuard guard(senders_lock_);
        senders_[window] = inbound_[c];
        return;
    }
    if (!c->sender_record.Open(claimed)) return;
    const OwnerWord owner = c->sender_record.Owner();
    HWND window = LiveOwner(owner);
    if (!window ||
        static_cast<DWORD>(static_cast<uint64_t>(owner) & 0xFFFFFFFFu) != c->peer_pid()) {
        c->sender_record.Reset();
        return;
    }
    c->sender = window;
    c->sender_owner = owner;
    SrwGuard guard(senders_lock_);
    senders_[window] = inbound_[c];
}

// A sender whose name record names another owner than when it was
// authenticated is taken for nobody from now on. A memory read.
void Endpoint::Reauthenticate(InboundConnection* c) {
    if (c->sender && c->sender_record.Owner() != c->sender_owner) ForgetSender(c);
}

void Endpoint::ForgetSender(InboundConnection* c) {
    if (c->sender) {
        SrwGuard guard(senders_lock_);
        auto known = senders_.find(c->sender);
        if (known != senders_.end() && known->second.get() == c) senders_.erase(known);
    }
    c->sender = nullptr;
    c->sender_record.Reset();
}

// Our record written back if something overwrote it, and every sender
// checked against its record: memory reads, made on each wake.
void Endpoint::CheckRecords() {
    if (stopping_ || !window_) return;
    registry_.RestoreName();
    for (auto& entry : inbound_) {
        if (!entry.first->broken) Reauthenticate(entry.first);
    }
}

}  // namespace rezchan
