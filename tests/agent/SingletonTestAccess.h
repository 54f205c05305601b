// Friend of CSingleton for the agent's tests and fuzz target: destroys the
// instance and lets the next Instance() create a new one.
#pragma once
#include "oskel/Oskel.h"

template <class U>
struct SingletonTestAccess {
    static void Destroy() {
        if (U* p = CSingleton<U>::instance_.load()) p->~U();
        CSingleton<U>::instance_.store(nullptr);
        GlobalMutexLock();
        CSingleton<U>::created_ = false;
        GlobalMutexUnLock();
    }
    static bool Exists() { return CSingleton<U>::instance_.load() != nullptr; }
};
