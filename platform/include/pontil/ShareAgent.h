// The channel's endpoint: a named endpoint of the current user's session that
// finds other endpoints by name, posts messages to them, sends requests that
// wait for a reply, and delivers what it receives to its listener on a thread
// of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pontil/ShareMsg.h"
#include "winapi/WinApi.h"

class CShareAgentListener {
public:
    virtual ~CShareAgentListener() = default;
    // One received message, on the endpoint's own thread, in arrival order.
    // msg->sender says which endpoint sent it, as the operating system tells
    // (the process behind the connection owns the endpoint the sender names);
    // null when that could not be established: such a message is still
    // delivered and the listener decides (the agent drops it).
    // flags: 1 when msg is a request that the receiver answers with ReplyMsg.
    virtual void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t reserved) = 0;
    virtual void OnAgentNotify(uint32_t code) { (void)code; }
    virtual void OnAgentEvent(uint32_t event, uint32_t param1, uint32_t param2) {
        (void)event;
        (void)param1;
        (void)param2;
    }
};

// A named shared text value, filled by CShareAgent::GetValue.
class CShareValue {
public:
    CShareValue() = default;
    bool GetStrAssign(std::string& text) const {
        text = text_;
        return has_value_;
    }
    // Used by the channel when it reads a value.
    void Assign(const std::string& text) {
        text_ = text;
        has_value_ = true;
    }
private:
    std::string text_;
    bool has_value_ = false;
};

class CShareAgent {
public:
    // Registers the endpoint under agent_name. tag and cmdline are kept with
    // the endpoint for diagnostics. init_result() says whether it is open.
    CShareAgent(const std::wstring& agent_name, const char* tag, CShareAgentListener* listener,
                const wchar_t* cmdline);
    // Closes the endpoint. When it returns, no call reaches the listener, also
    // when called from inside the listener (then it does not wait for itself).
    // From another thread it waits for a listener call in progress: do not
    // hold a lock here that the listener takes. It then also waits (bounded)
    // until the endpoint's thread has ended, so the module can be unloaded at
    // once: call it outside the loader lock, with a reference to the module
    // held. At process exit it returns at once. PutMsg and SendMsg never need
    // the endpoint's thread, so they may be called with such a lock held.
    ~CShareAgent();
    CShareAgent(const CShareAgent&) = delete;
    CShareAgent& operator=(const CShareAgent&) = delete;

    // Whether the constructor opened the endpoint: kOpen (0), or why not, and
    // then the endpoint is unusable. The numbers are those a log shows.
    enum class InitResult : int32_t {
        kOpen = 0,
        kBadName = 1,       // empty, or longer than kMaxNameChars
        kNameTaken = 2,     // a live endpoint is registered under the name
        kSystemFailed = 3,  // security descriptor, an event or the name record
        kWindowFailed = 4,  // the endpoint's window could not be created
        kPipeFailed = 5,    // the inbound pipe could not be created
        kThreadFailed = 6,  // a library thread could not be started, or did not come up within 30 s
    };
    InitResult init_result() const { return init_result_; }
    static constexpr size_t kMaxNameChars = 200;

    // SendMsg results.
    enum class SendResult : int32_t {
        kReplied = 0,   // the reply is in reply
        kTimeout = 1,   // no reply within kSendTimeoutMs (a late reply is discarded)
        kNoPeer = 2,    // null handle, peer not reachable, or it vanished before replying
        kBadReply = 3,  // a reply arrived but could not be decoded
        kRefused = 4,   // endpoint not open, or the request is over the size limit
    };

    // PutMsg results.
    enum class PostResult : int {
        kPosted = 0,          // handed over: it arrives, in order with the other posts
        kNoPeer = 1,          // null handle, or the peer's endpoint cannot be reached (gone)
        kTimeout = 2,         // not taken within kPostTimeoutMs: the peer does not read, or
                              // its window of unacknowledged posts stays full
        kConnectionLost = 3,  // the connection to the peer broke during the post
        kTooLarge = 4,        // the message is over CShareMsg::kMaxMessageBytes
        kRefused = 5,         // this endpoint is not open, or is closing
    };

