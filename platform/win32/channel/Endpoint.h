// The endpoint behind CShareAgent on Win32.
//
// Registration (Registry.h): a message-only window (class kWindowClass, the
// agent name as title) made on the endpoint's own thread, and the name
// record. FindAgent returns the record's window as the handle: the same value
// is reported as msg->sender, and GetAgentHWND gives it back as is.
//
// Transport. Each endpoint is the server of its own inbound pipe
// "\\.\pipe\rezchan.<pid>.<window>" (message mode, overlapped, current user
// only, no remote clients). A sender keeps one client connection per peer
// window; its first frame is a hello with the sender's agent name
// (pontil/ChannelFrame.h). Replies, and the receiver's acknowledgements of
// flow control, travel back on the sender's connection: a post waits (within
// its bound) while kMaxUnackedFrames of its connection are unacknowledged.
//
// Who sent a message. The server takes the client's process id
// (GetNamedPipeClientProcessId) and believes the name claimed in the hello,
// for a name whose peer this process requires (PeerIdentity.h), only when
// that process passes the requirement; for any other name only when that
// name's record is live and owned by that process; then
// msg->sender is the record's window, otherwise null (the message is still
// delivered, and a listener that checks senders drops it). A sender whose
// record later names another owner is taken for nobody from the endpoint
// thread's next wake on: its record stays mapped while its connection lives
// and is re-read on each wake (Registry.h). The client checks
// GetNamedPipeServerProcessId against the owner of the window it looked up
// before it writes anything, because a second process can create a pipe of
// the same name (Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE), and
// writes nothing to a window whose owner fails the requirement of its name.
//
// Threads (EndpointThread.cpp). One thread per endpoint owns the window,
// accepts connections, reads the inbound pipes and calls the receiver, in
// arrival order, right where a frame was read; a stream of posts is read in
// batches (pontil/ReadGathering.h). Writes (Outbound.cpp) are made
// by the posting thread and never stay pending past the call. Replies are
// read by the waiting SendMsg callers themselves, one at a time, each reply
// handed to its waiter by request id (pontil/OutboundLink.h, one per
// outbound connection). The endpoint thread is a rezwin::ModuleThread: Close
// follows its unload rule. A Close made by the receiver itself stops the
// endpoint on the spot (the name record, the window, the inbound
// connections), so peers find it gone before the receiver returns.
//
// Locks, in the order they may be taken (a lock is never held while one
// above it is taken). The order is declared with ACQUIRED_BEFORE on the
// members, and clang checks it with the other annotations:
//   connect_lock_             one connect at a time
//   outbound_lock_            outbound_
//   senders_lock_             senders_
//   FrameWriter::lock_        one writer per connection (Connection.h)
//   EndWatch::lock_           whether a connection's peer end is known open
// The one edge clang does not see: connect_lock_ is held while a new
// connection's first read is posted, which takes its link's lock
// (pontil/OutboundLink.h), a private member of a portable template that
// takes no other lock, not even under the callbacks it calls with it held
// (they read atomics and OVERLAPPED status only). Each taken alone:
// requests_lock_ (received requests), calls_lock_ (receiver calls),
// Registry's name_lock_, lookups_lock_ and values_lock_. No lock is held
// while the receiver is called or while a thread waits for the pipe, except
// connect_lock_ by a connecting thread for the bound of its connect.
//
// Thread confinement. What only the endpoint thread touches is GUARDED_BY
// the role endpoint_thread (ThreadRole.h), and every function it runs
// REQUIRES it; the loop takes the role up where it starts, and Close where
// it finds that it was called by the receiver on that thread.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Connection.h"
#include "Overlapped.h"
#include "Registry.h"
#include "ThreadRole.h"
#include "pontil/ChannelAdmission.h"
#include "pontil/ShareAgent.h"
#include "rezwin/Handle.h"
#include "rezwin/ModuleThread.h"
#include "rezwin/SrwGuard.h"

namespace rezchan {

constexpr wchar_t kWindowClass[] = L"RezChannelEndpoint";

std::wstring PipeName(DWORD pid, HWND window);

// A pipe instance waiting for a client.
struct PendingAccept {
    rezwin::UniqueFileHandle pipe;
    Overlapped<NoBuffer> op;
};

// A received request waiting for ReplyMsg.
struct InboundRequest {
    std::weak_ptr<InboundConnection> connection;
    uint32_t remote_id;
    DWORD tick;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    CShareAgent::InitResult Open(const std::wstring& name, const char* tag, const wchar_t* cmdline,
                                 CShareAgentListener* receiver);
    void Close();

