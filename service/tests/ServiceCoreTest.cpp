// The service's portable core: the trace lines, the switches, the scripts and
// the download threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "Options.h"
#include "Receive.h"
#include "Script.h"
#include "Trace.h"
#include "WorkerPool.h"
#include "rez/Protocol.h"

using namespace rezsvc;

TEST(TraceLine, MatchesTheDocumentedForm) {
    CShareMsg m;
    m.id = MSG_START_DOWNLOAD;
    m.WriteString("http://");
    // This is 2^32 + 2; cut to 32 bits it would show as 2.
    m.WriteUint64(4294967298ull);
    m.WriteWStr(L"g1");
    EXPECT_EQ(
        FormatTraceLine("in", m),
        "{\"dir\":\"in\",\"id\":\"0x1001\",\"fields\":[{\"kind\":\"str\",\"hex\":\"687474703a2f2f\","
        "\"text\":\"http://\"},{\"kind\":\"u64\",\"value\":\"4294967298\"},{\"kind\":\"wstr\",\"text\":\"g1\"}]}");
    // The message can be read again after tracing.
    std::string s;
    EXPECT_TRUE(m.ReadStrAssign(s));
    EXPECT_EQ(s, "http://");
}

TEST(TraceLine, RendersEveryKindAndEdgeValue) {
    CShareMsg m;
    m.id = MSG_GET_COMPLETED_SIZE;
    // Written as a subtraction because 2147483648 does not fit an int, and the minus sign would
    // apply only afterwards.
    m.WriteInt(-2147483647 - 1);
    m.WriteUint(4294967295u);
    m.WriteInt64(-1);
    m.WriteUint64(18446744073709551615ull);
    // The five bytes are 61 22 5c 0a ff in hex. The expected text shows the last as U+FFFD (ef bf
    // bd), while the hex keeps ff.
    m.WriteString(std::string("a\"\\\n\xff", 5));  // quote, backslash, newline, invalid byte
    m.WriteString("\xc3\xa9");                     // e acute
    EXPECT_EQ(
        FormatTraceLine("out", m),
        "{\"dir\":\"out\",\"id\":\"0x10a3\",\"fields\":["
        "{\"kind\":\"i32\",\"value\":\"-2147483648\"},{\"kind\":\"u32\",\"value\":\"4294967295\"},"
        "{\"kind\":\"i64\",\"value\":\"-1\"},{\"kind\":\"u64\",\"value\":\"18446744073709551615\"},"
        "{\"kind\":\"str\",\"hex\":\"61225c0aff\",\"text\":\"a\\\"\\\\\\n\xef\xbf\xbd\"},"
        "{\"kind\":\"str\",\"hex\":\"c3a9\",\"text\":\"\xc3\xa9\"}]}");
}

TEST(TraceLine, EmptyMessageAndPaddedId) {
    CShareMsg m;
    m.id = MSG_HEARTBEAT;
    EXPECT_EQ(FormatTraceLine("in", m), "{\"dir\":\"in\",\"id\":\"0x0101\",\"fields\":[]}");
}

// A failure line names what the adapter sent (a destination, say) as it
// came: bytes that are not UTF-8 must not make the line invalid JSON.
TEST(TraceLine, ErrorLineWithBytesThatAreNotUtf8StaysUtf8) {
    // The literal is split after \xb1 because a hex escape takes in every hex digit that follows,
    // and the b of "b failed" is one.
    EXPECT_EQ(FormatErrorLine(nullptr,
                              "download of a\xb1"
                              "b failed"),
              "{\"dir\":\"error\",\"why\":\"download of a\xef\xbf\xbd"
              "b failed\"}");
}

TEST(TraceLine, IgnoredMessagesAndErrorsSayWhy) {
    CShareMsg m;
    m.id = MSG_START_DOWNLOAD;
    m.WriteUint(7);
    // The reason holds quotes of its own, which must come out escaped.
    EXPECT_EQ(FormatTraceLine("in", m, "not \"from\" the adapter"),
              "{\"dir\":\"in\",\"id\":\"0x1001\",\"fields\":[{\"kind\":\"u32\",\"value\":\"7\"}],"
              "\"ignored\":\"not \\\"from\\\" the adapter\"}");
    EXPECT_EQ(FormatErrorLine(&m, "bad_alloc"),
              "{\"dir\":\"error\",\"id\":\"0x1001\",\"why\":\"bad_alloc\"}");
    EXPECT_EQ(FormatErrorLine(nullptr, "no value"), "{\"dir\":\"error\",\"why\":\"no value\"}");
}