    // The endpoint registered under name, or null when none is. On Win32 the
    // handle is that endpoint's window: stable while it lives, equal to
    // msg->sender of its messages, new when the endpoint is opened again.
    AgentHandle FindAgent(const wchar_t* name);
    // Hands msg over without waiting for the peer to handle it, within
    // kPostTimeoutMs. Anything but kPosted says why it was not: then it is
    // not delivered, neither now nor later. Posts from one endpoint to
    // another arrive in order.
    PostResult PutMsg(AgentHandle peer, const CShareMsg& msg);
    // Waits until peer has read every message this endpoint handed to it, at
    // most timeout_ms; true when it has (also when nothing was outstanding).
    // False when the bound passed or the connection broke first (a peer that
    // ended has read all it ever will).
    bool Flush(AgentHandle peer, uint32_t timeout_ms);
    // Request with reply: kReplied when the reply was received into reply;
    // otherwise why not (a timeout after kSendTimeoutMs, a vanished peer, an
    // unreadable reply).
    SendResult SendMsg(AgentHandle peer, const CShareMsg& request, CShareMsg& reply);
    // Answers a request received by this endpoint's listener.
    bool ReplyMsg(const CShareMsg& request, const CShareMsg& reply);
    // The peer endpoint's window: IsWindow is true exactly while it lives.
    winapi::HWND GetAgentHWND(AgentHandle peer);
    // The id of the process that owns the peer endpoint, as the system
    // reports it; 0 when the peer no longer lives.
    uint32_t GetAgentProcessId(AgentHandle peer);
    // Who may be believed to be the endpoint registered under a name: the
    // process the system reports behind it (its window's owner, its pipe's
    // server or client) runs image_path (a full path, compared without
    // regard to case), or is process_id (0: none) while that process lives.
    struct PeerIdentity {
        std::wstring image_path;
        uint32_t process_id = 0;
    };
    // Process-wide, for every endpoint of this process, from the call on:
    // the endpoint named name is the one whose process passes identity.
    // FindAgent looks past a name record that names any other process (to
    // the window of a process that passes), nothing is written to an
    // endpoint of that name that fails it, and a hello that claims the name
    // is believed only from a pipe client that passes it; no name record of
    // such a peer is kept open. Call it before the peer can connect (before
    // the endpoint opens, and right after a launch).
    static void RequirePeer(const wchar_t* name, const PeerIdentity& identity);
    // Process-wide: an endpoint of this process opened under name comes up
    // even when it cannot take the name's record, because a live endpoint of
    // a process of another image holds it, or nobody live owns it and
    // something still holds it open. It is then found by the peers that
    // require its identity (RequirePeer), not by its record.
    static void MayOpenBesideHeldName(const wchar_t* name);

    // Publishes a named text value that other endpoints read with GetValue.
    bool SetValue(const wchar_t* name, const std::string& text);
    // Reads a published value; value stays empty when none is published.
    bool GetValue(const wchar_t* name, CShareValue& value);

    // How long SendMsg waits for the reply, connection and write included.
    static constexpr uint32_t kSendTimeoutMs = 5000;
    // Upper bound of one PutMsg (connect and write): it never waits longer
    // for a hung or dying peer.
    static constexpr uint32_t kPostTimeoutMs = 200;
    // Largest text SetValue publishes.
    static constexpr size_t kMaxValueBytes = 65536 - 16;

    struct Impl;
private:
    InitResult init_result_ = InitResult::kSystemFailed;
    std::unique_ptr<Impl> impl_;
};

// The names of the channel's results, for diagnostics ("posted", "no peer",
// ...); "unknown" for a value outside the enumeration.
inline const char* InitResultName(CShareAgent::InitResult result) {
    switch (result) {
        case CShareAgent::InitResult::kOpen: return "open";
        case CShareAgent::InitResult::kBadName: return "bad name";
        case CShareAgent::InitResult::kNameTaken: return "name taken";
        case CShareAgent::InitResult::kSystemFailed: return "system failed";
        case CShareAgent::InitResult::kWindowFailed: return "window failed";
        case CShareAgent::InitResult::kPipeFailed: return "pipe failed";
        case CShareAgent::InitResult::kThreadFailed: return "thread failed";
    }
    return "unknown";
}

inline const char* SendResultName(CShareAgent::SendResult result) {
    switch (result) {
        case CShareAgent::SendResult::kReplied: return "replied";
        case CShareAgent::SendResult::kTimeout: return "timeout";
        case CShareAgent::SendResult::kNoPeer: return "no peer";
        case CShareAgent::SendResult::kBadReply: return "bad reply";
        case CShareAgent::SendResult::kRefused: return "refused";
    }
    return "unknown";
}

inline const char* PostResultName(CShareAgent::PostResult result) {
    switch (result) {
        case CShareAgent::PostResult::kPosted: return "posted";
        case CShareAgent::PostResult::kNoPeer: return "no peer";
        case CShareAgent::PostResult::kTimeout: return "timeout";
        case CShareAgent::PostResult::kConnectionLost: return "connection lost";
        case CShareAgent::PostResult::kTooLarge: return "too large";
        case CShareAgent::PostResult::kRefused: return "refused";
    }
    return "unknown";
}
