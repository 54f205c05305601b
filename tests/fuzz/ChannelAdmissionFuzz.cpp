// The channel's admission rule over a life of connections: processes
// connect, send their hello, get authenticated, close, while the clock moves
// on (across its wrap). Every choice is checked against a reference written
// apart from the rule (a sort by rank and age), and the pool it leaves
// against the rule's promises: never more than the limits, a stranger never
// displaces another process's authenticated connection, and the question of
// who is waited for is asked only when every slot is authenticated. Small
// limits mostly, the shipped ones sometimes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "pontil/ChannelAdmission.h"

namespace {

using pontil::Admission;
using pontil::InboundInfo;

int Rank(const InboundInfo& c) { return !c.hello_seen ? 0 : !c.authenticated ? 1 : 2; }

// The first of the connections that pass, by rank, then by age (time since
// base, which every tick of this run follows within far less than 2^31).
template <class Pass>
size_t Best(const std::vector<InboundInfo>& pool, uint32_t base, Pass pass) {
    size_t best = Admission::kNone;
    for (size_t i = 0; i < pool.size(); ++i) {
        if (!pass(pool[i])) continue;
        if (best == Admission::kNone) {
            best = i;
            continue;
        }
        const int r = Rank(pool[i]), rb = Rank(pool[best]);
        const uint32_t age = pool[i].accepted_tick - base, age_b = pool[best].accepted_tick - base;
        if (r < rb || (r == rb && age < age_b)) best = i;
    }
    return best;
}

struct Expected {
    Admission admission;
    int asks = 0;
};

Expected Reference(const std::vector<InboundInfo>& pool, uint32_t pid, bool waited, size_t max_all,
                   size_t max_per, uint32_t base) {
    Expected e;
    size_t mine = 0;
    for (const InboundInfo& c : pool) mine += c.pid == pid;
    e.admission.admit = true;
    if (mine >= max_per) {
        e.admission.evict = Best(pool, base, [&](const InboundInfo& c) { return c.pid == pid; });
        return e;
    }
    if (pool.size() < max_all) return e;
    e.admission.evict = Best(pool, base, [](const InboundInfo& c) { return Rank(c) < 2; });
    if (e.admission.evict == Admission::kNone) {
        e.asks = 1;
        if (waited)
            e.admission.evict =
                Best(pool, base, [&](const InboundInfo& c) { return c.pid != pid; });
    }
    e.admission.admit = e.admission.evict != Admission::kNone;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool shipped = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const size_t max_all = shipped ? pontil::kMaxInbound : in.ConsumeIntegralInRange<size_t>(1, 8);
    const size_t max_per =
        shipped ? pontil::kMaxInboundPerProcess : in.ConsumeIntegralInRange<size_t>(1, 5);
    const uint32_t processes = shipped ? 40 : 6;
    const uint32_t waited_pids = in.ConsumeIntegral<uint8_t>();  // bit p: process p is waited for
    const uint32_t base = in.ConsumeIntegral<uint32_t>();
    uint32_t now = base;
    std::vector<InboundInfo> pool;

    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 9);
        if (op <= 3) {  // a newcomer
            const uint32_t pid = 1 + in.ConsumeIntegralInRange<uint32_t>(0, processes - 1);
            const bool waited = (waited_pids >> (pid % 8)) & 1;
            int asks = 0;
            const Admission a = pontil::ChooseAdmission(
                pool, pid,
                [&] {
                    ++asks;
                    return waited;
                },
                max_all, max_per);
            const Expected e = Reference(pool, pid, waited, max_all, max_per, base);
            if (a.admit != e.admission.admit || a.evict != e.admission.evict) abort();
            if (asks != e.asks) abort();
            if (!a.admit && a.evict != Admission::kNone) abort();
            if (a.evict != Admission::kNone) {
                const InboundInfo& gone = pool[a.evict];
                if (!waited && gone.authenticated && gone.pid != pid) abort();
                pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(a.evict));
            }
            if (a.admit) pool.push_back(InboundInfo{pid, now, false, false});
        } else if (op <= 5 && !pool.empty()) {  // a hello, maybe believed
            InboundInfo& c = pool[in.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)];
            if (!c.hello_seen) c.hello_seen = true;
            else c.authenticated = in.ConsumeBool();  // believed, or believed no more
        } else if (op == 6 && !pool.empty()) {        // a connection closes
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(
                                          in.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)));
        } else {
            now += in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        }
        // What the rule keeps within its limits.
        if (pool.size() > max_all) abort();
        std::map<uint32_t, size_t> per;
        for (const InboundInfo& c : pool) {
            if (++per[c.pid] > max_per) abort();
        }
        if (now - base > 0x40000000u) break;  // ages stay comparable
    }
    return 0;
}
