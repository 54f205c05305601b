// The channel's contract, as the agent relies on it: two endpoints of this
// process, A and B, opened for every test on the implementation the program
// links (ChannelContract.h).
#include "ChannelContract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pontil/ShareAgent.h"
#include "winapi/WinApi.h"

inline void PrintTo(CShareAgent::PostResult result, std::ostream* os) {
    *os << PostResultName(result);
}
inline void PrintTo(CShareAgent::InitResult result, std::ostream* os) {
    *os << InitResultName(result);
}
inline void PrintTo(CShareAgent::SendResult result, std::ostream* os) {
    *os << SendResultName(result);
}

namespace contract {
namespace {

using Clock = std::chrono::steady_clock;
using Result = CShareAgent::PostResult;

// Generous bound of every wait for an event.
constexpr auto kWait = std::chrono::seconds(20);

// The write's result needs no check: 4 bytes of id and a 5-byte field are far below the limit.
CShareMsg Msg(uint32_t id, uint32_t value) {
    CShareMsg m;
    m.id = id;
    m.WriteUint(value);
    return m;
}

// Taking the message by value lets this rewind and read without moving the caller's position. It
// returns 0 if the first field is no uint32, so a 0 alone does not prove that one was there.
uint32_t FirstUint(CShareMsg msg) {
    uint32_t value = 0;
    msg.Rewind();
    msg.ReadUint(value);
    return value;
}

// A post the test needs delivered: a peer slow to take its window of posts
// makes PutMsg answer kTimeout (and that post is never delivered), so it is
// repeated within the bound.
Result Post(CShareAgent& from, AgentHandle to, const CShareMsg& msg) {
    // Only kTimeout is retried. Such a post was not delivered, so repeating it cannot produce a
    // duplicate, and every other result goes straight back to the caller. The deadline is checked
    // after an attempt, so at least one is made.
    const auto until = Clock::now() + kWait;
    for (;;) {
        const Result result = from.PutMsg(to, msg);
        if (result != Result::kTimeout || Clock::now() >= until) return result;
    }
}

struct Received {
    CShareMsg msg;  // as delivered, read from its first field
    uint32_t flags = 0;
    std::thread::id thread;
};

// Keeps what arrives; a hook, set before any traffic, acts on each message
// inside the listener call first.
class Inbox : public CShareAgentListener {
public:
    using Hook = std::function<void(CShareMsg* msg, uint32_t flags)>;
    // Locked because the endpoint's thread copies the hook in OnRecvMsg. An empty hook, set with
    // nullptr, switches back to plain recording.
    void SetHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t) override {
        // Copied and rewound before the hook runs, so what a hook reads from msg does not shift
        // the recorded message's position.
        Received r{*msg, flags, std::this_thread::get_id()};
        r.msg.Rewind();
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = hook_;
        }
        // Called on a copy and without the mutex: hooks here block on signals and even destroy the
        // endpoint, and holding the mutex meanwhile would stall Count, Items and WaitCount on the
        // test's thread.
        if (hook) hook(msg, flags);
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded only after the hook returned, so a message whose hook is still blocked is not
        // counted yet.
        items_.push_back(r);
        arrived_.notify_all();
    }
    // True once count listener calls have ended, within the bound: what a
    // hook wrote before is then seen.
    bool WaitCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers messages that came before the wait as well as spurious wake-ups.
        // More than count also satisfies it, so tests that need an exact number check the size
        // afterwards.
        return arrived_.wait_for(lock, kWait, [&] { return items_.size() >= count; });
    }
    // Returns a snapshot, which a test can walk while further messages arrive.
    std::vector<Received> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    Hook hook_;
    std::vector<Received> items_;
};

