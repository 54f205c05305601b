// The service's notifications: the sender check, the four callbacks with
// their argument order, short messages, and the safe form for addresses.
#include <functional>
#include <chrono>
#include <future>
#include <thread>

#include "AgentTestSupport.h"

using namespace fake;

namespace {

// Log checks compare a line's format rather than its finished text, so this string must match the
// agent's format character for character, whatever id was received.
const wchar_t kRecv[] = L"CREZidodoraAgent recv:%x";
const wchar_t kNotHanded[] = L"callback address %x was never handed over by the host; not called";

// Messages carry addresses as 64-bit fields in both the 32-bit and the 64-bit build, so a test
// address is widened before it goes into a U64 field.
uint64_t A(uintptr_t a) { return static_cast<uint64_t>(a); }

// Callbacks return nothing, so the result of the export called inside one comes out through this
// flag. It is set to false before each delivery, so a callback that never ran also shows as a
// failure.
bool g_inner_result = false;
// Has the text callback's shape, so MSG_NOTIFY_TEXT can reach it.
void REZ_STDCALL StartFromCallback(uintptr_t, const char*, int32_t) {
    g_inner_result =
        QVAP_StartDownloadFile("inner", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "e");
}
void REZ_STDCALL UnInitializeFromCallback(uintptr_t, const char*, int32_t) {
    g_inner_result = QVAP_UnInitialize("from callback");
}

}  // namespace

class NotifyTest : public AgentTest {};

