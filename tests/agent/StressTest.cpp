// Host threads calling every export while ticks and deliveries run and the
// endpoint is closed and reopened: under ThreadSanitizer this shows that the
// agent's state is guarded and that no operation touches a destroyed endpoint.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

class StressTest : public AgentTest {};

TEST_F(StressTest, ExportsTicksDeliveriesAndReconnectsTogether) {
    constexpr int kRounds = 150;
    Connect();
    HandOverCallbacks();
    QVAP_SetRestartMaxCount(INT32_MAX);
    SetSendMsgReply(0, Message{0, {I64(7)}});
    const uint64_t counts = FnAddr(RecordCounts);
    const uint64_t text = FnAddr(RecordText);
    std::atomic<int> done_hosts{0};

    auto host = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string name = "f" + std::to_string((seed + i) % 5);
            QVAP_StartDownloadFile("u", "a", "b", 1, name.c_str(), "c", 2, "d", i,
                                   FnPtr(RecordCounts), FnPtr(RecordText), nullptr, 3, "e");
            QVAP_CancelDownloadFile("u", name.c_str(), i % 2 == 0, i);
            QVAP_StartUnpatchFile("a", "b", 1, i, nullptr, nullptr);
            QVAP_CancelUnpatchFile("a", i);
            QVAP_CollectCurrentDownloadSpeed("a", "b", i);
            QVAP_CollectShareFile("a", "b", "c");
            QVAP_GetDownloadCompletedSize("a");
            QVAP_SpeedLimitControl(i, L"g");
            QVAP_SetAccount("acc", i);
            QVAP_AddStatisticAttribute("a", "b");
            QVAP_RetryConnect();
            QVAP_NotifyPowerBroadcast();
            QVAP_RunAsAdmin();
            QVAP_SetProcKeepAliveTimeout(10000 + i);
            if (seed == 0 && i % 10 == 5) {
                QVAP_UnInitialize("bye");
                QVAP_Initialize("t", kServicePath, RecordRestart, true);
            }
        }
        ++done_hosts;
    };
    std::thread ticker([&] {
        do {  // at least once, however soon the hosts are done
            AdvanceTicks(15000);
            FireTimers();
            std::this_thread::yield();
        } while (done_hosts.load() < 3);
    });
    std::thread deliverer([&] {
        uint32_t i = 0;
        do {
            switch (i++ % 4) {
                case 0: DeliverFromService(Message{MSG_SERVICE_READY, {}}); break;
                case 1:
                    DeliverFromService(
                        Message{MSG_NOTIFY_COUNTS, {U64(counts), U64(i), U64(1), U64(2), U32(3)}});
                    break;
                case 2:
                    DeliverFromService(Message{MSG_NOTIFY_JSON, {U64(text), U64(i), I32(1)}});
                    break;
                default: DeliverFrom(OtherHandle(), Message{MSG_SERVICE_READY, {}}); break;
            }
            std::this_thread::yield();
        } while (done_hosts.load() < 3);
    });
    std::thread h0(host, 0), h1(host, 1), h2(host, 2);
    h0.join();
    h1.join();
    h2.join();
    ticker.join();
    deliverer.join();

    // Still consistent: one endpoint, which closes; nothing leaked.
    QVAP_Initialize("t", kServicePath, RecordRestart, true);
    EXPECT_EQ(OpenEndpoints(), 1);
    EXPECT_TRUE(QVAP_UnInitialize("bye"));
    EXPECT_EQ(OpenEndpoints(), 0);
    EXPECT_EQ(ArmedTimers(), 0);
    EXPECT_EQ(LeakedHandles(), 0);
    EXPECT_GT(PostedCount(MSG_HEARTBEAT), 0);
    for (const CallRecord& r : Recorder::Take()) {
        EXPECT_TRUE(r.shape == "counts" || r.shape == "text" || r.shape == "restart") << r;
    }
}

// No guard of the agent's is held while it calls the channel: inside every
// find, post, request and value read that the exports, the replay, a
// delivery and the tick make, another thread's export that takes the guard
// completes (a channel that waits for its dispatcher would otherwise wait
// for good).
TEST_F(StressTest, NoGuardIsHeldWhileTheChannelIsCalled) {
    std::mutex m;
    std::string step;                          // what the test thread is doing
    std::set<std::string> probed;              // "step: call"
    std::set<std::string> calls;               // the channel calls probed
    static thread_local bool probing = false;  // the probe's own calls are not probed
    SetChannelCallHook([&](const char* call) {
        if (probing) return;
        std::string where;
        {
            std::lock_guard<std::mutex> lock(m);
            where = step + ": " + call;
            probed.insert(where);
            calls.insert(call);
        }
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> f = finished->get_future();
        std::thread([finished] {
            probing = true;
            QVAP_SetRestartMaxCount(10);  // takes the agent's guard
            finished->set_value();
        }).detach();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "a guard is held inside " << where;
    });
    auto at = [&](const char* name, const std::function<void()>& action) {
        {
            std::lock_guard<std::mutex> lock(m);
            step = name;
        }
        const size_t before = probed.size();
        action();
        std::lock_guard<std::mutex> lock(m);
        EXPECT_GT(probed.size(), before) << name << " made no channel call";
    };
    Connect();
    HandOverCallbacks();  // queued: the service is not ready yet
    at("replay", [&] { Ready(); });
    at("start",
       [] { QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "e"); });
    at("cancel", [] { QVAP_CancelDownloadFile("u", "n", true, 0); });
    at("unpatch", [] { QVAP_StartUnpatchFile("a", "b", 0, 0, nullptr, nullptr); });
    at("cancel unpatch", [] { QVAP_CancelUnpatchFile("a", 0); });
    at("share", [] { QVAP_CollectShareFile("a", "b", "c"); });
    at("completed size", [] { QVAP_GetDownloadCompletedSize("a"); });
    at("speed limit", [] { QVAP_SpeedLimitControl(1, L"g"); });
    at("account", [] { QVAP_SetAccount("a", 1); });
    at("retry", [] { QVAP_RetryConnect(); });
    at("speed", [] { QVAP_CollectCurrentDownloadSpeed("a", "b", 0); });
    at("power", [] { QVAP_NotifyPowerBroadcast(); });
    at("statistic", [] { QVAP_AddStatisticAttribute("a", "b"); });
    at("admin", [] {
        PublishValue(rez::kAdminValueName, "1");
        QVAP_RunAsAdmin();
    });
    at("delivery", [] {
        DeliverFromService(Message{MSG_NOTIFY_COUNTS, {U64(FnAddr(RecordCounts)), U64(1)}});
    });
    at("tick", [] { FireTimers(); });
    at("uninitialize", [] { QVAP_UnInitialize("bye"); });
    SetChannelCallHook(nullptr);
    EXPECT_EQ(calls, (std::set<std::string>{"FindAgent", "GetValue", "PutMsg", "SendMsg"}));
    EXPECT_EQ(Recorder::Take().size(), 1u);  // the delivery's callback ran
}