// One-shot signal between a listener and the test.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is never cleared, so a Wait that starts after Set returns at once and the order
        // of the two does not matter.
        set_ = true;
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives false when the bound passes, so a signal that never comes ends in a failed test
        // and not in a hang.
        return cv_.wait_for(lock, kWait, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

class ChannelContract : public ::testing::TestWithParam<const ChannelUnderTest*> {
protected:
    void SetUp() override {
        GetParam()->reset();
        a_name_ = Name(L"a");
        b_name_ = Name(L"b");
        a_ = Open(a_name_, a_in_);
        b_ = Open(b_name_, b_in_);
        ASSERT_EQ(a_->init_result(), CShareAgent::InitResult::kOpen);
        ASSERT_EQ(b_->init_result(), CShareAgent::InitResult::kOpen);
        to_b_ = a_->FindAgent(b_name_.c_str());
        to_a_ = b_->FindAgent(a_name_.c_str());
        ASSERT_NE(to_b_, nullptr);
        ASSERT_NE(to_a_, nullptr);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
    }
    std::wstring Name(const wchar_t* what) const { return GetParam()->unique_name(what); }
    static std::unique_ptr<CShareAgent> Open(const std::wstring& name,
                                             CShareAgentListener& listener) {
        return std::make_unique<CShareAgent>(name, "contract", &listener, nullptr);
    }

    // Listeners outlive the endpoints that call them.
    Inbox a_in_, b_in_;
    std::wstring a_name_, b_name_;
    std::unique_ptr<CShareAgent> a_, b_;
    AgentHandle to_b_ = nullptr;  // B as A found it
    AgentHandle to_a_ = nullptr;  // A as B found it
};

// The suite runs on the one implementation linked in. googletest accepts only letters, digits and
// underscores in the generated suffix, which the implementation's name has to respect.
INSTANTIATE_TEST_SUITE_P(Channel, ChannelContract, ::testing::Values(&kChannelUnderTest),
                         [](const ::testing::TestParamInfo<const ChannelUnderTest*>& info) {
                             return std::string(info.param->name);
                         });

// ---------------------------------------------------------------- open and close
TEST_P(ChannelContract, OpenResultTellsWhyAnEndpointDidNotOpenAndSuchAnEndpointRefusesAll) {
    struct Case {
        const char* what;
        std::wstring name;
        CShareAgent::InitResult result;
    } const cases[] = {
        {"empty name", L"", CShareAgent::InitResult::kBadName},
        {"name over the limit", std::wstring(CShareAgent::kMaxNameChars + 1, L'n'),
         CShareAgent::InitResult::kBadName},
        {"name of a live endpoint", a_name_, CShareAgent::InitResult::kNameTaken},
        {"name at the limit",
         Name(L"long") + std::wstring(CShareAgent::kMaxNameChars - Name(L"long").size(), L'n'),
         CShareAgent::InitResult::kOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inbox inbox;
        CShareAgent endpoint(c.name, "contract", &inbox, nullptr);
        EXPECT_EQ(endpoint.init_result(), c.result);
        if (c.result == CShareAgent::InitResult::kOpen) {
            EXPECT_NE(a_->FindAgent(c.name.c_str()), nullptr);
            continue;
        }
        EXPECT_EQ(endpoint.FindAgent(b_name_.c_str()), nullptr);
        EXPECT_EQ(endpoint.PutMsg(to_b_, Msg(1, 1)), Result::kRefused);
        CShareMsg reply;
        EXPECT_EQ(endpoint.SendMsg(to_b_, Msg(2, 2), reply), CShareAgent::SendResult::kRefused);
        EXPECT_FALSE(endpoint.SetValue(Name(L"value").c_str(), "text"));
    }
    EXPECT_EQ(b_in_.Count(), 0u) << "nothing reached B from endpoints that did not open";
    EXPECT_EQ(a_->FindAgent(a_name_.c_str()), to_a_)
        << "the failed open left the name to its holder";
}

TEST_P(ChannelContract, ClosedPeerIsFoundNoMoreAndItsNameOpensAgainAsANewPeer) {
    EXPECT_EQ(a_->FindAgent(b_name_.c_str()), to_b_) << "stable while it lives";
    EXPECT_EQ(a_->FindAgent(Name(L"nobody").c_str()), nullptr);
    EXPECT_EQ(a_->FindAgent(L""), nullptr);
    EXPECT_EQ(a_->FindAgent(nullptr), nullptr);
    const winapi::HWND window = a_->GetAgentHWND(to_b_);
    EXPECT_TRUE(winapi::IsWindow(window));
    const uint32_t pid = a_->GetAgentProcessId(to_b_);
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(b_->GetAgentProcessId(to_a_), pid) << "both endpoints live in this process";
    ASSERT_EQ(Post(*a_, to_b_, Msg(1, 1)), Result::kPosted);  // a connection to B now exists
    ASSERT_TRUE(b_in_.WaitCount(1));

    b_.reset();
    EXPECT_EQ(a_->FindAgent(b_name_.c_str()), nullptr);
    EXPECT_FALSE(winapi::IsWindow(window));
    EXPECT_EQ(a_->GetAgentProcessId(to_b_), 0u);
    // The connection to B may only now be found broken; from then on B is gone.
    const Result first_after = a_->PutMsg(to_b_, Msg(1, 2));
    EXPECT_TRUE(first_after == Result::kNoPeer || first_after == Result::kConnectionLost)
        << PostResultName(first_after);
    EXPECT_EQ(a_->PutMsg(to_b_, Msg(1, 2)), Result::kNoPeer);
    CShareMsg reply;
    EXPECT_EQ(a_->SendMsg(to_b_, Msg(2, 2), reply), CShareAgent::SendResult::kNoPeer);

    Inbox reopened_in;
    std::unique_ptr<CShareAgent> reopened = Open(b_name_, reopened_in);
    ASSERT_EQ(reopened->init_result(), CShareAgent::InitResult::kOpen)
        << "a closed endpoint frees its name at once";
    const AgentHandle again = a_->FindAgent(b_name_.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, to_b_) << "a new endpoint under the old name is a new peer";
    EXPECT_EQ(a_->PutMsg(to_b_, Msg(1, 3)), Result::kNoPeer) << "the old handle stays dead";
    ASSERT_EQ(Post(*a_, again, Msg(1, 4)), Result::kPosted);
    ASSERT_TRUE(reopened_in.WaitCount(1));
    EXPECT_EQ(FirstUint(reopened_in.Items()[0].msg), 4u);
    EXPECT_EQ(b_in_.Count(), 1u) << "the closed endpoint's listener heard nothing more";
}

// ---------------------------------------------------------------- posts
TEST_P(ChannelContract, PostsArriveOnceInOrderWholeFromTheirSenderOnTheEndpointsThread) {
    CShareMsg all_kinds;
    all_kinds.id = 0xFFFFFFFFu;
    // The explicit length carries the text past its NUL: 5 letters, the NUL, 9 characters and the
    // 2 bytes of U+00E9 make 17. Built from the pointer alone, it would end after "bytes".
    all_kinds.WriteString(std::string("bytes\0as given \xC3\xA9", 17));
    all_kinds.WriteWStr(L"wide \u00e9\u4e2d");
    all_kinds.WriteInt(std::numeric_limits<int32_t>::min());
    all_kinds.WriteUint(std::numeric_limits<uint32_t>::max());
    all_kinds.WriteInt64(std::numeric_limits<int64_t>::min());
    all_kinds.WriteUint64(std::numeric_limits<uint64_t>::max());
    all_kinds.WriteString("");
    ASSERT_EQ(Post(*a_, to_b_, all_kinds), Result::kPosted);
    constexpr uint32_t kCount = 300;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(Post(*a_, to_b_, Msg(5, i)), Result::kPosted) << "post " << i;
    ASSERT_TRUE(b_in_.WaitCount(kCount + 1));

    const std::vector<Received> got = b_in_.Items();
    // WaitCount is content with more than it asked for, so this is the check that catches a
    // duplicate.
    ASSERT_EQ(got.size(), kCount + 1) << "each post arrives once";
    EXPECT_EQ(got[0].msg.Serialize(), all_kinds.Serialize()) << "id and every field as written";
    for (uint32_t i = 0; i < got.size(); ++i) {
        const Received& r = got[i];
        // Index 0 holds the message of all kinds, so the numbered posts are shifted by one: got[1]
        // carries 0 and got[300] carries 299.
        if (i > 0) EXPECT_EQ(FirstUint(r.msg), i - 1) << "in order";
        EXPECT_EQ(r.msg.sender, to_a_) << "the sender as FindAgent finds it";
        // A post shows flags 0 and request id 0, while a request arrives with flags 1 and a
        // nonzero id. The hooks below tell the two apart by the flags.
        EXPECT_EQ(r.flags, 0u);
        EXPECT_EQ(r.msg.request_id, 0u) << "a post expects no reply";
        EXPECT_NE(r.thread, std::this_thread::get_id())
            << "delivered on the endpoint's thread, not the poster's";
        // Ends the loop at the first bad message, since one lost post would make all those after
        // it fail as well.
        if (HasFailure()) break;
    }
}

// What a sender posted before it closed arrives, all of it and in order:
// also what the receiver had yet to read when it found the sender gone.
TEST_P(ChannelContract, PostsMadeBeforeTheSenderClosedAllArrive) {
    constexpr uint32_t kCount = 2000;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(Post(*a_, to_b_, Msg(6, i)), Result::kPosted) << "post " << i;
    // A closes without waiting for B to catch up, so whatever B has not read yet has to survive
    // the close.
    a_.reset();
    ASSERT_TRUE(b_in_.WaitCount(kCount)) << b_in_.Count() << " of " << kCount << " arrived";
    const std::vector<Received> got = b_in_.Items();
    ASSERT_EQ(got.size(), kCount) << "each post arrives once";
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(FirstUint(got[i].msg), i) << "in order";
}

TEST_P(ChannelContract, LargestMessageIsPostedWhole) {
    CShareMsg largest;
    largest.id = 9;
    // id, kind tag and length, then the text: exactly the limit.
    const size_t text_bytes = CShareMsg::kMaxMessageBytes - 4 - 1 - 4;
    std::string text(text_bytes, 'x');
    // In a uniform text, pieces joined in the wrong order would compare equal; the marked ends
    // make the first and last piece distinct.
    text.front() = 'a';
    text.back() = 'z';
    ASSERT_TRUE(largest.WriteString(text));
    ASSERT_EQ(largest.Serialize().size(), CShareMsg::kMaxMessageBytes);
    // The message is exactly full, so even a 5-byte field is refused when written, before any
    // post.
    EXPECT_FALSE(largest.WriteUint(1))
        << "no message passes the limit, so none is too large to post";

    ASSERT_EQ(Post(*a_, to_b_, largest), Result::kPosted);
    ASSERT_TRUE(b_in_.WaitCount(1));
    EXPECT_TRUE(b_in_.Items()[0].msg.Serialize() == largest.Serialize());
}

// Posts from another thread of B, and B's listener answering each of A's
// posts from inside its call, while A posts from a thread of its own: both
// streams arrive whole and in order.
TEST_P(ChannelContract, ListenerPostsWhileOtherThreadsPostBothWays) {
    constexpr uint32_t kEach = 200;
    constexpr uint32_t kFromA = 1, kFromB = 2, kEcho = 3;
    // Counted in atomics because the hook runs on B's thread and both posting threads count as
    // well. The test's thread checks the totals.
    std::atomic<int> echo_failures{0};
    b_in_.SetHook([&](CShareMsg* msg, uint32_t) {
        if (msg->id != kFromA) return;
        // The echo carries the number it answers, so A can check the order of the echoes just as
        // it checks B's own posts. The reply address is the sender stored in the message.
        if (Post(*b_, msg->sender, Msg(kEcho, FirstUint(*msg))) != Result::kPosted) ++echo_failures;
    });
    std::atomic<int> post_failures{0};
    std::thread from_a([&] {
        for (uint32_t i = 0; i < kEach; ++i) {
            if (Post(*a_, to_b_, Msg(kFromA, i)) != Result::kPosted) ++post_failures;
        }
    });
    std::thread from_b([&] {
        for (uint32_t i = 0; i < kEach; ++i) {
            if (Post(*b_, to_a_, Msg(kFromB, i)) != Result::kPosted) ++post_failures;
        }
    });
    from_a.join();
    from_b.join();
    EXPECT_EQ(post_failures.load(), 0);
    // B is waited for first: once its 200 calls have ended, every echo has been tried, and A can
    // be expected to reach 200 posts plus 200 echoes.
    ASSERT_TRUE(b_in_.WaitCount(kEach));
    ASSERT_TRUE(a_in_.WaitCount(2 * kEach));
    EXPECT_EQ(echo_failures.load(), 0);

    // Indexed by message id, with one running number per stream. The streams may interleave: ids
    // 2, 3, 2 with values 0, 0, 1 are in order. The id check in the loop is fatal and comes first,
    // so no other id can index past the array.
    uint32_t next[4] = {0, 0, 0, 0};
    for (const Received& r : a_in_.Items()) {
        ASSERT_TRUE(r.msg.id == kFromB || r.msg.id == kEcho) << r.msg.id;
        EXPECT_EQ(FirstUint(r.msg), next[r.msg.id]++) << "stream " << r.msg.id << " in order";
        EXPECT_EQ(r.msg.sender, to_b_);
    }
    EXPECT_EQ(next[kFromB], kEach);
    EXPECT_EQ(next[kEcho], kEach);
}

// B closes on another thread while its listener is inside a call: from then
// on the listener's posts and requests are refused, and once the destructor
// returned B is gone and no call reaches the listener, not even for posts
// already taken.
TEST_P(ChannelContract, ClosingEndpointRefusesFromInsideItsListenerAndDeliversNothingAfter) {
    Signal in_call;
    Signal may_return;
    Result last_post = Result::kPosted;
    CShareAgent::SendResult refused_send = CShareAgent::SendResult::kReplied;
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false};
    std::atomic<int> late_calls{0};
    CShareAgent* b = b_.get();
    const AgentHandle to_a = to_a_;
    b_in_.SetHook([&](CShareMsg*, uint32_t) {
        if (closed) ++late_calls;
        if (calls++ > 0) return;
        in_call.Set();
        may_return.Wait();
        // The destructor has begun on the test's thread: once it marks the
        // endpoint closing every post is refused.
        const auto until = Clock::now() + kWait;
        do last_post = b->PutMsg(to_a, Msg(7, 0));
        while (last_post != Result::kRefused && Clock::now() < until);
        CShareMsg reply;
        refused_send = b->SendMsg(to_a, Msg(8, 0), reply);
    });
    ASSERT_EQ(Post(*a_, to_b_, Msg(1, 0)), Result::kPosted);
    ASSERT_TRUE(in_call.Wait());
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(Post(*a_, to_b_, Msg(1, i)), Result::kPosted);

    std::thread closer([&] {
        may_return.Set();
        b_.reset();  // waits for the listener's call
        closed = true;
    });
    closer.join();
    EXPECT_EQ(last_post, Result::kRefused);
    EXPECT_EQ(refused_send, CShareAgent::SendResult::kRefused);
    EXPECT_EQ(a_->FindAgent(b_name_.c_str()), nullptr);
    EXPECT_EQ(late_calls.load(), 0) << "no call once the destructor returned";
}

// B's listener closes B, as a host callback that uninitialises does: the
// destructor returns there, B is gone for every peer before the listener call
// returns (for A, whose message it handles, and for C, idle meanwhile), the
// name is free at once, and the posts queued behind the first are dropped
// (none has come by the time the name's new endpoint answered a request).
TEST_P(ChannelContract, EndpointClosedInsideItsListenerReturnsAndItsNameIsFreeAtOnce) {
    Inbox c_in;
    std::unique_ptr<CShareAgent> c = Open(Name(L"c"), c_in);
    ASSERT_EQ(c->init_result(), CShareAgent::InitResult::kOpen);
    const AgentHandle c_to_b = c->FindAgent(b_name_.c_str());
    ASSERT_EQ(Post(*c, c_to_b, Msg(5, 0)), Result::kPosted);
    ASSERT_TRUE(b_in_.WaitCount(1));

    Signal more_posted, closed, may_return;
    std::atomic<int> calls{0};
    b_in_.SetHook([&](CShareMsg* msg, uint32_t) {
        if (msg->id == 5 || calls++ > 0) return;
        more_posted.Wait();
        b_.reset();
        closed.Set();
        may_return.Wait();
    });
    const winapi::HWND window = a_->GetAgentHWND(to_b_);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Post(*a_, to_b_, Msg(1, i)), Result::kPosted);
    more_posted.Set();
    ASSERT_TRUE(closed.Wait());
    // B's listener call is still running.
    EXPECT_FALSE(winapi::IsWindow(window));
    struct Peer {
        const char* what;
        CShareAgent& agent;
        AgentHandle to_b;
    } const peers[] = {{"A", *a_, to_b_}, {"C", *c, c_to_b}};
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.what);
        EXPECT_EQ(peer.agent.FindAgent(b_name_.c_str()), nullptr);
        EXPECT_EQ(peer.agent.GetAgentProcessId(peer.to_b), 0u);
        const Result first_after = peer.agent.PutMsg(peer.to_b, Msg(1, 9));
        EXPECT_TRUE(first_after == Result::kNoPeer || first_after == Result::kConnectionLost)
            << "a post to a closed endpoint is not posted: " << PostResultName(first_after);
        EXPECT_EQ(peer.agent.PutMsg(peer.to_b, Msg(1, 10)), Result::kNoPeer);
        CShareMsg refused;
        EXPECT_EQ(peer.agent.SendMsg(peer.to_b, Msg(2, 1), refused),
                  CShareAgent::SendResult::kNoPeer);
    }
    may_return.Set();

    Inbox reopened_in;
    std::unique_ptr<CShareAgent> reopened = Open(b_name_, reopened_in);
    ASSERT_EQ(reopened->init_result(), CShareAgent::InitResult::kOpen);
    reopened_in.SetHook([&](CShareMsg* msg, uint32_t flags) {
        if (flags == 1) reopened->ReplyMsg(*msg, Msg(3, 0));
    });
    const AgentHandle again = a_->FindAgent(b_name_.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, to_b_);
    CShareMsg reply;
    EXPECT_EQ(a_->SendMsg(again, Msg(2, 0), reply), CShareAgent::SendResult::kReplied);
    EXPECT_EQ(calls.load(), 1);
}

