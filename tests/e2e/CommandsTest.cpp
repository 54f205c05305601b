// Every command reaches the real service with its exact layout, seen through
// the service's trace; then the host disconnects and connects again.
//
// The tests of this program run in order and share one adapter (the DLL's
// state lives as long as the process).
#include <windows.h>

#include <functional>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

// Filled by the callbacks and never cleared, so a wait is also met by an equal event from an
// earlier test. Each download here therefore takes its own host value.
Recorder g_calls;
std::string g_dir, g_trace, g_source;
const std::string kSample(300 * 1000 + 7, 'x');

// Nothing is recorded here, since Download waits for the codes alone.
void __stdcall OnCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t) {
    (void)a;
    (void)b;
    (void)user;
}
// Drops the two 64-bit values, so that the event text is known in advance: host value 1, state 2
// and error 0 give "codes 1 2 0".
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t error) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state) + " " +
                std::to_string(error));
}
void __stdcall OnText(uintptr_t, const char*, int32_t) {}
void __stdcall OnRestart(int kind) { g_calls.Add("restart " + std::to_string(kind)); }

// Downloads the sample to dest with host value user; true when it completed.
bool Download(const std::string& dest, int user) {
    if (!QVAP_StartDownloadFile(g_source.c_str(), "", "", 0, dest.c_str(), "", 0, "", user,
                                reinterpret_cast<void*>(&OnCounts),
                                reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                                0, ""))
        return false;
    // The export only starts the copy; its end arrives later as state 2 with error 0. Another
    // error matches nothing and shows up as a timeout. Here user must not be negative, because
    // OnCodes prints it as an unsigned number.
    return g_calls.WaitForEvent("codes " + std::to_string(user) + " 2 0");
}

// Builds an expected message. The order of the writes in fields is the order checked later;
// without fields the message is an id alone, as for MSG_RETRY_CONNECT.
CShareMsg Msg(uint32_t id, const std::function<void(CShareMsg&)>& fields = {}) {
    CShareMsg m;
    m.id = id;
    if (fields) fields(m);
    return m;
}

// The commands that are not heartbeats.
std::vector<TraceLine> CommandsIn(const std::vector<TraceLine>& lines, size_t from) {
    // The index from counts lines of the whole trace. Heartbeats come with the ticks, in between
    // the commands, and would shift the pairing of commands with trace lines.
    std::vector<TraceLine> out;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].dir == "in" && lines[i].id != Id(MSG_HEARTBEAT)) out.push_back(lines[i]);
    return out;
}

// One row of the table. The order of the rows is both the order of the calls and the order in
// which the trace is compared.
struct Command {
    const char* name;
    std::function<bool()> call;  // the export; true when it did what it should
    CShareMsg expected;          // what the service receives
};

