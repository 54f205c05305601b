// The channel between real processes: this test process and channel_peer.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestProtocol.h"
#include "ChildProcess.h"
#include "pontil/ChannelFrame.h"
#include "pontil/ShareAgent.h"

using namespace channel_test;

// A post's result by name in failure messages.
inline void PrintTo(CShareAgent::PostResult result, std::ostream* os) {
    *os << PostResultName(result);
}
inline void PrintTo(CShareAgent::InitResult result, std::ostream* os) {
    *os << InitResultName(result);
}
inline void PrintTo(CShareAgent::SendResult result, std::ostream* os) {
    *os << SendResultName(result);
}

namespace {

using channeltest::Beside;

constexpr DWORD kWaitMs = 20000;  // generous bound of every wait for an event
// Bound of work whose duration depends on throughput (thousands of posts, or
// a reply queued behind them): on a loaded machine it can take long.
constexpr DWORD kBulkWaitMs = 60000;

// A post whose arrival the test relies on: PutMsg gives up after
// kPostTimeoutMs when the peer is slow to read, and a refused post is never
// delivered later, so it is repeated until the bound.
bool Post(CShareAgent& from, AgentHandle to, const CShareMsg& msg, DWORD bound_ms = kWaitMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (from.PutMsg(to, msg) == CShareAgent::PostResult::kPosted) return true;
        if (::GetTickCount() - start >= bound_ms) return false;
    }
}

// A request whose reply may queue behind many posts: repeated while it times
// out, within the bound (late replies to the earlier tries are discarded).
CShareAgent::SendResult Send(CShareAgent& from, AgentHandle to, const CShareMsg& request,
                             CShareMsg& reply, DWORD bound_ms = kBulkWaitMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        reply = CShareMsg();
        const CShareAgent::SendResult result = from.SendMsg(to, request, reply);
        if (result != CShareAgent::SendResult::kTimeout || ::GetTickCount() - start >= bound_ms)
            return result;
    }
}

std::wstring Unique(const wchar_t* what) {
    static std::atomic<int> counter{0};
    return std::wstring(L"chtest.") + std::to_wstring(::GetCurrentProcessId()) + L"." + what +
           L"." + std::to_wstring(++counter);
}

struct Received {
    uint32_t id;
    AgentHandle sender;
    uint32_t flags;
    uint32_t value;  // first u32 field, if any
};

// Listener that keeps what arrives and lets the test wait for it.
class Inbox : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t) override {
        uint32_t value = 0;
        msg->ReadUint(value);
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(Received{msg->id, msg->sender, flags, value});
        cv_.notify_all();
    }
    // The next message with this id (others before it are kept aside).
    bool WaitFor(uint32_t id, Received* out, DWORD timeout_ms = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool found = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& r : items_)
                if (r.id == id) return true;
            return false;
        });
        if (!found) return false;
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->id == id) {
                if (out) *out = *it;
                items_.erase(it);
                return true;
            }
        }
        return false;
    }
    std::vector<Received> TakeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> all(items_.begin(), items_.end());
        items_.clear();
        return all;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Received> items_;
};

// A child process that never outlives the test; waits use the generous bound.
class Child : public channeltest::ChildProcess {
public:
    Child() : ChildProcess(kWaitMs) {}
    int Wait(DWORD timeout_ms = kWaitMs) { return ChildProcess::Wait(timeout_ms); }
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        self_name_ = Unique(L"test");
        self_ =
            std::make_unique<CShareAgent>(self_name_, "channel_test", &inbox_, ::GetCommandLineW());
        ASSERT_EQ(self_->init_result(), CShareAgent::InitResult::kOpen);
    }
    void TearDown() override {
        peers_.clear();  // kills them
        self_.reset();
    }

    // Starts an echo peer and waits until its endpoint reports; its handle.
    AgentHandle StartEcho(const std::wstring& name) {
        peers_.push_back(std::make_unique<Child>());
        if (!peers_.back()->Start(Beside(L"channel_peer.exe"), L"echo " + name + L" " + self_name_))
            return nullptr;
        Received ready{};
        if (!inbox_.WaitFor(kReady, &ready)) return nullptr;
        AgentHandle peer = self_->FindAgent(name.c_str());
        EXPECT_EQ(ready.sender, peer) << "the ready post carries the peer's handle";
        return peer;
    }
    // The echo peer's report: it counted exactly count sequence posts, in order.
    void ExpectPeerCounted(AgentHandle peer, uint32_t count) {
        CShareMsg reply;
        ASSERT_EQ(Send(*self_, peer, Msg(kReport), reply), CShareAgent::SendResult::kReplied);
        uint32_t counted = 0, in_order = 0;
        reply.ReadUint(counted);
        reply.ReadUint(in_order);
        EXPECT_EQ(counted, count);
        EXPECT_EQ(in_order, 1u);
    }
    Child& StartChild(const std::wstring& args) {
        peers_.push_back(std::make_unique<Child>());
        EXPECT_TRUE(peers_.back()->Start(Beside(L"channel_peer.exe"), args));
        return *peers_.back();
    }
    static CShareMsg Msg(uint32_t id) {
        CShareMsg m;
        m.id = id;
        return m;
    }
    static CShareMsg Msg(uint32_t id, uint32_t a) {
        CShareMsg m;
        m.id = id;
        m.WriteUint(a);
        return m;
    }
    static CShareMsg Msg(uint32_t id, uint32_t a, uint32_t b) {
        CShareMsg m = Msg(id, a);
        m.WriteUint(b);
        return m;
    }

    std::wstring self_name_;
    Inbox inbox_;
    std::unique_ptr<CShareAgent> self_;
    std::vector<std::unique_ptr<Child>> peers_;
};

