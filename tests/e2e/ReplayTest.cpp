// A service that says ready only once, and then is busy while a long queue
// fills the channel's window (the test prints its figure). Its own program:
// the service must not be ready before the queue is made.
#include <windows.h>

#include <cstdio>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t) {}
void __stdcall OnCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) {}
void __stdcall OnText(uintptr_t, const char*, int32_t) {}
void __stdcall OnRestart(int) {}

bool Start(const std::string& source, const std::string& dest, int user) {
    return QVAP_StartDownloadFile(source.c_str(), "", "", 0, dest.c_str(), "", 0, "", user,
                                  reinterpret_cast<void*>(&OnCounts),
                                  reinterpret_cast<void*>(&OnCodes),
                                  reinterpret_cast<void*>(&OnText), 0, "");
}

// 1,000 starts queued before a service that says ready once (and never
// again in answer to heartbeats) and then is busy for a second: all of them
// reach it, in order, although the channel's window to it fills on the way.
TEST(Replay, AQueueReplayedToAServiceThatSaysReadyOnceArrivesWhole) {
    const std::string dir = hostkit::MakeTempDir("rez_e2e_rel");
    const std::string trace = dir + "\\once.jsonl";
    DeleteFileW(hostkit::Wide(trace).c_str());
    // The service stops reading for a second at the first start: the window
    // fills and the adapter's posts are refused until it reads again.
    constexpr uint32_t kPauseMs = 1000;
    hostkit::SetServiceArgs(("--accept-control --no-ready --ready-once --pause-at-first-start " +
                             std::to_string(kPauseMs) + " --trace \"" + trace + "\"")
                                .c_str());
    ASSERT_TRUE(QVAP_Initialize("rel", hostkit::ServicePathUtf8().c_str(), OnRestart, true));
    ASSERT_TRUE(WaitForLine(trace, "in", MSG_HEARTBEAT))
        << "the service never received a heartbeat";
    constexpr int kStarts = 1000;
    const std::string missing =
        dir + "\\no such source.bin";  // each job fails at once, with its notifications
    for (int i = 0; i < kStarts; ++i)
        ASSERT_TRUE(Start(missing, dir + "\\d" + std::to_string(i) + ".bin", 1000 + i));
    const ULONGLONG began = GetTickCount64();
    ASSERT_EQ(RunForge("0 " + Id(rez::kCtlSendReady) + "\n", rez::kServiceEndpoint), 0);
    bool ok = false;
    const std::vector<TraceLine> lines = WaitForTrace(
        trace,
        [](const std::vector<TraceLine>& l) {
            return Select(l, "in", Id(MSG_START_DOWNLOAD)).size() >= kStarts;
        },
        &ok);
    const ULONGLONG took = GetTickCount64() - began;
    const std::vector<TraceLine> starts = Select(lines, "in", Id(MSG_START_DOWNLOAD));
    EXPECT_TRUE(ok) << starts.size() << " of " << kStarts << " starts reached the service";
    for (size_t i = 0; i < starts.size(); ++i) {
        CShareMsg name;
        name.WriteString(dir + "\\d" + std::to_string(i) + ".bin");
        ASSERT_GT(starts[i].fields.size(), 5u);
        EXPECT_EQ(starts[i].fields[5], FieldsOf(name)[0]) << "start " << i << " out of order";
    }
    // The service stays ready: a start made now goes at once, behind the
    // others, without another ready notification (the service sends none).
    const size_t readies = Select(ReadTrace(trace), "out", Id(MSG_SERVICE_READY)).size();
    EXPECT_TRUE(Start(missing, dir + "\\after.bin", 1));
    ok = false;
    const std::vector<TraceLine> later = WaitForTrace(
        trace,
        [](const std::vector<TraceLine>& l) {
            return Select(l, "in", Id(MSG_START_DOWNLOAD)).size() > kStarts;
        },
        &ok);
    EXPECT_TRUE(ok) << "the later start never reached the service";
    const std::vector<TraceLine> all = Select(later, "in", Id(MSG_START_DOWNLOAD));
    CShareMsg after;
    after.WriteString(dir + "\\after.bin");
    ASSERT_EQ(all.size(), static_cast<size_t>(kStarts) + 1);
    ASSERT_GT(all.back().fields.size(), 5u);
    EXPECT_EQ(all.back().fields[5], FieldsOf(after)[0]) << "the later start is not the last";
    EXPECT_EQ(Select(later, "out", Id(MSG_SERVICE_READY)).size(), readies);
    std::printf(
        "figure: %d queued starts reached a ready-once service that paused %u ms in %llu ms\n",
        kStarts, kPauseMs, static_cast<unsigned long long>(took));
}

}  // namespace
