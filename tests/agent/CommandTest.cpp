// The fourteen commands as the service receives them, and their failures.
#include <climits>
#include <functional>

#include "AgentTestSupport.h"

using namespace fake;

namespace {

// Makes a pointer argument out of a plain number. The tests use it only as a value to be carried
// in a message, so it need not point at anything.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

// What a command's call reports.
enum Result {
    kBool,        // true when sent, false when not
    kNone,        // a void export: only the message tells
    kAlwaysTrue,  // QVAP_UnInitialize
};

// One row of the command table. Several tests run the same rows under different conditions, so a
// call must not depend on an earlier row and must report success as 1.
struct Command {
    const char* name;
    std::function<int64_t()> call;  // the export (or the tick's send operation)
    Message expected;               // what the service receives
    bool request = false;           // sent with SendMsg and waits for a reply
    Result result = kBool;
};

// Every command once, with the widening edge values.
std::vector<Command> Commands() {
    const uint64_t two32_plus_2 = (uint64_t{1} << 32) + 2;
    return {
        {"heartbeat",
         [] {
             return int64_t{WasPosted(CSingleton<CREZidodoraAgent>::Instance().HeartbeatNotify())};
         },
         {MSG_HEARTBEAT, {WStr(L"HostApp")}}},
        {"start download",
         [=] {
             return int64_t{QVAP_StartDownloadFile("http://h/\xE6\x96\x87.bin", "t1", "t2",
                                                   two32_plus_2, "dir/\xE6\x96\x87.bin", "t3",
                                                   UINT64_MAX, "t4", -1, P(0x80000000u),
                                                   P(0xFFFFFFFFu), P(1), 0xFFFFFFFFu, "t5")};
         },
         {MSG_START_DOWNLOAD,
          {Str("tag-1"), Str("http://h/\xE6\x96\x87.bin"), Str("t1"), Str("t2"), U64(two32_plus_2),
           Str("dir/\xE6\x96\x87.bin"), Str("t3"), U64(UINT64_MAX), Str("t4"), I64(-1),
           I64(0x80000000LL), I64(0xFFFFFFFFLL), I64(1), U32(0xFFFFFFFFu), Str("t5")}}},
        {"cancel download true",
         [] { return int64_t{QVAP_CancelDownloadFile("u", "n", true, INT_MIN)}; },
         {MSG_CANCEL_DOWNLOAD, {Str("u"), Str("n"), U32(1), I64(INT64_C(-2147483648))}}},
        {"cancel download false",
         [] { return int64_t{QVAP_CancelDownloadFile("u", "n", false, 7)}; },
         {MSG_CANCEL_DOWNLOAD, {Str("u"), Str("n"), U32(0), I64(7)}}},
        {"start unpatch",
         [=] {
             return int64_t{
                 QVAP_StartUnpatchFile("p1", "p2", two32_plus_2, INT_MIN, P(0x80000000u), P(0))};
         },
         {MSG_START_UNPATCH,
          {Str("p1"), Str("p2"), U64(two32_plus_2), I64(INT64_C(-2147483648)), I64(0x80000000LL),
           I64(0)}}},
        {"cancel unpatch",
         [] { return int64_t{QVAP_CancelUnpatchFile("p1", -1)}; },
         {MSG_CANCEL_UNPATCH, {Str("p1"), I64(-1)}}},
        {"collect share file",
         [] { return int64_t{QVAP_CollectShareFile("a", "b", "\xFF\xFE")}; },
         {MSG_COLLECT_SHARE_FILE, {Str("a"), Str("b"), Str("\xFF\xFE")}}},
        {"uninitialize",
         [] { return int64_t{QVAP_UnInitialize("bye")}; },
         {MSG_UNINITIALIZE, {Str("bye")}},
         false,
         kAlwaysTrue},
        {"completed size",
         [] { return int64_t{QVAP_GetDownloadCompletedSize("f") == (int64_t{1} << 40)}; },
         {MSG_GET_COMPLETED_SIZE, {Str("f")}},
         true},
        {"speed limit",
         [] { return int64_t{QVAP_SpeedLimitControl(-1, L"g1;\x6E38\x620F")}; },
         {MSG_SPEED_LIMIT_CONTROL, {I32(-1), WStr(L"g1;\x6E38\x620F")}}},
        {"set account",
         [] { return int64_t{QVAP_SetAccount("\xE8\xB4\xA6Zo\xC3\xAB", 0xFFFFFFFFu)}; },
         {MSG_SET_ACCOUNT, {WStr(L"\x8D26Zo\xEB"), U32(0xFFFFFFFFu)}}},
        {"retry connect", [] { return int64_t{QVAP_RetryConnect()}; }, {MSG_RETRY_CONNECT, {}}},
        {"collect speed",
         [] {
             QVAP_CollectCurrentDownloadSpeed("s1", "s2", INT_MIN);
             return int64_t{1};
         },
         {MSG_COLLECT_DOWNLOAD_SPEED, {Str("s1"), Str("s2"), I64(INT64_C(-2147483648))}},
         false,
         kNone},
        {"power broadcast",
         [] { return int64_t{QVAP_NotifyPowerBroadcast()}; },
         {MSG_POWER_BROADCAST, {}}},
        {"statistic attribute",
         [] { return int64_t{QVAP_AddStatisticAttribute("caf\xE9", "\x80 1")}; },
         {MSG_ADD_STATISTIC_ATTRIBUTE, {WStr(L"caf\xE9"), WStr(L"\x20AC 1")}}},
    };
}

// Commands that wait for a reply are recorded apart from posted ones, so a test has to look in the
// list that fits the row.
std::vector<Message> Received(bool request) { return request ? Requests() : Posted(); }

}  // namespace

