/* The public header as a C host sees it, compiled as C89, C99 and C11 with
 * -Wall -Wextra -pedantic -Werror: no dialect needs an extension, the types
 * have the sizes of the ABI, and a callback goes in as a host pointer
 * without a cast the dialect warns about. */
#include "REZidodoraAdapter.h"

typedef char rez_bool_is_one_byte[sizeof(QVAP_Bool) == 1 ? 1 : -1];
typedef char rez_int64_is_eight_bytes[sizeof(QVAP_Int64) == 8 && sizeof(QVAP_UInt64) == 8 ? 1 : -1];
typedef char rez_host_pointer_holds_a_function[sizeof(void*) == sizeof(uintptr_t) ? 1 : -1];

static void REZ_STDCALL OnRestart(int restart_kind) { (void)restart_kind; }

static void REZ_STDCALL OnCounts(uintptr_t user_value, uint64_t bytes_done, uint64_t bytes_total,
                                 uint32_t bytes_per_second) {
    (void)user_value;
    (void)bytes_done;
    (void)bytes_total;
    (void)bytes_per_second;
}

QVAP_RestartCallback rez_header_check_c(void) { return OnRestart; }

void* rez_header_check_c_pointer(void) { return QVAP_HOST_POINTER(OnCounts); }
