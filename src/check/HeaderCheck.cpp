// The public header as a C++ host sees it, compiled as C++98 and C++17 with
// -Wall -Wextra -pedantic -Werror.
#include "REZidodoraAdapter.h"

typedef char rez_bool_is_bool[sizeof(QVAP_Bool) == sizeof(bool) && sizeof(bool) == 1 ? 1 : -1];
typedef char rez_int64_is_eight_bytes[sizeof(QVAP_Int64) == 8 ? 1 : -1];

namespace {
void REZ_STDCALL OnText(uintptr_t, const char*, int32_t) {}
}  // namespace

QVAP_TextCallback rez_header_check_cpp() { return OnText; }

void* rez_header_check_cpp_pointer() { return QVAP_HOST_POINTER(OnText); }
