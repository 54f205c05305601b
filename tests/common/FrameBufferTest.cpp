// Reassembling frames from message-mode reads: how many reads a large message
// takes when the reader says how much of it is left, and that a wrong count
// never costs bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pontil/FrameBuffer.h"

namespace {

using pontil::FrameBuffer;

// Reads message through frames as a message-mode pipe hands it over. hint:
// what the reader reports as left after each "more data" (the true rest when
// it returns SIZE_MAX, nothing when 0). Returns the reads made; *out gets
// the frame, or stays empty when none came out.
template <typename Hint>
int ReadMessage(FrameBuffer& frames, const std::vector<uint8_t>& message, Hint hint,
                std::vector<uint8_t>* out) {
    out->clear();
    size_t offset = 0;
    for (int reads = 1;; ++reads) {
        size_t room = 0;
        uint8_t* target = frames.ReadTarget(&room);
        const size_t take = std::min(room, message.size() - offset);
        std::memcpy(target, message.data() + offset, take);
        offset += take;
        const bool more = offset < message.size();
        size_t size = 0;
        const auto outcome =
            frames.Account(more ? FrameBuffer::kReadMoreData : FrameBuffer::kReadDone, take, &size);
        if (more) {
            const size_t rest = message.size() - offset;
            const size_t told = hint(rest);
            if (told) frames.ExpectRest(told == SIZE_MAX ? rest : told);
            continue;
        }
        if (outcome == FrameBuffer::kFrame) out->assign(frames.data(), frames.data() + size);
        frames.Trim();
        return reads;
    }
}

std::vector<uint8_t> Message(size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

TEST(FrameBuffer, TheRestOfAMessageToldAfterTheFirstReadTakesOneMoreRead) {
    FrameBuffer frames;
    std::vector<uint8_t> got;
    const std::vector<uint8_t> big = Message(65536);
    EXPECT_EQ(ReadMessage(
                  frames, big, [](size_t) { return SIZE_MAX; }, &got),
              2);
    EXPECT_EQ(got, big);
    // Untold, the reads grow while the message goes on: more of them.
    FrameBuffer untold;
    EXPECT_GT(ReadMessage(
                  untold, big, [](size_t) { return size_t{0}; }, &got),
              2);
    EXPECT_EQ(got, big);
    // A small message after them still takes one read.
    EXPECT_EQ(ReadMessage(
                  frames, Message(100), [](size_t) { return SIZE_MAX; }, &got),
              1);
    EXPECT_EQ(got, Message(100));
}

// A message's first read has room for the frame before it (up to
// kKeptReadBytes), so a stream of large frames takes one read each.
TEST(FrameBuffer, AFrameAsLargeAsTheOneBeforeItTakesOneRead) {
    struct Case {
        size_t size;
        int reads;
    };
    const size_t kept = FrameBuffer::kKeptReadBytes;
    const Case cases[] = {
        {65536, 2},    {65536, 1},  {65536, 1},    {65000, 1},  // no larger than the one before
        {65537, 2},    {100, 1},    {65536, 2},                 // a small frame: small reads again
        {kept, 2},     {kept, 1},   {kept + 1, 2},              // the first read stops at kept
        {kept + 1, 2}, {200000, 2}, {100, 1},
    };
    FrameBuffer frames;
    std::vector<uint8_t> got;
    for (const Case& c : cases) {
        const std::vector<uint8_t> m = Message(c.size);
        EXPECT_EQ(ReadMessage(
                      frames, m, [](size_t) { return SIZE_MAX; }, &got),
                  c.reads)
            << c.size << " bytes";
        EXPECT_EQ(got, m) << c.size << " bytes";
    }
}

TEST(FrameBuffer, AWrongCountCostsReadsNeverBytes) {
    FrameBuffer frames;
    std::vector<uint8_t> got;
    const std::vector<uint8_t> big = Message(200000);
    for (auto wrong : {size_t{1}, size_t{4097}, size_t{10} << 20}) {
        ReadMessage(
            frames, big, [wrong](size_t) { return wrong; }, &got);
        EXPECT_EQ(got, big) << "told " << wrong;
    }
}

TEST(FrameBuffer, AnOversizedMessageToldWholeIsDroppedAndTheNextComesOut) {
    FrameBuffer frames;
    std::vector<uint8_t> got;
    ReadMessage(
        frames, Message(pontil::kMaxFrameBytes + 2), [](size_t) { return SIZE_MAX; }, &got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ReadMessage(
                  frames, Message(300), [](size_t) { return SIZE_MAX; }, &got),
              1);
    EXPECT_EQ(got, Message(300));
}

}  // namespace