// ---------------------------------------------------------------- requests
TEST_P(ChannelContract, RequestGetsItsReplyAnsweredInsideOrAfterTheListenerCall) {
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "answered inside the listener"
                            : "answered later from another thread");
        CShareMsg answer = Msg(0x51, inside ? 1 : 2);
        answer.WriteString("answer");
        std::mutex mutex;
        std::vector<CShareMsg> requests;
        std::vector<bool> replied_inside;
        Signal received;
        b_in_.SetHook([&](CShareMsg* msg, uint32_t flags) {
            if (flags != 1) return;
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(*msg);
            if (inside) {
                replied_inside.push_back(b_->ReplyMsg(*msg, answer));
                replied_inside.push_back(b_->ReplyMsg(*msg, answer));
            }
            received.Set();
        });
        bool replied_later = false, replied_twice = true;
        std::thread replier;
        if (!inside) {
            replier = std::thread([&] {
                if (!received.Wait()) return;
                std::lock_guard<std::mutex> lock(mutex);
                replied_later = b_->ReplyMsg(requests[0], answer);
                replied_twice = b_->ReplyMsg(requests[0], answer);
            });
        }
        const size_t calls_before = b_in_.Count();
        CShareMsg request = Msg(0x50, 42);
        CShareMsg reply;
        const CShareAgent::SendResult result = a_->SendMsg(to_b_, request, reply);
        if (replier.joinable()) replier.join();
        ASSERT_EQ(result, CShareAgent::SendResult::kReplied);
        ASSERT_TRUE(b_in_.WaitCount(calls_before + 1)) << "the listener call has ended";
        EXPECT_EQ(reply.Serialize(), answer.Serialize());
        EXPECT_EQ(reply.sender, to_b_);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Serialize(), request.Serialize());
        EXPECT_NE(requests[0].request_id, 0u);
        EXPECT_EQ(requests[0].sender, to_a_);
        if (inside) {
            EXPECT_EQ(replied_inside, (std::vector<bool>{true, false})) << "one reply per request";
        } else {
            EXPECT_TRUE(replied_later);
            EXPECT_FALSE(replied_twice) << "one reply per request";
        }
        b_in_.SetHook(nullptr);
    }
}