// Turns a number into a pointer value that is only passed along, never dereferenced here.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Every command once, with edge values; completed is a finished download's
// destination. Non-ASCII UTF-8 and bytes that are not UTF-8 travel unchanged.
std::vector<Command> Commands(const std::string& completed) {
    // The lambdas outlive this function: they copy this pointer, which names a literal, and they
    // hold completed as a string of their own.
    const char* url = "file:///C:/d\xc3\xa9j\xc3\xa0/\xe6\x96\x87\xe4\xbb\xb6.bin";
    return {
        // Empty full_name: the service starts no copy, so these bogus host
        // pointers are never called back.
        {"start download",
         [=] {
             // 4294967298 is 2^32 + 2, so a value cut to 32 bits would arrive as 2. The other two
             // large numbers are the highest of 64 and of 32 bits.
             return QVAP_StartDownloadFile(url, "t1", "\xff\xfe", 4294967298ull, "", "t3",
                                           18446744073709551615ull, "t4", -1, P(0x80001234u),
                                           P(0xFFFFFFFFu), nullptr, 4294967295u, "t5");
         },
         Msg(MSG_START_DOWNLOAD,
             [=](CShareMsg& m) {
                 // The tag is no argument of the call: it comes from QVAP_Initialize in
                 // SetUpTestSuite and leads the message.
                 m.WriteString("tag-1");
                 m.WriteString(url);
                 m.WriteString("t1");
                 m.WriteString("\xff\xfe");
                 m.WriteUint64(4294967298ull);
                 m.WriteString("");
                 m.WriteString("t3");
                 m.WriteUint64(18446744073709551615ull);
                 m.WriteString("t4");
                 // The host value is an int widened with its sign, so -1 stays -1 in 64 bits.
                 m.WriteInt64(-1);
                 // Pointers are widened with zeros instead. With sign extension 0x80001234 would
                 // arrive as 0xFFFFFFFF80001234. The null callback below travels as 0.
                 m.WriteInt64(0x80001234ll);
                 m.WriteInt64(0xFFFFFFFFll);
                 m.WriteInt64(0);
                 m.WriteUint(4294967295u);
                 m.WriteString("t5");
             })},
        {"cancel download, delete",
         [=] { return QVAP_CancelDownloadFile(url, "gone.bin", true, -2147483647 - 1); },
         Msg(MSG_CANCEL_DOWNLOAD,
             [=](CShareMsg& m) {
                 m.WriteString(url);
                 m.WriteString("gone.bin");
                 // The bool travels as an unsigned 1, or 0 in the next row.
                 m.WriteUint(1);
                 // The lowest int, written as a difference because 2147483648 does not fit an int.
                 // The next row sends the highest, so both ends of the host value's range are
                 // covered.
                 m.WriteInt64(-2147483647ll - 1);
             })},
        {"cancel download, keep",
         [] { return QVAP_CancelDownloadFile("u", "f", false, 2147483647); },
         Msg(MSG_CANCEL_DOWNLOAD,
             [](CShareMsg& m) {
                 m.WriteString("u");
                 m.WriteString("f");
                 m.WriteUint(0);
                 m.WriteInt64(2147483647);
             })},
        {"start unpatch",
         [] {
             return QVAP_StartUnpatchFile("p1", "p2", 18446744073709551615ull, 7, P(0x80000000u),
                                          P(UINTPTR_MAX));
         },
         Msg(MSG_START_UNPATCH,
             [](CShareMsg& m) {
                 m.WriteString("p1");
                 m.WriteString("p2");
                 m.WriteUint64(18446744073709551615ull);
                 m.WriteInt64(7);
                 // The widest host pointer: 0xFFFFFFFF zero-extended from a 32-bit
                 // host, all 64 bits unchanged from a 64-bit one.
                 m.WriteInt64(0x80000000ll);
                 m.WriteInt64(static_cast<int64_t>(static_cast<uint64_t>(UINTPTR_MAX)));
             })},
        {"cancel unpatch", [] { return QVAP_CancelUnpatchFile("p1", -5); },
         Msg(MSG_CANCEL_UNPATCH,
             [](CShareMsg& m) {
                 m.WriteString("p1");
                 m.WriteInt64(-5);
             })},
        {"collect share file", [] { return QVAP_CollectShareFile("s1", "s2", "s3"); },
         Msg(MSG_COLLECT_SHARE_FILE,
             [](CShareMsg& m) {
                 m.WriteString("s1");
                 m.WriteString("s2");
                 m.WriteString("s3");
             })},
        {"completed size",
         [=] {
             // True only when the reply carries 300007, so this row checks the way back as well as
             // the request.
             return QVAP_GetDownloadCompletedSize(completed.c_str()) ==
                    static_cast<long long>(kSample.size());
         },
         Msg(MSG_GET_COMPLETED_SIZE, [=](CShareMsg& m) { m.WriteString(completed); })},
        {"speed limit", [] { return QVAP_SpeedLimitControl(-3, L"g1;\u00e9\u6587"); },
         Msg(MSG_SPEED_LIMIT_CONTROL,
             [](CShareMsg& m) {
                 // The limit keeps its sign, and the text, already wide in the call, goes out as a
                 // wide string.
                 m.WriteInt(-3);
                 m.WriteWStr(L"g1;\u00e9\u6587");
             })},
        {"set account", [] { return QVAP_SetAccount("\xe5\xbc\xa0user", 4294967295u); },
         Msg(MSG_SET_ACCOUNT,
             [](CShareMsg& m) {
                 // The account is passed as UTF-8 but sent wide: the bytes E5 BC A0 must arrive as
                 // the single character U+5F20.
                 m.WriteWStr(L"\u5f20user");
                 m.WriteUint(4294967295u);
             })},
        {"retry connect", [] { return QVAP_RetryConnect(); }, Msg(MSG_RETRY_CONNECT)},
        {"collect speed",
         [] {
             // This export returns nothing, so the row reports true and only the trace can show a
             // failure.
             QVAP_CollectCurrentDownloadSpeed("c1", "c2", -1);
             return true;
         },
         Msg(MSG_COLLECT_DOWNLOAD_SPEED,
             [](CShareMsg& m) {
                 m.WriteString("c1");
                 m.WriteString("c2");
                 m.WriteInt64(-1);
             })},
        {"power broadcast", [] { return QVAP_NotifyPowerBroadcast(); }, Msg(MSG_POWER_BROADCAST)},
        {"statistic attribute", [] { return QVAP_AddStatisticAttribute("stat_key", "stat value"); },
         Msg(MSG_ADD_STATISTIC_ATTRIBUTE,
             [](CShareMsg& m) {
                 // Like the account, both narrow arguments are converted to wide strings on the
                 // way.
                 m.WriteWStr(L"stat_key");
                 m.WriteWStr(L"stat value");
             })},
    };
}

