// A library thread that keeps this module mapped while it runs.
//
// The unload rule, for every thread this code starts:
// - The thread is made with CreateThread and holds its own reference to the
//   module, taken before CreateThread (GetModuleHandleExW from an address in
//   it); it leaves through FreeLibraryAndExitThread. While it runs, a host's
//   FreeLibrary unloads nothing, so the thread never runs unmapped code.
// - Its owner stops it in an explicit stop called outside the loader lock:
//   signal it, wait until no further callback can come, then wait (bounded,
//   kThreadEndWaitMs) for its end with Join, so that its module reference is
//   given back and the owner's FreeLibrary right after unloads at once.
//   Waiting for a thread's end under the loader lock deadlocks (the thread's
//   exit takes it). A thread holds its reference until its last step, in
//   its loop or past it, so Join is not the module's unload. A static
//   destructor at FreeLibrary runs only after every thread let go of the
//   module and so never has to wait.
// - From inside the thread itself, Join does not wait: the thread leaves once
//   its body returns.
// - At process exit (ProcessExiting) the threads are already gone: nothing
//   waits for them.
// - The caller of Join must hold a reference to the module of its own (any
//   caller of its code does), or the thread's is the last and the module is
//   unloaded under the waiting caller.
// - On the thread, avoid what takes the loader lock (LoadLibrary; under Wine
//   also GetModuleHandle and GetProcAddress).
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <utility>

#include "rezwin/Handle.h"

namespace rezwin {

// How long a stop waits for a library thread to end.
constexpr DWORD kThreadEndWaitMs = 5000;

class ModuleThread {
public:
    ModuleThread() = default;
    ModuleThread(const ModuleThread&) = delete;
    ModuleThread& operator=(const ModuleThread&) = delete;
    ModuleThread(ModuleThread&&) = default;
    ModuleThread& operator=(ModuleThread&&) = default;
    // Closes the handle without waiting: the thread runs on to its end.
    ~ModuleThread() = default;

    // Starts body on a new thread; false (nothing started, no reference
    // kept) when the module reference or the thread could not be had.
    bool Start(std::function<void()> body) {
        HMODULE module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ThreadMain)),
                                  &module)) {
            return false;
        }
        auto start = std::make_unique<Body>(Body{std::move(body), module});
        DWORD id = 0;
        HANDLE thread = ::CreateThread(nullptr, 0, &ThreadMain, start.get(), 0, &id);
        if (!thread) {
            start.reset();
            ::FreeLibrary(module);
            return false;
        }
        static_cast<void>(start.release());  // the thread's now
        handle_.reset(thread);
        id_ = id;
        return true;
    }

    bool started() const { return static_cast<bool>(handle_); }
    DWORD id() const { return id_; }
    bool IsCurrent() const { return id_ != 0 && id_ == ::GetCurrentThreadId(); }

    // Waits up to wait_ms for the thread's end, unless called on the thread
    // itself, then lets go of the handle. True when the thread has ended.
    bool Join(DWORD wait_ms = kThreadEndWaitMs) {
        bool ended = false;
        if (handle_ && !IsCurrent())
            ended = ::WaitForSingleObject(handle_.get(), wait_ms) == WAIT_OBJECT_0;
        handle_.reset();
        return ended;
    }
    // Lets go of the handle without waiting.
    void Detach() { handle_.reset(); }

private:
    struct Body {
        std::function<void()> run;
        HMODULE module;
    };
    static DWORD WINAPI ThreadMain(void* param) {
        std::unique_ptr<Body> body(static_cast<Body*>(param));
        const HMODULE module = body->module;
        try {
            body->run();
        } catch (...) {
        }
        // What the body holds is released while the module is still mapped:
        // FreeLibraryAndExitThread does not return, so nothing after it runs.
        body.reset();
        ::FreeLibraryAndExitThread(module, 0);
        return 0;
    }

    UniqueHandle handle_;
    DWORD id_ = 0;
};

}  // namespace rezwin
