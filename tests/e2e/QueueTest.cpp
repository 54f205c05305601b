// Starts made before the service is ready wait in the adapter's queue and go
// out in order once the service reports ready; a cancel removes one; a ready
// notification from a forged sender releases nothing.
#include <windows.h>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;

void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t) {
    if (user == 9) g_calls.Add("counts 9");
}
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state));
}
void __stdcall OnText(uintptr_t user, const char* text, int32_t kind) {
    g_calls.Add("text " + std::to_string(user) + " " + text + " " + std::to_string(kind));
}
void __stdcall OnRestart(int) {}

std::string FullNameOf(const TraceLine& start) {
    return start.fields.size() > 5 ? start.fields[5] : "";
}

TEST(Queue, StartsQueuedBeforeReadyAreReplayedInOrderAndACancelRemovesOne) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_queue");
    const std::string trace = dir + "\\trace.jsonl", source = dir + "\\source.bin";
    DeleteFileW(hostkit::Wide(trace).c_str());
    ASSERT_TRUE(hostkit::WriteFileBytes(source, std::string(100000, 'q')));
    // The service comes up but reports ready only when told to.
    hostkit::SetServiceArgs(("--accept-control --no-ready --trace \"" + trace + "\"").c_str());
    ASSERT_TRUE(QVAP_Initialize("q", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    ASSERT_TRUE(WaitForLine(trace, "in", MSG_HEARTBEAT))
        << "the service's endpoint never received a heartbeat";

    const std::string names[3] = {dir + "\\a.bin", dir + "\\b.bin", dir + "\\c.bin"};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QVAP_StartDownloadFile(source.c_str(), "", "", 0, names[i].c_str(), "", 0, "",
                                           i + 1, reinterpret_cast<void*>(&OnCounts),
                                           reinterpret_cast<void*>(&OnCodes),
                                           reinterpret_cast<void*>(&OnText), 0, ""));
    EXPECT_TRUE(QVAP_CancelDownloadFile(source.c_str(), names[1].c_str(), false, 2));

    // A forged sender: the ready notification and a text notification to a
    // callback the host really handed over. Neither may have an effect.
    const std::string text_cb = Hex64(reinterpret_cast<uintptr_t>(&OnText));
    ASSERT_EQ(RunForge("0 " + Id(MSG_SERVICE_READY) + "\n0 " + Id(MSG_NOTIFY_TEXT) +
                           " u64:" + text_cb + " u64:777 str:forged\n",
                       rez::kAdapterEndpoint),
              0);
    // Now the genuine ready notification, asked for through a control message.
    ASSERT_EQ(RunForge("0 " + Id(rez::kCtlSendReady) + "\n", rez::kServiceEndpoint), 0);

    ASSERT_TRUE(g_calls.WaitForEvent("codes 1 2") && g_calls.WaitForEvent("codes 3 2"));
    const auto lines = ReadTrace(trace);
    const int control = IndexOf(lines, "in", Id(rez::kCtlSendReady));
    const int first_start = IndexOf(lines, "in", Id(MSG_START_DOWNLOAD));
    ASSERT_GE(control, 0);
    EXPECT_GT(first_start, control) << "a start went out before the genuine ready notification";
    const int cancel = IndexOf(lines, "in", Id(MSG_CANCEL_DOWNLOAD));
    ASSERT_GE(cancel, 0) << "the cancel never reached the service";
    EXPECT_LT(cancel, control) << "the cancel was sent at once";
    const auto starts = Select(lines, "in", Id(MSG_START_DOWNLOAD));
    ASSERT_EQ(starts.size(), 2u);
    CShareMsg a, c;
    a.WriteString(names[0]);
    c.WriteString(names[2]);
    EXPECT_EQ(FullNameOf(starts[0]), FieldsOf(a)[0]);
    EXPECT_EQ(FullNameOf(starts[1]), FieldsOf(c)[0]);
    for (const std::string& e : g_calls.Events()) {
        EXPECT_EQ(e.find("codes 2 "), std::string::npos) << "the cancelled start ran";
        EXPECT_EQ(e.find("text 777"), std::string::npos) << "a forged notification was handled";
    }
}

// Runs after the test above, with the service ready.
TEST(Queue, ACancelStopsARunningDownloadThatTheSpeedLimitSlows) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_queue");
    const std::string source = dir + "\\big.bin", dest = dir + "\\big_copy.bin";
    const size_t size = 4 * 1024 * 1024;
    ASSERT_TRUE(hostkit::WriteFileBytes(source, std::string(size, 'b')));
    // 64 KiB a second: the whole copy would take about a minute.
    ASSERT_TRUE(QVAP_SpeedLimitControl(64, L""));
    ASSERT_TRUE(QVAP_StartDownloadFile(
        source.c_str(), "", "", 0, dest.c_str(), "", 0, "", 9, reinterpret_cast<void*>(&OnCounts),
        reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText), 0, ""));
    ASSERT_TRUE(g_calls.WaitForEvent("counts 9"));
    const long long partial = QVAP_GetDownloadCompletedSize(dest.c_str());
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<long long>(size));
    ASSERT_TRUE(QVAP_CancelDownloadFile(source.c_str(), dest.c_str(), true, 9));
    ASSERT_TRUE(g_calls.WaitForEvent("codes 9 4"));
    EXPECT_EQ(g_calls.Count("codes 9 2"), 0u);
    EXPECT_EQ(GetFileAttributesW(hostkit::Wide(dest).c_str()), INVALID_FILE_ATTRIBUTES)
        << "the partial file was kept although cancel_flag asked to delete it";
    EXPECT_TRUE(QVAP_SpeedLimitControl(0, L""));
}

}  // namespace
