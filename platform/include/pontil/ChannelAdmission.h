// Which inbound connections an endpoint keeps when another arrives. Portable:
// the Win32 endpoint thread asks it on every accept; the unit tests and the
// fuzz target (tests/fuzz/ChannelAdmissionFuzz.cpp) reach the same code.
//
// Any process of the user can open an endpoint's pipe, and one that owns an
// endpoint of its own can even prove who it is. So, for a newcomer from
// process pid:
// - a process holds at most kMaxInboundPerProcess connections (a peer needs
//   one per endpoint that talks to us): its next one replaces its oldest,
//   one without a hello first, then one whose sender is not authenticated;
// - at kMaxInbound a newcomer replaces the oldest connection without a
//   hello, else the oldest unauthenticated one, of whichever process (its
//   own included);
// - when every connection is authenticated, only the process that owns the
//   name record of a peer this endpoint looks up (the one it waits for, as
//   the adapter waits for a relaunched service) gets in, replacing the
//   oldest connection of another process; anyone else is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pontil {

constexpr size_t kMaxInbound = 60;
constexpr size_t kMaxInboundPerProcess = 4;

// One inbound connection as the choice sees it.
struct InboundInfo {
    uint32_t pid = 0;            // the process at the other end, as the system reports it
    uint32_t accepted_tick = 0;  // when it was accepted (a GetTickCount value)
    bool hello_seen = false;
    bool authenticated = false;
};

struct Admission {
    static constexpr size_t kNone = SIZE_MAX;
    bool admit = false;
    size_t evict = kNone;  // index into the connections, closed to make room
};

// The choice for a newcomer from process pid. waited_for tells whether pid
// owns the name record of a peer this endpoint looks up; the caller may
// compute it lazily, it is asked only when every slot is authenticated.
template <class WaitedFor>
Admission ChooseAdmission(const std::vector<InboundInfo>& inbound, uint32_t pid,
                          WaitedFor waited_for, size_t max_inbound = kMaxInbound,
                          size_t max_per_process = kMaxInboundPerProcess);

// Whose connections OldestOf looks at, by their process against pid.
enum class Whose { kSame, kOthers, kAny };

// The oldest connection that matches, by rank: hello-less before
// unauthenticated before authenticated; only those whose process is as whose
// says; worst is the highest rank allowed (0 hello-less, 1 unauthenticated,
// 2 any). kNone when none matches.
size_t OldestOf(const std::vector<InboundInfo>& inbound, uint32_t pid, Whose whose, int worst);

template <class WaitedFor>
Admission ChooseAdmission(const std::vector<InboundInfo>& inbound, uint32_t pid,
                          WaitedFor waited_for, size_t max_inbound, size_t max_per_process) {
    Admission a;
    size_t mine = 0;
    for (const InboundInfo& c : inbound) mine += c.pid == pid;
    if (mine >= max_per_process) {
        a.admit = true;
        a.evict = OldestOf(inbound, pid, Whose::kSame, 2);
        return a;
    }
    if (inbound.size() < max_inbound) {
        a.admit = true;
        return a;
    }
    // Full: anyone displaces an idle or unproven connection, its own as well.
    a.evict = OldestOf(inbound, pid, Whose::kAny, 1);
    if (a.evict == Admission::kNone && waited_for())
        a.evict = OldestOf(inbound, pid, Whose::kOthers, 2);
    a.admit = a.evict != Admission::kNone;
    return a;
}

}  // namespace pontil