// Gives the command tests their own suite name. The agent and the fake platform still come fresh
// from AgentTest for each test.
class CommandTest : public AgentTest {};

TEST_F(CommandTest, EachCommandArrivesWithItsFieldsKindsAndValues) {
    for (const Command& c : Commands()) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Each row gets its own connected and ready agent, because the uninitialize row closes the
        // connection and would spoil the rows after it. Readiness is needed too, since the
        // collect-speed command is dropped without it.
        Connect();
        Ready();
        // Leaves only the command's own message to be counted below.
        ClearPosted();
        // Serves the completed-size row, whose call gives 1 only if the full 2^40 comes back. That
        // value does not fit in 32 bits, so a truncated reply would fail.
        SetSendMsgReply(0, Message{0, {I64(int64_t{1} << 40)}});
        const int64_t result = c.call();
        if (c.result != kNone) {
            EXPECT_EQ(result, 1);
        }
        const std::vector<Message> got = Received(c.request);
        EXPECT_EQ(got.size(), 1u);
        // A loop and not an index, since the size check above lets the test go on with an empty
        // list.
        for (const Message& m : got)
            EXPECT_EQ(m, c.expected) << Describe(m) << "\nexpected " << Describe(c.expected);
    }
}

TEST_F(CommandTest, EveryMessageLooksTheServiceUpAnew) {
    Connect();
    Ready();
    // Connecting and getting ready may look the service up as well, so only the difference from
    // here on is counted.
    const int before = FindAgentCalls();
    EXPECT_TRUE(QVAP_RetryConnect());
    EXPECT_TRUE(QVAP_RetryConnect());
    // Two commands, two lookups. A result kept from the first command would give 1, and the agent
    // could then miss that the service has gone.
    EXPECT_EQ(FindAgentCalls() - before, 2);
}

TEST_F(CommandTest, NullOptionalTextsOfAStartGoAsEmptyTexts) {
    Connect();
    Ready();
    EXPECT_TRUE(QVAP_StartDownloadFile("u", nullptr, nullptr, 1, "n", "t3", 2, nullptr, 3, P(4),
                                       P(5), P(6), 7, "t5"));
    const auto got = Posted();
    ASSERT_EQ(got.size(), 1u);
    // Fourteen arguments plus the tag in front make fifteen fields. Each argument therefore sits
    // one place later in the message: the null arguments at positions 1, 2 and 7, counted from 0,
    // are fields 2, 3 and 8. A null text keeps its place as an empty one, so the fields behind it
    // do not shift.
    ASSERT_EQ(got[0].fields.size(), 15u);
    EXPECT_EQ(got[0].fields[2], Str(""));
    EXPECT_EQ(got[0].fields[3], Str(""));
    EXPECT_EQ(got[0].fields[8], Str(""));
}