// Each row is one message delivered to a fresh, connected agent that already knows the recording
// callbacks. The row states which calls must come out and whether the message may be logged at
// all.
TEST_F(NotifyTest, EachNotificationFromTheServiceCallsItsCallbackWithItsArguments) {
    const uint64_t counts = A(FnAddr(RecordCounts));
    const uint64_t codes = A(FnAddr(RecordCodes));
    const uint64_t text = A(FnAddr(RecordText));
    struct Case {
        const char* name;
        // The sender alone decides whether a message is heard: rows with another handle or nullptr
        // carry well-formed messages and still expect no call and no log line.
        AgentHandle sender;
        // Fields are in wire order. A codes message holds the two 32-bit codes before the two
        // counts, while the callback takes the counts first: 7, -1, 100, 200 is recorded as 100,
        // 200, 7, -1.
        Message msg;
        // A record holds the callback's shape, the user value, two 64-bit counts, two 32-bit
        // values and the text. JSON and plain text share one callback and differ in the first
        // 32-bit value, 1 for JSON and 2 for text. Reading stops at the first field of the wrong
        // kind: after U32(7) in place of an I32, the valid I32(-1) behind it is recorded as 0 too.
        std::vector<CallRecord> calls;
        // True for every message from the service, even one with an unlisted id or without a
        // callback; false when the sender is refused.
        bool recv_line;
    };
    // clang-format off
    const Case cases[] = {
        {"counts", ServiceHandle(),
         {MSG_NOTIFY_COUNTS, {U64(counts), U64(42), U64(100), U64(UINT64_MAX), U32(7)}},
         {{"counts", 42, 100, UINT64_MAX, 7, 0, ""}}, true},
        {"codes: the counts come before the codes", ServiceHandle(),
         {MSG_NOTIFY_CODES, {U64(codes), U64(9), I32(7), I32(-1), U64(100), U64(200)}},
         {{"codes", 9, 100, 200, 7, -1, ""}}, true},
        {"json", ServiceHandle(), {MSG_NOTIFY_JSON, {U64(text), U64(5), I32(1)}},
         {{"text", 5, 0, 0, 1, 0, "{\"dl_use_third_cdn\":1}"}}, true},
        {"json negative", ServiceHandle(), {MSG_NOTIFY_JSON, {U64(text), U64(5), I32(-3)}},
         {{"text", 5, 0, 0, 1, 0, "{\"dl_use_third_cdn\":-3}"}}, true},
        {"text", ServiceHandle(), {MSG_NOTIFY_TEXT, {U64(text), U64(6), Str("h\xC3\xA9llo")}},
         {{"text", 6, 0, 0, 2, 0, "h\xC3\xA9llo"}}, true},
        {"empty text", ServiceHandle(), {MSG_NOTIFY_TEXT, {U64(text), U64(6), Str("")}},
         {{"text", 6, 0, 0, 2, 0, ""}}, true},
        {"short counts: missing fields are 0", ServiceHandle(),
         {MSG_NOTIFY_COUNTS, {U64(counts), U64(42)}}, {{"counts", 42, 0, 0, 0, 0, ""}}, true},
        {"short text: missing text is empty", ServiceHandle(), {MSG_NOTIFY_TEXT, {U64(text)}},
         {{"text", 0, 0, 0, 2, 0, ""}}, true},
        {"wrong kind of a later field keeps its preset", ServiceHandle(),
         {MSG_NOTIFY_CODES, {U64(codes), U64(1), U32(7), I32(-1)}}, {{"codes", 1, 0, 0, 0, 0, ""}}, true},
        {"callback 0: counts", ServiceHandle(), {MSG_NOTIFY_COUNTS, {U64(0), U64(1), U64(2), U64(3), U32(4)}}, {}, true},
        {"callback 0: json", ServiceHandle(), {MSG_NOTIFY_JSON, {U64(0), U64(1), I32(1)}}, {}, true},
        {"missing callback field", ServiceHandle(), {MSG_NOTIFY_TEXT, {}}, {}, true},
        {"unlisted id", ServiceHandle(), {0x3001, {U64(counts)}}, {}, true},
        {"0x2004 is a command, not handled", ServiceHandle(), {MSG_ADD_STATISTIC_ATTRIBUTE, {U64(counts)}}, {}, true},
        {"forged sender", OtherHandle(),
         {MSG_NOTIFY_COUNTS, {U64(counts), U64(42), U64(1), U64(2), U32(3)}}, {}, false},
        {"no sender", nullptr, {MSG_NOTIFY_TEXT, {U64(text), U64(1), Str("x")}}, {}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the callbacks must be known before the delivery, and the logs are
        // cleared last so that the exact counts below cover the delivery alone.
        Fresh();
        Connect();
        HandOverCallbacks();
        ClearLogs();
        // The result is true for a forged sender as well, so it does not show that a message was
        // accepted; only the recorded calls and the log do.
        EXPECT_TRUE(DeliverFrom(c.sender, c.msg));
        EXPECT_EQ(Recorder::Take(), c.calls);
        const std::vector<LogEntry> logs = Logs();
        if (c.recv_line) {
            // Exactly one line also means that a callback of 0, or a missing one, is skipped
            // without the "never handed over" line.
            EXPECT_EQ(logs.size(), 1u);
            // A loop instead of logs[0], because the size check above does not stop the test and
            // the list could be empty.
            for (const LogEntry& l : logs) {
                EXPECT_EQ(l.format, kRecv);
                EXPECT_EQ(l.args[0].type(), CQVOBJ::kInt);
                wchar_t hex[16];
                // The id appears in lower-case hex without a prefix, so 0x3001 gives "recv:3001".
                swprintf(hex, 16, L"%x", c.msg.id);
                EXPECT_EQ(l.text, std::wstring(L"CREZidodoraAgent recv:") + hex);
            }
        } else {
            EXPECT_TRUE(logs.empty());
        }
    }
}

TEST_F(NotifyTest, ForgedReadyChangesNothing) {
    Connect();
    // Queued, since the service is not ready yet. If the forged ready were accepted, this start
    // would be replayed and show up in Posted().
    ASSERT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "e"));
    ClearLogs();
    ASSERT_TRUE(DeliverFrom(OtherHandle(), Message{MSG_SERVICE_READY, {}}));
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(Logs().empty());
    EXPECT_FALSE(Agent().IsServiceReady());
    // With the service's endpoint gone, even its own handle is not heard.
    SetServiceRegistered(false);
    // The sender is compared with the service's currently registered endpoint, so a handle that
    // was right a moment ago no longer counts.
    ASSERT_TRUE(DeliverFromService(Message{MSG_SERVICE_READY, {}}));
    EXPECT_FALSE(Agent().IsServiceReady());
}

