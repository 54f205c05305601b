// The frame header on the wire: the bytes each kind of frame is written as,
// which header fields a parsed frame fills, and which headers are refused.
#include <gtest/gtest.h>

#include <vector>

#include "pontil/ChannelFrame.h"

namespace {

using pontil::FrameKind;

TEST(ChannelFrame, EachKindIsWrittenAsItTravels) {
    struct Row {
        const char* name;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> wire;
    };
    const std::vector<uint8_t> payload = {0xAA, 0xBB};
    std::vector<uint8_t> ack;
    pontil::EncodeAck(0x80000040u, &ack);
    const Row rows[] = {
        {"post",
         pontil::MakeFrame(FrameKind::kPost, 0, payload),
         {2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}},
        {"request",
         pontil::MakeFrame(FrameKind::kRequest, 0x01020304u, payload),
         {3, 0, 0, 0, 4, 3, 2, 1, 0xAA, 0xBB}},
        {"reply", pontil::MakeFrame(FrameKind::kReply, 7, {}), {4, 0, 0, 0, 7, 0, 0, 0}},
        {"acknowledgement", ack, {5, 0, 0, 0, 0x40, 0, 0, 0x80}},
    };
    for (const Row& r : rows) EXPECT_EQ(r.frame, r.wire) << r.name;
}

TEST(ChannelFrame, TheCountOfAnAcknowledgementIsNotARequestId) {
    std::vector<uint8_t> ack;
    pontil::EncodeAck(64, &ack);
    pontil::FrameView view;
    ASSERT_TRUE(pontil::ParseFrame(ack.data(), ack.size(), &view));
    EXPECT_EQ(view.kind, FrameKind::kAck);
    EXPECT_EQ(view.acknowledged, 64u);
    EXPECT_EQ(view.request_id, 0u);

    const std::vector<uint8_t> request = pontil::MakeFrame(FrameKind::kRequest, 64, {1});
    ASSERT_TRUE(pontil::ParseFrame(request.data(), request.size(), &view));
    EXPECT_EQ(view.request_id, 64u);
    EXPECT_EQ(view.acknowledged, 0u);
    EXPECT_EQ(view.payload_size, 1u);
}

TEST(ChannelFrame, MalformedHeadersAreRefused) {
    struct Row {
        const char* name;
        std::vector<uint8_t> frame;
        bool parses;
    };
    const Row rows[] = {
        {"a well-formed post", {2, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {"shorter than a header", {2, 0, 0, 0, 0, 0, 0}, false},
        {"kind 0", {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"kind past the last", {6, 0, 0, 0, 0, 0, 0, 0}, false},
        {"first reserved byte set", {2, 1, 0, 0, 0, 0, 0, 0, 1}, false},
        {"second reserved byte set", {3, 0, 0x80, 0, 1, 0, 0, 0, 1}, false},
        {"third reserved byte set", {5, 0, 0, 0xFF, 64, 0, 0, 0}, false},
        {"longer than the largest frame", std::vector<uint8_t>(pontil::kMaxFrameBytes + 1, 0),
         false},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> frame = r.frame;
        if (frame.size() > pontil::kMaxFrameBytes) frame[0] = 2;
        pontil::FrameView view;
        EXPECT_EQ(pontil::ParseFrame(frame.data(), frame.size(), &view), r.parses) << r.name;
    }
}

}  // namespace
