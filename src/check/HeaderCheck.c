/* The public header as a C99 host sees it. */
#include "REZidodoraAdapter.h"

static void REZ_STDCALL OnRestart(int restart_kind) { (void)restart_kind; }

QVAP_RestartCallback rez_header_check_c(void) { return OnRestart; }
