// The owner of an outbound connection: several threads racing requests,
// posts, replies, acknowledgements and timeouts over a connection simulated
// in memory. Under ThreadSanitizer (native-tsan) every run also checks that
// the link's state and the reader's own state are touched without a race.
#include "pontil/OutboundLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rez/Mutex.h"

namespace {

using pontil::ReplyWaiter;

// A real millisecond clock that a test may move forward.
std::atomic<uint32_t> g_clock_skip{0};

struct TestSync {
    using Mutex = rez::Mutex;
    using Lock = rez::MutexLock;
    using Condition = std::condition_variable;
    // Sleeps by the real clock, so a skip made meanwhile does not shorten a wait already begun.
    static void Wait(Lock& lock, Condition& condition, uint32_t ms) {
        lock.WaitUntil(condition, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    }
    static void WakeAll(Condition& condition) { condition.notify_all(); }
    // The count is cut to 32 bits and wraps after about 49.7 days, so time left is taken with
    // TicksLeft rather than by comparing two readings.
    static uint32_t Now() {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint32_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
               g_clock_skip.load();
    }
};
using Link = pontil::OutboundLink<TestSync>;
using Awaited = Link::Awaited;
using Token = Link::ReaderToken;

constexpr uint32_t kLongMs = 60000;  // a bound no healthy run reaches

// One connection in memory: what the peer sends back, read as the Win32
// channel reads its pipe (one frame per read, until a frame was taken), and
// a peer that answers requests and acknowledges posts.
class Wire {
public:
    // max_unacked is the link's window, and the peer acknowledges once per ack_every frames. The
    // window must be at least ack_every, or posts would shut it before the first acknowledgement
    // is due.
    explicit Wire(uint32_t max_unacked, uint32_t ack_every = 1, uint32_t stalled_wait_ms = 5)
        : link(max_unacked, stalled_wait_ms), ack_every_(ack_every) {}
    // Destroying a thread that is still joinable ends the process, so the peer is joined even when
    // a test leaves early.
    ~Wire() { StopPeer(); }

    Link link;

    // ---- the caller's side
    Awaited Request(uint32_t payload, bool answered, uint32_t bound_ms, uint32_t* reply) {
        ReplyWaiter waiter;
        const uint32_t id = link.Expect(&waiter);
        link.CountSent();
        ToPeer(Frame{kRequest, id, payload, answered});
        const Awaited result = link.AwaitReply(
            id, waiter, TestSync::Now() + bound_ms, [] { return false; }, Reader());
        if (result == Awaited::kReplied) {
            EXPECT_EQ(waiter.reply.size(), sizeof(uint32_t));
            std::memcpy(reply, waiter.reply.data(), sizeof(uint32_t));
        }
        return result;
    }
    bool Post() {
        if (!link.AwaitWindow(
                TestSync::Now() + kLongMs, [] { return false; },
                [this](const Token&) { return Arrived(); }, Reader())) {
            return false;
        }
        link.CountSent();
        const uint32_t unacked = link.Unacknowledged();
        uint32_t seen = most_unacked_.load();
        while (unacked > seen && !most_unacked_.compare_exchange_weak(seen, unacked)) {
        }
        ToPeer(Frame{kPost, 0, 0, false});
        return true;
    }
    uint32_t most_unacked() const { return most_unacked_.load(); }
    uint32_t reads() const {
        return reads_;
    }  // the reader's own count, read once the threads are joined

    // ---- the peer
    void StartPeer() {
        peer_ = std::thread([this] { PeerLoop(); });
    }
    void StopPeer() {
        // Makes a second call, or a call without StartPeer, do nothing. The quit frame queues
        // behind everything sent earlier, so the peer handles all of that first.
        if (!peer_.joinable()) return;
        ToPeer(Frame{kQuit, 0, 0, false});
        peer_.join();
    }
    uint32_t posts_handled() const { return handled_; }  // after StopPeer
    void Break() { Arrive(Frame{kBroken, 0, 0, false}); }
    void ReplyTo(uint32_t id, uint32_t value) { Arrive(Frame{kReply, id, value, false}); }

    // The read of the token's holder: what the Win32 channel's ReadReply does.
    std::function<void(const Token&, uint32_t)> Reader() {
        return [this](const Token&, uint32_t until) { Read(until); };
    }

private:
    enum Kind { kPost, kRequest, kReply, kAck, kBroken, kQuit };
    // id is the request's id in requests and replies, and the running count of handled frames in
    // an acknowledgement. answered matters only for requests.
    struct Frame {
        Kind kind;
        uint32_t id;
        uint32_t value;
        bool answered;
    };

