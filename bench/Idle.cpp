// The idle connection: a connected host and a plain service that do
// nothing, beside the minimal pair (rez_bench_pair_*: one message each way
// per second, the cheapest Win32 way) and the pair that also checks its
// peer's window each second (rez_bench_check_*), over a few windows. The switches and
// CPU are counted outside Wine by the driver (see --sync), per process and
// per thread. Wine's GetProcessTimes is shown only where it tells the
// processes apart.
#include "BenchHost.h"

#include "HostKit.h"

namespace bench {

namespace {

double CpuSeconds(HANDLE process) {
    FILETIME c, e, k, u;
    if (!::GetProcessTimes(process, &c, &e, &k, &u)) Fail("GetProcessTimes failed");
    const auto s = [](FILETIME f) {
        return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
    };
    return s(k) + s(u);
}

}  // namespace

void Host::Idle() {
    Connect("", true);
    control_.reset();  // the bench's endpoint has threads of its own
    const uint32_t service_pid = ServicePid();
    const rezwin::UniqueHandle service(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, service_pid));
    if (!service) Fail("cannot open the service process");
    const std::wstring pipe =
        L"\\\\.\\pipe\\rezbench_pair_" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring check_pipe =
        L"\\\\.\\pipe\\rezbench_check_" + std::to_wstring(::GetCurrentProcessId());
    // Servers first: each makes its pipe (and window) before its client looks.
    std::vector<rezwin::UniqueHandle> pairs;
    for (const auto& [exe, name] :
         {std::pair<const wchar_t*, const std::wstring*>{L"rez_bench_pair_server.exe", &pipe},
          {L"rez_bench_check_server.exe", &check_pipe},
          {L"rez_bench_pair_client.exe", &pipe},
          {L"rez_bench_check_client.exe", &check_pipe}}) {
        pairs.push_back(StartProcess(bench_dir_ + L"\\" + exe, *name));
        KeepForCleanup(pairs.back().get());
    }
    const rezwin::UniqueHandle& server = pairs[0];
    const rezwin::UniqueHandle& client = pairs[2];
    const auto any_ended = [&] {
        for (const rezwin::UniqueHandle& p : pairs)
            if (::WaitForSingleObject(p.get(), 0) == WAIT_OBJECT_0) return true;
        return false;
    };
    ::Sleep(1500);  // past the start-up of all six
    if (any_ended()) Fail("the minimal pairs did not connect");
    HANDLE procs[4] = {::GetCurrentProcess(), service.get(), client.get(), server.get()};
    std::vector<std::pair<double, double>> host_rounds, service_rounds;
    double before[4], wall = Now();
    for (int i = 0; i < 4; ++i) before[i] = CpuSeconds(procs[i]);
    Mark("idle0");
    for (int w = 0; w < n_.idle_windows; ++w) {
        ::Sleep(n_.idle_window_ms);
        const double now = Now();
        double after[4];
        for (int i = 0; i < 4; ++i) after[i] = CpuSeconds(procs[i]);
        Mark("idle" + std::to_string(w + 1));
        const double span = now - wall;
        const auto pct = [&](int i) { return 100.0 * (after[i] - before[i]) / span; };
        host_rounds.push_back({pct(0), pct(2)});
        service_rounds.push_back({pct(1), pct(3)});
        for (int i = 0; i < 4; ++i) before[i] = after[i];
        wall = now;
    }
    if (any_ended()) Fail("a minimal pair ended during the idle windows");
    for (const rezwin::UniqueHandle& p : pairs) {
        ::TerminateProcess(p.get(), 0);
        ::WaitForSingleObject(p.get(), kWaitMs);
        ForgetCleanup(p.get());
    }
    // Wine may report one total for every process of the prefix: such rows
    // would show the same figure for all four, so they are left out.
    const bool same = before[0] == before[1] && before[1] == before[2] && before[2] == before[3];
    if (same) {
        Say("GetProcessTimes gave the same %.3f s for every process: its rows are left out",
            before[0]);
        Note("GetProcessTimes rows left out: Wine gave the same total (" + Num(before[0]) +
             " s) for the host, the service and the minimal pair");
        return;
    }
    const std::string extra = "\"window_s\":" + Num(n_.idle_window_ms / 1000.0) +
                              ",\"note\":\"as Wine's GetProcessTimes reports it\"";
    Figure(FigureJson("idle connected host, CPU (GetProcessTimes)", "% of a core", "value",
                      "<=", kNone, "median", "minimal client", host_rounds, extra));
    Figure(FigureJson("idle reference service, CPU (GetProcessTimes)", "% of a core", "value",
                      "<=", kNone, "median", "minimal server", service_rounds, extra));
}

}  // namespace bench
