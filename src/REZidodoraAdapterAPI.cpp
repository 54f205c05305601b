// The seventeen exported functions. Each fetches the one agent and either
// stores a setting or sends one command. No C++ exception crosses this
// boundary: each function catches everything and returns its failure value.
#include <mutex>
#include <new>
#include <string>

#include "AdapterLog.h"
#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "varnex/Varnex.h"
#include "winapi/WinApi.h"

namespace {

CREZidodoraAgent& Agent() { return CSingleton<CREZidodoraAgent>::Instance(); }

uintptr_t HostPointer(void* p) { return reinterpret_cast<uintptr_t>(p); }

std::wstring Utf8OrEmpty(const char* text) {
    return text ? CodeConversion::utf82t(text) : std::wstring();
}

}  // namespace

extern "C" {

REZ_API bool REZ_CDECL QVAP_Initialize(const char* endpoint_tag, const char* service_path,
                                       QVAP_RestartCallback restart_callback, bool start_service) {
    try {
        if (!service_path) return false;  // nothing to launch: nothing changes
        const std::wstring path = CodeConversion::utf82t(service_path);
        const std::wstring image = FileUtils::GetFileName(path, false);
        const std::wstring host = CommonUtils::GetAppName(winapi::GetModuleHandleW(nullptr));
        CREZidodoraAgent& agent = Agent();
        agent.SetServicePaths(path, host);
        if (!start_service) return true;
        if (!CommonUtils::IsProcessRunning(image)) {
            winapi::PROCESS_INFORMATION info;
            CommonUtils::RunProcess(path, host, &info, nullptr, false, 0, true);
        }
        if (agent.Init(endpoint_tag, restart_callback)) {
            agent.MarkServiceStarted();
            return true;
        }
        REZ_LOG_API(2, L"_theREZidoDoraAgent Init Error");
        return false;
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_UnInitialize(const char* uninit_text) {
    CREZidodoraAgent* agent = nullptr;
    try {
        agent = &Agent();
    } catch (...) {
        return true;  // the agent could not be created: there is nothing to close
    }
    try {
        agent->UnInitializeNotify(uninit_text);
    } catch (...) {
        // Out of memory while sending: the service is not told, but the
        // endpoint is closed all the same.
    }
    try {
        agent->UnInit();
    } catch (...) {
    }
    try {
        agent->StopTimer();
    } catch (...) {
    }
    return true;
}

REZ_API void REZ_CDECL QVAP_SetProcKeepAliveTimeout(int timeout_ms) {
    try {
        Agent().SetProcKeepAliveTimeout(timeout_ms);
    } catch (...) {
    }
}

REZ_API void REZ_CDECL QVAP_SetRestartMaxCount(int restart_max_count) {
    try {
        Agent().SetRestartMaxCount(restart_max_count);
    } catch (...) {
    }
}

REZ_API void REZ_CDECL QVAP_CollectCurrentDownloadSpeed(const char* text_1, const char* text_2,
                                                        int host_value) {
    try {
        CREZidodoraAgent& agent = Agent();
        if (!agent.IsServiceReady()) return;
        agent.CollectCurrentDownloadSpeedNotify(text_1, text_2, host_value);
    } catch (...) {
    }
}

REZ_API bool REZ_CDECL QVAP_CollectShareFile(const char* text_1, const char* text_2,
                                             const char* text_3) {
    try {
        return Agent().CollectShareFileNotify(text_1, text_2, text_3);
    } catch (...) {
        return false;
    }
}

REZ_API long long REZ_CDECL QVAP_GetDownloadCompletedSize(const char* text_1) {
    try {
        return Agent().QueryDownloadCompletedSize(text_1);
    } catch (...) {
        return -1;
    }
}

REZ_API bool REZ_CDECL QVAP_StartUnpatchFile(const char* text_1, const char* text_2,
                                             unsigned long long number_1, int host_value,
                                             void* host_pointer_1, void* host_pointer_2) {
    try {
        CREZidodoraAgent& agent = Agent();
        agent.RecordHostPointers({HostPointer(host_pointer_1), HostPointer(host_pointer_2)});
        return agent.StartUnpatchFileNotify(text_1, text_2, number_1, host_value,
                                            HostPointer(host_pointer_1), HostPointer(host_pointer_2));
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_CancelUnpatchFile(const char* text_1, int host_value) {
    try {
        return Agent().CancelUnpatchFileNotify(text_1, host_value);
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_SpeedLimitControl(int uploadspeedlimit, const wchar_t* game_list) {
    try {
        if (!game_list) return false;
        REZ_LOG_API(0, L"uploadspeedlimit:%d game_list:%s", CQVOBJ(uploadspeedlimit), CQVOBJ(game_list));
        return Agent().SpeedLimitControlNotify(uploadspeedlimit, game_list);
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_AddStatisticAttribute(const char* text_1, const char* text_2) {
    try {
        if (!text_1 || !text_2) return false;
        const std::wstring wide_1 = CodeConversion::s2t(text_1, 0);
        const std::wstring wide_2 = CodeConversion::s2t(text_2, 0);
        return Agent().AddStatisticAttributeNotify(wide_1, wide_2);
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_SetAccount(const char* account_name, unsigned int number_1) {
    try {
        if (!account_name) return false;
        const std::wstring wide = CodeConversion::utf82t(account_name);
        return Agent().SetAccountNotify(wide, number_1);
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_RetryConnect(void) {
    try {
        return Agent().RetryConnectNotify();
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_NotifyPowerBroadcast(void) {
    try {
        return Agent().PowerBroadcastNotify();
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_RunAsAdmin(void) {
    try {
        return Agent().IsServiceAdmin();
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_StartDownloadFile(const char* url, const char* text_1, const char* text_2,
                                              unsigned long long number_1, const char* full_name,
                                              const char* text_3, unsigned long long number_2,
                                              const char* text_4, int host_value, void* host_pointer_1,
                                              void* host_pointer_2, void* host_pointer_3,
                                              unsigned int number_3, const char* text_5) {
    try {
        CREZidodoraAgent& agent = Agent();
        agent.RecordHostPointers(
            {HostPointer(host_pointer_1), HostPointer(host_pointer_2), HostPointer(host_pointer_3)});
        const bool all_texts = url && text_1 && text_2 && full_name && text_3 && text_4 && text_5;
        StartTask task;
        if (all_texts) {
            task.url = url;
            task.text_1 = text_1;
            task.text_2 = text_2;
            task.number_1 = number_1;
            task.full_name = full_name;
            task.text_3 = text_3;
            task.number_2 = number_2;
            task.text_4 = text_4;
            task.number_3 = number_3;
            task.text_5 = text_5;
            task.host_value = host_value;
            task.host_pointer_1 = HostPointer(host_pointer_1);
            task.host_pointer_2 = HostPointer(host_pointer_2);
            task.host_pointer_3 = HostPointer(host_pointer_3);
        }
        const std::wstring wide_url = Utf8OrEmpty(url);
        const std::wstring wide_name = Utf8OrEmpty(full_name);
        // From the readiness test to the send or the append: a ready
        // notification's replay cannot run in between.
        std::unique_lock<std::mutex> queue = agent.LockStartQueue();
        if (agent.IsServiceReady()) {
            // A null optional text goes as empty; the send refuses a null
            // required one.
            return agent.StartDownloadFileNotify(url, text_1, text_2, number_1, full_name, text_3,
                                                 number_2, text_4 ? std::string(text_4) : std::string(),
                                                 host_value, HostPointer(host_pointer_1),
                                                 HostPointer(host_pointer_2),
                                                 HostPointer(host_pointer_3), number_3, text_5);
        }
        REZ_LOG_API(0, L"Assistant进程尚未初始化完成 url:%s,full_name:%s", CQVOBJ(wide_url.c_str()),
                    CQVOBJ(wide_name.c_str()));
        if (!all_texts) return false;  // a request with a null text is never queued
        return agent.AppendStartTask(task);
    } catch (...) {
        return false;
    }
}

REZ_API bool REZ_CDECL QVAP_CancelDownloadFile(const char* url, const char* full_name,
                                               bool cancel_flag, int host_value) {
    try {
        CREZidodoraAgent& agent = Agent();
        // Serialised with the replay: the cancel never overtakes the start.
        std::unique_lock<std::mutex> queue = agent.LockStartQueue();
        if (!agent.IsServiceReady()) agent.DeleteStartTask(full_name);
        return agent.CancelDownloadFileNotify(url, full_name, cancel_flag, host_value);
    } catch (...) {
        return false;
    }
}

}  // extern "C"
