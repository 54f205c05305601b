// The contract over the fake channel the agent's unit tests link.
#include "ChannelContract.h"
#include "fake/FakePlatform.h"

namespace contract {

const ChannelUnderTest kChannelUnderTest = {
    "Fake",
    [] { fake::Reset(); },
    [](const std::wstring& what) {
        static int counter = 0;
        return L"contract." + what + L"." + std::to_wstring(++counter);
    },
};

}  // namespace contract
