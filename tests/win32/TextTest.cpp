// ANSI and code-page conversion on Win32 (Wine's ANSI code page here: 1252).
#include "oskel/Oskel.h"

#include <gtest/gtest.h>

namespace {

TEST(CodeConversionS2t, EachCodePageConvertsAndInvalidBytesBecomeReplacements) {
    struct Case {
        const char* name;
        std::string in;
        unsigned int cp;
        std::wstring out;
    };
    // Code page 0 is the system's ANSI page, so that row depends on it being 1252. Each invalid
    // byte yields its own U+FFFD. The literal is split before "b" because the hex escape would
    // otherwise take it in.
    const Case cases[] = {
        {"ANSI e acute", "caf\xe9", 0, L"caf\u00e9"},
        {"1252 euro", "\x80", 1252, L"\u20ac"},
        {"UTF-8", "caf\xc3\xa9", 65001, L"caf\u00e9"},
        {"invalid UTF-8",
         "a\xff\xfe"
         "b",
         65001, L"a\ufffd\ufffdb"},
        {"unknown code page keeps ASCII", "ab\xe9", 12345, L"ab\ufffd"},
        {"empty", "", 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeConversion::s2t(c.in, c.cp), c.out);
    }
}

TEST(CodeConversionS2t, CutDoubleByteSequenceDoesNotCrash) {
    const std::wstring out = CodeConversion::s2t("x\x81", 936);  // lead byte without its trail
    ASSERT_FALSE(out.empty());
    // Just the x is fixed; what the cut sequence turns into is left open.
    EXPECT_EQ(out[0], L'x');
}

}  // namespace
