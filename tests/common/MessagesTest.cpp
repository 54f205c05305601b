// The protocol's messages: every kind encodes to its wire layout (written out
// here field by field, apart from the codec) and decodes back to the same
// fields after a trip through the wire bytes; short and mistyped messages
// decode as the adapter relies on.
#include "rez/Messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One field as "kind value", read apart from the codec.
std::vector<std::string> Fields(CShareMsg msg) {
    msg.Rewind();
    std::vector<std::string> out;
    for (;;) {
        std::string s;
        std::wstring w;
        int32_t i = 0;
        uint32_t u = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        switch (msg.NextKind()) {
            case CShareMsg::kStr:
                msg.ReadStrAssign(s);
                out.push_back("str " + s);
                break;
            case CShareMsg::kWStr:
                msg.ReadWStrAssign(w);
                s = "wstr";
                for (wchar_t c : w) s += " " + std::to_string(static_cast<uint32_t>(c));
                out.push_back(s);
                break;
            case CShareMsg::kI32:
                msg.ReadInt(i);
                out.push_back("i32 " + std::to_string(i));
                break;
            case CShareMsg::kU32:
                msg.ReadUint(u);
                out.push_back("u32 " + std::to_string(u));
                break;
            case CShareMsg::kI64:
                msg.ReadInt64(i64);
                out.push_back("i64 " + std::to_string(i64));
                break;
            case CShareMsg::kU64:
                msg.ReadUint64(u64);
                out.push_back("u64 " + std::to_string(u64));
                break;
            default: return out;
        }
    }
}

const std::wstring kWide = L"\x8D26Zo\xEB";
const std::string kWideField = "wstr 36134 90 111 235";

// Encodes m, checks its id and layout, sends it through the wire bytes and
// decodes it into a fresh message of its kind: the same fields come back.
template <class M>
void RoundTrip(const char* kind, const M& m, uint32_t id, const std::vector<std::string>& layout) {
    SCOPED_TRACE(kind);
    CShareMsg msg;
    EXPECT_TRUE(rez::Encode(m, msg));
    EXPECT_EQ(msg.id, id);
    EXPECT_EQ(Fields(msg), layout);
    const std::vector<uint8_t> bytes = msg.Serialize();
    CShareMsg received;
    ASSERT_TRUE(received.Parse(bytes.data(), bytes.size()));
    M decoded;
    EXPECT_TRUE(rez::Decode(received, decoded));
    CShareMsg again;
    rez::Encode(decoded, again);
    EXPECT_TRUE(decoded == m) << "decoded as: " << testing::PrintToString(Fields(again));
}

TEST(Messages, EveryCommandRoundTripsInItsLayout) {
    RoundTrip("heartbeat", rez::Heartbeat{kWide}, 0x0101, {kWideField});
    RoundTrip("start download",
              rez::StartDownload{"tag", "u", "t1", "t2", (uint64_t{1} << 32) + 2, "fn", "t3", 5,
                                 "t4", -1, INT64_C(0x80000000), 2, 3, 9, "t5"},
              0x1001,
              {"str tag", "str u", "str t1", "str t2", "u64 4294967298", "str fn", "str t3",
               "u64 5", "str t4", "i64 -1", "i64 2147483648", "i64 2", "i64 3", "u32 9", "str t5"});
    RoundTrip("cancel download", rez::CancelDownload{"u", "fn", 1, INT64_C(-2147483648)}, 0x1003,
              {"str u", "str fn", "u32 1", "i64 -2147483648"});
    RoundTrip("start unpatch", rez::StartUnpatch{"p1", "p2", UINT64_MAX, 7, 8, 9}, 0x1005,
              {"str p1", "str p2", "u64 18446744073709551615", "i64 7", "i64 8", "i64 9"});
    RoundTrip("cancel unpatch", rez::CancelUnpatch{"p1", -1}, 0x1007, {"str p1", "i64 -1"});
    RoundTrip("collect share file", rez::CollectShareFile{"a", "b", "\xFF\xFE"}, 0x1009,
              {"str a", "str b", "str \xFF\xFE"});
    RoundTrip("uninitialize", rez::UnInitialize{"bye"}, 0x10A1, {"str bye"});
    RoundTrip("completed size", rez::GetCompletedSize{"f"}, 0x10A3, {"str f"});
    RoundTrip("completed size reply", rez::CompletedSizeReply{int64_t{1} << 40}, 0x10A3,
              {"i64 1099511627776"});
    RoundTrip("speed limit", rez::SpeedLimitControl{-1, kWide}, 0x10A5, {"i32 -1", kWideField});
    RoundTrip("set account", rez::SetAccount{kWide, 0xFFFFFFFFu}, 0x10A7,
              {kWideField, "u32 4294967295"});
    RoundTrip("retry connect", rez::RetryConnect{}, 0x10A9, {});
    RoundTrip("collect speed", rez::CollectDownloadSpeed{"s1", "s2", 3}, 0x1101,
              {"str s1", "str s2", "i64 3"});
    RoundTrip("power broadcast", rez::PowerBroadcast{}, 0x1103, {});
    RoundTrip("statistic attribute", rez::AddStatisticAttribute{L"a", kWide}, 0x2004,
              {"wstr 97", kWideField});
}