// Failures: result and nothing received, for every command.
TEST_F(CommandTest, EveryCommandFailsAndSendsNothingUnconnectedUnreachableOrRefused) {
    enum Condition { kNotConnected, kServiceNotFound, kPutRefused };
    for (const Command& c : Commands()) {
        // The completed-size query answers 0 unconnected and -1 unreachable;
        // the row's call reports whether the size was 2^40, so it gives 0 then.
        for (Condition cond : {kNotConnected, kServiceNotFound, kPutRefused}) {
            // The refusal applies to posted messages, and the completed-size query is sent as a
            // request, so this condition does not touch it.
            if (c.request && cond == kPutRefused) continue;
            SCOPED_TRACE(std::string(c.name) + " condition " + std::to_string(cond));
            Fresh();
            if (cond != kNotConnected) {
                Connect();
                Ready();
                ClearPosted();
            }
            // Taken away only after the agent has connected and become ready, so the agent's own
            // state still says that sending is possible. The lookup made for the command has to
            // notice the loss.
            if (cond == kServiceNotFound) SetServiceRegistered(false);
            if (cond == kPutRefused) SetPutMsgResult(false);
            const int64_t result = c.call();
            // QVAP_UnInitialize reports true even when its message could not go out. For the void
            // export neither branch applies, and only the empty lists below count.
            if (c.result == kAlwaysTrue) {
                EXPECT_EQ(result, 1);
            } else if (c.result == kBool) {
                EXPECT_EQ(result, 0);
            }
            EXPECT_TRUE(Posted().empty());
            // Both lists are checked for every row, so a command sent by the wrong route would be
            // noticed as well.
            EXPECT_TRUE(Requests().empty());
        }
    }
}

// Whatever the channel's reason for not taking a post, the command reports
// false.
TEST_F(CommandTest, EveryReasonAPostIsNotTakenIsFalse) {
    for (CShareAgent::PostResult reason : kPostFailures) {
        for (const Command& c : Commands()) {
            // Only commands that are posted and report success as a bool can show the channel's
            // reason as false. The request, the void export and the one that always reports true
            // are left out.
            if (c.request || c.result != kBool) continue;
            SCOPED_TRACE(std::string(c.name) + ", the channel answers " + PostResultName(reason));
            Fresh();
            Connect();
            Ready();
            // Set after Connect and Ready, so that the refusal meets only the command under test.
            SetPutMsgResult(reason);
            EXPECT_EQ(c.call(), 0);
            EXPECT_TRUE(Posted().empty());
        }
    }
}

// The send operations keep the reason: the channel's, or kRefused for the
// agent's own refusals (no endpoint, a null text the command needs). Only an
// export turns it into a bool.
TEST_F(CommandTest, SendOperationsReturnTheReason) {
    using Result = CShareAgent::PostResult;
    enum Setup { kConnected, kNotConnected, kNullText };
    struct Send {
        const char* name;
        std::function<Result(bool null_text)> call;
        bool has_text;  // a required text that the null_text case nulls
    };
    const Send sends[] = {
        {"heartbeat", [](bool) { return Agent().HeartbeatNotify(); }, false},
        {"retry connect", [](bool) { return Agent().RetryConnectNotify(); }, false},
        {"cancel unpatch",
         [](bool null_text) {
             return Agent().CancelUnpatchFileNotify(null_text ? nullptr : "a", 1);
         },
         true},
        {"collect share file",
         [](bool null_text) {
             return Agent().CollectShareFileNotify("a", null_text ? nullptr : "b", "c");
         },
         true},
    };
    struct Case {
        const char* name;
        Setup setup;
        Result channel;  // what PutMsg answers
        Result expected;
    };
    std::vector<Case> cases = {
        {"posted", kConnected, Result::kPosted, Result::kPosted},
        {"no endpoint", kNotConnected, Result::kPosted, Result::kRefused},
        {"null text", kNullText, Result::kPosted, Result::kRefused},
    };
    for (Result reason : kPostFailures)
        cases.push_back({"the channel's", kConnected, reason, reason});
    for (const Case& c : cases) {
        for (const Send& s : sends) {
            if (c.setup == kNullText && !s.has_text) continue;
            SCOPED_TRACE(std::string(s.name) + ", " + c.name + ", the channel answers " +
                         PostResultName(c.channel));
            Fresh();
            if (c.setup != kNotConnected) {
                Connect();
                Ready();
                ClearPosted();
            }
            SetPutMsgResult(c.channel);
            EXPECT_EQ(s.call(c.setup == kNullText), c.expected);
            EXPECT_EQ(Posted().size(), c.expected == Result::kPosted ? 1u : 0u);
        }
    }
}

