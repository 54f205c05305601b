// Start and cancel with the pending queue: append, delete, replay.
#include <atomic>
#include <functional>
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

namespace {

const wchar_t kNotReady[] = L"Assistant进程尚未初始化完成 url:%s,full_name:%s";
const wchar_t kDeleted[] = L"delete task from task_list ,full_name:%s";

bool Start(const char* url, const char* full_name, int host_value = 0) {
    return QVAP_StartDownloadFile(url, "a", "b", 11, full_name, "c", 22, "d", host_value,
                                  reinterpret_cast<void*>(0x80000001u), reinterpret_cast<void*>(2),
                                  reinterpret_cast<void*>(3), 33, "e");
}

// The url of every start the service received, in order.
std::vector<std::string> SentUrls() {
    std::vector<std::string> urls;
    for (const Message& m : Posted()) {
        if (m.id == MSG_START_DOWNLOAD) urls.push_back(m.fields.at(1).str);
    }
    return urls;
}

// The starts and cancels the service received, in order, by url and
// full_name respectively.
std::vector<std::string> StartsAndCancels() {
    std::vector<std::string> out;
    for (const Message& m : Posted()) {
        if (m.id == MSG_START_DOWNLOAD) out.push_back("start " + m.fields.at(1).str);
        if (m.id == MSG_CANCEL_DOWNLOAD) out.push_back("cancel " + m.fields.at(1).str);
    }
    return out;
}

}  // namespace

class QueueTest : public AgentTest {};

// A start or cancel made on another thread while the ready notification
// replays the queue goes out after the queued starts.
TEST_F(QueueTest, StartOrCancelDuringTheReplayWaitsForIt) {
    struct Case {
        const char* name;
        std::function<void()> action;
        std::vector<std::string> posted;
    };
    const Case cases[] = {
        {"cancel of a queued start: removes it, goes behind",
         [] { QVAP_CancelDownloadFile("u", "b", true, 0); },
         {"start A", "cancel b"}},
        {"cancel of a start being sent",
         [] { QVAP_CancelDownloadFile("u", "a", true, 0); },
         {"start A", "start B", "cancel a"}},
        {"a new start", [] { Start("N", "n"); }, {"start A", "start B", "start N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect();
        EXPECT_TRUE(Start("A", "a"));
        EXPECT_TRUE(Start("B", "b"));
        std::atomic<bool> hooked{false};
        Latch done;
        std::thread other;
        SetSendHook([&] {
            if (hooked.exchange(true)) return;  // inside the replay's first send
            other = std::thread([&] {
                c.action();
                done.Open();
            });
            // Were the action not held back until the replay ends, it would
            // be sent here, ahead of the queued starts. Held back, it cannot
            // finish, and this wait ends at its bound.
            done.WaitOpen(1);
        });
        Ready();
        if (other.joinable()) other.join();
        SetSendHook(nullptr);
        EXPECT_EQ(StartsAndCancels(), c.posted);
    }
}

// The not-ready line comes before the append: a start whose line cannot be
// written reports false and is not queued either.
TEST_F(QueueTest, StartWhoseNotReadyLineFailsIsNeitherQueuedNorSent) {
    Connect();
    ThrowBadAllocOnce("Log");
    EXPECT_FALSE(Start("A", "a"));
    Ready();
    EXPECT_TRUE(SentUrls().empty());
}

// A ready notification whose line cannot be written leaves the service not
// ready and the queue as it was: the next one replays it.
TEST_F(QueueTest, ReadyWhoseLineFailsLeavesTheQueueForTheNextReady) {
    Connect();
    EXPECT_TRUE(Start("A", "a"));
    ThrowBadAllocOnce("Log");
    Ready();
    EXPECT_TRUE(SentUrls().empty());
    EXPECT_TRUE(Start("B", "b"));  // still queued: not ready
    Ready();
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(QueueTest, StartsQueuedBeforeReadyAreSentInOrderThenTheQueueIsEmpty) {
    Connect();
    EXPECT_TRUE(Start("A", "a"));
    EXPECT_TRUE(Start("B", "b"));
    EXPECT_TRUE(Start("C", "c"));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(CountLogs(kNotReady), 3);
    Ready();
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"A", "B", "C"}));
    const LogEntry ready = Logs().back();
    EXPECT_EQ(ready.text, L"Assistant进程初始化完成 start_task_list_ size:3");
    // A second ready sends nothing and writes nothing.
    ClearPosted();
    ClearLogs();
    Ready();
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(Logs().empty());
}