TEST_P(ChannelContract, UnansweredRequestTimesOutAndItsLateReplyFillsNoLaterRequest) {
    std::mutex mutex;
    std::vector<CShareMsg> kept;
    b_in_.SetHook([&](CShareMsg* msg, uint32_t flags) {
        if (flags != 1) return;
        if (FirstUint(*msg) == 1) {  // left unanswered for now
            std::lock_guard<std::mutex> lock(mutex);
            kept.push_back(*msg);
            return;
        }
        b_->ReplyMsg(*msg, Msg(0x61, FirstUint(*msg)));
    });
    CShareMsg reply;
    EXPECT_EQ(a_->SendMsg(to_b_, Msg(0x60, 1), reply), CShareAgent::SendResult::kTimeout);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(kept.size(), 1u);
        b_->ReplyMsg(kept[0], Msg(0x61, 1));  // too late: its sender gave up
    }
    CShareMsg second;
    ASSERT_EQ(a_->SendMsg(to_b_, Msg(0x60, 2), second), CShareAgent::SendResult::kReplied);
    EXPECT_EQ(FirstUint(second), 2u) << "the reply to this request, not the late one";
}

TEST_P(ChannelContract, RequestToAPeerThatClosesBeforeReplyingFindsNoPeer) {
    Signal received;
    b_in_.SetHook([&](CShareMsg*, uint32_t flags) {
        if (flags == 1) received.Set();
    });
    CShareAgent::SendResult result = CShareAgent::SendResult::kReplied;
    std::thread requester([&] {
        CShareMsg reply;
        result = a_->SendMsg(to_b_, Msg(0x70, 0), reply);
    });
    const bool got = received.Wait();
    b_.reset();
    requester.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(result, CShareAgent::SendResult::kNoPeer);
}

