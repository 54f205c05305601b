// The JSON writers' escapes: a value tree of objects, numbers and texts of
// any UTF-16 units (lone surrogates and control characters included) through
// ProtoValueJsonConvertor, and any valid UTF-8 through the service's
// JsonQuote; each result must be exactly one well-formed JSON value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "JsonCheck.h"
#include "Trace.h"
#include "oskel/Oskel.h"
#include "varnex/Varnex.h"

namespace {

std::wstring WideText(FuzzedDataProvider& in) {
    std::wstring text;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                text += static_cast<wchar_t>(in.ConsumeIntegralInRange<int>(0, 0x20));
                break;  // controls
            case 1:
                text += static_cast<wchar_t>(in.ConsumeIntegralInRange<int>(0xD800, 0xDFFF));
                break;
            case 2: text += in.PickValueInArray({L'"', L'\\', L'/', L'\x7F', L'\xFFFF'}); break;
            default: text += static_cast<wchar_t>(in.ConsumeIntegral<uint16_t>()); break;
        }
    }
    return text;
}

void Fill(FuzzedDataProvider& in, ProtoValue& object, int depth) {
    const int members = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < members && in.remaining_bytes() > 0; ++i) {
        ProtoValue& member = object[WideText(in)];
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: member = ProtoValue(in.ConsumeIntegral<int64_t>()); break;
            case 1: member = ProtoValue(WideText(in)); break;
            case 2:
                if (depth < 4) {
                    member = ProtoValue(ProtoValue::kObject);
                    Fill(in, member, depth + 1);
                }
                break;
            default: break;  // null
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ProtoValue root(ProtoValue::kObject);
    Fill(in, root, 0);
    std::string json;
    ProtoValueJsonConvertor::ProtoValue2JsonStr(root, json);
    if (!jsoncheck::IsOneObject(json)) abort();

    // JsonQuote takes valid UTF-8: the rest of the input made valid.
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const std::string utf8 = CodeConversion::t2utf8(CodeConversion::utf82t(bytes));
    if (!jsoncheck::IsOneObject("{\"k\":" + rezsvc::JsonQuote(utf8) + "}")) abort();
    return 0;
}
