// The owner of one outbound connection's shared state: who reads it, its
// flow-control window and the requests waiting for replies, behind one lock.
// Portable: the Win32 channel instantiates it over SRW locks
// (platform/win32/channel/Connection.h); the unit tests over std::mutex, so
// that the race detector sees the same rules.
//
// The reader token. The replies and acknowledgements of a connection come in
// on one read at a time; whoever holds the token makes it, with the lock
// given up meanwhile. The token is taken under the lock by a thread that
// needs something to arrive (a request's caller, a post waiting for the
// window), and given back by its destructor on every path, waking the
// others, one of whom may take it next. No thread reads for another: a
// caller waiting for a reply reads it itself unless another holder is at it,
// and whichever holder reads a reply hands it to its waiter by request id.
// What the read needs besides (the operation, its buffer) belongs to the
// token's holder alone: every callback that reads is handed the token, and
// the connection gives its read state only to a holder of one.
//
// Sync is what the lock is made of:
//   Mutex      a capability (rez/ThreadSafety.h)
//   Lock       its scoped hold, with Unlock() and Lock()
//   Condition  a condition variable for Lock
//   static void Wait(Lock&, Condition&, uint32_t ms)
//   static void WakeAll(Condition&)
//   static uint32_t Now()   a millisecond tick that wraps
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "pontil/Ticks.h"
#include "rez/ThreadSafety.h"

namespace pontil {

// Posts and requests written against the count the peer acknowledged
// (pontil/ChannelFrame.h), both modulo 2^32. Not locked: OutboundLink's lock
// guards it.
class FlowWindow {
public:
    void CountSent() { ++sent_; }
    void CountUnsent() { --sent_; }
    // Takes the peer's count; counts only move forward, so an older or a
    // bogus one (more than was sent) never changes the window. True when
    // it moved.
    bool Acknowledge(uint32_t count);
    uint32_t Unacknowledged() const { return sent_ - acked_; }

private:
    uint32_t sent_ = 0;
    uint32_t acked_ = 0;
};

// One request's caller, waiting for its reply.
struct ReplyWaiter {
    bool done = false;
    bool failed = false;  // the connection broke
    std::vector<uint8_t> reply;
};

template <class Sync>
class OutboundLink {
public:
    using Mutex = typename Sync::Mutex;
    using Lock = typename Sync::Lock;

    // max_unacked: the window's size; stalled_wait_ms: how long a post waits
    // for it after a wait that timed out, until an acknowledgement comes.
    OutboundLink(uint32_t max_unacked, uint32_t stalled_wait_ms)
        : max_unacked_(max_unacked), stalled_wait_ms_(stalled_wait_ms) {}
    OutboundLink(const OutboundLink&) = delete;
    OutboundLink& operator=(const OutboundLink&) = delete;
    ~OutboundLink() = default;

    // Held by the one thread that reads the connection; given back, and the
    // others woken, when it goes.
    class ReaderToken {
    public:
        ReaderToken(ReaderToken&& other) noexcept : link_(other.link_) { other.link_ = nullptr; }
        ReaderToken(const ReaderToken&) = delete;
        ReaderToken& operator=(const ReaderToken&) = delete;
        ReaderToken& operator=(ReaderToken&&) = delete;
        ~ReaderToken() {
            if (link_) link_->GiveBack();
        }

    private:
        friend class OutboundLink;
        explicit ReaderToken(OutboundLink* link) : link_(link) {}
        OutboundLink* link_;
    };

    // ---- what the reader reports (the token's holder, without the lock)