// Runs before the adapter is connected (the suites run in this order).
TEST(ServiceProgram, BadSwitchesAndUnreadableScriptsExitWithAnError) {
    const std::wstring service = hostkit::Wide(hostkit::ServicePathUtf8());
    // Without arguments in the environment, the command line alone decides the next two exit
    // codes.
    hostkit::SetServiceArgs(nullptr);
    EXPECT_EQ(RunAndWait(service, L"--bogus", kWaitMs), 2);
    EXPECT_EQ(RunAndWait(service, L"host --script C:\\no\\such\\script.txt", kWaitMs), 2);
    // The same switches through the environment, as a launch by the adapter gets them.
    hostkit::SetServiceArgs("--ready-delay soon");
    EXPECT_EQ(RunAndWait(service, L"host", kWaitMs), 2);
    // The bad switch must go before the next run, which would otherwise read it too and not exit
    // with 0.
    hostkit::SetServiceArgs(nullptr);
    EXPECT_EQ(RunAndWait(service, L"--help", kWaitMs), 0);
    // A process left over here would break the later tests, which expect exactly one service.
    EXPECT_TRUE(hostkit::ServicePids().empty());
}

// Set up once for the suite, because both tests use the same connection, service process and trace
// file.
class CommandsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = hostkit::MakeTempDir("rez_e2e_commands");
        g_trace = g_dir + "\\trace.jsonl";
        g_source = g_dir + "\\source.bin";
        // Lines left in an old trace would be taken for messages of this run.
        DeleteFileW(hostkit::Wide(g_trace).c_str());
        ASSERT_TRUE(hostkit::WriteFileBytes(g_source, kSample));
        // Must come before QVAP_Initialize, which launches the service with these arguments. The
        // quotes keep a path with spaces in one piece.
        hostkit::SetServiceArgs(("--trace \"" + g_trace + "\"").c_str());
        ASSERT_TRUE(QVAP_Initialize("tag-1", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    }
};

