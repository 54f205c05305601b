// The reference service's receive path where it is portable: every received
// message (any bytes the channel decodes, from a sender known or not, with
// --accept-control or without) is judged by WhyIgnored and traced; a script
// the play-script control names (its text given here in place of the file)
// is parsed and its messages traced as the service sends them. Every trace
// line must be exactly one JSON object, tracing must leave the message
// readable from its first field, and a control is obeyed only from a known
// sender with --accept-control.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "JsonCheck.h"
#include "Receive.h"
#include "Script.h"
#include "Trace.h"
#include "oskel/Oskel.h"

namespace {

void CheckLine(const std::string& line) {
    if (line.find('\n') != std::string::npos || !jsoncheck::IsOneObject(line)) abort();
}

// The kinds of msg's fields, read from the first.
std::vector<CShareMsg::Kind> Kinds(CShareMsg& msg) {
    std::vector<CShareMsg::Kind> kinds;
    for (CShareMsg::Kind k; (k = msg.NextKind()) != CShareMsg::kNone;) {
        kinds.push_back(k);
        std::string s;
        std::wstring w;
        int32_t i = 0;
        uint32_t u = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        const bool ok = k == CShareMsg::kStr    ? msg.ReadStrAssign(s)
                        : k == CShareMsg::kWStr ? msg.ReadWStrAssign(w)
                        : k == CShareMsg::kI32  ? msg.ReadInt(i)
                        : k == CShareMsg::kU32  ? msg.ReadUint(u)
                        : k == CShareMsg::kI64  ? msg.ReadInt64(i64)
                                                : msg.ReadUint64(u64);
        if (!ok) abort();  // NextKind named a field that cannot be read
    }
    msg.Rewind();
    return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool sender_known = in.ConsumeBool(), from_adapter = in.ConsumeBool(), accept = in.ConsumeBool();
    const bool as_script = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    std::vector<CShareMsg> received;
    if (as_script) {
        std::vector<rezsvc::ScriptEntry> entries;
        std::string error;
        if (!rezsvc::ParseScript(bytes, entries, error)) {
            CheckLine(rezsvc::FormatErrorLine(nullptr, CodeConversion::t2utf8(CodeConversion::utf82t(error))));
            return 0;
        }
        for (auto& e : entries) received.push_back(e.msg);
    } else {
        CShareMsg msg;
        if (!msg.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return 0;  // never delivered
        received.push_back(msg);
    }
    for (CShareMsg& msg : received) {
        const bool control = rezsvc::IsControl(msg.id);
        const char* ignored = rezsvc::WhyIgnored(msg.id, sender_known, !control && from_adapter, accept);
        if (control && !ignored && !(sender_known && accept)) abort();
        if (!control && !ignored && !(sender_known && from_adapter)) abort();
        const std::vector<CShareMsg::Kind> before = Kinds(msg);
        CheckLine(rezsvc::FormatTraceLine("in", msg, ignored));
        CheckLine(rezsvc::FormatTraceLine("out", msg));
        CheckLine(rezsvc::FormatErrorLine(&msg, "handling failed"));
        if (Kinds(msg) != before) abort();  // the trace left the message readable from its start
    }
    return 0;
}
