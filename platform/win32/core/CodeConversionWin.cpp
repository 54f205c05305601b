// Narrow text in a Windows code page to UTF-16.
#include "oskel/Oskel.h"

#include <windows.h>

#include <climits>

std::wstring CodeConversion::s2t(const std::string& text, unsigned int cp) {
    if (text.empty()) return std::wstring();
    const UINT page = cp == 0 ? CP_ACP : cp;
    // Without MB_ERR_INVALID_CHARS bytes that the code page cannot map become
    // its default character (U+FFFD for UTF-8) instead of failing the call.
    if (text.size() <= static_cast<size_t>(INT_MAX)) {
        const int in_len = static_cast<int>(text.size());
        const int out_len = ::MultiByteToWideChar(page, 0, text.data(), in_len, nullptr, 0);
        if (out_len > 0) {
            std::wstring out(static_cast<size_t>(out_len), L'\0');
            if (::MultiByteToWideChar(page, 0, text.data(), in_len, &out[0], out_len) == out_len)
                return out;
        }
    }
    // An unknown code page (or a text too long for the call): keep ASCII and
    // mark every other byte, so the caller still sees where the text was.
    std::wstring out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        out.push_back(b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xFFFD));
    }
    return out;
}
