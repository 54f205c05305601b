// The channel's contract: what the agent relies on from CShareAgent, written
// once (ChannelContract.cpp) and run against every implementation of it.
// Each test program links one implementation and the file that describes it
// (FakeChannel.cpp, Win32Channel.cpp), so the fake cannot drift from the real
// channel.
#pragma once
#include <string>

namespace contract {

// What differs between the implementations outside the contract itself.
struct ChannelUnderTest {
    const char* name;
    // Before each test: a clean world (the fake's records and settings).
    void (*reset)();
    // Names unique to this test program, so that programs running side by
    // side in one session never meet.
    std::wstring (*unique_name)(const std::wstring& what);
};

// Defined by the implementation's file; the suite is instantiated with it.
extern const ChannelUnderTest kChannelUnderTest;

}  // namespace contract
