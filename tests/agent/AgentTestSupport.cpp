/*
 * Turns each shape of host callback into a CallRecord and adds it to the shared Recorder, so calls
 * of different shapes compare in one ordered list. Parameters a shape lacks become zero or empty
 * text.
 */
#include "AgentTestSupport.h"

void REZ_STDCALL RecordCounts(uintptr_t user, uint64_t c1, uint64_t c2, uint32_t c3) {
    Recorder::Add(CallRecord{"counts", user, c1, c2, c3, 0, ""});
}
void REZ_STDCALL RecordCodes(uintptr_t user, uint64_t c1, uint64_t c2, int32_t code1,
                             int32_t code2) {
    Recorder::Add(CallRecord{"codes", user, c1, c2, code1, code2, ""});
}
void REZ_STDCALL RecordText(uintptr_t user, const char* text, int32_t kind) {
    // Null is recorded as "<null>", which keeps it distinct from an empty text.
    Recorder::Add(CallRecord{"text", user, 0, 0, kind, 0, text ? text : "<null>"});
}
void REZ_STDCALL RecordRestart(int kind) {
    fake::Trace("restart " + std::to_string(kind));
    Recorder::Add(CallRecord{"restart", 0, 0, 0, kind, 0, ""});
}
