#include "Phases.h"

#include <windows.h>

#include <algorithm>

#include "REZidodoraAdapter.h"
#include "SoakHost.h"

namespace soak {

void RunPosts(Service& svc, uint32_t posts, Phase& p) {
    p.ran = true;
    Expected ex;
    ex.Sync();
    svc.Drain();
    svc.ExpectPosts(posts);
    uint64_t accepted = 0, slow = 0, max_us = 0;
    const auto start = Clock::now();
    for (uint32_t i = 0; i < posts; ++i) {
        const auto t = Clock::now();
        const bool ok = QVAP_SetAccount("soakpost", i);
        const uint64_t us = MicrosSince(t);
        max_us = std::max(max_us, us);
        slow += us > kPostBoundMs * 1000ull;
        if (ok) ++accepted;
        else svc.Refused(i);
        if (posts >= 100000 && (i + 1) % (posts / 10) == 0) Progress("posts", i + 1, posts, start);
    }
    const double sent_s = SecondsSince(start);
    // The service may still be working through the pipe: wait while the trace grows.
    auto last_growth = Clock::now();
    while (svc.Arrived() < accepted && SecondsSince(last_growth) * 1000 < kWaitMs) {
        const uint64_t before = svc.Arrived();
        svc.Drain();
        if (svc.Arrived() != before) last_growth = Clock::now();
        else Sleep(50);
    }
    const double all_s = SecondsSince(start);
    if (accepted != posts)
        p.Fail(Fmt("%llu of %u posts refused by QVAP_SetAccount",
                   (unsigned long long)(posts - accepted), posts));
    if (svc.Arrived() < accepted)
        p.Fail(Fmt("%llu accepted posts never arrived",
                   (unsigned long long)(accepted - svc.Arrived())));
    if (svc.Arrived() > accepted)
        p.Fail(Fmt("%llu more posts arrived than were accepted",
                   (unsigned long long)(svc.Arrived() - accepted)));
    if (svc.Foreign())
        p.Fail(Fmt("%llu arrived posts were refused or never sent",
                   (unsigned long long)svc.Foreign()));
    if (svc.Disorder())
        p.Fail(Fmt("%llu posts arrived out of order", (unsigned long long)svc.Disorder()));
    if (slow)
        p.Fail(Fmt("%llu posts took longer than %u ms (slowest %.1f ms)", (unsigned long long)slow,
                   kPostBoundMs, UsToMs(max_us)));
    ex.Check(p, "posts");
    p.line = Fmt(
        "%u sent, %llu accepted, %llu arrived in order at the service; %.0f/s sent, %.0f/s to the last "
        "arrival; slowest call %.1f ms",
        posts, (unsigned long long)accepted, (unsigned long long)(svc.Arrived() - svc.Disorder()),
        posts / std::max(sent_s, 1e-6), static_cast<double>(svc.Arrived()) / std::max(all_s, 1e-6),
        UsToMs(max_us));
}

}  // namespace soak
