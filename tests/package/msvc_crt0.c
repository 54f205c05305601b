/* The C runtime startup that an MSVC toolchain would link into the example
 * host, for its MSVC-ABI build here (lld-link, msvcrt.dll, no Windows SDK):
 * the arguments from msvcrt's __getmainargs, main, and exit, which flushes
 * stdio and runs atexit handlers. */
typedef struct {
    int new_mode;
} startupinfo;
__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int wildcards,
                                                startupinfo* info);
__declspec(dllimport) void __cdecl exit(int code);
int __cdecl main(int argc, char** argv);

void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    startupinfo info = {0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv));
}
