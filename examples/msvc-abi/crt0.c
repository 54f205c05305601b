/* The C runtime's startup that an MSVC toolchain would link into a program,
 * for a build in the MSVC ABI without one (see build.sh): the arguments from
 * msvcrt.dll's __getmainargs, main, and exit, which flushes stdio and runs
 * the atexit handlers. */
typedef struct {
    int new_mode;
} startupinfo;
__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int wildcards,
                                                startupinfo* info);
__declspec(dllimport) void __cdecl exit(int code);
int __cdecl main(int argc, char** argv);

/* Code that uses floating point references _fltused, which the C runtime
 * defines. */
int _fltused = 0x9875;

void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    startupinfo info = {0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv));
}