TEST_F(NotifyTest, AddressNeverHandedOverIsLoggedAndNotCalled) {
    Connect();
    // Makes the handed-over set non-empty without RecordCounts, so the refusal below concerns this
    // one address and not an empty set.
    QVAP_StartUnpatchFile("a", "b", 0, 0, FnPtr(RecordCodes), nullptr);  // codes only
    ClearLogs();
    const uint64_t counts = A(FnAddr(RecordCounts));
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_COUNTS, {U64(counts), U64(1), U64(2), U64(3), U32(4)}}));
    EXPECT_TRUE(Recorder::Take().empty());
    // The received line comes first and the refusal second, hence index 1 below.
    ASSERT_EQ(Logs().size(), 2u);
    EXPECT_EQ(Logs()[1].format, kNotHanded);
    EXPECT_EQ(Logs()[1].source, L"REZidodoraAgent");
    EXPECT_EQ(Logs()[1].args[0].AsUint(), counts);
    // A start's three host pointers count as handed over, also when queued.
    QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, nullptr, nullptr,
                           FnPtr(RecordCounts), 0, "e");
    // The same message as before now reaches the callback, although the start is still waiting in
    // the queue and its address was given as the third host pointer.
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_COUNTS, {U64(counts), U64(1), U64(2), U64(3), U32(4)}}));
    EXPECT_EQ(Recorder::Take().size(), 1u);
}

// A host that passes a per-request context pointer with every request does
// not grow the handed-over set without bound: the least recently handed-over
// address goes first, and callbacks handed over with every request stay.
TEST_F(NotifyTest, HandedOverSetIsBounded) {
    Connect();
    Ready();
    QVAP_StartUnpatchFile("a", "b", 0, 0, FnPtr(RecordText), nullptr);  // once, first
    // Each request adds one new context address and hands the same two callbacks over again, so
    // the distinct addresses exceed the limit by more than 100 and the oldest must go.
    const size_t requests = CREZidodoraAgent::kMaxHandedOver + 100;
    for (size_t i = 0; i < requests; ++i) {
        // The addresses are distinct and not null: 0x10000, 0x10010, 0x10020 and so on. Repeated
        // ones would not fill the set.
        void* context = reinterpret_cast<void*>(0x10000 + 16 * i);  // never called
        ASSERT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, FnPtr(RecordCounts),
                                           FnPtr(RecordCodes), context, 0, "e"));
    }
    // Equality, not just an upper bound: the set stays full and gives up only as many addresses as
    // it must.
    EXPECT_EQ(Agent().HandedOverCount(), CREZidodoraAgent::kMaxHandedOver);
    ClearLogs();
    ASSERT_TRUE(DeliverFromService(Message{
        MSG_NOTIFY_COUNTS, {U64(A(FnAddr(RecordCounts))), U64(1), U64(2), U64(3), U32(4)}}));
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_TEXT, {U64(A(FnAddr(RecordText))), U64(1), Str("x")}}));
    // RecordCounts is as old as the first request but was renewed by each later one, so it
    // survives. Dropping by first hand-over instead would lose it.
    EXPECT_EQ(Recorder::Take(), (std::vector<CallRecord>{{"counts", 1, 2, 3, 4, 0, ""}}));
    EXPECT_EQ(CountLogs(kNotHanded),
              1);  // the text callback, handed over least recently, was dropped
}

TEST_F(NotifyTest, UpperHalvesAreIgnoredIn32BitProcesses) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "host pointers are 32-bit only in the 32-bit build";
    Connect();
    HandOverCallbacks();
    const uint64_t counts = A(FnAddr(RecordCounts));
    // Only the callback and user fields are cut to 32 bits: 0xFFFFFFFF0000002A arrives as 0x2A,
    // which is 42. The counts stay 64 bits wide.
    ASSERT_TRUE(DeliverFromService(Message{MSG_NOTIFY_COUNTS,
                                           {U64((uint64_t{0xABCD} << 32) | counts),
                                            U64(0xFFFFFFFF0000002Aull), U64(1), U64(2), U32(3)}}));
    EXPECT_EQ(Recorder::Take(), (std::vector<CallRecord>{{"counts", 42, 1, 2, 3, 0, ""}}));
    // Low 32 bits 0, upper half not: nothing is called.
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_COUNTS, {U64(uint64_t{1} << 32), U64(1), U64(1), U64(2), U32(3)}}));
    EXPECT_TRUE(Recorder::Take().empty());
}

