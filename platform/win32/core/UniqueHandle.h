// Owner of one kernel handle: closes it once, on destruction or reset.
#pragma once
#include <windows.h>

class UniqueHandle {
public:
    UniqueHandle() = default;
    // INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is stored as null, so operator
    // bool is the success test for both conventions.
    explicit UniqueHandle(HANDLE h) : h_(Valid(h) ? h : nullptr) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // From here on the caller must close the handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    // h must not be the handle already owned: that one is closed first and would then be kept.
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = Valid(h) ? h : nullptr;
    }

private:
    static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    HANDLE h_ = nullptr;
};
