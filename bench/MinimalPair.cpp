// rez_bench_pair_server.exe and rez_bench_pair_client.exe: the anchor of the
// idle rows, the cheapest Win32 programs that do an idle connection's work,
// one message each way per second over a message-mode pipe. The server reads
// with blocking reads on a thread of its own and answers each message; the
// client writes one message at each whole-second deadline and reads the
// answer with a blocking read. Both run until the bench ends them.
//
// rez_bench_check_server.exe and rez_bench_check_client.exe: the same pair
// doing also what the host's supervision does each second: the server owns a
// message-only window, and the client checks with IsWindow that the window
// is there before each message (a round trip to the Wine server, as for any
// window of another process). The idle host is judged against this client.
//
//   rez_bench_pair_server PIPE      rez_bench_pair_client PIPE
//   rez_bench_check_server PIPE     rez_bench_check_client PIPE
#include <windows.h>

#include <cstdint>

namespace {

constexpr DWORD kMessageBytes = 20;
#ifdef REZ_PAIR_WINDOW
const wchar_t kWindowClass[] = L"rez_bench_check_pair";
#endif

#ifndef REZ_PAIR_CLIENT
DWORD WINAPI Answer(void* pipe) {
    char buf[kMessageBytes];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) ||
            !::WriteFile(pipe, buf, n, &n, nullptr))
            return 1;
    }
}

int Server(const wchar_t* name) {
#ifdef REZ_PAIR_WINDOW
    // Named after the pipe, so that the client finds its own peer's window.
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassW(&wc)) return 1;
    HWND window = nullptr;
    for (int i = 0; i < 5 && !window; ++i)  // the first one rarely fails under Wine
        window = ::CreateWindowExW(0, kWindowClass, name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
    if (!window) return 1;
#endif
    HANDLE pipe = ::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    HANDLE thread = ::CreateThread(nullptr, 0, Answer, pipe, 0, nullptr);
    if (!thread) return 1;
    ::WaitForSingleObject(thread, INFINITE);
    return 1;
}
#else
int Client(const wchar_t* name) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        if (pipe == INVALID_HANDLE_VALUE) ::Sleep(50);
    }
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return 1;
#ifdef REZ_PAIR_WINDOW
    // The server made its window before its pipe: it is there once connected.
    const HWND peer = ::FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, name);
    if (!peer) return 1;
#endif
    char buf[kMessageBytes] = "one second, one msg";
    for (DWORD next = ::GetTickCount() + 1000;; next += 1000) {
        const DWORD left = next - ::GetTickCount();
        if (static_cast<int32_t>(left) > 0) ::Sleep(left);
#ifdef REZ_PAIR_WINDOW
        if (!::IsWindow(peer)) return 1;
#endif
        DWORD n = 0;
        if (!::WriteFile(pipe, buf, sizeof buf, &n, nullptr) ||
            !::ReadFile(pipe, buf, sizeof buf, &n, nullptr))
            return 1;
    }
}
#endif

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
#ifdef REZ_PAIR_CLIENT
    return Client(argv[1]);
#else
    return Server(argv[1]);
#endif
}
