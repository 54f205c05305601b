#include "Phases.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostKit.h"
#include "REZidodoraAdapter.h"
#include "SoakHost.h"

namespace soak {

namespace {

constexpr uint32_t kNoBound = 0;

void AtomicMax(std::atomic<uint64_t>& m, uint64_t v) {
    uint64_t cur = m.load();
    while (v > cur && !m.compare_exchange_weak(cur, v)) {
    }
}

struct Export {
    const char* name;
    uint32_t bound_ms;  // kNoBound: reported only
    void (*call)(int thread, uint32_t n);
    bool launches = false;  // launches the service when none runs
    std::atomic<uint64_t> calls{0}, max_us{0}, over{0};
};

const char kMissingSource[] =
    "C:\\rez_soak_missing_source.bin";  // every start fails at once with code 2

Export g_exports[] = {
    {"QVAP_StartDownloadFile", kPostBoundMs,
     [](int t, uint32_t n) {
         QVAP_StartDownloadFile(kMissingSource, "t1", "t2", n, g_full_names[t].c_str(), "t3", 0,
                                "t4", t, reinterpret_cast<void*>(&OnCounts),
                                reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                                0, "t5");
     }},
    {"QVAP_CancelDownloadFile", kPostBoundMs,
     [](int t, uint32_t n) {
         QVAP_CancelDownloadFile(kMissingSource, g_full_names[t].c_str(), n & 1, t);
     }},
    {"QVAP_StartUnpatchFile", kPostBoundMs,
     [](int t, uint32_t n) {
         QVAP_StartUnpatchFile("patch", "target", n, t, reinterpret_cast<void*>(&OnCounts),
                               reinterpret_cast<void*>(&OnCodes));
     }},
    {"QVAP_CancelUnpatchFile", kPostBoundMs,
     [](int t, uint32_t) { QVAP_CancelUnpatchFile("patch", t); }},
    {"QVAP_GetDownloadCompletedSize", kQueryBoundMs,
     [](int t, uint32_t) { QVAP_GetDownloadCompletedSize(g_full_names[t].c_str()); }},
    {"QVAP_CollectCurrentDownloadSpeed", kPostBoundMs,
     [](int t, uint32_t) { QVAP_CollectCurrentDownloadSpeed("a", "b", t); }},
    {"QVAP_CollectShareFile", kPostBoundMs,
     [](int, uint32_t) { QVAP_CollectShareFile("a", "b", "c"); }},
    {"QVAP_AddStatisticAttribute", kPostBoundMs,
     [](int, uint32_t) { QVAP_AddStatisticAttribute("key", "value"); }},
    {"QVAP_SetAccount", kPostBoundMs, [](int, uint32_t n) { QVAP_SetAccount("soakthread", n); }},
    {"QVAP_SpeedLimitControl", kPostBoundMs,
     [](int, uint32_t) { QVAP_SpeedLimitControl(0, L"game"); }},
    {"QVAP_RetryConnect", kPostBoundMs, [](int, uint32_t) { QVAP_RetryConnect(); }},
    {"QVAP_NotifyPowerBroadcast", kPostBoundMs, [](int, uint32_t) { QVAP_NotifyPowerBroadcast(); }},
    {"QVAP_RunAsAdmin", kQueryBoundMs, [](int, uint32_t) { QVAP_RunAsAdmin(); }, true},
    {"QVAP_SetProcKeepAliveTimeout", kPostBoundMs,
     [](int, uint32_t) { QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs); }},
    {"QVAP_SetRestartMaxCount", kPostBoundMs,
     [](int, uint32_t) { QVAP_SetRestartMaxCount(kBudget); }},
    // Only thread 0 calls these two, at the end of each spell: two threads
    // must not disconnect at once.
    {"QVAP_UnInitialize", kNoBound, [](int, uint32_t) { QVAP_UnInitialize("soak"); }},
    {"QVAP_Initialize", kNoBound,
     [](int, uint32_t) { QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true); }},
};
constexpr size_t kExports = sizeof g_exports / sizeof g_exports[0];
constexpr size_t kSharedExports = kExports - 2;  // every thread calls these

// Thread 0 disconnects and reconnects after each spell, of 1.2 to 3 s: longer
// than the one-second tick that Initialize arms, so the supervisor runs
// within every spell (re-initialising sooner than a tick would keep it from
// ever running). Every other spell, beginning with the first, is quiet: no
// thread calls an export that launches the service, so the services the
// killer ends are relaunched by the supervisor alone and each tick of the
// spell finds one gone; in the others those calls relaunch them first. The
// lengths follow a fixed sequence, so a run can be repeated.
constexpr uint32_t kSpellMinMs = 1200, kSpellMaxMs = 3000;
uint32_t NextSpellMs(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return kSpellMinMs + (seed >> 8) % (kSpellMaxMs - kSpellMinMs + 1);
}

void TimedCall(Export& e, int t, uint32_t n) {
    const auto start = Clock::now();
    e.call(t, n);
    const uint64_t us = MicrosSince(start);
    ++e.calls;
    AtomicMax(e.max_us, us);
    if (e.bound_ms != kNoBound && us > e.bound_ms * 1000ull) ++e.over;
}

}  // namespace