TEST_F(CommandsE2e, EveryCommandArrivesWithItsExactLayout) {
    // A real download first: once it completed, the service is ready and
    // every later command goes out at once.
    const std::string first = g_dir + "\\first.bin";
    ASSERT_TRUE(Download(first, 1));
    EXPECT_EQ(QVAP_GetDownloadCompletedSize(first.c_str()), static_cast<long long>(kSample.size()));
    // A disconnected adapter answers 0 as well, so it is the size on the line before that proves a
    // reply came.
    EXPECT_EQ(QVAP_GetDownloadCompletedSize("no such download"), 0);
    EXPECT_TRUE(QVAP_RunAsAdmin());  // the service publishes "1": Wine runs everything elevated

    // Taken after the download and the queries above, so that their messages are not counted among
    // the commands of the table.
    const size_t from = ReadTrace(g_trace).size();
    const std::vector<Command> commands = Commands(first);
    // A failed call does not stop the loop: the remaining commands are still sent, and the count
    // below tells what is missing.
    for (const Command& c : commands) EXPECT_TRUE(c.call()) << c.name;

    bool ok = false;
    const auto lines = WaitForTrace(
        g_trace,
        [&](const std::vector<TraceLine>& l) {
            // With "at least", a surplus command ends the wait and fails the exact count below,
            // instead of running into the timeout.
            return CommandsIn(l, from).size() >= commands.size();
        },
        &ok);
    ASSERT_TRUE(ok) << "only " << CommandsIn(lines, from).size() << " of " << commands.size()
                    << " commands arrived";
    const auto got = CommandsIn(lines, from);
    ASSERT_EQ(got.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].name);
        EXPECT_EQ(got[i].id, Id(commands[i].expected.id));
        // Both sides are compared as trace text, since FieldsOf formats the expected message as a
        // trace line first.
        EXPECT_EQ(got[i].fields, FieldsOf(commands[i].expected));
        EXPECT_EQ(got[i].ignored, "") << "the service did not take a command of the adapter";
    }
    // The completed-size query was answered with the bytes of that download.
    const auto replies = Select(lines, "out", Id(MSG_GET_COMPLETED_SIZE));
    // Guards back() below. The whole trace is searched, so the replies to the two earlier queries
    // are in the list too; the last one belongs to the row of the table.
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().fields, FieldsOf(Msg(MSG_GET_COMPLETED_SIZE, [](CShareMsg& m) {
                  m.WriteInt64(static_cast<int64_t>(kSample.size()));
              })));

    // The heartbeat of every tick carries the host application's name.
    const auto with_beat = WaitForTrace(
        g_trace,
        [](const std::vector<TraceLine>& l) { return IndexOf(l, "in", Id(MSG_HEARTBEAT)) >= 0; },
        &ok);
    ASSERT_TRUE(ok) << "no heartbeat arrived";
    // Not empty, since the wait has just found a heartbeat in these same lines.
    const auto beats = Select(with_beat, "in", Id(MSG_HEARTBEAT));
    EXPECT_EQ(beats.back().fields,
              FieldsOf(Msg(MSG_HEARTBEAT, [](CShareMsg& m) { m.WriteWStr(L"e2e_commands"); })));
}

TEST_F(CommandsE2e, UnInitializeThenInitializeAgainConnectsANewEndpoint) {
    // Keeps the searches below from finding the messages of the first test, such as its downloads
    // sent under "tag-1".
    const size_t from = ReadTrace(g_trace).size();
    const std::vector<uint32_t> pids = hostkit::ServicePids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(QVAP_UnInitialize("bye \xe2\x82\xac"));
    bool ok = false;
    auto lines = WaitForTrace(
        g_trace,
        [&](const std::vector<TraceLine>& l) {
            return IndexOf(l, "in", Id(MSG_UNINITIALIZE), from) >= 0;
        },
        &ok);
    ASSERT_TRUE(ok);
    // The index cannot be -1 here: the wait above succeeded on these same lines.
    EXPECT_EQ(
        lines[IndexOf(lines, "in", Id(MSG_UNINITIALIZE), from)].fields,
        FieldsOf(Msg(MSG_UNINITIALIZE, [](CShareMsg& m) { m.WriteString("bye \xe2\x82\xac"); })));
    // Disconnected: nothing can be sent, the query answers 0.
    EXPECT_FALSE(QVAP_RetryConnect());
    EXPECT_EQ(QVAP_GetDownloadCompletedSize("x"), 0);

    // A different tag shows that downloads carry the one given last.
    ASSERT_TRUE(QVAP_Initialize("tag-2", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    // The service kept running: no second one was launched.
    EXPECT_EQ(hostkit::ServicePids(), pids);
    const std::string second = g_dir + "\\second.bin";
    ASSERT_TRUE(Download(second, 2));
    lines = ReadTrace(g_trace);
    const int start = IndexOf(lines, "in", Id(MSG_START_DOWNLOAD), from);
    ASSERT_GE(start, 0);
    ASSERT_FALSE(lines[start].fields.empty());
    // Only the first field, the tag, is compared. The id 0 does not matter, because FieldsOf
    // returns the fields alone.
    EXPECT_EQ(lines[start].fields[0],
              FieldsOf(Msg(0, [](CShareMsg& m) { m.WriteString("tag-2"); }))[0]);
    std::string copy;
    ASSERT_TRUE(hostkit::ReadFileBytes(second, copy));
    // Compared as a bool, so that a mismatch does not print 300007 bytes twice.
    EXPECT_TRUE(copy == kSample);
    // The recorder holds the events of the whole program, so this covers the first test as well.
    EXPECT_EQ(g_calls.Count("restart 0") + g_calls.Count("restart 1"), 0u)
        << "the service was relaunched";
}

}  // namespace
