// Value tree, JSON writer, UTF-8 conversions, file names, the global lock.
#include "oskel/Oskel.h"
#include "varnex/Varnex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Json(const ProtoValue& v) {
    // The preset text shows that the convertor replaces the output string and does not append to
    // it.
    std::string json = "stale";
    EXPECT_TRUE(ProtoValueJsonConvertor::ProtoValue2JsonStr(v, json));
    return json;
}

TEST(ProtoValueJson, OneIntegerMemberAsTheNotificationBuildsIt) {
    // The cast picks the constructor that takes a kind. A bare 0 would make an integer value, as
    // ProtoValue(0) does further down.
    ProtoValue root((ProtoValue::ValueType)0);
    root[L"dl_use_third_cdn"] = ProtoValue(1);
    EXPECT_EQ(Json(root), "{\"dl_use_third_cdn\":1}");
}

TEST(ProtoValueJson, MembersInInsertionOrderAndReplacedInPlace) {
    ProtoValue root;
    ProtoValue& b = root[L"b"];
    // The magnitude is 2^53 + 1, which a double cannot hold. A writer going through double would
    // print -9007199254740992.
    root[L"a"] = ProtoValue(int64_t{-9007199254740993});
    b = ProtoValue(std::wstring(L"x"));  // reference still valid after another insert
    // Indexing the new, still null member "c" turns it into an object.
    root[L"c"][L"inner"] = ProtoValue(0);
    root[L"b"] = ProtoValue(2);  // replaced, keeps its place
    // Indexing alone inserts the member, with a null value.
    root[L"n"];
    EXPECT_EQ(Json(root), "{\"b\":2,\"a\":-9007199254740993,\"c\":{\"inner\":0},\"n\":null}");

    ProtoValue copy = root;
    root[L"a"] = ProtoValue(1);
    // Members are also reached by insertion index: "b" is 0, "a" is 1, "c" is 2. The copy keeps
    // its own "a" after root's has changed.
    EXPECT_EQ(copy.MemberValue(1).AsInt(), -9007199254740993);
    // The source lives inside the destination, so an assignment that released the old members
    // before copying would read freed memory.
    copy = copy.MemberValue(2);  // assigning from an own member
    EXPECT_EQ(Json(copy), "{\"inner\":0}");
}

TEST(ProtoValueJson, EscapesStrings) {
    ProtoValue root;
    root[L"k\"ey"] =
        ProtoValue(std::wstring(L"q\" b\\ nl\n tab\t nul") + L'\0' + L"\x1f \u00e9\u4e2d /");
    EXPECT_EQ(Json(root),
              "{\"k\\\"ey\":\"q\\\" b\\\\ nl\\u000a tab\\u0009 nul\\u0000\\u001f "
              "\xc3\xa9\xe4\xb8\xad /\"}");
}

TEST(CodeConversion, Utf8ToWideAndBack) {
    std::wstring smile;
    if (sizeof(wchar_t) == 2) {
        smile = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    } else {
        smile = {static_cast<wchar_t>(0x1F600)};
    }
    const std::string utf8 = "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
    const std::wstring wide = L"caf\u00e9 \u4e2d " + smile;
    EXPECT_EQ(CodeConversion::utf82t(utf8), wide);
    EXPECT_EQ(CodeConversion::t2utf8(wide), utf8);
    EXPECT_EQ(CodeConversion::utf82t(""), L"");
}

TEST(CodeConversion, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::wstring out;
    };
    // A cut but so far valid sequence gives one replacement for all its bytes, so E4 B8 yields
    // one. Where the second byte is already impossible, each byte is replaced separately: A0
    // cannot follow ED, nor 90 follow F4, which gives three and four.
    const Case cases[] = {
        {"a\xff"
         "b",
         L"a\ufffdb"},                                      // never a lead byte
        {"\x80", L"\ufffd"},                                // stray continuation
        {"\xc3", L"\ufffd"},                                // cut at the end
        {"\xe4\xb8", L"\ufffd"},                            // cut three-byte form
        {"\xe4\xb8x", L"\ufffdx"},                          // cut, then ASCII
        {"\xc0\xaf", L"\ufffd\ufffd"},                      // overlong '/'
        {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},            // a surrogate
        {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(CodeConversion::utf82t(c.in), c.out);
    }
}

TEST(CodeConversion, LoneSurrogateToUtf8IsReplaced) {
    const std::wstring lone = {L'a', static_cast<wchar_t>(0xD800), L'b'};
    // EF BF BD is U+FFFD in UTF-8. The letters on both sides survive, so only the unpaired unit is
    // replaced.
    EXPECT_EQ(CodeConversion::t2utf8(lone),
              "a\xef\xbf\xbd"
              "b");
}

TEST(FileUtils, GetFileNameIsTheLastPartWithOrWithoutItsExtension) {
    EXPECT_EQ(FileUtils::GetFileName(L"C:\\Program Files\\R\\REZidodora.exe", false),
              L"REZidodora.exe");
    EXPECT_EQ(FileUtils::GetFileName(L"C:\\Program Files\\R\\REZidodora.exe", true), L"REZidodora");
    // The dot belongs to a directory, so nothing is cut from "d". Both slash directions separate
    // parts.
    EXPECT_EQ(FileUtils::GetFileName(L"a/b.c/d", true), L"d");
    EXPECT_EQ(FileUtils::GetFileName(L"dir\\", false), L"");
    EXPECT_EQ(FileUtils::GetFileName(L"plain", false), L"plain");
    // A leading dot does not start an extension; otherwise the result would be empty.
    EXPECT_EQ(FileUtils::GetFileName(L".hidden", true), L".hidden");
}

// The agent's creation logs, so creating one singleton inside another's
// constructor must not deadlock on the process-wide lock.
struct Inner {
    int value = 5;
};
struct Outer {
    // This initialiser runs while Outer's own instance is being created, which nests the two
    // creations.
    int seen = CSingleton<Inner>::Instance().value;
};

// The agent names CSingleton of itself as its base, before it is complete.
class SelfSingleton : public CSingleton<SelfSingleton> {
public:
    int value = 7;
};

TEST(CSingleton, AsTheBaseOfItsOwnTypeGivesOneInstance) {
    EXPECT_EQ(SelfSingleton::Instance().value, 7);
    // Both spellings have to reach one object, or code using the derived name and code using the
    // base would each see its own state.
    EXPECT_EQ(&SelfSingleton::Instance(), &CSingleton<SelfSingleton>::Instance());
}

TEST(CSingleton, NestedCreationOnOneThreadDoesNotDeadlock) {
    // A lock that the same thread cannot take twice would hang here instead of failing an
    // expectation. The 5 shows that Inner was complete before Outer read it.
    EXPECT_EQ(CSingleton<Outer>::Instance().seen, 5);
    EXPECT_EQ(&CSingleton<Outer>::Instance(), &CSingleton<Outer>::Instance());
}

}  // namespace