// ---------------------------------------------------------------- order and loss
TEST_F(ChannelTest, TenThousandPostsArriveInOrderBothWays) {
    constexpr uint32_t kCount = 10000;
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);

    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(Post(*self_, peer, Msg(kSeq, i), kBulkWaitMs)) << "post " << i;
    ASSERT_NO_FATAL_FAILURE(ExpectPeerCounted(peer, kCount));

    ASSERT_TRUE(Post(*self_, peer, Msg(kPostBack, kCount)));
    Received done{};
    // The peer retries each refused post within its own bound of kBulkWaitMs.
    ASSERT_TRUE(inbox_.WaitFor(kDone, &done, kBulkWaitMs + kWaitMs));
    EXPECT_EQ(done.value, kCount) << "every post of the peer was accepted";
    uint32_t next = 0;
    for (const Received& r : inbox_.TakeAll()) {
        if (r.id != kSeq) continue;
        ASSERT_EQ(r.value, next) << "lost or reordered";
        ASSERT_EQ(r.sender, peer);
        ++next;
    }
    EXPECT_EQ(next, kCount);
}

// A reader that stops takes no more than the sender's window: the posts past
// it are refused (not left to pile up in the pipe), and once the reader goes
// on, a long burst arrives whole and in order.
TEST_F(ChannelTest, BurstToAHeldReaderStaysWithinTheWindowAndArrivesInOrder) {
    constexpr uint32_t kCount = 5000;
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);
    const std::wstring event_name = Unique(L"hold");
    HANDLE hold = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(hold, nullptr);
    CShareMsg hold_msg = Msg(kHold);
    hold_msg.WriteWStr(event_name);
    ASSERT_EQ(self_->PutMsg(peer, hold_msg), CShareAgent::PostResult::kPosted);

    uint32_t accepted = 0;
    CShareAgent::PostResult last = CShareAgent::PostResult::kPosted;
    while (accepted < kCount &&
           (last = self_->PutMsg(peer, Msg(kSeq, accepted))) == CShareAgent::PostResult::kPosted)
        ++accepted;
    EXPECT_EQ(last, CShareAgent::PostResult::kTimeout) << "a full window is a timeout";
    // The hold and the posts taken while the reader is held fill the window exactly.
    EXPECT_EQ(accepted + 1, pontil::kMaxUnackedFrames) << "unacknowledged frames in the pipe";
    ::SetEvent(hold);
    ::CloseHandle(hold);

    for (uint32_t i = accepted; i < kCount; ++i)
        ASSERT_TRUE(Post(*self_, peer, Msg(kSeq, i), kBulkWaitMs)) << "post " << i;
    ASSERT_NO_FATAL_FAILURE(ExpectPeerCounted(peer, kCount));
}

