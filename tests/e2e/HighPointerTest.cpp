// A 64-bit host whose callbacks and user values lie above 4 GiB: the
// callbacks are stubs copied into executable memory allocated there (each
// jumps on to a recording function of this program), the user values point
// at context records allocated there. Every callback must receive the full
// 64-bit user value and be found by its full address; a callback address
// that shares only the low 32 bits with a handed-over one is never called.
#include <windows.h>

#include <cstring>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

Recorder g_calls;

// What a user value points at.
struct Context {
    uint64_t magic;
    char name[16];
};
constexpr uint64_t kMagic = 0x5245A5A5C0DE64ull;

// Each records its shape and its context's name: a user value cut to 32 bits
// points elsewhere (there is no memory below 4 GiB at that offset of ours).
std::string Named(uintptr_t user) {
    const Context* c = reinterpret_cast<const Context*>(user);
    if (IsBadReadPtr(c, sizeof *c) || c->magic != kMagic) return "bad " + Hex64(user);
    return c->name;
}
void __stdcall OnCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t c) {
    g_calls.Add("counts " + Named(user) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(c));
}
void __stdcall OnCodes(uintptr_t user, uint64_t a, uint64_t b, int32_t code1, int32_t code2) {
    g_calls.Add("codes " + Named(user) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(code1) + " " + std::to_string(code2));
}
void __stdcall OnText(uintptr_t user, const char* text, int32_t kind) {
    g_calls.Add("text " + Named(user) + " [" + text + "] " + std::to_string(kind));
}

// size bytes of fresh memory at or above 2^36 (well above 4 GiB), or null.
void* AllocateHigh(size_t size, DWORD protect) {
    for (uintptr_t at = uintptr_t{1} << 36; at < (uintptr_t{1} << 46); at += uintptr_t{1} << 36) {
        void* p =
            VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, protect);
        if (p) return p;
    }
    return nullptr;
}

// Writes at p a stub "movabs rax, target; jmp rax": it keeps every argument
// register and the stack as they are, so target runs as if called itself.
void* Stub(unsigned char* p, void* target) {
    const uintptr_t t = reinterpret_cast<uintptr_t>(target);
    p[0] = 0x48;
    p[1] = 0xB8;
    std::memcpy(p + 2, &t, 8);
    p[10] = 0xFF;
    p[11] = 0xE0;
    return p;
}

TEST(HighPointers, CallbacksAndUserValuesAbove4GiBArriveWhole) {
    unsigned char* code = static_cast<unsigned char*>(AllocateHigh(4096, PAGE_READWRITE));
    Context* contexts = static_cast<Context*>(AllocateHigh(4096, PAGE_READWRITE));
    ASSERT_NE(code, nullptr);
    ASSERT_NE(contexts, nullptr);
    void* counts = Stub(code, reinterpret_cast<void*>(&OnCounts));
    void* codes = Stub(code + 64, reinterpret_cast<void*>(&OnCodes));
    void* text = Stub(code + 128, reinterpret_cast<void*>(&OnText));
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(code, 4096, PAGE_EXECUTE_READ, &old));
    FlushInstructionCache(GetCurrentProcess(), code, 4096);
    for (void* p : {static_cast<void*>(code), static_cast<void*>(contexts)}) {
        ASSERT_GT(reinterpret_cast<uintptr_t>(p), uintptr_t{0xFFFFFFFF}) << "not above 4 GiB";
    }
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
        contexts[i].magic = kMagic;
        std::strcpy(contexts[i].name, names[i]);
    }

    const std::string dir = hostkit::MakeTempDir("rez_e2e_high");
    hostkit::SetServiceArgs("--accept-control");
    ASSERT_TRUE(QVAP_Initialize("h", hostkit::ServicePathUtf8().c_str(), nullptr, true));
    // Hands the three stubs over with two unpatch requests, which the
    // reference service takes without notifying: true once the service is up.
    ASSERT_TRUE(hostkit::WaitForCondition(
        [&] { return QVAP_StartUnpatchFile("a", "b", 0, 1, counts, codes); }, kWaitMs));
    ASSERT_TRUE(QVAP_StartUnpatchFile("a", "b", 0, 1, text, nullptr));

    auto user = [&](int i) { return Hex64(reinterpret_cast<uintptr_t>(&contexts[i])); };
    // The same low 32 bits as the codes stub, another upper half: never called.
    const uint64_t alias =
        (reinterpret_cast<uintptr_t>(codes) & 0xFFFFFFFFull) | (uint64_t{0x7F} << 40);
    const std::string script =
        "0 " + Id(MSG_NOTIFY_COUNTS) + " u64:" + Hex64(reinterpret_cast<uintptr_t>(counts)) +
        " u64:" + user(0) +
        " u64:0x100000002 u64:3 u32:4\n"
        "0 " +
        Id(MSG_NOTIFY_CODES) + " u64:" + Hex64(alias) + " u64:" + user(1) +
        " i32:9 i32:9 u64:9 u64:9\n"
        "0 " +
        Id(MSG_NOTIFY_CODES) + " u64:" + Hex64(reinterpret_cast<uintptr_t>(codes)) +
        " u64:" + user(1) +
        " i32:7 i32:-1 u64:100 u64:200\n"
        "0 " +
        Id(MSG_NOTIFY_JSON) + " u64:" + Hex64(reinterpret_cast<uintptr_t>(text)) +
        " u64:" + user(2) +
        " i32:1\n"
        "0 " +
        Id(MSG_NOTIFY_TEXT) + " u64:" + Hex64(reinterpret_cast<uintptr_t>(text)) +
        " u64:" + user(2) + " str:end\n";
    const std::string path = dir + "\\high.txt";
    ASSERT_TRUE(hostkit::WriteFileBytes(path, script));
    const size_t from = g_calls.Events().size();
    ASSERT_EQ(
        RunForge("0 " + Id(rez::kCtlPlayScript) + " \"str:" + path + "\"\n", rez::kServiceEndpoint),
        0);
    ASSERT_TRUE(g_calls.WaitForEvent("text gamma [end] 2"));
    const std::vector<std::string> all = g_calls.Events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(from), all.end()),
              (std::vector<std::string>{
                  "counts alpha 4294967298 3 4",
                  "codes beta 100 200 7 -1",
                  "text gamma [{\"dl_use_third_cdn\":1}] 1",
                  "text gamma [end] 2",
              }));
}

}  // namespace
