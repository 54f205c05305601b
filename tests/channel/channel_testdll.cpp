// A DLL that owns one endpoint, for the unload tests. The endpoint is kept in
// a static holder, as a library's singleton would keep it: closed by
// ChClose, or by the holder's destructor at unload / process exit.
#include <windows.h>

#include <atomic>

#include "pontil/ShareAgent.h"

namespace {

class Counter : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override { ++received; }
    std::atomic<int> received{0};
};

struct Holder {
    ~Holder() { delete agent; }
    Counter counter;
    CShareAgent* agent = nullptr;
} g_holder;

}  // namespace

extern "C" {

// Opens the endpoint and has it post n messages to itself; returns init_result.
__declspec(dllexport) int __stdcall ChOpen(const wchar_t* name, int n) {
    g_holder.agent =
        new CShareAgent(name, "channel_testdll", &g_holder.counter, ::GetCommandLineW());
    const int result = static_cast<int>(g_holder.agent->init_result());
    if (result == 0) {
        AgentHandle self = g_holder.agent->FindAgent(name);
        for (int i = 0; i < n; ++i) {
            CShareMsg msg;
            msg.id = 1;
            g_holder.agent->PutMsg(self, msg);
        }
    }
    return result;
}

__declspec(dllexport) int __stdcall ChReceived() { return g_holder.counter.received; }

__declspec(dllexport) void __stdcall ChClose() {
    delete g_holder.agent;
    g_holder.agent = nullptr;
}
}