    HWND FindAgent(const wchar_t* name) EXCLUDES(outbound_lock_, senders_lock_);
    CShareAgent::PostResult PutMsg(HWND peer, const CShareMsg& msg)
        EXCLUDES(connect_lock_, outbound_lock_);
    CShareAgent::SendResult SendMsg(HWND peer, const CShareMsg& request, CShareMsg& reply)
        EXCLUDES(connect_lock_, outbound_lock_);
    bool Flush(HWND peer, DWORD timeout_ms) EXCLUDES(outbound_lock_);
    bool ReplyMsg(const CShareMsg& request, const CShareMsg& reply) EXCLUDES(requests_lock_);
    bool SetValue(const wchar_t* name, const std::string& text);
    bool GetValue(const wchar_t* name, CShareValue& value);

private:
    // Outbound.cpp
    std::shared_ptr<OutboundConnection> Connect(HWND peer, DWORD deadline)
        EXCLUDES(connect_lock_, outbound_lock_);
    // The usable outbound connection to peer; a broken one is forgotten.
    std::shared_ptr<OutboundConnection> LiveOutbound(HWND peer) REQUIRES(outbound_lock_);
    // Writes one frame of kind on the calling thread; a write the peer does
    // not take by the deadline is cancelled and reported false, and nothing
    // stays pending when this returns. One writer at a time per connection
    // keeps frames in order. A connection the write broke is dropped.
    bool WriteFrame(const std::shared_ptr<OutboundConnection>& connection, pontil::FrameKind kind,
                    uint32_t request_id, const std::vector<uint8_t>& payload, DWORD deadline)
        EXCLUDES(outbound_lock_);
    bool WriteFrame(InboundConnection& connection, pontil::FrameKind kind, uint32_t request_id,
                    const std::vector<uint8_t>& payload, DWORD deadline);
    bool WriteAck(InboundConnection& connection, uint32_t count) REQUIRES(endpoint_thread);
    // Either write (link: an outbound connection's, null inbound); the frame
    // is made in the writer's buffer once it is this thread's turn (payload
    // null: an acknowledgement of word frames).
    bool WriteOn(Connection& connection, OutboundLink* link, pontil::FrameKind kind, uint32_t word,
                 const std::vector<uint8_t>* payload, DWORD deadline);
    void DropOutbound(const std::shared_ptr<OutboundConnection>& connection)
        EXCLUDES(outbound_lock_);
    // The reader token's holder (pontil/OutboundLink.h).
    void ReadReply(const std::shared_ptr<OutboundConnection>& connection, const ReaderToken& token,
                   DWORD deadline) EXCLUDES(outbound_lock_);
    // Posts the connection's next read; false when the connection broke.
    static bool PostReplyRead(OutboundConnection& connection, const ReaderToken& token);
    // Flow control: consumes what arrived on the connection and, while
    // kMaxUnackedFrames are unacknowledged, waits for an acknowledgement
    // until the deadline; false when the window stayed shut.
    bool AwaitWindow(const std::shared_ptr<OutboundConnection>& connection, DWORD deadline)
        EXCLUDES(outbound_lock_);
    // A connection to or from peer is known open (Connection::Watched).
    bool PeerWatched(HWND peer) EXCLUDES(outbound_lock_, senders_lock_);
    void WatchPeer(const std::shared_ptr<OutboundConnection>& connection) EXCLUDES(outbound_lock_);

    // EndpointThread.cpp: the loop
    void ThreadLoop();
    bool Startup() REQUIRES(endpoint_thread);
    void Sweep() REQUIRES(endpoint_thread);
    void Housekeeping() REQUIRES(endpoint_thread);
    DWORD HousekeepingDue() REQUIRES(endpoint_thread);
    // Accept.cpp
    bool AddAccept(bool first) REQUIRES(endpoint_thread);
    void OnAccepted(PendingAccept* accept, DWORD err) REQUIRES(endpoint_thread);
    bool Admit(DWORD pid) REQUIRES(endpoint_thread);
    void CloseInbound(InboundConnection* connection) REQUIRES(endpoint_thread);
    // InboundRead.cpp
    void StartReading(const std::shared_ptr<InboundConnection>& connection)
        REQUIRES(endpoint_thread);
    bool OnReadResult(InboundConnection* connection, const IoResult& read)
        REQUIRES(endpoint_thread);
    void DeliverHeld(InboundConnection* connection) REQUIRES(endpoint_thread);
    // The endpoint is not stopping and connection is still one of its inbound ones.
    bool StillOpen(InboundConnection* connection) const REQUIRES(endpoint_thread) {
        return !stopping_ && inbound_.count(connection) != 0;
    }
    // Delivery.cpp
    void OnFrame(InboundConnection* connection, const uint8_t* data, size_t size)
        REQUIRES(endpoint_thread);
    void Deliver(const uint8_t* data, size_t size, HWND sender, uint32_t flags, uint32_t request_id)
        REQUIRES(endpoint_thread);
    void Acknowledge(InboundConnection* connection) REQUIRES(endpoint_thread);
    // SenderAuth.cpp
    void Authenticate(InboundConnection* connection, const std::wstring& claimed)
        REQUIRES(endpoint_thread);
    void Reauthenticate(InboundConnection* connection) REQUIRES(endpoint_thread);
    // connection's sender is no longer one PeerWatched finds.
    void ForgetSender(InboundConnection* connection) REQUIRES(endpoint_thread);
    void CheckRecords() REQUIRES(endpoint_thread);
    // Endpoint.cpp: the endpoint thread's side of a close
    void BeginStop() REQUIRES(endpoint_thread);
    void StopInsideReceiver() REQUIRES(endpoint_thread);