    // The peer acknowledged count frames: the window opens as far as that.
    void Acknowledged(uint32_t count) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        window_.Acknowledge(count);
        stalled_ = false;
        Sync::WakeAll(changed_);
    }
    // A reply to request id: handed to its waiter; false when nobody waits
    // for it (late, or not ours), and it is dropped.
    bool Replied(uint32_t id, const uint8_t* data, size_t size) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        auto it = waiters_.find(id);
        if (it == waiters_.end() || it->second->done) return false;
        it->second->reply.assign(data, data + size);
        it->second->done = true;
        Sync::WakeAll(changed_);
        return true;
    }
    // A post or a request counted by CountSent did not reach the peer (its
    // write failed or was cancelled).
    void CountUnsent() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        window_.CountUnsent();
    }
    // The connection broke: every waiting request fails.
    void Fail() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        for (auto& waiter : waiters_) waiter.second->failed = true;
        Sync::WakeAll(changed_);
    }
    // Every waiter looks at its stop condition again.
    void Wake() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        Sync::WakeAll(changed_);
    }

    // ---- the writers

    // A post or a request is written: counted before its write starts, so
    // that the peer's acknowledgement can never come before it.
    void CountSent() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        window_.CountSent();
    }
    uint32_t Unacknowledged() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        return window_.Unacknowledged();
    }

    // A request about to be written: its id on this connection.
    uint32_t Expect(ReplyWaiter* waiter) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        uint32_t id = 0;
        do id = ++next_request_id_;
        while (id == 0 || waiters_.count(id));
        waiters_[id] = waiter;
        return id;
    }
    // From here a reply to id finds no waiter.
    void Forget(uint32_t id) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        waiters_.erase(id);
    }

    enum class Awaited { kReplied, kFailed, kStopped, kTimedOut };

    // Waits for the reply to request id (Expect), reading it itself while
    // nobody else reads: read(token, deadline) reads until something
    // arrived, the deadline passed or the connection broke, and reports what
    // came. stop()
    // ends the wait early. The request is forgotten when this returns.
    template <class Stop, class Read>
    Awaited AwaitReply(uint32_t id, const ReplyWaiter& waiter, uint32_t deadline, Stop stop,
                       Read read) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        Awaited result = Awaited::kReplied;
        for (;;) {
            if (waiter.done) break;
            if (waiter.failed) {
                result = Awaited::kFailed;
                break;
            }
            if (stop()) {
                result = Awaited::kStopped;
                break;
            }
            const uint32_t left = TicksLeft(deadline, Sync::Now());
            if (left == 0) {
                result = Awaited::kTimedOut;
                break;
            }
            if (reader_busy_) {
                Sync::Wait(lock, changed_, left);
                continue;
            }
            // Ours to read: until some reply came, which may be another caller's.
            ReaderToken token = Take();
            lock.Unlock();
            try {
                ReadHolding(std::move(token), read, deadline);
            } catch (...) {
                Forget(id);
                throw;
            }
            lock.Lock();
        }
        waiters_.erase(id);
        return result;
    }

    // Waits, until deadline at the latest, while the window is shut; a read
    // is made for the acknowledgement when nobody else reads. With the
    // window open, what already arrived (arrived(token), asked under the
    // lock) is taken in passing by read(token, now), so that the read the
    // token's holder leaves pending goes on watching the peer's end. False when the
    // window stayed shut or broken() became true. After a wait that timed
    // out, the next waits are short until an acknowledgement comes.
    template <class Broken, class Arrived, class Read>
    bool AwaitWindow(uint32_t deadline, Broken broken, Arrived arrived, Read read)
        EXCLUDES(mutex_) {
        Lock lock(mutex_);
        if (stalled_) {
            const uint32_t now = Sync::Now();
            const uint32_t left = TicksLeft(deadline, now);
            deadline = now + (left < stalled_wait_ms_ ? left : stalled_wait_ms_);
        }
        for (;;) {
            if (broken()) return false;
            const bool open = window_.Unacknowledged() < max_unacked_;
            const uint32_t left = TicksLeft(deadline, Sync::Now());
            if (!open && left == 0) {
                stalled_ = true;
                return false;
            }
            if (!reader_busy_) {
                ReaderToken token = Take();
                if (open && !arrived(token)) {
                    Untake(token);
                    return true;
                }
                lock.Unlock();
                ReadHolding(std::move(token), read, open ? Sync::Now() : deadline);
                lock.Lock();
                if (open) return !broken();
                continue;
            }
            if (open) return true;
            Sync::Wait(lock, changed_, left);
        }
    }

    // Runs f(token) when nobody holds the token; false when somebody did
    // (f is not run then).
    template <class F>
    bool WithIdleToken(F f) EXCLUDES(mutex_) {
        Lock lock(mutex_);
        if (reader_busy_) return false;
        ReaderToken token = Take();
        lock.Unlock();
        f(static_cast<const ReaderToken&>(token));
        return true;
    }

private:
    ReaderToken Take() REQUIRES(mutex_) {
        reader_busy_ = true;
        return ReaderToken(this);
    }
    // Gives back a token taken under the lock that is still held: nobody
    // saw it taken, so nobody is woken.
    void Untake(ReaderToken& token) REQUIRES(mutex_) {
        token.link_ = nullptr;
        reader_busy_ = false;
    }
    void GiveBack() EXCLUDES(mutex_) {
        Lock lock(mutex_);
        reader_busy_ = false;
        Sync::WakeAll(changed_);
    }
    // The token goes with the read and comes back when it ends, also by an
    // exception.
    template <class F>
    static void ReadHolding(ReaderToken token, F& read, uint32_t until) {
        read(static_cast<const ReaderToken&>(token), until);
    }

    const uint32_t max_unacked_;
    const uint32_t stalled_wait_ms_;
    Mutex mutex_;
    typename Sync::Condition
        changed_{};  // a reply, an acknowledgement, the token given back, a failure
    bool reader_busy_ GUARDED_BY(mutex_) = false;
    FlowWindow window_ GUARDED_BY(mutex_);
    bool stalled_ GUARDED_BY(mutex_) = false;  // the last wait for the window timed out
    std::unordered_map<uint32_t, ReplyWaiter*> waiters_ GUARDED_BY(mutex_);
    uint32_t next_request_id_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pontil
