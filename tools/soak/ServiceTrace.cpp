#include "ServiceTrace.h"

#include <cstdlib>

#include "HostKit.h"
#include "SoakHost.h"
#include "rez/Protocol.h"

namespace soak {

void Service::Drain() {
    tail_.Poll([this](const std::string& l) { OnLine(l); });
}

bool Service::WaitSteady(uint64_t after, uint32_t* pid, size_t* count) {
    std::vector<uint32_t> pids;
    const bool ok = hostkit::WaitForCondition(
        [&] {
            Drain();
            pids = hostkit::ServicePids();
            return readies_ > after && pids.size() == 1;
        },
        kWaitMs);
    if (ok) *pid = pids[0];
    if (count) *count = pids.size();
    return ok;
}

void Service::ExpectPosts(uint32_t n) {
    refused_.assign(n, false);
    arrived_ = foreign_ = disorder_ = 0;
    have_last_ = false;
}

void Service::OnLine(const std::string& l) {
    static const std::string ready =
        "{\"dir\":\"out\",\"id\":\"" + hostkit::MessageId(MSG_SERVICE_READY) + "\"";
    static const std::string account =
        "{\"dir\":\"in\",\"id\":\"" + hostkit::MessageId(MSG_SET_ACCOUNT) + "\"";
    if (l.compare(0, ready.size(), ready) == 0) {
        ++readies_;
    } else if (l.compare(0, account.size(), account) == 0) {
        if (l.find("\"text\":\"soakfinal\"") != std::string::npos) ++finals_;
        if (l.find("\"text\":\"soakpost\"") == std::string::npos) return;
        const size_t v = l.rfind("\"value\":\"");
        const uint64_t n =
            v == std::string::npos ? UINT64_MAX : std::strtoull(l.c_str() + v + 9, nullptr, 10);
        ++arrived_;
        if (n >= refused_.size() || refused_[n]) ++foreign_;
        if (have_last_ && n <= last_) ++disorder_;
        last_ = n;
        have_last_ = true;
    }
}

bool BeginSteady(Service& svc, uint32_t& pid, Phase& p) {
    p.ran = true;
    svc.Drain();
    size_t running = 0;
    if (svc.WaitSteady(svc.Readies(), &pid, &running)) return true;
    p.Fail(
        Fmt("no single ready service at the start (%u running)", static_cast<unsigned>(running)));
    return false;
}

bool WaitNewSteady(Service& svc, uint64_t before, const std::string& step, Phase& p,
                   uint32_t* next) {
    size_t running = 0;
    if (svc.WaitSteady(before, next, &running)) return true;
    p.Fail(Fmt("%s: no single ready service within %u ms (%u running)", step.c_str(), kWaitMs,
               static_cast<unsigned>(running)));
    return false;
}

}  // namespace soak
