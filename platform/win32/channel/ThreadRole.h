// A thread's role as a capability of the thread-safety analysis (the
// annotations of rez/ThreadSafety.h): what is GUARDED_BY a role is touched
// only by a thread that plays it, and a function that REQUIRES it runs only
// there. A thread takes the role up (Assume) where its loop starts, or where
// a function that may run anywhere has found that it runs on that thread.
#pragma once
#include "rez/ThreadSafety.h"

namespace rezchan {

class CAPABILITY("role") ThreadRole {
public:
    // From here to the end of the scope the caller plays the role.
    void Assume() const ASSERT_CAPABILITY(this) {}
};

// The thread of an endpoint (EndpointThread.cpp): it owns the window, the
// accepts, the inbound connections and the state of its loop. One role for
// every endpoint's thread: each touches only its own endpoint's.
inline constexpr ThreadRole endpoint_thread{};

}  // namespace rezchan