    std::wstring name_;
    std::string tag_;       // kept for diagnostics
    std::wstring cmdline_;  // kept for diagnostics
    CShareAgentListener* receiver_ = nullptr;
    HMODULE module_ = nullptr;  // owner of the window class
    Registry registry_;
    rezwin::UniqueHandle wake_event_;     // Close asks the endpoint thread to stop
    rezwin::UniqueHandle startup_event_;  // the thread made its window and pipe, or failed
    rezwin::UniqueHandle stopped_event_;  // the window is gone
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> closing_{false};
    // The endpoint thread's until it signals startup_event_, read-only for
    // the others after that.
    HWND window_ = nullptr;
    CShareAgent::InitResult startup_result_ = CShareAgent::InitResult::kThreadFailed;
    DWORD pid_ = 0;

    // Outbound connections, by peer window.
    rezwin::SrwLock connect_lock_ ACQUIRED_BEFORE(outbound_lock_, FrameWriter::lock_);
    rezwin::SrwLock outbound_lock_ ACQUIRED_BEFORE(senders_lock_, EndWatch::lock_);
    std::unordered_map<HWND, std::shared_ptr<OutboundConnection>> outbound_
        GUARDED_BY(outbound_lock_);

    // Received requests awaiting ReplyMsg (the requests this endpoint sent
    // wait in their connection's OutboundLink).
    rezwin::SrwLock requests_lock_;
    std::unordered_map<uint32_t, InboundRequest> inbound_requests_ GUARDED_BY(requests_lock_);
    uint32_t next_inbound_id_ GUARDED_BY(requests_lock_) = 0;

    // Receiver calls: the endpoint thread makes them; Close stops them.
    rezwin::SrwLock calls_lock_;
    CONDITION_VARIABLE call_ended_ = CONDITION_VARIABLE_INIT;
    bool calls_stopped_ GUARDED_BY(calls_lock_) = false;
    bool in_call_ GUARDED_BY(calls_lock_) = false;
    rezwin::ModuleThread thread_;
    std::atomic<bool> thread_left_{false};  // it has left its loop and lets go of the module

    // Inbound connections by the endpoint their sender proved to be, for
    // PeerWatched; the endpoint thread adds and removes them.
    rezwin::SrwLock senders_lock_ ACQUIRED_BEFORE(EndWatch::lock_);
    std::unordered_map<HWND, std::shared_ptr<InboundConnection>> senders_ GUARDED_BY(senders_lock_);

    // The endpoint thread's own.
    std::unordered_map<InboundConnection*, std::shared_ptr<InboundConnection>> inbound_
        GUARDED_BY(endpoint_thread);
    // To be read on after a run of frames.
    std::vector<std::shared_ptr<InboundConnection>> yielded_ GUARDED_BY(endpoint_thread);
    // Closed with a read still pending: kept until its completion arrives.
    std::unordered_map<InboundConnection*, std::shared_ptr<InboundConnection>> closing_reads_
        GUARDED_BY(endpoint_thread);
    std::unordered_map<PendingAccept*, std::unique_ptr<PendingAccept>> accepts_
        GUARDED_BY(endpoint_thread);
    bool stopping_ GUARDED_BY(endpoint_thread) = false;
    DWORD stop_tick_ GUARDED_BY(endpoint_thread) = 0;  // when BeginStop ran
    DWORD last_housekeeping_ GUARDED_BY(endpoint_thread) = 0;
};

}  // namespace rezchan