// Two kinds of failure are told apart: 0 when nothing was asked, because the agent is not
// connected or the text is null, and -1 when the query was tried but brought no usable value. The
// reply holds 5 in most failing rows, so a result of 5 would show that the failure was overlooked.
TEST_F(CommandTest, CompletedSizeIsTheRepliedValueOrZeroOrMinusOne) {
    struct Case {
        const char* name;
        bool connect, registered;
        // Zero means the request succeeded. With 1 the reply must be ignored even though it holds
        // a valid value.
        int send_result;
        Message reply;
        const char* text;
        int64_t expected;
    };
    const Case cases[] = {
        {"not connected", false, true, 0, {0, {I64(5)}}, "f", 0},
        {"null text", true, true, 0, {0, {I64(5)}}, nullptr, 0},
        {"service not found", true, false, 0, {0, {I64(5)}}, "f", -1},
        {"SendMsg fails though the reply holds a value", true, true, 1, {0, {I64(5)}}, "f", -1},
        {"reply without a 64-bit integer", true, true, 0, {0, {U64(5)}}, "f", -1},
        {"empty reply", true, true, 0, {0, {}}, "f", -1},
        {"value", true, true, 0, {0, {I64(INT64_C(-7))}}, "f", -7},
        {"zero", true, true, 0, {0, {I64(0)}}, "f", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.connect) Connect();
        SetServiceRegistered(c.registered);
        SetSendMsgReply(c.send_result, c.reply);
        // The reply's kind is checked, not just its presence: an unsigned 5 gives -1. A signed
        // value is passed on unchanged, so -7 comes back as -7, and a replied 0 looks the same to
        // the host as not being connected.
        EXPECT_EQ(QVAP_GetDownloadCompletedSize(c.text), c.expected);
    }
}

