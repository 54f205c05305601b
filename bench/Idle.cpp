// rez_bench_idle.exe: the floor of the idle figures, a Wine process that
// only sleeps until the bench ends it.
#include <windows.h>

int main() {
    for (;;) ::Sleep(INFINITE);
}