TEST_F(QueueTest, ReplayedStartHasTheLayoutOfAStartSentAtOnce) {
    Connect();
    EXPECT_TRUE(Start("u", "n", -5));
    Ready();
    const Message replayed = Posted().at(0);
    ClearPosted();
    EXPECT_TRUE(Start("u", "n", -5));  // ready now: sent at once
    EXPECT_EQ(Posted().at(0), replayed) << Describe(Posted().at(0)) << "\n" << Describe(replayed);
    EXPECT_EQ(replayed.fields.at(10), I64(0x80000001LL));  // host_pointer_1 zero-extended
    EXPECT_EQ(replayed.fields.at(12), I64(3));             // host_pointer_3 travels too
}

TEST_F(QueueTest, CancelDeletesTheOldestQueuedStartOfExactlyThatFullName) {
    struct Case {
        const char* name;
        std::vector<const char*> queued;  // full names; url = "q<i>"
        std::vector<const char*> cancels;
        std::vector<std::string> sent;  // urls sent at ready
        int delete_lines;
    };
    const Case cases[] = {
        {"duplicate full_name: one cancel deletes the older only", {"x", "x"}, {"x"}, {"q1"}, 1},
        {"duplicate full_name: two cancels delete both", {"x", "x"}, {"x", "x"}, {}, 2},
        {"case differs", {"File.bin"}, {"file.bin"}, {"q0"}, 0},
        {"one trailing character more", {"File.bin"}, {"File.bin "}, {"q0"}, 0},
        {"one trailing character less", {"File.bin"}, {"File.bi"}, {"q0"}, 0},
        {"middle of three", {"a", "b", "c"}, {"b"}, {"q0", "q2"}, 1},
        {"null full_name matches nothing", {"a"}, {nullptr}, {"q0"}, 0},
        {"empty queue", {}, {"a"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect();
        for (size_t i = 0; i < c.queued.size(); ++i) {
            EXPECT_TRUE(Start(("q" + std::to_string(i)).c_str(), c.queued[i]));
        }
        for (const char* name : c.cancels) QVAP_CancelDownloadFile("u", name, true, 0);
        // The cancel command itself went out for every non-null name.
        int cancels_sent = 0;
        for (const char* name : c.cancels) cancels_sent += name ? 1 : 0;
        EXPECT_EQ(PostedCount(MSG_CANCEL_DOWNLOAD), cancels_sent);
        EXPECT_EQ(CountLogs(kDeleted), c.delete_lines);
        Ready();
        EXPECT_EQ(SentUrls(), c.sent);
    }
}

TEST_F(QueueTest, DeletionLineShowsTheDecodedName) {
    Connect();
    ASSERT_TRUE(Start("u", "\xE6\x96\x87\xE4\xBB\xB6.bin"));
    EXPECT_TRUE(QVAP_CancelDownloadFile("u", "\xE6\x96\x87\xE4\xBB\xB6.bin", false, 0));
    const LogEntry line = Logs().back();
    EXPECT_EQ(line.text, L"delete task from task_list ,full_name:\x6587\x4EF6.bin");
    EXPECT_EQ(line.source, L"REZidodoraAgent");
    EXPECT_EQ(line.level, 0);
}

TEST_F(QueueTest, CancelWhileReadyLeavesTheQueueAlone) {
    Connect();
    Ready();
    EXPECT_TRUE(QVAP_CancelDownloadFile("u", "n", true, 0));
    EXPECT_EQ(CountLogs(kDeleted), 0);
}

TEST_F(QueueTest, CancelWithoutEndpointStillDeletesAndReportsFalse) {
    Connect();
    ASSERT_TRUE(Start("u", "n"));
    SetServiceRegistered(false);
    EXPECT_FALSE(QVAP_CancelDownloadFile("u", "n", true, 0));
    EXPECT_EQ(CountLogs(kDeleted), 1);
}

TEST_F(QueueTest, StartBeforeInitializeIsRefusedWithItsLine) {
    EXPECT_FALSE(Start("http://x/\xC3\xA9", "\xC3\xA9.bin"));
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_EQ(Logs()[0].text, L"Assistant进程尚未初始化完成 url:http://x/\xE9,full_name:\xE9.bin");
    EXPECT_EQ(Logs()[0].source, L"REZidodoraAdapterAPI");
    Connect();
    Ready();
    EXPECT_TRUE(SentUrls().empty());  // nothing was held
}

TEST_F(QueueTest, NullTextWhileNotReadyIsRefusedAndNeverQueued) {
    Connect();
    EXPECT_FALSE(
        QVAP_StartDownloadFile("u", nullptr, "b", 0, "n", "c", 0, "d", 0, 0, 0, 0, 0, "e"));
    EXPECT_FALSE(
        QVAP_StartDownloadFile("u", "a", "b", 0, "n", "c", 0, nullptr, 0, 0, 0, 0, 0, "e"));
    EXPECT_FALSE(
        QVAP_StartDownloadFile(nullptr, "a", "b", 0, nullptr, "c", 0, "d", 0, 0, 0, 0, 0, "e"));
    // The not-ready line is written for each, a null url or name shown empty.
    EXPECT_EQ(CountLogs(kNotReady), 3);
    EXPECT_EQ(Logs().back().text, L"Assistant进程尚未初始化完成 url:,full_name:");
    Ready();
    EXPECT_TRUE(SentUrls().empty());
}

TEST_F(QueueTest, ReadyAfterUnInitializeAndInitializeIsIgnoredWhenStillReady) {
    Connect();
    Ready();
    QVAP_UnInitialize("bye");
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
    ClearPosted();
    EXPECT_TRUE(Start("now", "n"));  // still ready: sent at once
    EXPECT_EQ(SentUrls(), std::vector<std::string>{"now"});
    ClearLogs();
    Ready();
    EXPECT_TRUE(Logs().empty());
}

// A replayed start the channel declines stays queued, whatever its reason,
// and goes, as it was queued, once the channel takes it.
TEST_F(QueueTest, ADeclinedReplayKeepsTheStartWhateverTheReason) {
    for (CShareAgent::PostResult reason : kPostFailures) {
        SCOPED_TRACE(PostResultName(reason));
        Fresh();
        Connect(RecordRestart, "tag-r");
        EXPECT_TRUE(Start("A", "a", -5));
        SetPutMsgResult(reason);
        Ready();
        EXPECT_TRUE(Posted().empty());
        SetPutMsgResult(true);
        FireTimers();
        const rez::StartDownload expected{"tag-r", "A", "a",        "b", 11, "a", "c", 22,
                                          "d",     -5,  0x80000001, 2,   3,  33,  "e"};
        std::vector<Message> starts;
        for (const Message& m : Posted()) {
            if (m.id == MSG_START_DOWNLOAD) starts.push_back(m);
        }
        EXPECT_EQ(starts, std::vector<Message>{Wire(expected)});
    }
}

// A start the channel refuses during the replay (its window to a busy
// service is full) does not stop the service being ready, and nothing waits
// for a further ready notification, which a service need not send: the rest
// goes, in order, as soon as the channel takes it again; new starts queue
// behind it, a cancel still removes a queued start.
TEST_F(QueueTest, RefusedReplayResumesWithoutAnotherReady) {
    Connect();
    ASSERT_TRUE(Start("A", "a"));
    ASSERT_TRUE(Start("B", "b"));
    ASSERT_TRUE(Start("C", "c"));
    std::atomic<int> posts{0};
    SetSendHook([&] {
        if (++posts == 2) SetPutMsgResult(false);  // the channel takes A, refuses B
    });
    Ready();
    SetSendHook(nullptr);
    EXPECT_EQ(SentUrls(), std::vector<std::string>{"A"});
    EXPECT_TRUE(Agent().IsServiceReady());
    EXPECT_EQ(ArmedTimers(), 2);        // the tick, and the replay's retry
    EXPECT_EQ(LastTimerPeriod(), 20u);  // retried every 20 ms
    EXPECT_TRUE(Start("D", "d"));       // behind the rest
    EXPECT_TRUE(QVAP_CancelDownloadFile("u", "c", true, 0));
    EXPECT_EQ(CountLogs(kDeleted), 1);
    EXPECT_EQ(CountLogs(kNotReady), 3);  // only the three made before ready
    FireTimers();                        // still refused: kept, in order
    EXPECT_EQ(SentUrls(), std::vector<std::string>{"A"});
    SetPutMsgResult(true);                          // the window opens
    QVAP_CollectCurrentDownloadSpeed("x", "y", 0);  // the service is ready
    EXPECT_EQ(PostedCount(MSG_COLLECT_DOWNLOAD_SPEED), 1);
    FireTimers();
    EXPECT_EQ(StartsAndCancels(),
              (std::vector<std::string>{"start A", "start B", "start D", "cancel c"}));
    EXPECT_EQ(ArmedTimers(), 1);   // the retry stops once the replay has ended
    EXPECT_TRUE(Start("E", "e"));  // sent at once again
    EXPECT_EQ(SentUrls().back(), "E");
}

// A replay that waits for the channel goes on after QVAP_UnInitialize and
// QVAP_Initialize (the service still counts as ready, as after any
// re-initialisation), instead of holding every later start behind it.
TEST_F(QueueTest, StalledReplayGoesOnAfterReinitialising) {
    Connect();
    ASSERT_TRUE(Start("A", "a"));
    SetPutMsgResult(false);
    Ready();
    QVAP_UnInitialize("bye");
    EXPECT_EQ(ArmedTimers(), 0);
    SetPutMsgResult(true);
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
    EXPECT_TRUE(Start("B", "b"));
    FireTimers();
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"A", "B"}));
}

