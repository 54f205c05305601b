// Log formatting: each placeholder takes the next argument in order.
#include "oskel/Oskel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The row owns its CQVOBJ objects, and Format passes on pointers into args, so a row must outlive
// the call. A null expected marks the one row whose text depends on a run-time address.
struct FormatCase {
    const wchar_t* format;
    std::vector<CQVOBJ> args;  // up to nine; the rest are empty
    const wchar_t* expected;
};

// Fills nine slots whatever the row holds: with two arguments, slots 0 and 1 point into the row
// and 2 to 8 share one empty object. A tenth argument in a row would be ignored.
std::wstring Format(const FormatCase& c) {
    const CQVOBJ empty;
    const CQVOBJ* args[9];
    for (size_t i = 0; i < 9; ++i) args[i] = i < c.args.size() ? &c.args[i] : &empty;
    return FormatLogMessage(c.format, args);
}

TEST(FormatLogMessage, FillsPlaceholdersInOrder) {
    int local = 0;
    const void* ptr = &local;
    wchar_t ptr_hex[32];
    // Windows has a 32-bit unsigned long, so the cast keeps only the low half of a 64-bit address
    // there.
    swprintf(ptr_hex, 32, L"%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ptr)));

    const FormatCase cases[] = {
        {L"no placeholders", {}, L"no placeholders"},
        {L"recv:%x", {CQVOBJ(0x2006)}, L"recv:2006"},
        {L"%x", {CQVOBJ(-1)}, L"ffffffff"},
        {L"%x", {CQVOBJ(0xABCDEFu)}, L"abcdef"},
        {L"%d %d", {CQVOBJ(-2147483647 - 1), CQVOBJ(42)}, L"-2147483648 42"},
        {L"%u", {CQVOBJ(4294967295u)}, L"4294967295"},
        {L"%u", {CQVOBJ(-1)}, L"4294967295"},
        {L"error %u", {CQVOBJ(5ul)}, L"error 5"},
        {L"url:%s,full_name:%s",
         {CQVOBJ(L"http://a/b"), CQVOBJ(L"C:\\x y")},
         L"url:http://a/b,full_name:C:\\x y"},
        {L"\u8fdb\u7a0b %s", {CQVOBJ(L"\u4e2d")}, L"\u8fdb\u7a0b \u4e2d"},
        {L"HANDLE:0x%x", {CQVOBJ(ptr)}, nullptr},  // checked against ptr_hex below
        {L"100%% %d", {CQVOBJ(7)}, L"100% 7"},
        {L"missing [%s] [%d]", {}, L"missing [] []"},
        {L"empty [%d] then %d", {CQVOBJ(), CQVOBJ(3)}, L"empty [] then 3"},
        {L"null text [%s]", {CQVOBJ(static_cast<const wchar_t*>(nullptr))}, L"null text []"},
        {L"kind mismatch %s %d", {CQVOBJ(-5), CQVOBJ(L"t")}, L"kind mismatch -5 t"},
        {L"unknown %q %", {CQVOBJ(1)}, L"unknown %q %"},
        {L"%d%d%d%d%d%d%d%d%d%d",
         {CQVOBJ(1), CQVOBJ(2), CQVOBJ(3), CQVOBJ(4), CQVOBJ(5), CQVOBJ(6), CQVOBJ(7), CQVOBJ(8),
          CQVOBJ(9)},
         L"123456789"},  // a tenth placeholder has no argument
    };
    for (const FormatCase& c : cases) {
        // The row number is a pointer difference, so c has to stay a reference into cases.
        SCOPED_TRACE(testing::Message() << "format #" << (&c - cases));
        const std::wstring expected =
            c.expected ? std::wstring(c.expected) : L"HANDLE:0x" + std::wstring(ptr_hex);
        EXPECT_EQ(Format(c), expected);
    }
}

TEST(FormatLogMessage, NullArgumentArrayAndNullSlots) {
    EXPECT_EQ(FormatLogMessage(L"a%sb%dc", nullptr), L"abc");
    const CQVOBJ one(1);
    // Slots 2 to 8 are null as well. The null first slot prints nothing but still uses up its
    // placeholder, so 1 lands after the comma.
    const CQVOBJ* args[9] = {nullptr, &one};
    EXPECT_EQ(FormatLogMessage(L"%d,%d", args), L",1");
}

// A log line's message made straight in UTF-8 is the wide message with its
// line breaks as spaces, converted: also where a surrogate pair is split
// between the format and an argument, or cut by a number.
TEST(AppendLogMessageUtf8, IsTheWideMessageWithLineBreaksAsSpacesInUtf8) {
    const CQVOBJ text_low(L"\xDC00z");
    const CQVOBJ text_break(L"a\r\nb");
    const CQVOBJ text_high(L"\xD83D");
    const FormatCase cases[] = {
        {L"CREZidodoraAgent recv:%x", {CQVOBJ(0x2000)}, L"CREZidodoraAgent recv:2000"},
        {L"recv:%x", {CQVOBJ(-1)}, L"recv:ffffffff"},
        {L"%d %u %s",
         {CQVOBJ(-2147483647 - 1), CQVOBJ(-1), CQVOBJ(7u)},
         L"-2147483648 4294967295 7"},
        {L"line\r\nbreak %s.", {text_break}, L"line  break a  b."},
        {L"\x4e2d\x6587 %s", {CQVOBJ(L"\x00e9\xD83D\xDE00")}, L"\x4e2d\x6587 \x00e9\xD83D\xDE00"},
        {L"pair \xD83D%s", {text_low}, L"pair \xD83D\xDC00z"},
        {L"cut \xD83D%d",
         {CQVOBJ(5)},
         L"cut \xFFFD"
         L"5"},
        {L"lone %s%s", {text_high, CQVOBJ()}, L"lone \xFFFD"},
        {L"low \xDC00 %% %q %", {}, L"low \xFFFD % %q %"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(CodeConversion::t2utf8(c.format));
        const CQVOBJ empty;
        const CQVOBJ* args[9];
        for (size_t i = 0; i < 9; ++i) args[i] = i < c.args.size() ? &c.args[i] : &empty;
        std::wstring wide = FormatLogMessage(c.format, args);
        for (wchar_t& ch : wide)
            if (ch == L'\r' || ch == L'\n') ch = L' ';
        std::string direct = "before ";
        AppendLogMessageUtf8(direct, c.format, args);
        EXPECT_EQ(direct, "before " + CodeConversion::t2utf8(wide));
        EXPECT_EQ(direct, "before " + CodeConversion::t2utf8(c.expected));
    }
}

TEST(CQVOBJ, IntegersReadAsSignedOrUnsignedAndTextAsZero) {
    EXPECT_EQ(CQVOBJ(-1).AsInt(), -1);
    EXPECT_EQ(CQVOBJ(-1).AsUint(), 0xFFFFFFFFu);
    EXPECT_EQ(CQVOBJ(7u).AsInt(), 7);
    // Text is not parsed as a number: even a digit string reads as 0.
    EXPECT_EQ(CQVOBJ(L"9").AsInt(), 0);
    EXPECT_EQ(CQVOBJ().type(), CQVOBJ::kEmpty);
}

}  // namespace