TEST_F(CommandTest, NullRequiredTextFailsTheCommandAndSendsNothing) {
    struct Case {
        const char* name;
        std::function<bool()> call;
        // Only the share-file command logs a line about null texts. The other commands fail
        // without that line.
        bool share_file_line;
    };
    // clang-format off
    const Case cases[] = {
        {"start url", [] { return QVAP_StartDownloadFile(nullptr, "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, "t5"); }, false},
        {"start full_name", [] { return QVAP_StartDownloadFile("u", "", "", 0, nullptr, "t", 0, "", 0, 0, 0, 0, 0, "t5"); }, false},
        {"start text_3", [] { return QVAP_StartDownloadFile("u", "", "", 0, "n", nullptr, 0, "", 0, 0, 0, 0, 0, "t5"); }, false},
        {"start text_5", [] { return QVAP_StartDownloadFile("u", "", "", 0, "n", "t", 0, "", 0, 0, 0, 0, 0, nullptr); }, false},
        {"cancel url", [] { return QVAP_CancelDownloadFile(nullptr, "n", true, 0); }, false},
        {"cancel full_name", [] { return QVAP_CancelDownloadFile("u", nullptr, true, 0); }, false},
        {"unpatch text_1", [] { return QVAP_StartUnpatchFile(nullptr, "b", 0, 0, 0, 0); }, false},
        {"unpatch text_2", [] { return QVAP_StartUnpatchFile("a", nullptr, 0, 0, 0, 0); }, false},
        {"cancel unpatch", [] { return QVAP_CancelUnpatchFile(nullptr, 0); }, false},
        {"share text_1", [] { return QVAP_CollectShareFile(nullptr, "b", "c"); }, true},
        {"share text_2", [] { return QVAP_CollectShareFile("a", nullptr, "c"); }, true},
        {"share text_3", [] { return QVAP_CollectShareFile("a", "b", nullptr); }, true},
        {"speed limit game_list", [] { return QVAP_SpeedLimitControl(1, nullptr); }, false},
        {"account", [] { return QVAP_SetAccount(nullptr, 1); }, false},
        {"statistic text_1", [] { return QVAP_AddStatisticAttribute(nullptr, "b"); }, false},
        {"statistic text_2", [] { return QVAP_AddStatisticAttribute("a", nullptr); }, false},
        // No result: the row's result is whether a collect-speed command went out.
        {"collect speed text_1",
         [] { QVAP_CollectCurrentDownloadSpeed(nullptr, "b", 0); return PostedCount(MSG_COLLECT_DOWNLOAD_SPEED) != 0; },
         false},
        {"collect speed text_2",
         [] { QVAP_CollectCurrentDownloadSpeed("a", nullptr, 0); return PostedCount(MSG_COLLECT_DOWNLOAD_SPEED) != 0; },
         false},
        {"collect speed, both texts (control)",
         [] { QVAP_CollectCurrentDownloadSpeed("a", "b", 0); return PostedCount(MSG_COLLECT_DOWNLOAD_SPEED) == 0; },
         false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Connect();
        // Connected and ready, so the null text is the only thing left that can make the command
        // fail.
        Ready();
        ClearPosted();
        // The control row sends two valid texts and its call is reversed: it gives false when the
        // message did go out. It shows that the null rows send nothing because of the null and not
        // because the command never sends here.
        const bool control = std::string(c.name).find("(control)") != std::string::npos;
        EXPECT_FALSE(c.call());
        EXPECT_EQ(Posted().empty(), !control);
        EXPECT_EQ(CountLogs(L"CollectShareFileNotify 函数参数字符串不能为NULL"),
                  c.share_file_line ? 1 : 0);
        // The speed-limit line must not be logged for a null game list, so the null test has to
        // come before that line is written.
        EXPECT_EQ(CountLogs(L"uploadspeedlimit:%d game_list:%s"), 0);
    }
    // Unconnected, the share-file test stays silent, null texts or not.
    Fresh();
    EXPECT_FALSE(QVAP_CollectShareFile(nullptr, nullptr, nullptr));
    EXPECT_TRUE(Logs().empty());
}

// Closing does not depend on the farewell message: a null text skips the post, yet the endpoint is
// closed and the result is still true.
TEST_F(CommandTest, UnInitializeWithNullTextSendsNothingAndStillCloses) {
    Connect();
    EXPECT_TRUE(QVAP_UnInitialize(nullptr));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(OpenEndpoints(), 0);
}

TEST_F(CommandTest, CollectSpeedWaitsForTheReadyService) {
    Connect();
    QVAP_CollectCurrentDownloadSpeed("a", "b", 1);
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(Logs().empty());
    Ready();
    QVAP_CollectCurrentDownloadSpeed("a", "b", 1);
    // One and not two: the call made before the service was ready was dropped, not queued for
    // later. The earlier checks show that it was dropped without a log line.
    EXPECT_EQ(PostedCount(MSG_COLLECT_DOWNLOAD_SPEED), 1);
}

TEST_F(CommandTest, OversizedTextFailsTheCommandInsteadOfDroppingAField) {
    Connect();
    // This text alone takes up the whole message limit, so no room is left for the other two
    // fields.
    const std::string huge(CShareMsg::kMaxMessageBytes, 'x');
    // The large text is the middle field. If it were left out and the rest sent, the service would
    // find "c" in its place, so the whole command must fail.
    EXPECT_FALSE(QVAP_CollectShareFile("a", huge.c_str(), "c"));
    EXPECT_TRUE(Posted().empty());
}