TEST_F(NotifyTest, CallbackMayCallExports) {
    Connect();
    Ready();
    // The two pointer arguments of an unpatch request serve here only to hand both callbacks over.
    QVAP_StartUnpatchFile("a", "b", 0, 0, FnPtr(StartFromCallback),
                          FnPtr(UnInitializeFromCallback));
    // Removes what the setup posted, so the counts below belong to the callbacks.
    ClearPosted();
    g_inner_result = false;
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_TEXT, {U64(A(FnAddr(StartFromCallback))), U64(0), Str("")}}));
    EXPECT_TRUE(g_inner_result);  // a start from inside a callback after ready is sent at once
    EXPECT_EQ(PostedCount(MSG_START_DOWNLOAD), 1);
    // Closing the endpoint from inside its own delivery.
    g_inner_result = false;
    // The delivery must still return normally after the callback has closed the endpoint it came
    // through.
    ASSERT_TRUE(DeliverFromService(
        Message{MSG_NOTIFY_TEXT, {U64(A(FnAddr(UnInitializeFromCallback))), U64(0), Str("")}}));
    EXPECT_TRUE(g_inner_result);
    EXPECT_EQ(OpenEndpoints(), 0);
    // The service is still told about the shutdown, even when it is requested from inside a
    // callback.
    EXPECT_EQ(PostedCount(MSG_UNINITIALIZE), 1);
}

TEST_F(NotifyTest, ReadyWithEmptyQueueWritesItsLineWithZero) {
    Connect();
    Ready();
    // A single line: the ready message writes its own line in place of the general "recv" one.
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_EQ(Logs()[0].text, L"Assistant进程初始化完成 start_task_list_ size:0");
    EXPECT_EQ(Logs()[0].args[0].type(), CQVOBJ::kUint);
    EXPECT_TRUE(Posted().empty());
}

// The service may write as soon as our name is registered, before the
// endpoint's constructor has returned: that message waits for Init.
TEST_F(NotifyTest, ReadyArrivingWhileTheEndpointIsConstructedIsNotLost) {
    AddProcess(rez::kServiceImageName, 1);
    // Declared outside the hook so that it outlives the constructor and can be joined once
    // Initialize has returned.
    std::thread early;
    std::promise<void> delivered;
    SetConstructHook([&] {
        // Needs its own thread: the delivery waits for Init, which cannot run until this hook and
        // the constructor have returned, so delivering here directly would block for good.
        early = std::thread([&] {
            DeliverFromService(Message{MSG_SERVICE_READY, {}});
            delivered.set_value();
        });
        // Held here, the delivery waits for Init; a dropped one returns at
        // once. Either way the constructor goes on after at most 2 s.
        delivered.get_future().wait_for(std::chrono::seconds(2));
    });
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, nullptr, true));
    // Join before the check, since the held delivery may finish only after Initialize has
    // returned. The thread also uses locals of this test by reference.
    early.join();
    SetConstructHook(nullptr);
    EXPECT_TRUE(Agent().IsServiceReady());
}

