// Log formatting with every argument kind: a format made of literal text,
// the placeholders %s %d %u %x, "%%" and unknown conversions, and nine
// argument slots of any kind (int, unsigned, unsigned long, pointer, text,
// empty, none). Where the rule is stated for a pairing (an int or unsigned
// under a number's conversion or %s, a text under any, an empty or missing
// argument) the output is compared with a model built beside the format;
// every other pairing must format without fault. The UTF-8 form of a log
// line's message must equal the wide form, line breaks as spaces, converted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "oskel/Oskel.h"

namespace {

std::wstring Number(const char* conv, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, conv, static_cast<unsigned long long>(v));
    return std::wstring(buf, buf + std::char_traits<char>::length(buf));
}

// The expected rendering of arg under conv; false when the pairing has no model.
bool Model(wchar_t conv, const CQVOBJ* arg, std::wstring* out) {
    if (!arg || arg->type() == CQVOBJ::kEmpty) return out->clear(), true;
    if (arg->type() == CQVOBJ::kWText) return *out = arg->AsText(), true;
    if (arg->type() == CQVOBJ::kInt) {
        const int32_t v = static_cast<int32_t>(arg->AsInt());
        const uint32_t bits = static_cast<uint32_t>(v);
        if (conv == L'd' || conv == L's')
            *out = Number("%lld", static_cast<uint64_t>(static_cast<int64_t>(v)));
        else if (conv == L'u') *out = Number("%llu", bits);
        else *out = Number("%llx", bits);
        return true;
    }
    if (arg->type() == CQVOBJ::kUint) {
        const uint64_t v = arg->AsUint();
        if (conv == L'u' || conv == L's') *out = Number("%llu", v);
        else if (conv == L'x') *out = Number("%llx", v);
        else return false;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::unique_ptr<CQVOBJ> storage[9];
    const CQVOBJ* args[9] = {};
    for (int i = 0; i < 9; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: storage[i].reset(new CQVOBJ(in.ConsumeIntegral<int>())); break;
            case 1: storage[i].reset(new CQVOBJ(in.ConsumeIntegral<unsigned int>())); break;
            case 2: storage[i].reset(new CQVOBJ(in.ConsumeIntegral<unsigned long>())); break;
            case 3:
                storage[i].reset(
                    new CQVOBJ(reinterpret_cast<const void*>(in.ConsumeIntegral<uintptr_t>())));
                break;
            case 4: {
                const std::string bytes = in.ConsumeRandomLengthString(16);
                const std::wstring text(bytes.begin(), bytes.end());
                storage[i].reset(new CQVOBJ(in.ConsumeBool() ? text.c_str() : nullptr));
                break;
            }
            case 5: storage[i].reset(new CQVOBJ()); break;
            default: break;  // a null slot
        }
        args[i] = storage[i].get();
    }
    std::wstring format, expected;
    bool modelled = true;
    size_t next_arg = 0;
    while (in.remaining_bytes() > 0 && format.size() < 512) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // literal text without '%'
                for (wchar_t c : in.ConsumeRandomLengthString(8)) {
                    const wchar_t w =
                        c == '%' ? L'#' : static_cast<wchar_t>(static_cast<unsigned char>(c));
                    format += w;
                    expected += w;
                }
                break;
            }
            case 1: {
                static const wchar_t kConv[] = {L's', L'd', L'u', L'x'};
                const wchar_t conv = kConv[in.ConsumeIntegralInRange<int>(0, 3)];
                format += L'%';
                format += conv;
                std::wstring part;
                const CQVOBJ* arg = next_arg < 9 ? args[next_arg] : nullptr;
                ++next_arg;
                if (Model(conv, arg, &part)) expected += part;
                else modelled = false;
                break;
            }
            case 2:
                format += L"%%";
                expected += L'%';
                break;
            case 3:
                format += L"%q";  // not a conversion: copied as written
                expected += L"%q";
                break;
            default: {
                // A raw character, '%' included: the format as a whole is then not modelled.
                const wchar_t c = static_cast<wchar_t>(in.ConsumeIntegral<uint16_t>());
                format += c;
                expected += c;
                if (c == L'%') modelled = false;
                break;
            }
        }
    }
    const std::wstring out = FormatLogMessage(format, args);
    // A '%' that ends the format stays as written; the model treats it so.
    if (modelled && out != expected) abort();
    // The log line's message, made straight in UTF-8, is the wide message
    // with its line breaks as spaces, converted: for every format and
    // argument, modelled or not, and with no arguments at all.
    for (const CQVOBJ* const* list :
         {static_cast<const CQVOBJ* const*>(args), static_cast<const CQVOBJ* const*>(nullptr)}) {
        std::wstring wide = FormatLogMessage(format, list);
        for (wchar_t& c : wide)
            if (c == L'\r' || c == L'\n') c = L' ';
        std::string direct = "kept ";
        AppendLogMessageUtf8(direct, format, list);
        if (direct != "kept " + CodeConversion::t2utf8(wide)) abort();
    }
    return 0;
}