TEST_P(ChannelContract, ReplyToAnythingButAnOpenRequestOfThisEndpointIsRefused) {
    std::vector<bool> results;
    b_in_.SetHook([&](CShareMsg* msg, uint32_t flags) {
        if (flags == 0) {
            results.push_back(b_->ReplyMsg(*msg, Msg(0x81, 0)));  // a post
            return;
        }
        results.push_back(a_->ReplyMsg(*msg, Msg(0x81, 0)));  // not A's request
        results.push_back(b_->ReplyMsg(*msg, Msg(0x81, 0)));
    });
    ASSERT_EQ(Post(*a_, to_b_, Msg(0x80, 0)), Result::kPosted);
    CShareMsg reply;
    ASSERT_EQ(a_->SendMsg(to_b_, Msg(0x80, 1), reply), CShareAgent::SendResult::kReplied);
    ASSERT_TRUE(b_in_.WaitCount(2)) << "the listener call has ended";
    EXPECT_EQ(results, (std::vector<bool>{false, false, true}));

    CShareMsg never_received = Msg(0x80, 2);
    EXPECT_FALSE(b_->ReplyMsg(never_received, reply));
    never_received.request_id = 0x7FFF1234;
    EXPECT_FALSE(b_->ReplyMsg(never_received, reply)) << "an id this endpoint never handed out";
    EXPECT_EQ(a_->SendMsg(nullptr, Msg(0x80, 3), reply), CShareAgent::SendResult::kNoPeer);
    EXPECT_EQ(a_->PutMsg(nullptr, Msg(0x80, 4)), Result::kNoPeer);
}

