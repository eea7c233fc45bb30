// A library whose process attach does nothing: the attach-cost benchmark's baseline for
// what the loader alone spends on mapping a small library.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
