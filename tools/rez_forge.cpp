// rez_forge: sends the messages of a script from an endpoint of its own name,
// for development and tests: to the adapter as a forged sender (whose
// messages the adapter must ignore), or to the service as control messages.
//   rez_forge [--name NAME] [--to ENDPOINT] [--trace FILE] SCRIPT
// Exits 0 when every message was handed over, 1 when the target endpoint did
// not appear within ten seconds or a message was refused, 2 on bad input.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Script.h"
#include "Trace.h"
#include "oskel/Oskel.h"
#include "pontil/ShareAgent.h"

namespace {

class Ignore : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {}
};

int Usage(const char* why) {
    std::fprintf(stderr, "rez_forge: %s\nusage: rez_forge [--name NAME] [--to ENDPOINT] [--trace FILE] SCRIPT\n", why);
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) args.push_back(CodeConversion::t2utf8(argv[i]));
    if (argv) LocalFree(argv);

    std::string name = "su_forged_sender_", to = "su_p2p_center_name_", trace_path, script_path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* target = nullptr;
        if (a == "--name") target = &name;
        else if (a == "--to") target = &to;
        else if (a == "--trace") target = &trace_path;
        else if (a.size() > 1 && a[0] == '-') return Usage(("unknown option " + a).c_str());
        else if (script_path.empty()) { script_path = a; continue; }
        else return Usage(("unexpected argument " + a).c_str());
        if (i + 1 >= args.size()) return Usage(("option " + a + " needs a value").c_str());
        *target = args[++i];
    }
    if (script_path.empty()) return Usage("no script given");
    std::string text, error;
    if (!rezsvc::ReadWholeFile(script_path, text)) return Usage(("cannot read the script " + script_path).c_str());
    std::vector<rezsvc::ScriptEntry> script;
    if (!rezsvc::ParseScript(text, script, error)) return Usage((script_path + ": " + error).c_str());
    rezsvc::TraceWriter trace;
    if (!trace_path.empty() && !trace.Open(trace_path)) return Usage(("cannot open " + trace_path).c_str());

    Ignore listener;
    // Under Wine the first window of a fresh session can fail to appear: try again.
    std::unique_ptr<CShareAgent> endpoint;
    for (int attempt = 0; attempt < 5; ++attempt) {
        endpoint = std::make_unique<CShareAgent>(CodeConversion::utf82t(name), "rez_forge", &listener, GetCommandLineW());
        const int32_t r = endpoint->init_result;
        if (r == CShareAgent::kInitOk || r == CShareAgent::kInitNameTaken || r == CShareAgent::kInitBadName) break;
        endpoint.reset();
        Sleep(100);
    }
    if (!endpoint || endpoint->init_result != 0) {
        std::fprintf(stderr, "rez_forge: cannot register %s (%d)\n", name.c_str(), endpoint ? endpoint->init_result : -1);
        return 1;
    }
    CShareAgent& agent = *endpoint;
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
        if (!agent.PutMsg(peer, e.msg)) {
            std::fprintf(stderr, "rez_forge: message 0x%x refused\n", e.msg.id);
            return 1;
        }
    }
    return 0;
}
