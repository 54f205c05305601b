// The contract over the Win32 channel, between two endpoints of this process.
#include <windows.h>

#include "ChannelContract.h"

namespace contract {

const ChannelUnderTest kChannelUnderTest = {
    "Win32",
    [] {},
    [](const std::wstring& what) {
        static int counter = 0;
        return L"contract." + std::to_wstring(::GetCurrentProcessId()) + L"." + what + L"." +
               std::to_wstring(++counter);
    },
};

}  // namespace contract
