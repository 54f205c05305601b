// Whether the process is exiting: then the other threads are gone, possibly
// in the middle of holding a lock, and static destructors must neither wait
// nor lock. ntdll's RtlDllShutdownInProgress says so; it is looked up once,
// by ResolveShutdownProbe, on a caller's thread (GetProcAddress takes the
// loader lock under Wine, which a library thread should not).
#pragma once

void ResolveShutdownProbe();
// False when the probe was never resolved or is missing.
bool ProcessShuttingDown();
