// rez_bench_peer.dll: the anchor's far end, loaded by the bench into the
// running REZidodora.exe so that the raw pipe joins the same two processes as
// the channel. On load it starts one thread that opens the bench's pipe and
// serves it with blocking reads and writes; on the quit command it closes the
// pipe and unloads the DLL from its own thread.
//
// It does per message what the service does per message: parse the frame's
// message and, while tracing, write the same trace line.
#include <windows.h>

#include <string>

#include "BenchWire.h"
#include "Trace.h"
#include "oskel/Oskel.h"
#include "rez/Protocol.h"

namespace {

HMODULE g_module = nullptr;

bool WriteAll(HANDLE pipe, const std::vector<uint8_t>& frame) {
    DWORD written = 0;
    return ::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
           written == frame.size();
}

void Serve(HANDLE pipe) {
    rezsvc::TraceWriter trace;
    bool tracing = false;
    int64_t posts = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) ||
            got < bench::kFrameHeader)
            return;
        CShareMsg msg;
        if (!msg.Parse(buf.data() + bench::kFrameHeader, got - bench::kFrameHeader)) return;
        if (tracing) trace.Write("in", msg);
        switch (buf[0]) {
            case bench::kCmdTrace: {
                std::string path;
                msg.ReadStrAssign(path);
                tracing = !path.empty() && trace.Open(path);
                CShareMsg ack;
                ack.id = msg.id;
                ack.WriteInt(tracing ? 1 : 0);
                if (!WriteAll(pipe, bench::Frame(bench::kCmdTrace, ack))) return;
                break;
            }
            case bench::kCmdPost: ++posts; break;
            case bench::kCmdFlush:
            case bench::kCmdEcho: {
                CShareMsg reply;
                reply.id = MSG_GET_COMPLETED_SIZE;
                reply.WriteInt64(buf[0] == bench::kCmdFlush ? posts : 0);
                if (buf[0] == bench::kCmdFlush) posts = 0;
                if (tracing) trace.Write("out", reply);
                if (!WriteAll(pipe, bench::Frame(buf[0], reply))) return;
                break;
            }
            case bench::kCmdNotify: {
                uint32_t count = 0;
                uint64_t callback = 0, user = 0;
                msg.ReadUint(count);
                msg.ReadUint64(callback);
                msg.ReadUint64(user);
                for (uint32_t i = 0; i < count; ++i) {
                    CShareMsg n;
                    n.id = MSG_NOTIFY_COUNTS;
                    n.WriteUint64(callback);
                    n.WriteUint64(user);
                    n.WriteUint64(i);
                    n.WriteUint64(count);
                    n.WriteUint(0);
                    if (tracing) trace.Write("out", n);
                    if (!WriteAll(pipe, bench::Frame(bench::kCmdNotify, n))) return;
                }
                break;
            }
            case bench::kCmdQuit: return;
            default: return;
        }
    }
}

DWORD WINAPI PeerThread(void*) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 200 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = ::CreateFileW(bench::kRawPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        if (pipe == INVALID_HANDLE_VALUE) ::Sleep(10);
    }
    if (pipe != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
        Serve(pipe);
        ::CloseHandle(pipe);
    }
    // Drops the reference that the bench's LoadLibraryW took: the DLL leaves
    // the service once this thread is gone.
    ::FreeLibraryAndExitThread(g_module, 0);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        ::DisableThreadLibraryCalls(module);
        HANDLE t = ::CreateThread(nullptr, 0, PeerThread, nullptr, 0, nullptr);
        if (!t) return FALSE;
        ::CloseHandle(t);
    }
    return TRUE;
}
