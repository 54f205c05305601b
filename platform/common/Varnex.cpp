// The portable part of the utility library: file names and the JSON writer.
// The process functions are per platform.
#include "varnex/Varnex.h"

// Cuts after the last separator of either kind, so a path that ends in one gives an empty name.
// With strip_ext only the last extension goes: "a/b.tar.gz" gives "b.tar".
std::wstring FileUtils::GetFileName(const std::wstring& path, bool strip_ext) {
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (strip_ext) {
        const size_t dot = name.find_last_of(L'.');
        // A leading dot names the file (".profile"); it is no extension.
        if (dot != std::wstring::npos && dot != 0) name.erase(dot);
    }
    return name;
}

namespace {

// Escaping works on UTF-8 bytes. Those of a multi-byte character are all 0x80 or above, so they
// never match a quote, backslash or control code and pass through unchanged.
void AppendJsonString(std::string& json, const std::wstring& text) {
    static const char kHex[] = "0123456789abcdef";
    const std::string utf8 = CodeConversion::t2utf8(text);
    json.push_back('"');
    for (char ch : utf8) {
        // Where char is signed, a byte from 0x80 up would be negative and fall under the c < 0x20
        // test without this cast.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            json.push_back('\\');
            json.push_back(ch);
        } else if (c < 0x20) {
            json += "\\u00";
            json.push_back(kHex[c >> 4]);
            json.push_back(kHex[c & 0xF]);
        } else {
            json.push_back(ch);
        }
    }
    json.push_back('"');
}

// Appends to json and recurses into member values. Members keep their index order.
void AppendJson(std::string& json, const ProtoValue& value) {
    switch (value.type()) {
        case ProtoValue::kInt: json += std::to_string(value.AsInt()); break;
        case ProtoValue::kString: AppendJsonString(json, value.AsString()); break;
        case ProtoValue::kObject:
            json.push_back('{');
            for (size_t i = 0; i < value.MemberCount(); ++i) {
                if (i) json.push_back(',');
                AppendJsonString(json, value.MemberKey(i));
                json.push_back(':');
                AppendJson(json, value.MemberValue(i));
            }
            json.push_back('}');
            break;
        default: json += "null"; break;
    }
}

}  // namespace

bool ProtoValueJsonConvertor::ProtoValue2JsonStr(const ProtoValue& value, std::string& json) {
    json.clear();
    AppendJson(json, value);
    return true;
}
