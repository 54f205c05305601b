#include "Phases.h"

#include <vector>

#include "HostKit.h"
#include "SoakHost.h"

namespace soak {

void RunKills(Service& svc, uint32_t& pid, int kills, Phase& p) {
    if (!BeginSteady(svc, pid, p)) return;
    Expected ex;
    ex.Sync();
    const int r0 = g_restart0, r1 = g_restart1;
    std::vector<double> took;
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < kills; ++i) {
        const auto t0 = Clock::now();
        if (!hostkit::KillProcess(pid)) {
            p.Fail(Fmt("kill %d: service %u did not end", i + 1, pid));
            break;
        }
        svc.Drain();  // what the ended process wrote is in the file now
        const uint64_t before = svc.Readies();
        if (!WaitCount(g_restart0, ex.r0)) {
            p.Fail(Fmt("kill %d: no restart callback 0 within %u ms (callbacks 0/1 so far %d/%d)",
                       i + 1, kWaitMs, g_restart0.load(), g_restart1.load()));
            break;
        }
        ++ex.r0;
        uint32_t next = 0;
        if (!WaitNewSteady(svc, before, Fmt("kill %d", i + 1), p, &next)) break;
        took.push_back(SecondsSince(t0));
        if (next == pid) p.Fail(Fmt("kill %d: the service kept its process id", i + 1));
        ex.Check(p, Fmt("kill %d", i + 1).c_str());
        pid = next;
        ++done;
        g_handles.Offer();
        if (kills >= 20 && (i + 1) % (kills / 10) == 0) Progress("kills", i + 1, kills, start);
    }
    p.line = Fmt(
        "%d/%d done, restart callbacks 0/1: %d/%d (one 0 a kill), one new ready service each time; "
        "kill to ready %s",
        done, kills, g_restart0 - r0, g_restart1 - r1, Spread(took).c_str());
}

}  // namespace soak
