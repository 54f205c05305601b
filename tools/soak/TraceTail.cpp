#include "TraceTail.h"

#include <windows.h>

#include <vector>

#include "HostKit.h"
#include "rezwin/Handle.h"

namespace soak {

size_t TraceTail::Poll(const std::function<void(const std::string&)>& on_line) {
    // Opened for each poll with every sharing right: the service holds the
    // file open for appending, and a relaunched one opens it again.
    rezwin::UniqueFileHandle file(
        CreateFileW(hostkit::Wide(path_).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 0;
    const HANDLE f = file.get();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset_);
    SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
    size_t lines = 0;
    std::vector<char> buf(1 << 20);
    DWORD got = 0;
    while (ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) && got > 0) {
        offset_ += got;
        size_t start = 0;
        for (size_t i = 0; i < got; ++i) {
            if (buf[i] != '\n') continue;
            partial_.append(buf.data() + start, i - start);
            on_line(partial_);
            partial_.clear();
            ++lines;
            start = i + 1;
        }
        partial_.append(buf.data() + start, got - start);
    }
    return lines;
}

}  // namespace soak