    // Handles frames until one changes the link's state (a break, an acknowledgement or a claimed
    // reply) or the deadline passes. Returning then lets the waiting call check its own condition
    // again.
    void Read(uint32_t until) {
        EXPECT_EQ(++readers_, 1) << "two threads read the connection at once";
        ++reads_;  // plain: the race detector reports a second reader
        for (;;) {
            Frame f{};
            if (!Take(until, &f)) break;
            if (f.kind == kBroken) {
                link.Fail();
                break;
            }
            if (f.kind == kAck) {
                link.Acknowledged(f.id);
                break;
            }
            // The value travels as its raw bytes, which Request copies back into a uint32_t.
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&f.value);
            if (link.Replied(f.id, bytes, sizeof(f.value))) break;
            // late or foreign: dropped, and the read goes on
        }
        --readers_;
    }
    // Only looks, without taking a frame. A break counts as arrived and stays so.
    bool Arrived() {
        std::lock_guard<std::mutex> lock(back_mutex_);
        return !back_.empty();
    }
    // The next frame the peer sent, until the deadline; a break stays.
    bool Take(uint32_t until, Frame* f) {
        std::unique_lock<std::mutex> lock(back_mutex_);
        for (;;) {
            if (!back_.empty()) {
                *f = back_.front();
                // A break left at the front makes every later read fail at once, as on a closed
                // connection.
                if (f->kind != kBroken) back_.pop_front();
                return true;
            }
            // Worked out anew each round, since a wakeup may bring no frame. The queue is checked
            // first, so a deadline already reached still takes a waiting frame.
            const uint32_t left = pontil::TicksLeft(until, TestSync::Now());
            if (left == 0) return false;
            back_cv_.wait_for(lock, std::chrono::milliseconds(left));
        }
    }
    void Arrive(const Frame& f) {
        std::lock_guard<std::mutex> lock(back_mutex_);
        back_.push_back(f);
        back_cv_.notify_all();
    }
    void ToPeer(const Frame& f) {
        std::lock_guard<std::mutex> lock(out_mutex_);
        out_.push_back(f);
        out_cv_.notify_all();
    }
    // Handles frames in sending order on one thread. The lock on out_ is released before
    // answering, so the two queue mutexes are never held together.
    void PeerLoop() {
        uint32_t n = 0;
        for (;;) {
            Frame f{};
            {
                std::unique_lock<std::mutex> lock(out_mutex_);
                while (out_.empty()) out_cv_.wait(lock);
                f = out_.front();
                out_.pop_front();
            }
            // Leaves before counting, so the quit frame is not part of handled_.
            if (f.kind == kQuit) break;
            ++n;
            // An unanswered request is still counted and acknowledged, so requests that time out
            // do not use up the window for good.
            if (f.kind == kRequest && f.answered) {
                // A stray reply first, to an id nobody waits for: dropped.
                if (n % 7 == 0) ReplyTo(f.id + 100000, 0);
                ReplyTo(f.id, f.value);
            }
            // Acknowledgements are cumulative: with ack_every_ 4, frame 4 sends 4 and frame 8
            // sends 8, each covering all frames before it. Up to three frames at the end stay
            // unacknowledged.
            if (n % ack_every_ == 0) Arrive(Frame{kAck, n, 0, false});
        }
        // A plain write, made visible to the test by the join in StopPeer.
        handled_ = n;
    }

    const uint32_t ack_every_;
    // Atomic so that the check for a second reader is not itself a race.
    std::atomic<int> readers_{0};
    uint32_t reads_ = 0;
    std::atomic<uint32_t> most_unacked_{0};
    std::mutex back_mutex_;
    std::condition_variable back_cv_;
    std::deque<Frame> back_;
    std::mutex out_mutex_;
    std::condition_variable out_cv_;
    std::deque<Frame> out_;
    std::thread peer_;
    uint32_t handled_ = 0;
};

template <class F>
void OnThreads(int count, F f) {
    std::vector<std::thread> threads;
    // f is captured by reference, which holds because all threads are joined before OnThreads
    // returns. A failed ASSERT inside f ends only that thread's work.
    for (int t = 0; t < count; ++t) threads.emplace_back([&f, t] { f(t); });
    for (auto& thread : threads) thread.join();
}

TEST(OutboundLink, ConcurrentRequestsEachGetTheirOwnReply) {
    constexpr int kThreads = 6, kEach = 200;
    Wire wire(1000, 1000);
    wire.StartPeer();
    OnThreads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            // Unique across threads because i stays below 100000: thread 2, round 5 sends 200005.
            const uint32_t mine = static_cast<uint32_t>(t * 100000 + i);
            uint32_t reply = 0;
            ASSERT_EQ(wire.Request(mine, true, kLongMs, &reply), Awaited::kReplied);
            ASSERT_EQ(reply, mine) << "a reply went to another request";
        }
    });
    wire.StopPeer();
    // A claimed reply ends its read, so 1200 replies take at least 1200 reads.
    EXPECT_GE(wire.reads(), static_cast<uint32_t>(kThreads * kEach));
}

