// The seventeen exported functions. Each fetches the one agent and either
// stores a setting or sends one command. No C++ exception crosses this
// boundary: each function runs inside Guarded, which returns the function's
// failure value when anything throws (memory running out).
#include <new>
#include <string>

#include "AdapterLog.h"
#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "varnex/Varnex.h"
#include "winapi/WinApi.h"

namespace {

// Constructing the agent builds strings and can throw, so call this inside Guarded only.
CREZidodoraAgent& Agent() { return CSingleton<CREZidodoraAgent>::Instance(); }

// The agent widens this integer with zeros to 64 bits for the message, and a notification's
// address is cut back to its low pointer-width bits, so the value survives the round trip.
uintptr_t HostPointer(void* p) { return reinterpret_cast<uintptr_t>(p); }

// A host's C text as a copy; null as empty (the caller says which were null).
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// The one guard at the C boundary.
template <class R, class Body>
R Guarded(R failure, Body body) {
    try {
        // The body's result is converted to R, which the failure value or an explicit template
        // argument fixes.
        return body();
    } catch (...) {
        return failure;
    }
}

// Chosen when only a body is passed. The caller learns nothing of a failure, so it suits void
// exports and steps whose failure must not stop the next one.
template <class Body>
void Guarded(Body body) {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

REZ_API bool REZ_CDECL QVAP_Initialize(const char* endpoint_tag, const char* service_path,
                                       QVAP_RestartCallback restart_callback, bool start_service) {
    return Guarded(false, [&] {
        if (!service_path) return false;  // nothing to launch: nothing changes
        // Conversions come before the agent is touched: if one throws, no stored setting has
        // changed.
        const std::wstring path = CodeConversion::utf82t(service_path);
        const std::wstring image = FileUtils::GetFileName(path, false);
        // A null module handle means the process's own executable. Its name is stored as the
        // service's command line.
        const std::wstring host = CommonUtils::GetAppName(winapi::GetModuleHandleW(nullptr));
        CREZidodoraAgent& agent = Agent();
        agent.SetServicePaths(path, host);
        // Without start_service the call succeeds with just the paths stored; no endpoint is
        // opened.
        if (!start_service) return true;
        agent.LaunchUnlessRunning(image);  // the launch's result is not examined
        // Init refuses a null endpoint_tag, an endpoint already open and an Init still in
        // progress. A second call without QVAP_UnInitialize thus returns false, yet the new paths
        // stay stored.
        if (agent.Init(endpoint_tag, restart_callback)) {
            agent.MarkServiceStarted();
            return true;
        }
        REZ_LOG_API(2, L"_theREZidoDoraAgent Init Error");
        return false;
    });
}

REZ_API bool REZ_CDECL QVAP_UnInitialize(const char* uninit_text) {
    // The agent could not be created: there is nothing to close.
    CREZidodoraAgent* agent = Guarded<CREZidodoraAgent*>(nullptr, [] { return &Agent(); });
    if (!agent) return true;
    // Each step on its own: a message that runs out of memory leaves the
    // service untold, but the endpoint is closed all the same.
    Guarded([&] { agent->UnInitializeNotify(uninit_text); });
    // Comes after the message, which needs the open endpoint, and before StopTimer, which sets the
    // timer again if it still finds an endpoint.
    Guarded([&] { agent->UnInit(); });
    Guarded([&] { agent->StopTimer(); });
    // True even if the message was not posted, for instance because uninit_text was null.
    return true;
}

// Needs no open endpoint. The agent stores the value as unsigned, so -1 becomes 4294967295.
REZ_API void REZ_CDECL QVAP_SetProcKeepAliveTimeout(int timeout_ms) {
    Guarded([&] { Agent().SetProcKeepAliveTimeout(timeout_ms); });
}

REZ_API void REZ_CDECL QVAP_SetRestartMaxCount(int restart_max_count) {
    Guarded([&] { Agent().SetRestartMaxCount(restart_max_count); });
}

REZ_API void REZ_CDECL QVAP_CollectCurrentDownloadSpeed(const char* text_1, const char* text_2,
                                                        int host_value) {
    Guarded([&] {
        CREZidodoraAgent& agent = Agent();
        // Dropped silently until the service has reported ready; the other sends that go straight
        // to a Notify method do not check this.
        if (!agent.IsServiceReady()) return;
        agent.CollectCurrentDownloadSpeedNotify(text_1, text_2, host_value);
    });
}

REZ_API bool REZ_CDECL QVAP_CollectShareFile(const char* text_1, const char* text_2,
                                             const char* text_3) {
    return Guarded(
        false, [&] { return WasPosted(Agent().CollectShareFileNotify(text_1, text_2, text_3)); });
}

// Returns 0 when no endpoint is open or text_1 is null, and -1 when the request cannot be encoded,
// the service is not found, the exchange fails, the reply holds no size or something throws.
REZ_API long long REZ_CDECL QVAP_GetDownloadCompletedSize(const char* text_1) {
    return Guarded<long long>(-1, [&] { return Agent().QueryDownloadCompletedSize(text_1); });
}

REZ_API bool REZ_CDECL QVAP_StartUnpatchFile(const char* text_1, const char* text_2,
                                             unsigned long long number_1, int host_value,
                                             void* host_pointer_1, void* host_pointer_2) {
    return Guarded(false, [&] {
        // A null host pointer becomes 0, and a notification whose callback address is 0 calls
        // nothing.
        return Agent().StartUnpatchFile(text_1, text_2, number_1, host_value,
                                        HostPointer(host_pointer_1), HostPointer(host_pointer_2));
    });
}

REZ_API bool REZ_CDECL QVAP_CancelUnpatchFile(const char* text_1, int host_value) {
    return Guarded(false,
                   [&] { return WasPosted(Agent().CancelUnpatchFileNotify(text_1, host_value)); });
}

REZ_API bool REZ_CDECL QVAP_SpeedLimitControl(int uploadspeedlimit, const wchar_t* game_list) {
    return Guarded(false, [&] {
        if (!game_list) return false;
        REZ_LOG_API(0, L"uploadspeedlimit:%d game_list:%s", CQVOBJ(uploadspeedlimit),
                    CQVOBJ(game_list));
        return WasPosted(Agent().SpeedLimitControlNotify(uploadspeedlimit, game_list));
    });
}

REZ_API bool REZ_CDECL QVAP_AddStatisticAttribute(const char* text_1, const char* text_2) {
    return Guarded(false, [&] {
        if (!text_1 || !text_2) return false;
        const std::wstring wide_1 = CodeConversion::s2t(text_1, 0);
        const std::wstring wide_2 = CodeConversion::s2t(text_2, 0);
        return WasPosted(Agent().AddStatisticAttributeNotify(wide_1, wide_2));
    });
}

REZ_API bool REZ_CDECL QVAP_SetAccount(const char* account_name, unsigned int number_1) {
    return Guarded(false, [&] {
        if (!account_name) return false;
        const std::wstring wide = CodeConversion::utf82t(account_name);
        return WasPosted(Agent().SetAccountNotify(wide, number_1));
    });
}

REZ_API bool REZ_CDECL QVAP_RetryConnect(void) {
    return Guarded(false, [] { return WasPosted(Agent().RetryConnectNotify()); });
}

REZ_API bool REZ_CDECL QVAP_NotifyPowerBroadcast(void) {
    return Guarded(false, [] { return WasPosted(Agent().PowerBroadcastNotify()); });
}

REZ_API bool REZ_CDECL QVAP_RunAsAdmin(void) {
    // A throw also gives false, so false alone does not prove that the answer was no.
    return Guarded(false, [] { return Agent().IsServiceAdmin(); });
}

REZ_API bool REZ_CDECL QVAP_StartDownloadFile(const char* url, const char* text_1,
                                              const char* text_2, unsigned long long number_1,
                                              const char* full_name, const char* text_3,
                                              unsigned long long number_2, const char* text_4,
                                              int host_value, void* host_pointer_1,
                                              void* host_pointer_2, void* host_pointer_3,
                                              unsigned int number_3, const char* text_5) {
    return Guarded(false, [&] {
        using Missing = CREZidodoraAgent::MissingTexts;
        Missing missing = Missing::kNone;
        if (!text_1 || !text_2 || !text_4) missing = Missing::kOptional;
        // Tested last so that it overrides kOptional: with both text_1 and url null, missing ends
        // as kRequired.
        if (!url || !full_name || !text_3 || !text_5) missing = Missing::kRequired;
        // The task owns copies of the texts, so it can outlive the host's buffers. Nulls become
        // empty here, and only missing still tells them from texts that were empty.
        StartTask task;
        task.url = Text(url);
        task.text_1 = Text(text_1);
        task.text_2 = Text(text_2);
        task.number_1 = number_1;
        task.full_name = Text(full_name);
        task.text_3 = Text(text_3);
        task.number_2 = number_2;
        task.text_4 = Text(text_4);
        task.number_3 = number_3;
        task.text_5 = Text(text_5);
        task.host_value = host_value;
        task.host_pointer_1 = HostPointer(host_pointer_1);
        task.host_pointer_2 = HostPointer(host_pointer_2);
        task.host_pointer_3 = HostPointer(host_pointer_3);
        // Nulls are not rejected here; the agent gets the task together with missing.
        return Agent().StartDownloadFile(task, missing);
    });
}

REZ_API bool REZ_CDECL QVAP_CancelDownloadFile(const char* url, const char* full_name,
                                               bool cancel_flag, int host_value) {
    // Unlike the start, this passes url and full_name on as raw pointers, nulls included.
    return Guarded(
        false, [&] { return Agent().CancelDownloadFile(url, full_name, cancel_flag, host_value); });
}

}  // extern "C"
