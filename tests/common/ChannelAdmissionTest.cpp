// The choice of which inbound connections an endpoint keeps: one row per
// situation, on small limits (3 in all, 2 per process) so the rows stay short.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "pontil/ChannelAdmission.h"

namespace {

using pontil::Admission;
using pontil::InboundInfo;

// Three connections in all fill the endpoint, and two from one process reach its cap, so a row
// needs at most three entries to show either limit.
constexpr size_t kAll = 3, kPerProcess = 2;
// The other pids in the rows are 1 to 3, so entries with these values are connections the arriving
// process already holds.
constexpr uint32_t kNewcomer = 7, kWaited = 9;

// pid, tick, hello, authenticated
InboundInfo C(uint32_t pid, uint32_t tick, bool hello, bool auth) {
    return InboundInfo{pid, tick, hello, auth};
}

// One situation: the connections already held, the pid of the one arriving, and the decision
// expected for it.
struct Row {
    const char* name;
    std::vector<InboundInfo> inbound;
    uint32_t pid;
    bool admit;
    // Index into inbound of the connection to close, or kNone. In the clock wrap row, tick
    // 0xFFFFFFF0 lies 0x20 before 0x10, so index 1 is the oldest although its number is the
    // largest.
    size_t evict;
};

// clang-format off
const Row kRows[] = {
    {"room: admitted, nothing closed", {C(1, 0, true, true)}, kNewcomer, true, Admission::kNone},
    {"a process at its cap replaces its own oldest",
     {C(kNewcomer, 5, true, true), C(kNewcomer, 3, true, true), C(1, 0, true, true)}, kNewcomer, true, 1},
    {"its own unproven connection goes before an older proven one",
     {C(kNewcomer, 1, true, true), C(kNewcomer, 4, true, false)}, kNewcomer, true, 1},
    {"full: the oldest hello-less connection goes first",
     {C(1, 1, true, false), C(2, 8, false, false), C(3, 5, false, false)}, kNewcomer, true, 2},
    {"full, every hello seen: the oldest unauthenticated one",
     {C(1, 1, true, true), C(2, 8, true, false), C(3, 5, true, false)}, kNewcomer, true, 2},
    {"full of proven connections: a stranger is refused",
     {C(1, 1, true, true), C(2, 8, true, true), C(3, 5, true, true)}, kNewcomer, false, Admission::kNone},
    {"full of proven connections: the waited-for peer replaces the oldest of another process",
     {C(1, 4, true, true), C(2, 2, true, true), C(kWaited, 1, true, true)}, kWaited, true, 1},
    {"the oldest across the wrap of the clock",
     {C(1, 0x10, true, false), C(2, 0xFFFFFFF0u, true, false), C(3, 0x20, true, true)}, kNewcomer, true, 1},
};
// clang-format on

void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

class Admit : public ::testing::TestWithParam<Row> {};

TEST_P(Admit, KeepsWhatTheRowSays) {
    const Row& r = GetParam();
    // The callback makes kWaited the one pid that counts as waited for; for it, a full set of
    // proven connections still yields a place.
    const Admission a = pontil::ChooseAdmission(
        r.inbound, r.pid, [&] { return r.pid == kWaited; }, kAll, kPerProcess);
    EXPECT_EQ(a.admit, r.admit);
    EXPECT_EQ(a.evict, r.evict);
    // Checked apart from the expected index, so a wrong evict value in a row cannot hide this
    // rule: without being waited for, a newcomer may displace only unauthenticated connections or
    // its own.
    if (a.evict != Admission::kNone && r.pid != kWaited) {
        EXPECT_FALSE(r.inbound[a.evict].authenticated && r.inbound[a.evict].pid != r.pid)
            << "a stranger displaced another process's proven connection";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Admit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must stay unique after the replacement: "full: the" becomes
                             // "full__the".
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