TEST(OutboundLink, PostsRacingAcknowledgementsStayWithinTheWindow) {
    constexpr int kThreads = 4, kEach = 500;
    constexpr uint32_t kWindow = 8;
    Wire wire(kWindow, 4);
    wire.StartPeer();
    OnThreads(kThreads, [&](int) {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(wire.Post());
    });
    wire.StopPeer();
    EXPECT_EQ(wire.posts_handled(), static_cast<uint32_t>(kThreads * kEach));
    // Each racer may pass an open window once before the others count.
    EXPECT_LE(wire.most_unacked(), kWindow + kThreads - 1);
    EXPECT_GT(wire.reads(), 0u) << "the posts read their acknowledgements";
}

TEST(OutboundLink, RequestsPostsAndTimeoutsRaceWithoutMixingReplies) {
    constexpr int kThreads = 6, kEach = 60;
    Wire wire(16, 4);
    wire.StartPeer();
    OnThreads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            const uint32_t mine = static_cast<uint32_t>(t * 100000 + i);
            // Threads 0 and 3 post, 1 and 4 send answered requests, 2 and 5 send requests that get
            // no answer.
            if (t % 3 == 0) {
                ASSERT_TRUE(wire.Post());
            } else if (t % 3 == 1) {
                uint32_t reply = 0;
                ASSERT_EQ(wire.Request(mine, true, kLongMs, &reply), Awaited::kReplied);
                ASSERT_EQ(reply, mine);
            } else {
                // Never answered: times out, and its waiting ends with it.
                uint32_t reply = 0;
                ASSERT_EQ(wire.Request(mine, false, 2, &reply), Awaited::kTimedOut);
            }
        }
    });
    wire.StopPeer();
}

TEST(OutboundLink, ABreakFailsEveryWaitingRequest) {
    constexpr int kThreads = 4;
    Wire wire(16);
    std::atomic<int> registered{0};
    // Starts as kReplied so that a slot left unwritten fails the check below.
    std::vector<Awaited> results(kThreads, Awaited::kReplied);
    std::thread breaker([&] {
        while (registered.load() < kThreads) std::this_thread::yield();
        wire.Break();
    });
    OnThreads(kThreads, [&](int t) {
        ReplyWaiter waiter;
        const uint32_t id = wire.link.Expect(&waiter);
        // Counted after Expect but before the wait, so the break may come before some threads
        // start waiting. They must fail too.
        ++registered;
        results[t] = wire.link.AwaitReply(
            id, waiter, TestSync::Now() + kLongMs, [] { return false; }, wire.Reader());
    });
    breaker.join();
    for (Awaited r : results) EXPECT_EQ(r, Awaited::kFailed);
}

TEST(OutboundLink, LateOrForeignRepliesFillNothing) {
    Wire wire(16);
    ReplyWaiter waiter;
    const uint32_t id = wire.link.Expect(&waiter);
    EXPECT_FALSE(wire.link.Replied(id + 1, nullptr, 0)) << "foreign id";
    // The deadline is the current time, so the wait ends without a frame.
    EXPECT_EQ(wire.link.AwaitReply(
                  id, waiter, TestSync::Now(), [] { return false; }, wire.Reader()),
              Awaited::kTimedOut);
    const uint8_t late[] = {1, 2, 3, 4};
    // The link holds a pointer to a waiter on the caller's stack, so an id must be forgotten once
    // its wait ends, or a late reply would write through a dead pointer.
    EXPECT_FALSE(wire.link.Replied(id, late, sizeof(late)))
        << "the timed-out request was forgotten";
    EXPECT_FALSE(waiter.done);
    EXPECT_TRUE(waiter.reply.empty());

    // A stop condition ends a wait that has time left.
    ReplyWaiter stopped;
    const uint32_t other = wire.link.Expect(&stopped);
    EXPECT_EQ(wire.link.AwaitReply(
                  other, stopped, TestSync::Now() + kLongMs, [] { return true; }, wire.Reader()),
              Awaited::kStopped);
}