// Jobs that wait until they are let go.
class Gate {
public:
    // Reports its arrival before it blocks, so WaitInside proves that a job is running and not
    // merely that TryRun accepted it. Once the gate is open, later callers pass straight through.
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        // Blocked jobs and the waiting test share cv_, so a single notification could wake a job
        // and leave the test asleep.
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // inside_ never falls: n counts all entries so far, not the jobs still blocked. The time limit
    // turns a job that never starts into a failed test instead of a hang.
    bool WaitInside(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool open_ = false;
};

// Opens gates when a test leaves, also early, before its pool waits for the
// threads inside them.
struct OpenAtEnd {
    std::vector<Gate*> gates;
    ~OpenAtEnd() {
        for (Gate* g : gates) g->Open();
    }
};

// Which received messages are obeyed: every row names the sender, the switch
// and whether the message is acted on.
TEST(Receive, ControlsAndCommandsNeedAnAuthenticatedSender) {
    struct Row {
        uint32_t id;
        bool sender_known, from_adapter, accept_control;
        bool obeyed;
    };
    // A control is obeyed from a known sender other than the adapter, provided accept_control is
    // set. A command depends on coming from the adapter, and accept_control makes no difference to
    // it. The last row marks the upper end of the controls: the next id is judged as a command and
    // refused, although accept_control is set.
    const Row rows[] = {
        {rez::kCtlSendReady, false, false, true, false},  // a control from nobody in particular
        {rez::kCtlExit, false, false, true, false},
        {rez::kCtlPlayScript, true, false, true, true},  // from another authenticated endpoint
        {rez::kCtlHang, true, false, false, false},      // without --accept-control
        {MSG_START_DOWNLOAD, true, true, false, true},
        {MSG_START_DOWNLOAD, true, false, true, false},  // not from the adapter
        {MSG_START_DOWNLOAD, false, false, true, false},
        {MSG_HEARTBEAT, true, true, true, true},
        {rez::kCtlPlayScript + 1, true, false, true, false},  // past the controls: a command
    };
    for (const Row& r : rows) {
        // Null means obeyed. A reason's wording is not compared, only shown when a row fails.
        const char* why = WhyIgnored(r.id, r.sender_known, r.from_adapter, r.accept_control);
        EXPECT_EQ(why == nullptr, r.obeyed)
            << std::hex << r.id << " sender " << r.sender_known << " adapter " << r.from_adapter
            << " accept " << r.accept_control << ": " << (why ? why : "obeyed");
    }
}

TEST(WorkerPool, RunsAtMostItsLimitAtOnceAndRefusesTheRest) {
    Gate gate, later;  // outlive the pool, whose threads are inside them
    WorkerPool pool(3);
    // Locals are destroyed in reverse order: the gates open, the pool joins its threads, and only
    // then do the gates go away. Declared before the pool, this object would open them too late,
    // and the join would wait forever.
    OpenAtEnd open{{&gate, &later}};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TryRun([&] { gate.Enter(); })) << i;
    // All three must be inside together, which shows that they run at once and not one after
    // another.
    ASSERT_TRUE(gate.WaitInside(3));
    // Checked at the end of the test, since a job queued by mistake would run only after the gate
    // opens.
    bool ran = false;
    EXPECT_FALSE(pool.TryRun([&] { ran = true; }));
    EXPECT_EQ(pool.Threads(), 3u);
    gate.Open();
    // Open returns before the jobs have ended; without this wait TryRun could still find all three
    // threads busy.
    ASSERT_TRUE(pool.WaitForFreeWorker(std::chrono::seconds(20)));
    // A fresh gate is needed: the first has already counted three entries, so WaitInside(1) on it
    // would succeed at once.
    ASSERT_TRUE(pool.TryRun([&] { later.Enter(); }));
    EXPECT_TRUE(later.WaitInside(1));
    EXPECT_EQ(pool.Threads(), 3u);  // a finished thread took it
    EXPECT_FALSE(ran);
}

TEST(WorkerPool, AJobThatThrowsLeavesItsThreadForTheNext) {
    Gate gate;  // outlives the pool
    // With a limit of one there is no second thread to fall back on, so the next job runs only if
    // the thread that met the exception went back to waiting.
    WorkerPool pool(1);
    OpenAtEnd open{{&gate}};
    ASSERT_TRUE(pool.TryRun([] { throw std::runtime_error("job failed"); }));
    ASSERT_TRUE(pool.WaitForFreeWorker(std::chrono::seconds(20)));
    ASSERT_TRUE(pool.TryRun([&] { gate.Enter(); }));
    EXPECT_TRUE(gate.WaitInside(1));
    EXPECT_EQ(pool.Threads(), 1u);
}

TEST(Options, SplitArgsHandlesQuotes) {
    // The path's backslashes stay as they are, while the one before a quote is dropped and the
    // quote kept, giving x"y. An empty pair of quotes still counts as an argument.
    EXPECT_EQ(SplitArgs("  --trace \"C:\\a b\\t.jsonl\"  host \"\" x\\\"y "),
              (std::vector<std::string>{"--trace", "C:\\a b\\t.jsonl", "host", "", "x\"y"}));
    EXPECT_TRUE(SplitArgs(" \t ").empty());
}