// ---------------------------------------------------------------- requests
TEST_F(ChannelTest, RequestGetsItsOwnReplyAlsoFromConcurrentThreads) {
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);

    CShareMsg request = Msg(kEcho, 7);
    request.WriteString(std::string("narrow \xC3\xA9"));
    request.WriteWStr(L"wide \u00e9");
    request.WriteInt64(-5);
    CShareMsg reply;
    ASSERT_EQ(self_->SendMsg(peer, request, reply), CShareAgent::SendResult::kReplied);
    uint32_t u = 0;
    std::string s;
    std::wstring w;
    int64_t i64 = 0;
    EXPECT_EQ(reply.id, kEcho);
    EXPECT_TRUE(reply.ReadUint(u));
    EXPECT_TRUE(reply.ReadStrAssign(s));
    EXPECT_TRUE(reply.ReadWStrAssign(w));
    EXPECT_TRUE(reply.ReadInt64(i64));
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(s, "narrow \xC3\xA9");
    EXPECT_EQ(w, L"wide \u00e9");
    EXPECT_EQ(i64, -5);

    // A message near the size limit goes both ways.
    CShareMsg big = Msg(kEcho);
    ASSERT_TRUE(big.WriteString(std::string(CShareMsg::kMaxMessageBytes - 64, 'b')));
    CShareMsg big_reply;
    ASSERT_EQ(self_->SendMsg(peer, big, big_reply), CShareAgent::SendResult::kReplied);
    std::string big_text;
    EXPECT_TRUE(big_reply.ReadStrAssign(big_text));
    EXPECT_EQ(big_text.size(), CShareMsg::kMaxMessageBytes - 64);

    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t k = 0; k < 50; ++k) {
                CShareMsg r;
                if (Send(*self_, peer, Msg(kEcho, t * 1000 + k), r) !=
                    CShareAgent::SendResult::kReplied) {
                    ++failures;
                    continue;
                }
                uint32_t v = 0;
                r.ReadUint(v);
                if (v != t * 1000 + k) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ChannelTest, TimedOutRequestsLateReplyFillsNothing) {
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);
    CShareMsg reply;
    EXPECT_EQ(self_->SendMsg(peer, Msg(kSlowEcho, CShareAgent::kSendTimeoutMs + 1500, 1), reply),
              CShareAgent::SendResult::kTimeout);
    // The peer sends the late reply to tag 1 before it handles this one, so
    // once tag 2 is answered the late reply has arrived and been dealt with.
    CShareMsg second;
    ASSERT_EQ(Send(*self_, peer, Msg(kSlowEcho, 0, 2), second), CShareAgent::SendResult::kReplied);
    uint32_t tag = 0;
    second.ReadUint(tag);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(reply.FieldCount(), 0u)
        << "the late reply was written into the timed-out request's reply";
}

TEST_F(ChannelTest, PostsToHungPeerReturnAndRequestTimesOut) {
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(self_->PutMsg(peer, Msg(kHang)), CShareAgent::PostResult::kPosted);

    // Post until the peer's buffers are full, then 200 more: every call must
    // return; a blocking PutMsg would keep the worker past the bound.
    std::atomic<int> refused{0}, accepted{0};
    HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        int after_first_refusal = 0;
        for (uint32_t i = 0; i < 100000 && after_first_refusal < 200; ++i) {
            if (self_->PutMsg(peer, Msg(kSeq, i)) == CShareAgent::PostResult::kPosted) ++accepted;
            else ++refused;
            if (refused > 0) ++after_first_refusal;
        }
        ::SetEvent(finished);
    });
    const DWORD waited = ::WaitForSingleObject(finished, 60000);
    worker.join();
    ::CloseHandle(finished);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "PutMsg blocked on a hung peer";
    EXPECT_GT(refused, 0) << "a peer that reads nothing cannot take unbounded posts";
    EXPECT_GT(accepted, 0);

    CShareMsg reply;
    EXPECT_EQ(self_->SendMsg(peer, Msg(kEcho, 1), reply), CShareAgent::SendResult::kTimeout);
}

// ---------------------------------------------------------------- presence
TEST_F(ChannelTest, WindowShowsPresenceUntilThePeerIsTerminated) {
    // Later lookups rest on what a connection learnt: the peer's own
    // connection to us (its ready post), and ours after a request (which
    // leaves no read pending) or after a post (which does). The peer's end
    // must be noticed in each case.
    enum class Before { kLookup, kRequest, kPost };
    for (const Before before : {Before::kLookup, Before::kRequest, Before::kPost}) {
        SCOPED_TRACE(before == Before::kLookup    ? "only looked up"
                     : before == Before::kRequest ? "after a request"
                                                  : "after a post");
        // A function of its own: an ASSERT ends this row, and the next row runs.
        [&] {
            const std::wstring name = Unique(L"peer");
            AgentHandle peer = StartEcho(name);
            ASSERT_NE(peer, nullptr);
            if (before == Before::kRequest) {
                CShareMsg echoed;
                ASSERT_EQ(Send(*self_, peer, Msg(kEcho), echoed),
                          CShareAgent::SendResult::kReplied);
            } else if (before == Before::kPost) {
                ASSERT_EQ(self_->PutMsg(peer, Msg(kSeq, 0)), CShareAgent::PostResult::kPosted);
            }
            EXPECT_EQ(self_->FindAgent(name.c_str()), peer) << "the handle is stable";
            EXPECT_EQ(self_->FindAgent(name.c_str()), peer);
            winapi::HWND window = self_->GetAgentHWND(peer);
            ASSERT_TRUE(::IsWindow(static_cast<HWND>(window)));

            peers_.back()->Kill();
            bool gone = false;
            for (int i = 0; i < 2000 && !gone; ++i) {
                gone = !::IsWindow(static_cast<HWND>(window)) &&
                       self_->FindAgent(name.c_str()) == nullptr;
                if (!gone) ::Sleep(5);
            }
            EXPECT_TRUE(gone) << "the window and the lookup show the peer's end";
            EXPECT_EQ(self_->FindAgent(name.c_str()), nullptr);
            EXPECT_NE(self_->PutMsg(peer, Msg(kSeq, 0)), CShareAgent::PostResult::kPosted);
            CShareMsg reply;
            EXPECT_EQ(self_->SendMsg(peer, Msg(kEcho), reply), CShareAgent::SendResult::kNoPeer);
        }();
    }
    EXPECT_EQ(self_->FindAgent(Unique(L"nobody").c_str()), nullptr);
    EXPECT_EQ(self_->FindAgent(nullptr), nullptr);
}

