// rez_forge: sends the messages of a script from an endpoint of its own name,
// for development and tests: to the adapter or the service as a forged sender
// (whose commands and notifications they must ignore), or to a service started
// with --accept-control as the sender of control messages.
//   rez_forge [--name NAME] [--to ENDPOINT] [--trace FILE] [--value NAME=TEXT]
//             [--hold MS] [--requests] SCRIPT
// --value publishes a shared value from the forged endpoint before the
// script plays (a squatter of that value's record); the trace then gets the
// line {"dir":"value","name":NAME,"text":TEXT}. --hold keeps the endpoint
// open MS after the last message (default 2000: a receiver believes who sent
// a message only while the sender's endpoint is there when it reads the
// connection's first frame, and obeys controls only from such a sender). --requests sends each
// message as a request and waits for its reply (traced as "in"); an unanswered one is traced as
// {"dir":"error","id":...,"why":"no reply (N)"}, N the SendMsg result. Exits 0 when every message
// was handed over, 1 when the target endpoint did not appear within ten seconds, a message was
// refused or the value could not be published, 2 on bad input.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Script.h"
#include "Trace.h"
#include "oskel/Oskel.h"
#include "pontil/ShareAgent.h"
#include "rez/Protocol.h"

namespace {

class Ignore : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {}
};

int Usage(const char* why) {
    std::fprintf(
        stderr,
        "rez_forge: %s\nusage: rez_forge [--name NAME] [--to ENDPOINT] [--trace FILE] [--value NAME=TEXT] "
        "[--hold MS] [--requests] SCRIPT\n",
        why);
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(CodeConversion::t2utf8(argv[i]));
    if (argv) LocalFree(argv);

    std::string name = "su_forged_sender_", to = CodeConversion::t2utf8(rez::kAdapterEndpoint),
                trace_path, script_path, value, hold_text;
    bool requests = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* target = nullptr;
        if (a == "--requests") {
            requests = true;
            continue;
        }
        if (a == "--name") target = &name;
        else if (a == "--to") target = &to;
        else if (a == "--trace") target = &trace_path;
        else if (a == "--value") target = &value;
        else if (a == "--hold") target = &hold_text;
        else if (a.size() > 1 && a[0] == '-') return Usage(("unknown option " + a).c_str());
        else if (script_path.empty()) {
            script_path = a;
            continue;
        } else return Usage(("unexpected argument " + a).c_str());
        if (i + 1 >= args.size()) return Usage(("option " + a + " needs a value").c_str());
        *target = args[++i];
    }
    if (script_path.empty()) return Usage("no script given");
    const size_t equals = value.find('=');
    if (!value.empty() && (equals == std::string::npos || equals == 0))
        return Usage("--value needs NAME=TEXT");
    char* hold_end = nullptr;
    const unsigned long hold_ms =
        hold_text.empty() ? 2000 : std::strtoul(hold_text.c_str(), &hold_end, 10);
    if (!hold_text.empty() && *hold_end)
        return Usage(("--hold needs milliseconds, not " + hold_text).c_str());
    std::string text, error;
    if (!rezsvc::ReadWholeFile(script_path, text))
        return Usage(("cannot read the script " + script_path).c_str());
    std::vector<rezsvc::ScriptEntry> script;
    if (!rezsvc::ParseScript(text, script, error))
        return Usage((script_path + ": " + error).c_str());
    rezsvc::TraceWriter trace;
    if (!trace_path.empty() && !trace.Open(trace_path))
        return Usage(("cannot open " + trace_path).c_str());

    Ignore listener;
    // Under Wine the first window of a fresh session can fail to appear: try again.
    std::unique_ptr<CShareAgent> endpoint;
    for (int attempt = 0; attempt < 5; ++attempt) {
        endpoint = std::make_unique<CShareAgent>(CodeConversion::utf82t(name), "rez_forge",
                                                 &listener, GetCommandLineW());
        const CShareAgent::InitResult r = endpoint->init_result();
        if (r == CShareAgent::InitResult::kOpen || r == CShareAgent::InitResult::kNameTaken ||
            r == CShareAgent::InitResult::kBadName)
            break;
        endpoint.reset();
        Sleep(100);
    }
    if (!endpoint || endpoint->init_result() != CShareAgent::InitResult::kOpen) {
        std::fprintf(stderr, "rez_forge: cannot register %s (%d)\n", name.c_str(),
                     endpoint ? static_cast<int>(endpoint->init_result()) : -1);
        return 1;
    }
    CShareAgent& agent = *endpoint;
    if (!value.empty()) {
        const std::string value_name = value.substr(0, equals),
                          value_text = value.substr(equals + 1);
        if (!agent.SetValue(CodeConversion::utf82t(value_name).c_str(), value_text)) {
            std::fprintf(stderr, "rez_forge: cannot publish %s\n", value_name.c_str());
            return 1;
        }
        trace.WriteLine("{\"dir\":\"value\",\"name\":" + rezsvc::JsonQuote(value_name) +
                        ",\"text\":" + rezsvc::JsonQuote(value_text) + "}");
    }
    const std::wstring target_name = CodeConversion::utf82t(to);
    const ULONGLONG start = GetTickCount64();
    for (rezsvc::ScriptEntry& e : script) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (e.at_ms > elapsed) Sleep(static_cast<DWORD>(e.at_ms - elapsed));
        AgentHandle peer = nullptr;
        for (int i = 0; i < 500 && !(peer = agent.FindAgent(target_name.c_str())); ++i) Sleep(20);
        if (!peer) {
            std::fprintf(stderr, "rez_forge: no endpoint %s\n", to.c_str());
            return 1;
        }
        trace.Write("out", e.msg);
        if (requests) {
            CShareMsg reply;
            const CShareAgent::SendResult result = agent.SendMsg(peer, e.msg, reply);
            if (result == CShareAgent::SendResult::kReplied) trace.Write("in", reply);
            else
                trace.WriteError(&e.msg,
                                 "no reply (" + std::to_string(static_cast<int>(result)) + ")");
            continue;
        }
        const CShareAgent::PostResult posted = agent.PutMsg(peer, e.msg);
        if (posted != CShareAgent::PostResult::kPosted) {
            std::fprintf(stderr, "rez_forge: message 0x%x refused (%s)\n", e.msg.id,
                         PostResultName(posted));
            return 1;
        }
    }
    if (hold_ms) Sleep(static_cast<DWORD>(hold_ms));
    return 0;
}
