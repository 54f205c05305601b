// Owners of Win32 kernel handles: each closes its handle once, on destruction
// or reset. Two forms, because Win32 reports failure in two ways: most
// creators return NULL (events, threads, processes, mappings, tokens), while
// CreateFileW, CreateNamedPipeW and CreateToolhelp32Snapshot return
// INVALID_HANDLE_VALUE. Each owner treats only its own "invalid" value as
// empty, so a creator's failure is never closed and never taken for a handle.
#pragma once
#include <windows.h>

namespace rezwin {

template <HANDLE (*Invalid)()>
class BasicHandle {
public:
    BasicHandle() = default;
    explicit BasicHandle(HANDLE h) : h_(h) {}
    ~BasicHandle() { reset(); }
    BasicHandle(const BasicHandle&) = delete;
    BasicHandle& operator=(const BasicHandle&) = delete;
    BasicHandle(BasicHandle&& other) noexcept : h_(other.release()) {}
    BasicHandle& operator=(BasicHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != Invalid(); }
    HANDLE release() {
        HANDLE h = h_;
        h_ = Invalid();
        return h;
    }
    void reset(HANDLE h = Invalid()) {
        if (h_ != Invalid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = Invalid();
};

inline HANDLE NullHandle() { return nullptr; }
inline HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }

// Empty when NULL: events, threads, processes, mappings, tokens.
using UniqueHandle = BasicHandle<&NullHandle>;
// Empty when INVALID_HANDLE_VALUE: files, pipes, snapshots.
using UniqueFileHandle = BasicHandle<&InvalidHandleValue>;

// A manual-reset or auto-reset event without a name; empty when it could not
// be made.
inline UniqueHandle MakeEvent(bool manual_reset) {
    return UniqueHandle(::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr));
}

}  // namespace rezwin