// Only requests that were sent or queued hand their pointers over; refused
// ones do not, whatever they carried.
TEST_F(NotifyTest, RefusedRequestsHandNothingOver) {
    struct Case {
        const char* name;
        std::function<bool()> refused;
        // True when the call must come before Connect(); this also shows that initialising later
        // does not bring the refused pointer back.
        bool before_initialize = false;
    };
    // clang-format off
    const Case cases[] = {
        {"start before Initialize",
         [] { return QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, FnPtr(RecordCounts), 0, 0, 0, "e"); },
         true},
        {"start with a null text",
         [] { return QVAP_StartDownloadFile("u", nullptr, "", 0, "n", "t", 0, "", 0, FnPtr(RecordCounts), 0, 0, 0, "e"); }},
        {"unpatch with a null text", [] { return QVAP_StartUnpatchFile(nullptr, "b", 0, 0, FnPtr(RecordCounts), 0); }},
        {"unpatch the channel refuses",
         [] {
             // Makes the channel decline this one post. It is switched back before returning so
             // that the failure does not reach the steps that follow.
             SetPutMsgResult(false);
             const bool r = QVAP_StartUnpatchFile("a", "b", 0, 0, FnPtr(RecordCounts), 0);
             SetPutMsgResult(true);
             return r;
         }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.before_initialize) {
            EXPECT_FALSE(c.refused());
        }
        Connect();
        if (!c.before_initialize) {
            EXPECT_FALSE(c.refused());
        }
        ClearLogs();
        EXPECT_TRUE(DeliverFromService(Message{
            MSG_NOTIFY_COUNTS, {U64(A(FnAddr(RecordCounts))), U64(1), U64(2), U64(3), U32(4)}}));
        EXPECT_TRUE(Recorder::Take().empty());
        // The line proves that the message was heard and its address looked up; without it, a
        // message that was simply dropped would pass as well.
        EXPECT_EQ(CountLogs(kNotHanded), 1);
    }
}

namespace {
// A __cdecl callback of every shape (in the 32-bit build; the native build
// has one convention), called through the guard many times over: a stack
// pointer left off by the callee's convention would not survive it.
void REZ_CDECL CdeclCounts(uintptr_t user, uint64_t c1, uint64_t c2, uint32_t c3) {
    RecordCounts(user, c1, c2, c3);
}
// Takes the counts before the codes, as the callback does, and not in the order of the message.
void REZ_CDECL CdeclCodes(uintptr_t user, uint64_t c1, uint64_t c2, int32_t a, int32_t b) {
    RecordCodes(user, c1, c2, a, b);
}
void REZ_CDECL CdeclText(uintptr_t user, const char* text, int32_t kind) {
    RecordText(user, text, kind);
}
}  // namespace

TEST_F(NotifyTest, CdeclCallbacksOfEveryShapeKeepTheLibraryWorking) {
    Connect();
    HandOver(FnPtr(CdeclCounts), FnPtr(CdeclCodes), FnPtr(CdeclText));
    const uint64_t counts = A(FnAddr(CdeclCounts)), codes = A(FnAddr(CdeclCodes)),
                   text = A(FnAddr(CdeclText));
    // The user values 1 to 4 tell the four calls apart, so the comparison also checks that they
    // came in the order sent.
    const std::vector<CallRecord> expected = {
        {"counts", 1, 10, UINT64_MAX, 7, 0, ""},
        {"codes", 2, 100, 200, 7, -1, ""},
        {"text", 3, 0, 0, 1, 0, "{\"dl_use_third_cdn\":5}"},
        {"text", 4, 0, 0, 2, 0, "x"},
    };
    // Each round makes four calls, 8000 in total, so even a small stack error per call would add
    // up.
    for (int round = 0; round < 2000; ++round) {
        ASSERT_TRUE(DeliverFromService(
            Message{MSG_NOTIFY_COUNTS, {U64(counts), U64(1), U64(10), U64(UINT64_MAX), U32(7)}}));
        ASSERT_TRUE(DeliverFromService(
            Message{MSG_NOTIFY_CODES, {U64(codes), U64(2), I32(7), I32(-1), U64(100), U64(200)}}));
        ASSERT_TRUE(DeliverFromService(Message{MSG_NOTIFY_JSON, {U64(text), U64(3), I32(5)}}));
        ASSERT_TRUE(DeliverFromService(Message{MSG_NOTIFY_TEXT, {U64(text), U64(4), Str("x")}}));
        // Taking the records also empties the recorder, so every round is compared with the same
        // four calls. ASSERT stops at the first round that differs.
        ASSERT_EQ(Recorder::Take(), expected) << "round " << round;
    }
    // An ordinary export must still work after all those calls.
    EXPECT_TRUE(QVAP_RetryConnect());
}
