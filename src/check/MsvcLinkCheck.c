/* A host object that calls every export through the MSVC import library.
 * It is only linked, never run. */
#include "REZidodoraAdapter.h"

void __cdecl rez_link_entry(void) {
    QVAP_AddStatisticAttribute("a", "b");
    QVAP_CancelDownloadFile("u", "n", true, 1);
    QVAP_CancelUnpatchFile("t", 1);
    QVAP_CollectCurrentDownloadSpeed("a", "b", 1);
    QVAP_CollectShareFile("a", "b", "c");
    QVAP_GetDownloadCompletedSize("a");
    QVAP_Initialize("tag", "C:\\REZidodora.exe", 0, true);
    QVAP_NotifyPowerBroadcast();
    QVAP_RetryConnect();
    QVAP_RunAsAdmin();
    QVAP_SetAccount("a", 1);
    QVAP_SetProcKeepAliveTimeout(1);
    QVAP_SetRestartMaxCount(1);
    QVAP_SpeedLimitControl(1, L"g");
    QVAP_StartDownloadFile("u", "a", "b", 1, "n", "c", 2, "d", 3, 0, 0, 0, 4, "e");
    QVAP_StartUnpatchFile("a", "b", 1, 2, 0, 0);
    QVAP_UnInitialize("bye");
}
