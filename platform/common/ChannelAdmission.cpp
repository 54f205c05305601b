#include "pontil/ChannelAdmission.h"

namespace pontil {
namespace {

int Rank(const InboundInfo& c) { return !c.hello_seen ? 0 : !c.authenticated ? 1 : 2; }

bool IsWhose(const InboundInfo& c, uint32_t pid, Whose whose) {
    switch (whose) {
        case Whose::kSame: return c.pid == pid;
        case Whose::kOthers: return c.pid != pid;
        case Whose::kAny: return true;
    }
    return false;
}

}  // namespace

size_t OldestOf(const std::vector<InboundInfo>& inbound, uint32_t pid, Whose whose, int worst) {
    size_t best = Admission::kNone;
    for (size_t i = 0; i < inbound.size(); ++i) {
        const InboundInfo& c = inbound[i];
        if (!IsWhose(c, pid, whose) || Rank(c) > worst) continue;
        if (best == Admission::kNone) {
            best = i;
            continue;
        }
        const InboundInfo& b = inbound[best];
        const int rank = Rank(c), best_rank = Rank(b);
        // Lower rank first; within a rank the oldest (ticks compared modulo 2^32).
        if (rank < best_rank ||
            (rank == best_rank && static_cast<int32_t>(c.accepted_tick - b.accepted_tick) < 0)) {
            best = i;
        }
    }
    return best;
}

}  // namespace pontil
