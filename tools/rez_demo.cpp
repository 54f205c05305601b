// rez_demo: a console host that shows the whole system working. It creates a
// sample file, initialises the adapter with the reference service, downloads
// the file with a live progress bar fed by the callbacks, queries the
// completed size, kills the service to show the supervisor's relaunch and the
// restart callback, uninitialises and stops every process it started.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>

#include "HostKit.h"
#include "REZidodoraAdapter.h"
#include "ServiceProtocol.h"
#include "rez/Mutex.h"

namespace {

// What the callbacks reported, from the library's threads.
struct Reported {
    int final_state = 0;  // 2 completed, 3 failed, 4 cancelled
    int restarts = 0;
    int restart_kind = -1;
};

rez::Mutex g_mutex;
std::condition_variable g_cv;  // g_reported changed
Reported g_reported GUARDED_BY(g_mutex);

const int kCookie = 42;  // the host value that comes back with every notification

void __stdcall OnCounts(uintptr_t user, uint64_t done, uint64_t total, uint32_t bps) {
    if (user != static_cast<uintptr_t>(kCookie) || total == 0) return;
    const int width = 40;
    const int filled = static_cast<int>(done * width / total);
    std::printf("\r  [%.*s%*s] %3u%%  %6.2f of %.2f MiB  %6.2f MiB/s", filled,
                "########################################", width - filled, "",
                static_cast<unsigned>(done * 100 / total), static_cast<double>(done) / 1048576.0,
                static_cast<double>(total) / 1048576.0, bps / 1048576.0);
    std::fflush(stdout);
}

void __stdcall OnCodes(uintptr_t user, uint64_t done, uint64_t total, int32_t state,
                       int32_t error) {
    (void)total;
    if (user != static_cast<uintptr_t>(kCookie)) return;
    if (state == 1) {
        std::printf("  download started\n");
        return;
    }
    std::printf("\n  download %s (error %d) after %llu bytes\n",
                state == 2   ? "completed"
                : state == 4 ? "cancelled"
                             : "failed",
                error, static_cast<unsigned long long>(done));
    rez::MutexLock lock(g_mutex);
    g_reported.final_state = state;
    g_cv.notify_all();
}

void __stdcall OnText(uintptr_t user, const char* text, int32_t kind) {
    if (user != static_cast<uintptr_t>(kCookie)) return;
    std::printf("  %s: %s\n", kind == 1 ? "service settings" : "file ready", text);
}

void __stdcall OnRestart(int kind) {
    rez::MutexLock lock(g_mutex);
    ++g_reported.restarts;
    g_reported.restart_kind = kind;
    g_cv.notify_all();
}

// Waits until done holds for what was reported, seconds at the most; what
// was reported then.
Reported WaitFor(bool (*done)(const Reported&), int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    rez::MutexLock lock(g_mutex);
    while (!done(g_reported) && lock.WaitUntil(g_cv, deadline)) {
    }
    return g_reported;
}

int Fail(const char* what) {
    std::printf("demo: FAILED: %s\n", what);
    QVAP_UnInitialize("rez_demo");
    hostkit::KillAllServices();
    return 1;
}

}  // namespace

int main() {
    using namespace hostkit;
    const std::string dir = Utf8(ExeDir());
    const std::string source = dir + "\\demo_source.bin";
    const std::string target = dir + "\\demo_download.bin";
    const std::string service = ServicePathUtf8();

    // A sample of a few megabytes with content that is not trivially regular.
    std::string sample(4 * 1024 * 1024 + 12345, '\0');
    uint32_t x = 2463534242u;
    for (char& c : sample) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    if (!WriteFileBytes(source, sample)) return Fail("cannot write the sample file");
    DeleteFileW(Wide(target).c_str());
    std::printf("demo: sample %s (%zu bytes)\n", source.c_str(), sample.size());

    // Slow the copies a little so that the progress bar can be seen.
    if (!GetEnvironmentVariableW(rezsvc::kArgsVariable, nullptr, 0))
        SetServiceArgs(("--chunk-delay 25 --trace \"" + dir + "\\demo_trace.jsonl\"").c_str());
    KillAllServices();  // leftovers of an earlier run

    std::printf("demo: QVAP_Initialize with %s\n", service.c_str());
    if (!QVAP_Initialize("rez-demo", service.c_str(), OnRestart, true))
        return Fail("QVAP_Initialize");
    // The start waits in the adapter's queue until the service reports ready.
    if (!QVAP_StartDownloadFile(source.c_str(), "", "", 0, target.c_str(), "", 0, "", kCookie,
                                reinterpret_cast<void*>(&OnCounts),
                                reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                                0, ""))
        return Fail("QVAP_StartDownloadFile");
    const Reported ended = WaitFor([](const Reported& r) { return r.final_state != 0; }, 120);
    if (ended.final_state == 0) return Fail("no end of the download within 120 s");
    if (ended.final_state != 2) return Fail("the download did not complete");

    const long long completed = QVAP_GetDownloadCompletedSize(target.c_str());
    std::printf("demo: QVAP_GetDownloadCompletedSize = %lld\n", completed);
    std::string copy;
    if (!ReadFileBytes(target, copy) || copy != sample)
        return Fail("the downloaded file differs from the source");
    std::printf("demo: %s equals the source byte for byte\n", target.c_str());
    std::printf("demo: QVAP_RunAsAdmin = %s\n", QVAP_RunAsAdmin() ? "true" : "false");

    const std::vector<uint32_t> before = ServicePids();
    if (before.empty()) return Fail("no service process");
    std::printf("demo: killing the service (pid %u) ...\n", before[0]);
    KillProcess(before[0]);
    const auto killed_at = std::chrono::steady_clock::now();
    const Reported restarted = WaitFor([](const Reported& r) { return r.restarts > 0; }, 20);
    if (restarted.restarts == 0) return Fail("no restart callback within 20 s");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    // The callback comes just before the relaunch.
    std::vector<uint32_t> after;
    WaitForCondition([&] { return !(after = ServicePids()).empty(); }, 20000);
    std::printf("demo: restart callback(%d) after %.1f s; service running again as pid %u\n",
                restarted.restart_kind, took, after.empty() ? 0u : after[0]);
    if (after.empty()) return Fail("the service was not relaunched");

    QVAP_UnInitialize("rez_demo");
    const bool stopped = KillAllServices();
    std::printf(
        "demo: ok: %zu bytes downloaded and verified, completed size %lld, service relaunched (callback %d), "
        "%s\n",
        copy.size(), completed, restarted.restart_kind,
        stopped ? "all processes stopped" : "a process is left");
    return stopped ? 0 : 1;
}
