// The supervisor: a vanished service to the restart callback.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

// Kills the service and times the restart callback; waits for the relaunched
// service to be ready before the next kill.
void Host::Restarts() {
    std::vector<std::pair<double, double>> rounds;
    for (int k = 0; k < n_.kills; ++k) {
        const uint32_t pid = ServicePid();
        const int before = RestartCount();
        ::ResetEvent(RestartEvent());
        const double t0 = Now();
        if (!hostkit::KillProcess(pid)) Fail("cannot kill the service");
        if (::WaitForSingleObject(RestartEvent(), kWaitMs) != WAIT_OBJECT_0 ||
            RestartCount() != before + 1)
            Fail("restart: no restart callback");
        rounds.push_back({RestartAt() - t0, kNone});
        Say("restart %d: callback after %.3f s", k + 1, rounds.back().first);
        WaitServiceUp();
        Probe("restart");
    }
    Figure(FigureJson("vanished service -> restart callback, max", "s", "value", "<=", 1.1, "max",
                      "", rounds));
}

}  // namespace bench