// ---------------------------------------------------------------- who sent it
TEST_F(ChannelTest, ForgedSenderIsNotBelievedAndBadFramesAreDropped) {
    const std::wstring victim_name = Unique(L"victim");
    AgentHandle victim = StartEcho(victim_name);
    ASSERT_NE(victim, nullptr);

    // The forger claims the victim's name in its hello, then sends a short,
    // an oversized and an undecodable frame before one good post.
    StartChild(L"forge " + self_name_ + L" " + victim_name);
    Received forged{};
    ASSERT_TRUE(inbox_.WaitFor(kForged, &forged));
    EXPECT_EQ(forged.sender, nullptr) << "the process behind the pipe is not the victim";
    EXPECT_NE(forged.sender, victim);
    for (const Received& r : inbox_.TakeAll())
        ADD_FAILURE() << "unexpected message 0x" << std::hex << r.id;

    // Nor can another process register the victim's name.
    EXPECT_EQ(StartChild(L"take " + victim_name).Wait(),
              static_cast<int>(CShareAgent::InitResult::kNameTaken));
}

TEST_F(ChannelTest, SquattedNameDoesNotFoolFindAgentOrPutMsg) {
    const std::wstring victim_name = Unique(L"victim");
    AgentHandle victim = StartEcho(victim_name);
    ASSERT_NE(victim, nullptr);

    wchar_t report[MAX_PATH];
    ::GetTempPathW(MAX_PATH, report);
    const std::wstring report_file = std::wstring(report) + Unique(L"squat") + L".txt";
    StartChild(L"squat " + victim_name + L" \"" + report_file + L"\"");
    std::string content;
    for (const DWORD start = ::GetTickCount();
         content.find("ready") == std::string::npos && ::GetTickCount() - start < kWaitMs;) {
        if (FILE* f = _wfopen(report_file.c_str(), L"r")) {
            char buf[256] = {};
            content.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
            std::fclose(f);
        }
        if (content.find("ready") == std::string::npos) ::Sleep(5);
    }
    ASSERT_NE(content.find("ready"), std::string::npos);
    int windows = 0;
    for (HWND w = nullptr;
         (w = ::FindWindowExW(HWND_MESSAGE, w, L"RezChannelEndpoint", victim_name.c_str()));) {
        ++windows;
    }
    EXPECT_EQ(windows, 2) << "the squatter's window is up beside the victim's";

    // Fresh endpoints connect anew each round: none may land on the squatter.
    for (int round = 0; round < 6; ++round) {
        Inbox inbox;
        CShareAgent fresh(Unique(L"fresh"), "channel_test", &inbox, nullptr);
        ASSERT_EQ(fresh.init_result(), CShareAgent::InitResult::kOpen);
        AgentHandle found = fresh.FindAgent(victim_name.c_str());
        EXPECT_EQ(found, victim) << "round " << round;
        ASSERT_TRUE(Post(fresh, found, Msg(kPing))) << "round " << round;
        Received pong{};
        ASSERT_TRUE(inbox_.WaitFor(kPong, &pong)) << "round " << round;
        EXPECT_EQ(pong.sender, victim);
    }
    peers_.back()->Kill();
    if (FILE* f = _wfopen(report_file.c_str(), L"r")) {
        char buf[4096] = {};
        content.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
        std::fclose(f);
    }
    ::DeleteFileW(report_file.c_str());
    EXPECT_EQ(content.find("got"), std::string::npos) << "the squatter received data:\n" << content;
    // Wine hands connections to the squatter's instances too: the clients met
    // it, checked the process behind it and left before writing a byte.
    EXPECT_NE(content.find("connected"), std::string::npos)
        << "no connection met the squatter: nothing was tested";
}

