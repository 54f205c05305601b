// Arbitrary bytes as UTF-8 text and as a log format: conversions never read
// past their input, produce well-formed output, and a valid text survives a
// round trip; formatting never crashes, whatever the placeholders.
#include "oskel/Oskel.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = CodeConversion::utf82t(bytes);
    for (wchar_t c : wide)
        if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<uint32_t>(c) > 0x10FFFF) abort();
    const std::string utf8 = CodeConversion::t2utf8(wide);
    if (CodeConversion::utf82t(utf8) != wide) abort();  // utf8 is well-formed
    if (wide.find(L'\xFFFD') == std::wstring::npos && utf8 != bytes) abort();

    const CQVOBJ i(-1), u(7u), t(L"t"), p(static_cast<const void*>(data)), e;
    const CQVOBJ* const args[9] = {&i, &u, &t, &p, &e, nullptr, &i, &t, &u};
    (void)FormatLogMessage(wide, args);
    (void)FormatLogMessage(wide, nullptr);
    return 0;
}
