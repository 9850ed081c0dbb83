// A library that does nothing, for the library-search test: it lies in a folder of its own, away
// from the test program, so that only a search of the current folder can find it.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