// ---------------------------------------------------------------- hostile peers
// A process that talks the wire format by hand misbehaves towards an endpoint;
// meanwhile and afterwards the endpoint lives, a fresh legitimate endpoint
// connects, its request and its posts go through (each call returns its
// success, so within its bound), and what the hostile peer did is undone
// where the row says so.
struct HostileCase {
    const char* name;
    const wchar_t* mode;
    const wchar_t* arg;   // connection or frame count, or the corruption of a value
    bool target_is_test;  // the receiver is the test's endpoint (values), else an echo peer
    bool all_closed;      // the receiver closes every connection the hostile peer holds
    bool cut_off;  // the receiver closes the hostile connection before all its frames are written
};

class HostilePeerTest : public ChannelTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    // Traffic of a legitimate endpoint, opened now: it must connect anew.
    void ExpectLegitimateTrafficFlows(AgentHandle target) {
        Inbox inbox;
        CShareAgent fresh(Unique(L"legit"), "channel_test", &inbox, nullptr);
        ASSERT_EQ(fresh.init_result(), CShareAgent::InitResult::kOpen);
        EXPECT_EQ(fresh.FindAgent(target_name_.c_str()), target);
        CShareMsg echo = Msg(kEcho, 7);
        CShareMsg reply;
        ASSERT_EQ(fresh.SendMsg(target, echo, reply), CShareAgent::SendResult::kReplied);
        uint32_t echoed = 0;
        EXPECT_TRUE(reply.ReadUint(echoed));
        EXPECT_EQ(echoed, 7u);
        constexpr uint32_t kPosts = 100;
        for (uint32_t i = 0; i < kPosts; ++i)
            ASSERT_EQ(fresh.PutMsg(target, Msg(kSeq, posts_before_ + i)),
                      CShareAgent::PostResult::kPosted)
                << "post " << i;
        ASSERT_EQ(fresh.SendMsg(target, Msg(kReport), reply), CShareAgent::SendResult::kReplied);
        uint32_t count = 0, in_order = 0;
        reply.ReadUint(count);
        reply.ReadUint(in_order);
        EXPECT_EQ(count, posts_before_ + kPosts);
        EXPECT_EQ(in_order, 1u);
        posts_before_ += kPosts;
    }
    std::wstring target_name_;
    uint32_t posts_before_ = 0;
};

TEST_P(HostilePeerTest, ReceiverLivesAndLegitimateTrafficFlows) {
    const HostileCase& c = GetParam();
    target_name_ = Unique(L"target");
    AgentHandle target = StartEcho(target_name_);
    ASSERT_NE(target, nullptr);
    Child& echo = *peers_.back();
    const std::wstring value_name = Unique(L"value");
    std::wstring args =
        std::wstring(L"hostile ") + c.mode + L" " + target_name_ + L" " + self_name_ + L" ";
    args += c.target_is_test ? value_name + L" " + c.arg : std::wstring(c.arg);
    StartChild(args);
    Received ready{};
    ASSERT_TRUE(inbox_.WaitFor(kHostileReady, &ready, kBulkWaitMs));
    EXPECT_GT(ready.value, 0u) << "the hostile peer got into position";

    ExpectLegitimateTrafficFlows(target);
    if (c.target_is_test) {
        CShareValue value;
        EXPECT_FALSE(self_->GetValue(value_name.c_str(), value)) << "a corrupt record is not read";
        std::string text;
        value.GetStrAssign(text);
        EXPECT_EQ(text, "");
    }
    if (c.all_closed) {
        Received closed{};
        ASSERT_TRUE(inbox_.WaitFor(kHostileReport, &closed, kBulkWaitMs));
        EXPECT_EQ(closed.value, ready.value) << "connections the receiver still holds";
    }
    if (c.cut_off) {
        Received written{};
        ASSERT_TRUE(inbox_.WaitFor(kHostileReport, &written, kBulkWaitMs));
        EXPECT_LT(written.value, static_cast<uint32_t>(_wtoi(c.arg))) << "frames the receiver took";
    }
    ExpectLegitimateTrafficFlows(target);
    EXPECT_EQ(echo.Wait(0), -1) << "the receiver still runs";
    EXPECT_EQ(self_->FindAgent(target_name_.c_str()), target);
}

