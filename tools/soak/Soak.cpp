// rez_soak: the fault campaign against the real adapter DLL and real service
// processes, with a summary at the end. Exit code 0 when every check held,
// 1 when one failed, 2 for bad arguments.
//
//   rez_soak [kills] [hangs] [posts] [seconds]
//
// kills   the service is terminated; each time exactly one restart callback 0
//         and exactly one new, ready service.
// hangs   with a short keep-alive timeout the service is told to hang; each
//         time exactly one restart callback 1 and the old process ends.
// posts   numbered QVAP_SetAccount commands from one thread; the service's
//         trace must hold every accepted one, in order, and no other.
// seconds 8 host threads call every export while another thread kills the
//         service again and again and one re-initialises after spells longer
//         than a tick; every call must return within its bound, and the
//         supervisor must relaunch.
// Host handles and memory are sampled between phases and at the end.
//
// One file a concern: the phases (Kills, Hangs, Posts, Threads.cpp), the
// service seen through its trace (ServiceTrace), the host's callbacks and
// resources (SoakHost), the results (SoakReport); this one runs them.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostKit.h"
#include "Phases.h"
#include "REZidodoraAdapter.h"
#include "ServiceTrace.h"
#include "SoakHost.h"
#include "SoakReport.h"

using namespace soak;

namespace {

// Handle growth over the run that still counts as no leak: the connections
// and threads of one service and one host call in flight.
constexpr DWORD kHandleMargin = 32;

// Accepts a whole decimal number from 0 to max. An empty text, trailing characters as in "12x",
// and negative values are rejected; a number too big for long long is clamped by strtoll and then
// exceeds max. *out is written only on success, so a default stays otherwise.
bool ParseCount(const char* s, long long max, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (!*s || *end || v < 0 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long args[4] = {20, 3, 5000, 3};
    const long long maxes[4] = {1000000, 100000, 100000000, 86400};
    if (argc > 5) argc = 0;
    for (int i = 1; i < argc; ++i)
        if (!ParseCount(argv[i], maxes[i - 1], &args[i - 1])) argc = 0;
    if (argc == 0) {
        std::fprintf(
            stderr, "usage: rez_soak [kills] [hangs] [posts] [seconds]   (defaults 20 3 5000 3)\n");
        return 2;
    }
    const int kills = static_cast<int>(args[0]), hangs = static_cast<int>(args[1]);
    const uint32_t posts = static_cast<uint32_t>(args[2]);
    const int seconds = static_cast<int>(args[3]);
    const auto run_start = Clock::now();
    std::printf("soak: %d kills, %d hangs, %u posts, %d s of %d host threads on every export\n",
                kills, hangs, posts, seconds, kHostThreads);
    std::fflush(stdout);

    Phase setup("setup"), pk("kills"), ph("hangs"), pp("posts"), pt("threads"), ph_host("host"),
        pend("end");
    hostkit::KillAllServices();
    const std::string dir = hostkit::MakeTempDir("rez_soak");
    const std::string trace = dir + "\\trace.jsonl";
    DeleteFileW(hostkit::Wide(trace).c_str());
    for (int t = 0; t < kHostThreads; ++t)
        g_full_names[t] = dir + "\\download_" + std::to_string(t) + ".bin";
    g_service_path = hostkit::ServicePathUtf8();
    hostkit::SetServiceArgs(("--accept-control --trace \"" + trace + "\"").c_str());
    QVAP_SetRestartMaxCount(kBudget);
    QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);

    Service svc(trace);
    uint32_t pid = 0;
    Resources at_start, at_end;
    if (!QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true)) {
        setup.Fail("QVAP_Initialize failed");
    } else if (!svc.WaitSteady(0, &pid)) {
        setup.Fail(Fmt("no single ready service within %u ms of QVAP_Initialize", kWaitMs));
    } else {
        at_start = HostResources();
        g_handles.Baseline();
        if (kills > 0) RunKills(svc, pid, kills, pk);
        g_handles.Take();
        if (hangs > 0) RunHangs(svc, pid, hangs, ph);
        g_handles.Take();
        if (posts > 0) RunPosts(svc, posts, pp);
        g_handles.Take();
        if (seconds > 0) RunThreads(svc, pid, seconds, pt);
        g_handles.Take();
        at_end = HostResources();
        ph_host.ran = true;
        const DWORD start = g_handles.baseline(), late = g_handles.LateMax();
        if (late > start + kHandleMargin)
            ph_host.Fail(
                Fmt("handles grew from %lu to %lu (the largest of the last %u samples; "
                    "above the start at the highest: %s)",
                    start, late, static_cast<unsigned>(HandleSamples::kLate),
                    g_handles.PeakAboveBaseline().c_str()));
        ph_host.line = Fmt(
            "handles %lu -> %lu, %u samples from %lu to %lu, the last %u up to %lu (at the highest, "
            "above the start: %s); committed memory %.1f -> %.1f MiB; working set %.1f -> %.1f MiB",
            start, g_handles.last(), static_cast<unsigned>(g_handles.count()), g_handles.Min(),
            g_handles.Max(), static_cast<unsigned>(HandleSamples::kLate), late,
            g_handles.PeakAboveBaseline().c_str(), MiB(at_start.committed), MiB(at_end.committed),
            MiB(at_start.working_set), MiB(at_end.working_set));
    }

    QVAP_UnInitialize("soak");
    pend.ran = true;
    if (!hostkit::KillAllServices()) pend.Fail("a service process could not be stopped");
    DeleteFileW(hostkit::Wide(trace).c_str());
    pend.line = Fmt("disconnected, no service left; run time %.0f s", SecondsSince(run_start));

    int failed = 0;
    std::printf("\nsoak summary\n");
    for (Phase* p : {&setup, &pk, &ph, &pp, &pt, &ph_host, &pend}) {
        failed += p->failures;
        if (!p->ran && p->failures == 0) {
            if (p != &setup) std::printf("  %-8s skipped\n", p->name.c_str());
            continue;
        }
        std::printf("  %-8s %s  %s\n", p->name.c_str(), p->failures ? "FAIL" : "pass",
                    p->line.c_str());
        for (const std::string& f : p->first) std::printf("           - %s\n", f.c_str());
        if (p->failures > static_cast<int>(p->first.size()))
            std::printf("           - and %d more\n",
                        p->failures - static_cast<int>(p->first.size()));
        if (p == &pt) PrintExportTable();
    }
    std::printf("  result   %s\n", failed ? "FAIL" : "pass");
    std::fflush(stdout);
    return failed ? 1 : 0;
}