TEST(OutboundLink, ReaderTokenComesBackWhenTheReadThrows) {
    Wire wire(16);
    ReplyWaiter waiter;
    const uint32_t id = wire.link.Expect(&waiter);
    EXPECT_THROW(wire.link.AwaitReply(
                     id, waiter, TestSync::Now() + kLongMs, [] { return false; },
                     [](const Token&, uint32_t) { throw std::runtime_error("read failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(wire.link.Replied(id, nullptr, 0)) << "the request was forgotten";
    bool ran = false;
    EXPECT_TRUE(wire.link.WithIdleToken([&](const Token&) { ran = true; }))
        << "the token was not given back";
    EXPECT_TRUE(ran);
}

TEST(OutboundLink, AfterAWindowWaitTimedOutPostsWaitBrieflyUntilAnAcknowledgement) {
    constexpr uint32_t kStalledMs = 5;
    Wire wire(1, 1, kStalledMs);
    wire.link.CountSent();        // the window is shut
    std::vector<uint32_t> waits;  // how long each read was allowed to wait
    const auto read_until = [&](const Token&, uint32_t until) {
        waits.push_back(until - TestSync::Now());
        g_clock_skip += pontil::TicksLeft(until, TestSync::Now());  // nothing came until then
    };
    const auto intact = [] { return false; };
    const auto nothing_came = [](const Token&) { return false; };
    EXPECT_FALSE(wire.link.AwaitWindow(TestSync::Now() + 1000, intact, nothing_came, read_until));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GT(waits[0], kStalledMs) << "the first wait has the whole bound";

    waits.clear();
    EXPECT_FALSE(wire.link.AwaitWindow(TestSync::Now() + 1000, intact, nothing_came, read_until));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_LE(waits[0], kStalledMs) << "a stalled window holds the next post only briefly";

    wire.link.Acknowledged(1);
    EXPECT_TRUE(wire.link.AwaitWindow(TestSync::Now() + 1000, intact, nothing_came, read_until));
    wire.link.CountSent();
    waits.clear();
    EXPECT_FALSE(wire.link.AwaitWindow(TestSync::Now() + 1000, intact, nothing_came, read_until));
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GT(waits[0], kStalledMs) << "an acknowledgement ends the stall";
}

TEST(FlowWindow, AcknowledgementsOnlyMoveForwardAndNeverPastWhatWasSent) {
    struct Row {
        uint32_t sent, first_ack, ack;
        bool moves;
        uint32_t unacked;
    };
    // With 4 sent, acknowledging 2 leaves 2. After 3, a 2 is refused and 1 remains; 5 exceeds what
    // was sent and changes nothing; repeating 4 does not count as a move.
    const Row rows[] = {
        {4, 0, 4, true, 0},  {4, 0, 2, true, 2},  {4, 3, 2, false, 1},
        {4, 0, 5, false, 4}, {4, 4, 4, false, 0},
    };
    for (const Row& r : rows) {
        pontil::FlowWindow w;
        for (uint32_t i = 0; i < r.sent; ++i) w.CountSent();
        // A first_ack of 0 means no earlier acknowledgement.
        if (r.first_ack) w.Acknowledge(r.first_ack);
        EXPECT_EQ(w.Acknowledge(r.ack), r.moves) << r.sent << "/" << r.first_ack << "/" << r.ack;
        EXPECT_EQ(w.Unacknowledged(), r.unacked) << r.sent << "/" << r.first_ack << "/" << r.ack;
    }
}

// A post counted before its write and then not written is taken back, so
// the window never waits for an acknowledgement the peer cannot send.
TEST(FlowWindow, AFrameNotWrittenIsTakenBack) {
    pontil::FlowWindow w;
    for (int i = 0; i < 3; ++i) w.CountSent();
    w.CountUnsent();
    EXPECT_EQ(w.Unacknowledged(), 2u);
    EXPECT_FALSE(w.Acknowledge(3)) << "more than reached the peer";
    EXPECT_TRUE(w.Acknowledge(2));
    EXPECT_EQ(w.Unacknowledged(), 0u);
}

}  // namespace