// A relaunch while the replay waits for the channel ends the replay; what is
// left is replayed at the new service's ready notification.
TEST_F(QueueTest, RelaunchDuringAStalledReplayLeavesTheRestForTheNextReady) {
    Connect();
    ASSERT_TRUE(Start("A", "a"));
    ASSERT_TRUE(Start("B", "b"));
    SetPutMsgResult(false);
    Ready();
    ASSERT_EQ(ArmedTimers(), 2);
    Reset();
    SetServiceRegistered(false);  // vanished: the tick relaunches it
    SetPutMsgResult(false);
    FireTimers();
    EXPECT_EQ(g_restart_count, 1);
    EXPECT_FALSE(Agent().IsServiceReady());
    EXPECT_EQ(ArmedTimers(), 1);
    SetServiceRegistered(true);
    SetPutMsgResult(true);
    EXPECT_TRUE(SentUrls().empty());
    Ready();
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"A", "B"}));
}

// A start that could never be sent is refused when it is made.
TEST_F(QueueTest, OversizedStartIsRefusedInsteadOfQueued) {
    Connect();
    const std::string huge(CShareMsg::kMaxMessageBytes, 'x');
    EXPECT_FALSE(
        QVAP_StartDownloadFile("u", huge.c_str(), "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "e"));
    EXPECT_TRUE(Start("A", "a"));
    Ready();
    EXPECT_EQ(SentUrls(), std::vector<std::string>{"A"});
}

// While the replay posts, no lock that an export needs is held: a cancel, a
// start and a setter from another thread complete inside one post of the
// replay (one that would take the channel's whole bound, then fail). The
// start and the cancel go behind the queued starts.
TEST_F(QueueTest, ExportsDoNotWaitForAReplayPost) {
    Connect();
    ASSERT_TRUE(Start("A", "a"));
    ASSERT_TRUE(Start("B", "b"));
    std::atomic<bool> hooked{false};
    bool others_done = false;
    bool cancel_result = false, start_result = false;
    Latch done;
    std::thread other;
    SetSendHook([&] {
        if (hooked.exchange(true)) return;
        other = std::thread([&] {
            cancel_result = QVAP_CancelDownloadFile("u", "a", true, 0);
            start_result = Start("N", "n");
            QVAP_SetRestartMaxCount(3);
            done.Open();
        });
        others_done = done.WaitOpen(20);  // held here, a lock across the post would stop them
        SetPutMsgResult(false);           // and then the peer does not take the post
    });
    Ready();
    SetSendHook(nullptr);
    if (other.joinable()) other.join();
    EXPECT_TRUE(others_done);
    EXPECT_TRUE(cancel_result);
    EXPECT_TRUE(start_result);
    EXPECT_TRUE(Posted().empty());
    SetPutMsgResult(true);
    FireTimers();  // the replay resumes once the channel takes its posts
    EXPECT_EQ(StartsAndCancels(),
              (std::vector<std::string>{"start A", "start B", "cancel a", "start N"}));
}

// The handed-over set keeps the 1024 addresses handed over most recently: one
// handed over again counts from then on.
TEST_F(QueueTest, HandedOverSetKeepsThe1024LastHandedOver) {
    Connect();
    Ready();
    auto hand_over = [](void* p) {
        ASSERT_TRUE(QVAP_StartUnpatchFile("a", "b", 0, 0, p, nullptr));
    };
    hand_over(FnPtr(RecordCounts));
    for (uintptr_t i = 0; i < 1023; ++i) hand_over(reinterpret_cast<void*>(0x10000 + 16 * i));
    EXPECT_EQ(Agent().HandedOverCount(), 1024u);
    hand_over(FnPtr(RecordCounts));               // now the most recent
    hand_over(reinterpret_cast<void*>(0x90000));  // the least recent goes: 0x10000
    EXPECT_EQ(Agent().HandedOverCount(), 1024u);
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_COUNTS, {U64(FnAddr(RecordCounts)), U64(1), U64(2), U64(3), U32(4)}}));
    EXPECT_EQ(Recorder::Take(), (std::vector<CallRecord>{{"counts", 1, 2, 3, 4, 0, ""}}));
}

