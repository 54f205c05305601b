// The public header as a C++17 host sees it.
#include "REZidodoraAdapter.h"

static_assert(sizeof(bool) == 1, "bool is one byte on both sides");

namespace {
void REZ_STDCALL OnText(uintptr_t, const char*, int32_t) {}
}  // namespace

QVAP_TextCallback rez_header_check_cpp() { return OnText; }