TEST(Options, LaterSwitchesWinAndHostNameIsTaken) {
    ServiceOptions o;
    std::string error;
    ASSERT_TRUE(
        ParseOptions({"--ready-delay", "500", "--no-admin-value", "--hang-after", "20"}, o, error));
    // Parses into the same options as the first call. What it names is replaced (the delay goes
    // from 500 to 7, the admin value is published again), and what it leaves out, the hang after
    // 20 ms, is kept.
    ASSERT_TRUE(ParseOptions({"MyHost", "--ready-delay", "7", "--admin-value", "01"}, o, error))
        << error;
    EXPECT_EQ(o.ready_delay_ms, 7u);
    EXPECT_TRUE(o.hang_after);
    EXPECT_EQ(o.hang_after_ms, 20u);
    EXPECT_TRUE(o.publish_admin);
    EXPECT_EQ(o.admin_text, "01");
    EXPECT_EQ(o.host_name, "MyHost");
}

TEST(Options, BadInputSaysWhatIsWrong) {
    // The -5 is taken as the value of --exit-after and not as another option, so the message
    // speaks of the integer. For --chunk-size, 0 lies just below the accepted range.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--trace"}, "option --trace needs a value"},
        {{"--exit-after", "-5"}, "option --exit-after needs a non-negative integer, not '-5'"},
        {{"--ready-delay", "12x"}, "option --ready-delay needs a non-negative integer, not '12x'"},
        {{"--chunk-size", "0"}, "option --chunk-size needs 1 to 16777216 bytes"},
        {{"host", "other"}, "unexpected argument 'other' (only the host name is taken)"},
    };
    for (const Case& c : cases) {
        ServiceOptions o;
        std::string error;
        // Each row starts from fresh options and an empty error, so no message can be left over
        // from the row before.
        EXPECT_FALSE(ParseOptions(c.args, o, error)) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

TEST(Script, EntriesAreOrderedByTimeWithTheirFields) {
    std::vector<ScriptEntry> entries;
    std::string error;
    // The entry for 200 ms comes first in the text but must be sorted last. The two entries at 100
    // ms keep the order in which they were written. An id may be decimal: 8192 is 0x2000.
    ASSERT_TRUE(
        ParseScript("# comment\r\n"
                    "200 0x2008 u64:0x401000 u64:7 \"str:two words\"\n"
                    "\n"
                    "100 8192 u64:1 i32:-1 u32:4294967295 i64:-9 strhex:ff00 wstr:\xc3\xa9\n"
                    "100 0x0102\n",
                    entries, error))
        << error;
    // Five lines give three entries, as the comment and the blank line add none.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at_ms, 100u);
    // strhex:ff00 checks two bytes at once: ff is not UTF-8 and shows as U+FFFD, and the zero byte
    // is kept as an escape and does not end the string.
    EXPECT_EQ(
        FormatTraceLine("out", entries[0].msg),
        "{\"dir\":\"out\",\"id\":\"0x2000\",\"fields\":[{\"kind\":\"u64\",\"value\":\"1\"},"
        "{\"kind\":\"i32\",\"value\":\"-1\"},{\"kind\":\"u32\",\"value\":\"4294967295\"},"
        "{\"kind\":\"i64\",\"value\":\"-9\"},{\"kind\":\"str\",\"hex\":\"ff00\",\"text\":\"\xef\xbf\xbd\\u0000\"},"
        "{\"kind\":\"wstr\",\"text\":\"\xc3\xa9\"}]}");
    EXPECT_EQ(entries[1].msg.id, MSG_SERVICE_READY);
    EXPECT_EQ(entries[1].msg.FieldCount(), 0u);
    EXPECT_EQ(entries[2].at_ms, 200u);
    // 0x401000 is 4198400 in decimal. The quotes around the whole field keep the space inside it
    // from splitting it in two.
    EXPECT_EQ(
        FormatTraceLine("out", entries[2].msg),
        "{\"dir\":\"out\",\"id\":\"0x2008\",\"fields\":[{\"kind\":\"u64\",\"value\":\"4198400\"},"
        "{\"kind\":\"u64\",\"value\":\"7\"},{\"kind\":\"str\",\"hex\":\"74776f20776f726473\","
        "\"text\":\"two words\"}]}");
}

TEST(Script, BadLinesAreNamed) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"100\n", "line 1: needs a time and an id"},
        {"x 0x2000\n", "line 1: bad time 'x'"},
        {"\n5 0x2000 u64\n", "line 2: field 'u64' has no kind (kind:value)"},
        {"5 0x2000 u32:4294967296\n", "line 1: bad u32 value '4294967296'"},
        {"5 0x2000 i32:2147483648\n", "line 1: bad i32 value '2147483648'"},
        {"5 0x2000 strhex:abc\n", "line 1: bad strhex value 'abc'"},
        {"5 0x2000 f64:1\n", "line 1: unknown field kind 'f64'"},
        {"5 0x2000 u64:-1\n", "line 1: bad u64 value '-1'"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptEntry> entries;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, entries, error)) << c.text;
        EXPECT_EQ(error, c.message);
    }
}
