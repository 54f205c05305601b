// The four notifications reach the host's __stdcall callbacks with the right
// arguments: through a real download, and through a script of edge cases
// that the service plays (short messages, fields of the wrong kind, user
// values and callback fields with upper halves). The host calls the adapter
// from a plain thread that runs no message loop.
#include <windows.h>

#include <thread>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;

void __stdcall OnCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t c) {
    g_calls.AddCounts(user, a, b, c);
}
void __stdcall OnCodes(uintptr_t user, uint64_t a, uint64_t b, int32_t code1, int32_t code2) {
    g_calls.AddCodes(user, a, b, code1, code2);
}
void __stdcall OnText(uintptr_t user, const char* text, int32_t kind) {
    g_calls.AddText(user, text, kind);
}
void __stdcall OnRestart(int) {}

TEST(NotifyE2e, EveryNotificationReachesItsHostCallbackWithItsArguments) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_notify");
    const std::string source = dir + "\\source.bin", dest = dir + "\\dest.bin";
    const std::string sample(200000, 'n');
    ASSERT_TRUE(hostkit::WriteFileBytes(source, sample));
    hostkit::SetServiceArgs("--accept-control --chunk-size 50000");

    std::thread host([&] {
        ASSERT_TRUE(QVAP_Initialize("n", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
        // The host value -2 comes back as the user value -2 sign-extended,
        // cut to the library's pointer width.
        ASSERT_TRUE(QVAP_StartDownloadFile(source.c_str(), "", "", 0, dest.c_str(), "", 0, "", -2,
                                           reinterpret_cast<void*>(&OnCounts),
                                           reinterpret_cast<void*>(&OnCodes),
                                           reinterpret_cast<void*>(&OnText), 0, ""));
    });
    host.join();
    const std::string user = UserOfHostValue(-2), size = std::to_string(sample.size());
    ASSERT_TRUE(g_calls.WaitForEvent("text " + user + " [" + dest + "] 2"));
    std::vector<std::string> events = g_calls.Events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], "text " + user + " [{\"dl_use_third_cdn\":0}] 1");
    EXPECT_EQ(events[1], "codes " + user + " 0 " + size + " 1 0");  // started: counts before codes
    const std::string last_counts = events[events.size() - 3];
    EXPECT_EQ(last_counts.rfind("counts " + user + " " + size + " " + size + " ", 0), 0u)
        << last_counts;
    EXPECT_EQ(events[events.size() - 2],
              "codes " + user + " " + size + " " + size + " 2 0");  // completed
    std::string copy;
    ASSERT_TRUE(hostkit::ReadFileBytes(dest, copy));
    EXPECT_TRUE(copy == sample);

    // Edge cases, played by the real service (the adapter takes only its
    // messages) to callbacks the host handed over above.
    const std::string counts = Hex64(reinterpret_cast<uintptr_t>(&OnCounts));
    const std::string codes = Hex64(reinterpret_cast<uintptr_t>(&OnCodes));
    const std::string text = Hex64(reinterpret_cast<uintptr_t>(&OnText));
    const std::string script =
        // a user with an upper half: dropped by the 32-bit library, kept by the 64-bit one
        "0 " + Id(MSG_NOTIFY_CODES) + " u64:" + codes +
        " u64:0x100000005 i32:7 i32:-1 u64:100 u64:200\n"
        // short: zeros
        "0 " +
        Id(MSG_NOTIFY_COUNTS) + " u64:" + counts +
        " u64:6\n"
        // JSON, kind 1
        "0 " +
        Id(MSG_NOTIFY_JSON) + " u64:" + text +
        " u64:7 i32:1\n"
        // empty text
        "0 " +
        Id(MSG_NOTIFY_TEXT) + " u64:" + text +
        " u64:8 str:\n"
        // low half 0: no call
        "0 " +
        Id(MSG_NOTIFY_COUNTS) +
        " u64:0x100000000 u64:9 u64:1 u64:2 u32:3\n"
        // no callback field
        "0 " +
        Id(MSG_NOTIFY_COUNTS) +
        " str:malformed u64:10\n"
        // text of the wrong kind
        "0 " +
        Id(MSG_NOTIFY_TEXT) + " u64:" + text +
        " u64:11 u64:5\n"
        // an unknown id
        "0 0x7777 u64:" +
        text +
        "\n"
        "0 " +
        Id(MSG_NOTIFY_TEXT) + " u64:" + text + " u64:12 str:end\n";
    const std::string path = dir + "\\edge.txt";
    ASSERT_TRUE(hostkit::WriteFileBytes(path, script));
    const size_t before = g_calls.Events().size();
    ASSERT_EQ(
        RunForge("0 " + Id(rez::kCtlPlayScript) + " \"str:" + path + "\"\n", rez::kServiceEndpoint),
        0);
    ASSERT_TRUE(g_calls.WaitForEvent("text 12 [end] 2"));
    events = g_calls.Events();
    const std::vector<std::string> played(events.begin() + static_cast<long>(before), events.end());
    EXPECT_EQ(played, (std::vector<std::string>{
                          "codes " + UserOfField(0x100000005ull) + " 100 200 7 -1",
                          "counts 6 0 0 0",
                          "text 7 [{\"dl_use_third_cdn\":1}] 1",
                          "text 8 [] 2",
                          "text 11 [] 2",
                          "text 12 [end] 2",
                      }));
}

}  // namespace
