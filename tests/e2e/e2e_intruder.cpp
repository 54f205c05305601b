// e2e_intruder: a process of the same user that attacks the names of the
// library and the service by hand, as the end-to-end intruder tests need.
//   e2e_intruder hijack <victim> <as> <claim> <to> <script> <report>
//       Takes a writable handle of <victim>'s name record from the victim's
//       process (any process of the user may duplicate it) and writes into it,
//       every millisecond, the owner word of the window titled <as> ("-": an
//       endpoint of its own, which counts what reaches it). To each endpoint
//       window titled <to> that appears it connects by hand, says hello as
//       <claim> ("-": nothing is sent) and posts the script's messages.
//   e2e_intruder hold <victim> dup|read <report>
//       Holds <victim>'s name record open: a handle duplicated from the
//       victim's process, or one opened for reading, until killed.
// The report file is rewritten as "<state> posted <n> received <m>"
// (state: ready once in position).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Endpoint.h"
#include "Registry.h"
#include "Script.h"
#include "oskel/Oskel.h"
#include "pontil/ChannelFrame.h"
#include "pontil/ShareAgent.h"

namespace {

std::atomic<int> g_posted{0}, g_received{0};
std::atomic<bool> g_ready{false};

class Counter : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override { ++g_received; }
};

void Report(const std::wstring& path) {
    char text[96];
    std::snprintf(text, sizeof text, "%s posted %d received %d\n", g_ready ? "ready" : "waiting",
                  g_posted.load(), g_received.load());
    const std::wstring temp = path + L".tmp";
    FILE* out = _wfopen(temp.c_str(), L"wb");
    if (!out) return;
    std::fputs(text, out);
    std::fclose(out);
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

DWORD OwnerPid(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// The endpoint windows titled name, not our own.
std::vector<HWND> Windows(const std::wstring& name) {
    std::vector<HWND> found;
    HWND w = nullptr;
    while ((w = FindWindowExW(HWND_MESSAGE, w, rezchan::kWindowClass, name.c_str())) != nullptr)
        if (OwnerPid(w) != GetCurrentProcessId()) found.push_back(w);
    return found;
}

// A handle of the victim's record, taken from the victim's process: the
// mapping whose owner word names the victim's window.
HANDLE StealRecord(HWND victim) {
    const DWORD pid = OwnerPid(victim);
    const rezchan::OwnerWord owner = rezchan::PackOwner(victim, pid);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) return nullptr;
    for (uintptr_t h = 4; h < 0x10000; h += 4) {
        HANDLE dup = nullptr;
        if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(h), GetCurrentProcess(), &dup, 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        void* view = MapViewOfFile(dup, FILE_MAP_READ, 0, 0, sizeof(rezchan::OwnerWord));
        if (view) {
            const bool found = *static_cast<volatile rezchan::OwnerWord*>(view) == owner;
            UnmapViewOfFile(view);
            if (found) {
                CloseHandle(process);
                return dup;
            }
        }
        CloseHandle(dup);
    }
    CloseHandle(process);
    return nullptr;
}

bool RawWrite(HANDLE pipe, const std::vector<uint8_t>& frame) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    BOOL ok = WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, 2000) == WAIT_OBJECT_0)
            ok = GetOverlappedResult(pipe, &ov, &written, FALSE);
        else CancelIoEx(pipe, &ov);
    }
    CloseHandle(ov.hEvent);
    return ok != FALSE;
}

HANDLE RawConnect(HWND target) {
    const std::wstring name = rezchan::PipeName(OwnerPid(target), target);
    for (int attempt = 0; attempt < 20; ++attempt) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        WaitNamedPipeW(name.c_str(), 50);
    }
    return INVALID_HANDLE_VALUE;
}

int Hijack(const std::wstring& victim, const std::wstring& as, const std::wstring& claim,
           const std::wstring& to, const std::string& script_path, const std::wstring& report) {
    std::string text, error;
    std::vector<rezsvc::ScriptEntry> script;
    if (!rezsvc::ReadWholeFile(script_path, text) || !rezsvc::ParseScript(text, script, error))
        return 2;
    Counter counter;
    const std::wstring own_name = L"su_intruder_" + std::to_wstring(GetCurrentProcessId());
    CShareAgent self(own_name, "intruder", &counter, L"");
    if (self.init_result() != CShareAgent::InitResult::kOpen) return 3;
    HWND written_window = nullptr;
    if (as == L"-") {
        written_window = static_cast<HWND>(self.FindAgent(own_name.c_str()));
    } else {
        for (int i = 0; i < 500 && !written_window; ++i) {
            const std::vector<HWND> w = Windows(as);
            if (!w.empty()) written_window = w[0];
            else Sleep(20);
        }
    }
    if (!written_window) return 4;
    const rezchan::OwnerWord forged = rezchan::PackOwner(written_window, OwnerPid(written_window));

    std::set<HWND> served, tried;
    volatile rezchan::OwnerWord* record = nullptr;
    std::vector<HANDLE> connections;
    for (DWORD tick = 0;; ++tick) {
        // The victim's record, taken anew whenever its owner comes back.
        for (HWND w : Windows(victim)) {
            if (w == written_window || !tried.insert(w).second) continue;
            if (HANDLE h = StealRecord(w)) {
                void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, sizeof(rezchan::OwnerWord));
                if (view) record = static_cast<volatile rezchan::OwnerWord*>(view);
            }
        }
        if (record) {
            InterlockedExchange64(const_cast<rezchan::OwnerWord*>(record), forged);
            if (!g_ready) {
                g_ready = true;
                Report(report);
            }
        }
        if (claim != L"-" && tick % 20 == 0) {
            for (HWND w : Windows(to)) {
                if (w == written_window || served.count(w)) continue;
                served.insert(w);
                HANDLE pipe = RawConnect(w);
                if (pipe == INVALID_HANDLE_VALUE) continue;
                connections.push_back(pipe);
                if (!RawWrite(pipe, pontil::MakeHelloFrame(claim))) continue;
                for (const rezsvc::ScriptEntry& e : script)
                    if (RawWrite(pipe,
                                 pontil::MakeFrame(pontil::FrameKind::kPost, 0, e.msg.Serialize())))
                        ++g_posted;
            }
        }
        if (tick % 50 == 0) Report(report);
        Sleep(1);
    }
}

int Hold(const std::wstring& victim, const std::wstring& how, const std::wstring& report) {
    HANDLE held = nullptr;
    for (int i = 0; i < 1000 && !held; ++i) {
        const std::vector<HWND> w = Windows(victim);
        if (how == L"dup" && !w.empty()) held = StealRecord(w[0]);
        if (how == L"read" && !w.empty())
            held =
                OpenFileMappingW(FILE_MAP_READ, FALSE,
                                 (L"Local\\rezchan.agent." + rezchan::EscapeName(victim)).c_str());
        if (!held) Sleep(20);
    }
    if (!held || !MapViewOfFile(held, FILE_MAP_READ, 0, 0, sizeof(rezchan::OwnerWord))) return 5;
    g_ready = true;
    Report(report);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"hijack" && argc == 8)
        return Hijack(argv[2], argv[3], argv[4], argv[5], CodeConversion::t2utf8(argv[6]), argv[7]);
    if (mode == L"hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: e2e_intruder hijack|hold ...\n");
    return 2;
}
