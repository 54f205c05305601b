#include "Phases.h"

#include <windows.h>

#include <string>
#include <vector>

#include "HostKit.h"
#include "REZidodoraAdapter.h"
#include "SoakHost.h"
#include "rez/Protocol.h"
#include "rezwin/Handle.h"

namespace soak {

void RunHangs(Service& svc, uint32_t& pid, int hangs, Phase& p) {
    if (!BeginSteady(svc, pid, p)) return;
    Expected ex;
    ex.Sync();
    std::vector<double> took;
    const int r0 = g_restart0, r1 = g_restart1;
    const std::string script = "0 " + hostkit::MessageId(rez::kCtlHang) + "\n";
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < hangs; ++i) {
        rezwin::UniqueHandle old(OpenProcess(SYNCHRONIZE, FALSE, pid));
        if (!old) {
            p.Fail(Fmt("hang %d: cannot open service %u", i + 1, pid));
            break;
        }
        QVAP_SetProcKeepAliveTimeout(kHangTimeoutMs);
        const auto t0 = Clock::now();
        const int rc = hostkit::RunForge(script, rez::kServiceEndpoint, kWaitMs);
        bool ok = rc == 0;
        if (!ok) p.Fail(Fmt("hang %d: rez_forge exited with %d", i + 1, rc));
        if (ok && !(ok = WaitCount(g_restart1, ex.r1)))
            p.Fail(Fmt("hang %d: no restart callback 1 within %u ms (callbacks 0/1 so far %d/%d)",
                       i + 1, kWaitMs, g_restart0.load(), g_restart1.load()));
        if (ok && !(ok = WaitForSingleObject(old.get(), kWaitMs) == WAIT_OBJECT_0))
            p.Fail(Fmt("hang %d: the hung service %u is still running", i + 1, pid));
        if (!ok) {
            QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);
            break;
        }
        ++ex.r1;
        svc.Drain();
        const uint64_t before = svc.Readies();
        uint32_t next = 0;
        if (!WaitNewSteady(svc, before, Fmt("hang %d", i + 1), p, &next)) break;
        took.push_back(SecondsSince(t0));
        ex.Check(p, Fmt("hang %d", i + 1).c_str());
        pid = next;
        ++done;
        g_handles.Offer();
        if (hangs >= 20 && (i + 1) % (hangs / 10) == 0) Progress("hangs", i + 1, hangs, start);
    }
    p.line = Fmt(
        "%d/%d done, restart callbacks 0/1: %d/%d (one 1 a hang), the hung process gone each time "
        "(keep-alive %d ms); hang to ready %s",
        done, hangs, g_restart0 - r0, g_restart1 - r1, kHangTimeoutMs, Spread(took).c_str());
}

}  // namespace soak