// QVAP_UnInitialize while the service does not read what the replay posted:
// the close waits until it has read it, so the next endpoint's posts come
// after it. A service that dies meanwhile loses what its pipe held; what was
// still queued goes to the next endpoint all the same.
TEST_F(QueueTest, ReinitialisingWhileTheServiceDoesNotReadKeepsTheOrder) {
    struct Case {
        const char* name;
        bool reads;  // within the close's wait
        std::vector<std::string> received;
    };
    // clang-format off
    const Case cases[] = {
        {"the service reads again", true,  {"A", "B", "C", "D", "N"}},
        {"the service dies",        false, {"C", "D", "N"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect();
        for (const char* url : {"A", "B", "C", "D"}) ASSERT_TRUE(Start(url, url));
        SetServiceReading(false);
        SetServicePipeFrames(2);
        Ready();  // A and B wait in the pipe, C stalls
        EXPECT_EQ(UnreadCount(), 2);
        SetFlushHook([&] {
            if (c.reads) {
                SetServiceReading(true);
            } else {
                DropUnread();
                SetServiceReading(true);  // the new service reads
            }
        });
        QVAP_UnInitialize("bye");
        SetFlushHook(nullptr);
        ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
        EXPECT_TRUE(Agent().IsServiceReady());  // closing never makes it not ready
        EXPECT_TRUE(Start("N", "n"));
        FireTimers();
        EXPECT_EQ(SentUrls(), c.received);
    }
}

// A stall that nothing can end is not a queue: with the service's endpoint
// and process gone and no relaunch left, what was held is dropped, the retry
// stops and starts and cancels return false; with a relaunch left it is
// kept for the new service.
TEST_F(QueueTest, AStallNothingCanEndIsNoQueue) {
    struct Case {
        const char* name;
        int budget;
        bool process;  // a service process still runs
        bool held;
    };
    // clang-format off
    const Case cases[] = {
        {"no relaunch left, no process", 0, false, false},
        {"a relaunch left",              3, false, true},
        {"a process still runs",         0, true,  true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect();
        QVAP_SetRestartMaxCount(c.budget);
        ASSERT_TRUE(Start("A", "a"));
        SetPutMsgResult(false);
        Ready();  // stalled on A
        SetPutMsgResult(true);
        SetServiceRegistered(false);
        SetServiceWindowAlive(false);
        if (!c.process) EndProcesses(rez::kServiceImageName);
        FireTimers();
        EXPECT_EQ(Agent().QueuedCount(), c.held ? 1u : 0u);
        if (!c.held) {
            EXPECT_EQ(ArmedTimers(), 1);  // the tick only
            EXPECT_FALSE(Start("B", "b"));
            EXPECT_FALSE(QVAP_CancelDownloadFile("u", "a", true, 0));
            EXPECT_EQ(Agent().QueuedCount(), 0u);
        } else {
            EXPECT_TRUE(Start("B", "b"));
            EXPECT_EQ(Agent().QueuedCount(), 2u);
        }
    }
}
