// When an inbound connection's next read lets a stream of posts gather: one
// row per way the last read went.
#include <gtest/gtest.h>

#include "pontil/ReadGathering.h"

namespace {

using pontil::FrameKind;
using pontil::ReadGathering;

constexpr int64_t kStart = 1000000;

struct Row {
    const char* name;
    bool pending;  // the read went pending (else it found the frame waiting)
    int64_t waited_us;
    bool parsed;
    FrameKind kind;
    size_t size;
    bool gather;
};

// clang-format off
const Row kRows[] = {
    {"a post soon after the read was posted: a stream", true, 120, true, FrameKind::kPost, 53, true},
    {"just inside the gap", true, pontil::kStreamGapMicros - 1, true, FrameKind::kPost, 53, true},
    {"a post after a quiet spell", true, pontil::kStreamGapMicros, true, FrameKind::kPost, 53, false},
    {"a post that was already waiting", false, 0, true, FrameKind::kPost, 53, false},
    {"the largest post that gathers", true, 120, true, FrameKind::kPost, pontil::kGatherFrameBytes, true},
    {"a larger post: a few fill the pipe", true, 120, true, FrameKind::kPost, pontil::kGatherFrameBytes + 1, false},
    {"a request is answered at once", true, 120, true, FrameKind::kRequest, 53, false},
    {"a hello", true, 120, true, FrameKind::kHello, 53, false},
    {"a malformed frame", true, 120, false, FrameKind::kPost, 53, false},
};
// clang-format on

void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

class Gather : public ::testing::TestWithParam<Row> {};

TEST_P(Gather, AfterTheFrameTheRowSays) {
    const Row& r = GetParam();
    ReadGathering g;
    if (r.pending) {
        g.Posted(kStart);
        g.Completed(kStart + r.waited_us);
    }
    g.Framed(r.parsed, r.kind, r.size);
    EXPECT_EQ(g.TakeGather(), r.gather);
    EXPECT_FALSE(g.TakeGather()) << "asked once per read";
}

INSTANTIATE_TEST_SUITE_P(Reads, Gather, ::testing::ValuesIn(kRows));

// A stream's frames each gather once; the frames read without waiting after
// a gathering do not gather again, and the stream's end leaves nothing set.
TEST(ReadGathering, OnlyTheFrameOfAPendingReadGathers) {
    ReadGathering g;
    g.Posted(kStart);
    g.Completed(kStart + 80);
    g.Framed(true, FrameKind::kPost, 53);
    ASSERT_TRUE(g.TakeGather());
    for (int waiting = 0; waiting < 3; ++waiting) {
        g.Framed(true, FrameKind::kPost, 53);
        EXPECT_FALSE(g.TakeGather()) << "frame " << waiting << " found waiting";
    }
    g.Posted(kStart + 5000);
    g.Completed(kStart + 900000);
    g.Framed(true, FrameKind::kPost, 53);
    EXPECT_FALSE(g.TakeGather());
}

// A completion with no read posted (the endpoint's first) is not a stream.
TEST(ReadGathering, ACompletionWithoutAPostedReadIsNoStream) {
    ReadGathering g;
    g.Completed(kStart);
    g.Framed(true, FrameKind::kPost, 53);
    EXPECT_FALSE(g.TakeGather());
}

}  // namespace
