// First use: QVAP_Initialize to the first QVAP_GetDownloadCompletedSize that
// the service answers (anything but -1), asked again a millisecond after
// each -1 as a polling host would, and how many -1 answers came before it.
// Each round starts from no service.
#include "BenchHost.h"

#include "HostKit.h"

namespace bench {

void Host::FirstUse() {
    const std::string key = hostkit::Utf8(temp_) + "\\no-such-download.bin";
    std::vector<std::pair<double, double>> ms, refused;
    for (int r = 0; r < n_.first_use_runs; ++r) {
        if (connected_) api.UnInitialize("bench");
        connected_ = false;
        if (!hostkit::KillAllServices()) Fail("first use: a service process did not end");
        hostkit::SetServiceArgs("--accept-control");
        const double t0 = Now();
        if (!api.Initialize("bench", service_path_utf8_.c_str(), OnRestart, true))
            Fail("QVAP_Initialize failed");
        connected_ = true;
        int minus_ones = 0;
        int64_t answer = -1;
        while ((answer = api.GetDownloadCompletedSize(key.c_str())) == -1) {
            ++minus_ones;
            ::Sleep(1);
            if (Now() - t0 > kWaitMs / 1000.0)
                Fail("first use: no answer after %d calls", minus_ones);
        }
        const double t = (Now() - t0) * 1e3;
        if (answer != 0)
            Fail("first use: the answer for a missing download is %lld",
                 static_cast<long long>(answer));
        ms.push_back({t, kNone});
        refused.push_back({double(minus_ones), kNone});
        Say("first use round %d: answered after %.0f ms and %d answers of -1", r + 1, t,
            minus_ones);
    }
    Figure(FigureJson("first use: QVAP_Initialize -> first answered QVAP_GetDownloadCompletedSize",
                      "ms", "value", "<=", kNone, "median", "", ms));
    Figure(FigureJson("first use: answers of -1 before it", "calls", "value", "<=", kNone, "median",
                      "", refused, "\"note\":\"asked again 1 ms (Sleep(1)) after each -1\""));
}

}  // namespace bench
