// The message codec: round trips of every kind and the failure semantics of
// reads, writes and Parse.
#include "pontil/ShareMsg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// U+00E9, U+4E2D and U+1F600 (a surrogate pair in UTF-16).
std::wstring WideSample() {
    // The text is 9 units long where wchar_t has 16 bits and 8 where it has 32, since only UTF-16
    // splits the last code point. Pushing 0x1F600 into a 16-bit wchar_t would lose its high bits,
    // hence the branch.
    std::wstring s = L"caf\u00e9 \u4e2d ";
    if (sizeof(wchar_t) == 2) {
        s.push_back(static_cast<wchar_t>(0xD83D));
        s.push_back(static_cast<wchar_t>(0xDE00));
    } else {
        s.push_back(static_cast<wchar_t>(0x1F600));
    }
    return s;
}

// The byte vector dies when this returns, so the parsed message has to own its fields for the
// callers' reads to work. A refused Parse is recorded without ending the test, and the caller's
// checks then run on an empty message.
CShareMsg RoundTrip(const CShareMsg& in) {
    const std::vector<uint8_t> bytes = in.Serialize();
    CShareMsg out;
    EXPECT_TRUE(out.Parse(bytes.data(), bytes.size()));
    return out;
}

TEST(ShareMsgCodec, RoundTripsEveryKind) {
    CShareMsg msg;
    msg.id = 0xA1B2C3D4u;
    // 0xFF cannot occur in UTF-8, so this passes only if narrow text travels as raw bytes, without
    // conversion.
    ASSERT_TRUE(msg.WriteString("bytes \xff\x01"));
    // The cast selects the pointer overload. A null text is written as an empty field, so it still
    // counts and reads back as "".
    ASSERT_TRUE(msg.WriteString(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(msg.WriteString(std::string()));
    ASSERT_TRUE(msg.WriteWStr(WideSample()));
    ASSERT_TRUE(msg.WriteWString(static_cast<const wchar_t*>(nullptr)));
    ASSERT_TRUE(msg.WriteWString(L""));
    ASSERT_TRUE(msg.WriteInt(std::numeric_limits<int32_t>::min()));
    ASSERT_TRUE(msg.WriteInt(-1));
    ASSERT_TRUE(msg.WriteUint(std::numeric_limits<uint32_t>::max()));
    ASSERT_TRUE(msg.WriteInt64(std::numeric_limits<int64_t>::min()));
    ASSERT_TRUE(msg.WriteInt64(std::numeric_limits<int64_t>::max()));
    ASSERT_TRUE(msg.WriteUint64(std::numeric_limits<uint64_t>::max()));
    // Three narrow texts, three wide ones, two int32, one uint32, two int64 and one uint64 make
    // 12.
    EXPECT_EQ(msg.FieldCount(), 12u);

    CShareMsg out = RoundTrip(msg);
    EXPECT_EQ(out.id, 0xA1B2C3D4u);
    EXPECT_EQ(out.FieldCount(), 12u);
    std::string s;
    std::wstring w = L"x";
    int32_t i = 0;
    uint32_t u = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // NextKind only looks: the read after it still gets this first field.
    EXPECT_EQ(out.NextKind(), CShareMsg::kStr);
    ASSERT_TRUE(out.ReadStrAssign(s));
    EXPECT_EQ(s, "bytes \xff\x01");
    // The destination is filled before an empty field is read, so the check proves that the read
    // overwrites it instead of leaving it alone.
    s = "x";
    ASSERT_TRUE(out.ReadStrAssign(s));
    EXPECT_EQ(s, "");
    s = "x";
    ASSERT_TRUE(out.ReadStrAssign(s));
    EXPECT_EQ(s, "");
    ASSERT_TRUE(out.ReadWStrAssign(w));
    EXPECT_EQ(w, WideSample());
    w = L"x";
    ASSERT_TRUE(out.ReadWStrAssign(w));
    EXPECT_EQ(w, L"");
    w = L"x";
    ASSERT_TRUE(out.ReadWStrAssign(w));
    EXPECT_EQ(w, L"");
    ASSERT_TRUE(out.ReadInt(i));
    EXPECT_EQ(i, std::numeric_limits<int32_t>::min());
    ASSERT_TRUE(out.ReadInt(i));
    EXPECT_EQ(i, -1);
    ASSERT_TRUE(out.ReadUint(u));
    EXPECT_EQ(u, std::numeric_limits<uint32_t>::max());
    ASSERT_TRUE(out.ReadInt64(i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    ASSERT_TRUE(out.ReadInt64(i64));
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(out.ReadUint64(u64));
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out.NextKind(), CShareMsg::kNone);

    out.Rewind();
    EXPECT_EQ(out.NextKind(), CShareMsg::kStr);
}

// The wire bytes are fixed little-endian and wide texts are UTF-16 on every
// host: a surrogate pair is two units.
TEST(ShareMsgCodec, WireLayoutIsLittleEndianUtf16) {
    CShareMsg msg;
    // Four different bytes make the order visible: the value's lowest byte, 0x04, has to come
    // first.
    msg.id = 0x01020304u;
    std::wstring pair;
    if (sizeof(wchar_t) == 2) {
        pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    } else {
        pair = {static_cast<wchar_t>(0x1F600)};
    }
    ASSERT_TRUE(msg.WriteWStr(pair));
    ASSERT_TRUE(msg.WriteUint(0xAABBCCDDu));
    // Text fields carry a 4-byte length after the tag, integers do not. The length counts UTF-16
    // units, so 2 here stands before 4 bytes of payload. The total is 4 + 5 + 4 + 5 = 18 bytes.
    const std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01,         // id
                                           2,    2,    0,    0,    0,      // kWStr, 2 units
                                           0x3D, 0xD8, 0x00, 0xDE,         // D83D DE00
                                           4,    0xDD, 0xCC, 0xBB, 0xAA};  // kU32
    EXPECT_EQ(msg.Serialize(), expected);
}

// A buffer that Parse refuses, or a read that does not match the next field.
struct FailureCase {
    const char* name;
    std::vector<uint8_t> bytes;  // a whole message
};

// The id reads as 16, unlike the 77 held by the message under test, so a Parse that stored the id
// before finding the damage would be noticed.
std::vector<uint8_t> Header() { return {0x10, 0x00, 0x00, 0x00}; }

std::vector<uint8_t> With(std::vector<uint8_t> head, std::initializer_list<uint8_t> tail) {
    head.insert(head.end(), tail);
    return head;
}

TEST(ShareMsgCodec, ParseRefusesMalformedBuffersAndLeavesTheMessage) {
    std::vector<uint8_t> oversized(CShareMsg::kMaxMessageBytes + 1, 0);
    oversized[4] = CShareMsg::kStr;  // otherwise plausible
    // The huge lengths guard the bounds check against wrapping. The payload starts at offset 9,
    // and in 32 bits 9 + 0xFFFFFFFF wraps to 8, which lies inside the 10-byte buffer. The wide
    // case doubles first: 0x7FFFFFFF units are 0xFFFFFFFE bytes, and adding 9 wraps to 7.
    const FailureCase cases[] = {
        {"shorter than the id", {0x01, 0x02}},
        {"bad tag", With(Header(), {7, 0, 0, 0, 0})},
        {"zero tag", With(Header(), {0})},
        {"truncated int", With(Header(), {CShareMsg::kI32, 1, 2, 3})},
        {"truncated int64", With(Header(), {CShareMsg::kU64, 1, 2, 3, 4, 5, 6, 7})},
        {"truncated length", With(Header(), {CShareMsg::kStr, 1, 0})},
        {"length past the end", With(Header(), {CShareMsg::kStr, 5, 0, 0, 0, 'a', 'b'})},
        {"huge length", With(Header(), {CShareMsg::kStr, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
        {"wide length past the end", With(Header(), {CShareMsg::kWStr, 2, 0, 0, 0, 'a', 0, 'b'})},
        {"huge wide length", With(Header(), {CShareMsg::kWStr, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0})},
        {"oversized buffer", oversized},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        CShareMsg msg;
        msg.id = 77;
        // One unread field gives the message contents and a read position, both of which have to
        // survive the refused Parse.
        EXPECT_TRUE(msg.WriteInt(5));
        EXPECT_FALSE(msg.Parse(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(msg.id, 77u);
        EXPECT_EQ(msg.FieldCount(), 1u);
        int32_t v = 0;
        EXPECT_TRUE(msg.ReadInt(v));
        EXPECT_EQ(v, 5);
    }
}

// Each read of the wrong kind or past the end fails, leaves its destination
// and the position, and the right read still works afterwards.
TEST(ShareMsgCodec, FailedReadsLeaveDestinationAndPosition) {
    CShareMsg msg;
    ASSERT_TRUE(msg.WriteInt(-7));
    ASSERT_TRUE(msg.WriteString("s"));

    struct ReadCase {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers. Each presets its
        // destination to 9 and yields true only if the read failed and the 9 is still there.
        bool (*read)(CShareMsg&);  // true when the read failed and left its destination
    };
    // clang-format off
    const ReadCase wrong_kind_reads[] = {
        {"uint", [](CShareMsg& m) { uint32_t v = 9; return !m.ReadUint(v) && v == 9; }},
        {"int64", [](CShareMsg& m) { int64_t v = 9; return !m.ReadInt64(v) && v == 9; }},
        {"uint64", [](CShareMsg& m) { uint64_t v = 9; return !m.ReadUint64(v) && v == 9; }},
        {"str", [](CShareMsg& m) { std::string v = "9"; return !m.ReadStrAssign(v) && v == "9"; }},
        {"wstr", [](CShareMsg& m) { std::wstring v = L"9"; return !m.ReadWStrAssign(v) && v == L"9"; }},
    };
    // clang-format on
    for (const ReadCase& c : wrong_kind_reads) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.read(msg));
        // Checked after each failed read, so a reader that skips the field it refused is caught at
        // once and by name.
        EXPECT_EQ(msg.NextKind(), CShareMsg::kI32);
    }
    int32_t i = 0;
    ASSERT_TRUE(msg.ReadInt(i));
    EXPECT_EQ(i, -7);
    i = 3;
    EXPECT_FALSE(msg.ReadInt(i));  // next is a string
    EXPECT_EQ(i, 3);
    std::string s;
    ASSERT_TRUE(msg.ReadStrAssign(s));
    EXPECT_EQ(s, "s");
    // Past the end: every read fails and writes nothing.
    for (const ReadCase& c : wrong_kind_reads) {
        SCOPED_TRACE(c.name);
        // The same table serves here although its string reader matched the field just consumed:
        // with nothing left, its kind no longer matters.
        EXPECT_TRUE(c.read(msg));
    }
    EXPECT_FALSE(msg.ReadInt(i));
    EXPECT_EQ(i, 3);
}

TEST(ShareMsgCodec, WriteOverTheLimitFailsAndAppendsNothing) {
    CShareMsg msg;
    msg.id = 1;
    // id (4) + tag and length (5) + payload: the largest text that fits.
    const size_t largest = CShareMsg::kMaxMessageBytes - 4 - 5;
    EXPECT_FALSE(msg.WriteString(std::string(largest + 1, 'a')));
    // Field count and serialized size are both checked, so a failed write may not leave even a tag
    // or a length behind.
    EXPECT_EQ(msg.FieldCount(), 0u);
    EXPECT_EQ(msg.Serialize().size(), 4u);
    // Each unit takes 2 bytes, and the rounding still lands over the limit: for a room of 10 or 11
    // bytes, 6 units need 12.
    EXPECT_FALSE(msg.WriteWStr(std::wstring(largest / 2 + 1, L'a')));
    EXPECT_EQ(msg.Serialize().size(), 4u);

    ASSERT_TRUE(msg.WriteString(std::string(largest - 5, 'a')));  // 5 bytes left
    // The failure is not sticky: the smaller write that follows still finds its 5 bytes.
    EXPECT_FALSE(msg.WriteInt64(1));                              // 9 bytes
    EXPECT_TRUE(msg.WriteInt(1));                                 // 5 bytes: exactly full
    // Even an empty text costs 5 bytes, for its tag and length, so a full message refuses it.
    EXPECT_FALSE(msg.WriteString(""));
    EXPECT_FALSE(msg.WriteUint(1));
    EXPECT_EQ(msg.FieldCount(), 2u);
    const std::vector<uint8_t> full = msg.Serialize();
    EXPECT_EQ(full.size(), CShareMsg::kMaxMessageBytes);
    CShareMsg parsed;
    // Parse accepts a buffer of exactly the limit; the oversized case above is one byte longer.
    EXPECT_TRUE(parsed.Parse(full.data(), full.size()));
    EXPECT_EQ(parsed.FieldCount(), 2u);
}

}  // namespace