TEST(Messages, EveryNotificationRoundTripsInItsLayout) {
    RoundTrip("ready", rez::ServiceReady{}, 0x0102, {});
    RoundTrip("counts", rez::NotifyCounts{0x401000, 42, 100, UINT64_MAX, 7}, 0x2000,
              {"u64 4198400", "u64 42", "u64 100", "u64 18446744073709551615", "u32 7"});
    RoundTrip("codes", rez::NotifyCodes{0x401000, 9, 7, -1, 100, 200}, 0x2002,
              {"u64 4198400", "u64 9", "i32 7", "i32 -1", "u64 100", "u64 200"});
    RoundTrip("json", rez::NotifyJson{0x401000, 5, -3}, 0x2006, {"u64 4198400", "u64 5", "i32 -3"});
    RoundTrip("text", rez::NotifyText{0x401000, 6, "h\xC3\xA9llo"}, 0x2008,
              {"u64 4198400", "u64 6", "str h\xC3\xA9llo"});
    RoundTrip("play script", rez::CtlPlayScript{"C:\\s.txt"}, 0x7E04, {"str C:\\s.txt"});
}

// A field that is missing or of another kind is not consumed and keeps its
// preset; the next field is tried against what is left.
TEST(Messages, ShortOrMistypedFieldsKeepTheirPresets) {
    CShareMsg codes;
    codes.id = MSG_NOTIFY_CODES;
    codes.WriteUint64(5);
    codes.WriteUint64(1);
    codes.WriteUint(7);  // a code is an i32
    codes.WriteInt(-1);
    rez::NotifyCodes n;
    EXPECT_FALSE(rez::Decode(codes, n));
    EXPECT_TRUE((n == rez::NotifyCodes{5, 1, 0, 0, 0, 0}));

    CShareMsg counts;
    counts.WriteUint64(5);
    counts.WriteUint64(1);
    counts.WriteUint(9);  // the counts 1 and 2 are missing: the third takes it
    rez::NotifyCounts c;
    EXPECT_FALSE(rez::Decode(counts, c));
    EXPECT_TRUE((c == rez::NotifyCounts{5, 1, 0, 0, 9}));

    CShareMsg empty;
    rez::CompletedSizeReply reply;
    reply.completed_size = -1;
    EXPECT_FALSE(rez::Decode(empty, reply));
    EXPECT_EQ(reply.completed_size, -1);

    // Decoding starts at the first field, wherever earlier reads left off.
    rez::NotifyText t;
    CShareMsg text;
    rez::Encode(rez::NotifyText{1, 2, "x"}, text);
    uint64_t skipped = 0;
    text.ReadUint64(skipped);
    EXPECT_TRUE(rez::Decode(text, t));
    EXPECT_TRUE((t == rez::NotifyText{1, 2, "x"}));
}

TEST(Messages, AMessageOverTheSizeLimitIsRefused) {
    rez::StartDownload start;
    start.url.assign(CShareMsg::kMaxMessageBytes, 'u');
    CShareMsg msg;
    EXPECT_FALSE(rez::Encode(start, msg));
    rez::StartDownload fits;
    fits.url.assign(1000, 'u');
    EXPECT_TRUE(rez::Encode(fits, msg));
    EXPECT_EQ(msg.FieldCount(), 15u);
}

}  // namespace