const HostileCase kHostileCases[] = {
    {"MalformedFrames", L"malformed", L"8", false, true, false},
    {"Flood", L"flood", L"100000", false, false, false},
    {"IdleConnectionsBeyondTheLimit", L"idle", L"150", false, true, false},
    {"IdleConnectionsWithAHello", L"hello-idle", L"150", false, false, false},
    {"SelfAuthenticatedConnectionsRefilled", L"selfauth", L"60", false, false, false},
    {"PeerThatNeverReadsItsReplies", L"noread", L"3000", false, false, true},
    {"ValueBeingWrittenForever", L"value", L"odd", true, false, false},
    {"ValueLengthPastTheMaximum", L"value", L"length", true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, HostilePeerTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------- name records
// The owner word of name's record as it is now (names of these tests are plain).
LONGLONG RecordOwner(const std::wstring& name) {
    HANDLE mapping =
        ::OpenFileMappingW(FILE_MAP_READ, FALSE, (L"Local\\rezchan.agent." + name).c_str());
    if (!mapping) return 0;
    LONGLONG owner = 0;
    if (const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof owner)) {
        owner = *static_cast<const volatile LONGLONG*>(view);
        ::UnmapViewOfFile(view);
    }
    ::CloseHandle(mapping);
    return owner;
}

// Another process of the user cannot open a name record for writing; one that
// takes a writable handle from the owner process itself and overwrites the
// record gets it written back, and its connection that claimed the name
// meanwhile is taken for nobody.
TEST_F(ChannelTest, OverwrittenNameRecordIsWrittenBackAndItsClaimantBelievedNoMore) {
    const std::wstring victim_name = Unique(L"victim");
    AgentHandle victim = StartEcho(victim_name);
    ASSERT_NE(victim, nullptr);
    const LONGLONG genuine = RecordOwner(victim_name);
    ASSERT_NE(genuine, 0);

    Child& hostile = StartChild(L"hostile overwrite " + victim_name + L" " + self_name_ + L" 0");
    Received ready{};
    ASSERT_TRUE(inbox_.WaitFor(kHostileReady, &ready, kBulkWaitMs))
        << "exit code " << hostile.Wait(0);
    EXPECT_TRUE(ready.value & 1) << "another process opened the name record for writing";
    std::printf("name record: open for writing %s, for WRITE_DAC %s\n",
                ready.value & 1 ? "refused" : "granted", ready.value & 2 ? "refused" : "granted");
    Received first{};
    ASSERT_TRUE(inbox_.WaitFor(kForged, &first));
    EXPECT_NE(first.sender, victim);

    bool restored = false;
    for (const DWORD start = ::GetTickCount(); !restored && ::GetTickCount() - start < kWaitMs;) {
        restored = RecordOwner(victim_name) == genuine;
        if (!restored) ::Sleep(5);
    }
    EXPECT_TRUE(restored) << "the owner never wrote its record back";
    bool believed_no_more = false;
    for (const DWORD start = ::GetTickCount();
         !believed_no_more && ::GetTickCount() - start < kWaitMs;) {
        Received later{};
        if (!inbox_.WaitFor(kForged, &later)) break;
        believed_no_more = later.value == 2 && later.sender == nullptr;
    }
    EXPECT_TRUE(believed_no_more) << "messages on the claimant's connection still carry a sender";

    Inbox inbox;
    CShareAgent fresh(Unique(L"fresh"), "channel_test", &inbox, nullptr);
    ASSERT_EQ(fresh.init_result(), CShareAgent::InitResult::kOpen);
    EXPECT_EQ(fresh.FindAgent(victim_name.c_str()), victim);
}

// A receiver keeps the record of a sender it believed open while their
// connection lives: a sender killed and started again under the same name
// still makes its record anew, and is believed again.
TEST_F(ChannelTest, RelaunchedSenderMakesItsRecordAnewAndIsBelievedAgain) {
    const std::wstring name = Unique(L"relaunched");
    AgentHandle first = StartEcho(name);  // its ready post was believed: its record is held
    ASSERT_NE(first, nullptr);
    peers_.back()->Kill();
    AgentHandle again = StartEcho(name);
    ASSERT_NE(again, nullptr) << "the relaunched peer's exit code " << peers_.back()->Wait(0);
    EXPECT_NE(again, first);
}

// ---------------------------------------------------------------- values
TEST_F(ChannelTest, SharedValueIsReadWhilePublishedAndGoneWithItsPublisher) {
    AgentHandle peer = StartEcho(Unique(L"peer"));
    ASSERT_NE(peer, nullptr);
    const std::wstring value_name = Unique(L"value");
    CShareMsg publish = Msg(kPublish);
    publish.WriteWStr(value_name);
    publish.WriteString(std::string("1"));
    CShareMsg reply;
    ASSERT_EQ(self_->SendMsg(peer, publish, reply), CShareAgent::SendResult::kReplied);
    uint32_t published = 0;
    reply.ReadUint(published);
    ASSERT_EQ(published, 1u);

    struct Case {
        std::wstring name;
        bool found;
        std::string text;
    } const cases[] = {{value_name, true, "1"}, {Unique(L"unpublished"), false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found ? "published" : "unpublished");
        CShareValue value;
        EXPECT_EQ(self_->GetValue(c.name.c_str(), value), c.found);
        std::string text;
        value.GetStrAssign(text);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_FALSE(self_->SetValue(value_name.c_str(), "0"))
        << "the value belongs to its live publisher";

    peers_.back()->Kill();
    CShareValue after;
    EXPECT_FALSE(self_->GetValue(value_name.c_str(), after));
    std::string text;
    after.GetStrAssign(text);
    EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------- registration
TEST_F(ChannelTest, InitResultTellsWhyAnEndpointDidNotOpen) {
    Inbox inbox;
    CShareAgent empty(L"", "t", &inbox, nullptr);
    EXPECT_EQ(empty.init_result(), CShareAgent::InitResult::kBadName);
    CShareAgent too_long(std::wstring(CShareAgent::kMaxNameChars + 1, L'x'), "t", &inbox, nullptr);
    EXPECT_EQ(too_long.init_result(), CShareAgent::InitResult::kBadName);
    {
        CShareAgent twin(self_name_, "t", &inbox, nullptr);
        EXPECT_EQ(twin.init_result(), CShareAgent::InitResult::kNameTaken);
        EXPECT_EQ(twin.PutMsg(self_->FindAgent(self_name_.c_str()), Msg(kSeq, 0)),
                  CShareAgent::PostResult::kRefused);
    }
    const std::wstring odd = Unique(L"odd\\name with spaces");
    {
        CShareAgent first(odd, "t", &inbox, nullptr);
        EXPECT_EQ(first.init_result(), CShareAgent::InitResult::kOpen);
        EXPECT_NE(self_->FindAgent(odd.c_str()), nullptr);
    }
    CShareAgent again(odd, "t", &inbox, nullptr);
    EXPECT_EQ(again.init_result(), CShareAgent::InitResult::kOpen)
        << "a closed endpoint frees its name at once";
}

// ---------------------------------------------------------------- shutdown
// Closes its own endpoint from inside the first delivery, as a host callback
// that uninitialises would.
class SelfClosing : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {
        if (++calls_ == 1) {
            ::WaitForSingleObject(more_posted, kWaitMs);
            delete agent;
            agent = nullptr;
            ::SetEvent(closed);
        } else {
            ::SetEvent(late_call);
        }
    }
    CShareAgent* agent = nullptr;
    HANDLE more_posted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE late_call = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls_{0};
};

TEST_F(ChannelTest, DestructorInsideTheListenerReturnsAndNothingFollows) {
    SelfClosing listener;
    const std::wstring name = Unique(L"selfclosing");
    listener.agent = new CShareAgent(name, "t", &listener, nullptr);
    ASSERT_EQ(listener.agent->init_result(), CShareAgent::InitResult::kOpen);
    AgentHandle target = self_->FindAgent(name.c_str());
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(Post(*self_, target, Msg(kSeq, i)));
    ::SetEvent(listener.more_posted);
    ASSERT_EQ(::WaitForSingleObject(listener.closed, kWaitMs), WAIT_OBJECT_0);
    // Four posts were queued behind the first: none may be delivered now.
    EXPECT_EQ(::WaitForSingleObject(listener.late_call, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(listener.calls_, 1);
    EXPECT_EQ(self_->FindAgent(name.c_str()), nullptr);
}

// Closes its endpoint from inside the first delivery and stays in that call
// until the test lets it return.
class ClosingAndHeld : public CShareAgentListener {
public:
    ~ClosingAndHeld() override {
        for (HANDLE event : {closed, may_return}) ::CloseHandle(event);
    }
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {
        if (++calls_ != 1) return;
        delete agent;
        agent = nullptr;
        ::SetEvent(closed);
        ::WaitForSingleObject(may_return, kWaitMs);
    }
    CShareAgent* agent = nullptr;
    HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE may_return = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> calls_{0};
};

// A client that knew the pipe's name before the close (a peer that looked up
// the window just before) cannot connect while the listener call goes on.
TEST_F(ChannelTest, EndpointClosedInsideTheListenerTakesNoNewClient) {
    ClosingAndHeld listener;
    const std::wstring name = Unique(L"closingheld");
    listener.agent = new CShareAgent(name, "t", &listener, nullptr);
    ASSERT_EQ(listener.agent->init_result(), CShareAgent::InitResult::kOpen);
    const AgentHandle target = self_->FindAgent(name.c_str());
    wchar_t pipe_name[96];
    ::wsprintfW(pipe_name, L"\\\\.\\pipe\\rezchan.%lu.%08lX",
                static_cast<unsigned long>(::GetCurrentProcessId()),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(target)));
    const auto connects = [&] {
        const HANDLE pipe = ::CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(pipe);
        return true;
    };
    ASSERT_TRUE(connects()) << "the open endpoint takes a client under that name";
    ASSERT_TRUE(Post(*self_, target, Msg(kSeq, 0)));
    ASSERT_EQ(::WaitForSingleObject(listener.closed, kWaitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(connects()) << "connected to the closed endpoint's pipe";
    ::SetEvent(listener.may_return);
}

// Closes its endpoint and opens one of the same name from inside the
// listener, as a host callback that reconnects does.
class SelfReopening : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {
        if (reopened) return;
        delete agent;
        reopened = new CShareAgent(name, "t", this, nullptr);
        ::SetEvent(done);
    }
    std::wstring name;
    CShareAgent* agent = nullptr;
    CShareAgent* reopened = nullptr;
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

TEST_F(ChannelTest, EndpointClosedInsideTheListenerCanBeOpenedAgainThere) {
    // Also after it posted to us: our endpoint then holds its name record
    // open while its connection lives, and that connection outlives the
    // listener call.
    for (const bool posted_first : {false, true}) {
        SCOPED_TRACE(posted_first ? "after a post to us" : "never posted");
        SelfReopening listener;
        listener.name = Unique(L"reopening");
        listener.agent = new CShareAgent(listener.name, "t", &listener, nullptr);
        ASSERT_EQ(listener.agent->init_result(), CShareAgent::InitResult::kOpen);
        if (posted_first) {
            ASSERT_TRUE(
                Post(*listener.agent, listener.agent->FindAgent(self_name_.c_str()), Msg(kPing)));
            Received ping{};
            ASSERT_TRUE(inbox_.WaitFor(kPing, &ping));
            ASSERT_NE(ping.sender, nullptr) << "believed, so its record is held";
        }
        ASSERT_TRUE(Post(*self_, self_->FindAgent(listener.name.c_str()), Msg(kSeq, 0)));
        ASSERT_EQ(::WaitForSingleObject(listener.done, kWaitMs), WAIT_OBJECT_0);
        ASSERT_NE(listener.reopened, nullptr);
        EXPECT_EQ(listener.reopened->init_result(), CShareAgent::InitResult::kOpen);
        delete listener.reopened;
    }
}

// Checks on every call that the endpoint's destructor has not yet returned.
class Guarded : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {
        if (destroyed) ++after_destructor;
        ++calls;
    }
    std::atomic<bool> destroyed{false};
    std::atomic<int> after_destructor{0};
    std::atomic<int> calls{0};
};

TEST_F(ChannelTest, NoDeliveryAfterTheDestructorReturnsUnderLoad) {
    Guarded listener;
    const std::wstring name = Unique(L"guarded");
    auto* agent = new CShareAgent(name, "t", &listener, nullptr);
    ASSERT_EQ(agent->init_result(), CShareAgent::InitResult::kOpen);
    AgentHandle target = self_->FindAgent(name.c_str());
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        for (uint32_t i = 0; !stop; ++i) self_->PutMsg(target, Msg(kSeq, i));
    });
    for (int i = 0; i < 20000 && listener.calls < 100; ++i) ::Sleep(1);
    const int calls_before = listener.calls;
    delete agent;  // while posts keep arriving
    listener.destroyed = true;
    stop = true;
    poster.join();
    EXPECT_GE(calls_before, 100);
    EXPECT_EQ(listener.after_destructor, 0);
}

struct UnloadCase {
    const wchar_t* mode;
};

class UnloadTest : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(UnloadTest, HostEndsPromptlyWithoutACrash) {
    Child host;
    ASSERT_TRUE(host.Start(Beside(L"channel_host.exe"),
                           std::wstring(GetParam().mode) + L" " + Unique(L"dll")));
    EXPECT_EQ(host.Wait(), 0) << "exit code of channel_host "
                              << std::string(GetParam().mode,
                                             GetParam().mode + wcslen(GetParam().mode))
                              << " (-1: still running)";
}

INSTANTIATE_TEST_SUITE_P(Modes, UnloadTest,
                         ::testing::Values(UnloadCase{L"close"}, UnloadCase{L"free-open"},
                                           UnloadCase{L"exit-open"}));

}  // namespace