void RunThreads(Service& svc, uint32_t& pid, int seconds, Phase& p) {
    p.ran = true;
    std::atomic<bool> stop{false}, quiet{true};
    std::atomic<uint64_t> kills{0}, spells{0}, quiet_ms{0};
    const int restarts_before = RestartsSoFar();
    std::vector<std::thread> threads;
    threads.reserve(kHostThreads);
    for (int t = 0; t < kHostThreads; ++t)
        threads.emplace_back([&, t] {
            uint32_t n = 0, seed = 29;
            ULONGLONG spell_began = GetTickCount64();
            ULONGLONG spell_ends = spell_began + NextSpellMs(seed);
            for (size_t i = static_cast<size_t>(t); !stop; ++i, ++n) {
                Export& e = g_exports[i % kSharedExports];
                if (!(e.launches && quiet)) TimedCall(e, t, n);
                if (t != 0) continue;
                const ULONGLONG now = GetTickCount64();
                if (now >= spell_ends) {
                    if (quiet) quiet_ms += now - spell_began;
                    TimedCall(g_exports[kExports - 2], t, n);
                    TimedCall(g_exports[kExports - 1], t, n);
                    quiet = !quiet;
                    ++spells;
                    spell_began = GetTickCount64();
                    spell_ends = spell_began + NextSpellMs(seed);
                }
            }
            if (t == 0 && quiet) quiet_ms += GetTickCount64() - spell_began;
        });
    std::thread killer([&] {
        while (!stop) {
            for (uint32_t id : hostkit::ServicePids())
                if (hostkit::KillProcess(id, 5000)) ++kills;
            for (int i = 0; i < 8 && !stop; ++i) Sleep(50);
        }
    });
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds) Sleep(100);
    stop = true;
    killer.join();
    for (std::thread& t : threads) t.join();
    const double ran_s = SecondsSince(start);
    const int restarts = RestartsSoFar() - restarts_before;

    // Afterwards the host still works: connected, one ready service, traffic flows.
    QVAP_Initialize("soak", g_service_path.c_str(), OnRestart, true);
    svc.Drain();
    size_t running = 0;
    if (!svc.WaitSteady(svc.Readies(), &pid, &running))
        p.Fail(Fmt("no single ready service within %u ms afterwards (%u running)", kWaitMs,
                   static_cast<unsigned>(running)));
    const uint64_t finals = svc.Finals();
    if (!QVAP_SetAccount("soakfinal", 0)) p.Fail("QVAP_SetAccount refused afterwards");
    else if (!hostkit::WaitForCondition(
                 [&] {
                     svc.Drain();
                     return svc.Finals() > finals;
                 },
                 kWaitMs))
        p.Fail("a post afterwards never reached the service");

    uint64_t calls = 0, over = 0;
    for (Export& e : g_exports) {
        calls += e.calls;
        over += e.over;
        if (e.over)
            p.Fail(Fmt("%s: %llu of %llu calls past %u ms, slowest %.1f ms", e.name,
                       (unsigned long long)e.over.load(), (unsigned long long)e.calls.load(),
                       e.bound_ms, UsToMs(e.max_us)));
    }
    for (Export& e : g_exports)
        if (e.calls == 0) p.Fail(Fmt("%s was never called", e.name));
    // In quiet spells the killer ends each service within half a second and
    // only the supervisor relaunches, so about every tick of them finds the
    // service gone: at least one restart callback per two seconds of them.
    const uint64_t wanted = quiet_ms / 2000;
    if (wanted > 0 && static_cast<uint64_t>(restarts) < wanted)
        p.Fail(
            Fmt("%d restart callbacks in %.1f s of quiet spells (%llu service kills), "
                "fewer than %llu: the supervisor did not relaunch",
                restarts, quiet_ms / 1000.0, (unsigned long long)kills.load(),
                (unsigned long long)wanted));
    if (g_restart_other != 0)
        p.Fail(Fmt("%d restart callbacks of another kind", g_restart_other.load()));
    p.line =
        Fmt("%d threads, %.0f s (%.0f s quiet), %llu re-initialisations, %llu service kills, %d "
            "restart callbacks: %llu calls, %llu past their bound; callbacks counts/codes/text "
            "%llu/%llu/%llu",
            kHostThreads, ran_s, quiet_ms / 1000.0, (unsigned long long)spells.load(),
            (unsigned long long)kills.load(), restarts, (unsigned long long)calls,
            (unsigned long long)over, (unsigned long long)g_counts.load(),
            (unsigned long long)g_codes.load(), (unsigned long long)g_texts.load());
}

void PrintExportTable() {
    std::printf("           %-34s %10s %12s %8s %6s\n", "export", "calls", "slowest ms", "bound",
                "over");
    for (Export& e : g_exports) {
        const std::string bound = e.bound_ms == kNoBound ? "-" : std::to_string(e.bound_ms);
        std::printf("           %-34s %10llu %12.1f %8s %6llu\n", e.name,
                    (unsigned long long)e.calls.load(), UsToMs(e.max_us), bound.c_str(),
                    (unsigned long long)e.over.load());
    }
}

}  // namespace soak