// ---------------------------------------------------------------- values
TEST_P(ChannelContract, ValueIsReadWhileItsPublisherLivesAndOnlyItsPublisherWritesIt) {
    const std::wstring name = Name(L"value");
    // The text is cleared before the value is copied out, so nothing from an earlier read can pass
    // for a fresh one. A value not found leaves it empty.
    auto read = [](CShareAgent& reader, const std::wstring& value_name, std::string* text) {
        CShareValue value;
        const bool found = reader.GetValue(value_name.c_str(), value);
        text->clear();
        value.GetStrAssign(*text);
        return found;
    };
    std::string text = "preset";
    EXPECT_FALSE(read(*b_, name, &text)) << "not published yet";
    EXPECT_EQ(text, "");

    ASSERT_TRUE(a_->SetValue(name.c_str(), "first"));
    EXPECT_TRUE(read(*b_, name, &text));
    EXPECT_EQ(text, "first");
    EXPECT_TRUE(read(*a_, name, &text)) << "the publisher reads its own value";
    EXPECT_FALSE(b_->SetValue(name.c_str(), "taken")) << "the value belongs to its live publisher";
    // The publisher may write again, and the new text replaces the old one whole.
    ASSERT_TRUE(a_->SetValue(name.c_str(), "second"));
    EXPECT_TRUE(read(*b_, name, &text));
    EXPECT_EQ(text, "second");

    // Exactly kMaxValueBytes is accepted and read back at full length; one byte more is refused
    // just below.
    EXPECT_TRUE(a_->SetValue(name.c_str(), std::string(CShareAgent::kMaxValueBytes, 'v')));
    EXPECT_TRUE(read(*b_, name, &text));
    EXPECT_EQ(text.size(), CShareAgent::kMaxValueBytes);
    EXPECT_FALSE(a_->SetValue(name.c_str(), std::string(CShareAgent::kMaxValueBytes + 1, 'v')));
    EXPECT_FALSE(a_->SetValue(L"", "text"));
    EXPECT_FALSE(a_->SetValue(nullptr, "text"));

    a_.reset();
    EXPECT_FALSE(read(*b_, name, &text)) << "gone with its publisher";
    EXPECT_EQ(text, "");
    // The same call was refused while A lived. That it succeeds now shows that the claim on the
    // name ended with A and did not stay with the name.
    EXPECT_TRUE(b_->SetValue(name.c_str(), "b's now"));
    EXPECT_TRUE(read(*b_, name, &text));
    EXPECT_EQ(text, "b's now");
}

}  // namespace
}  // namespace contract
