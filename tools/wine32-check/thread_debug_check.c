/* The readiness check for 32-bit Wine: a program that starts a thread, waits for it,
 * then writes debug output. The plug-in does exactly this (its worker thread, then
 * OutputDebugString on the installer's thread), and it is what qemu-user before 10
 * gets wrong: there the program crashes on the debug output. Exit code 0 = ready. */
#include <windows.h>
#include <stdio.h>

static DWORD WINAPI Worker(LPVOID arg) {
  volatile LONG* flag = (volatile LONG*)arg;
  OutputDebugStringA("wine32-check: worker thread");
  InterlockedExchange((LONG*)flag, 1);
  return 7;
}

int main(void) {
  LONG flag = 0;
  DWORD code = 0;
  HANDLE thread = CreateThread(NULL, 0, Worker, (LPVOID)&flag, 0, NULL);
  if (thread == NULL) {
    printf("wine32-check: CreateThread failed (%lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  if (WaitForSingleObject(thread, 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(thread, &code) ||
      code != 7 || flag != 1) {
    printf("wine32-check: the thread did not run to its end\n");
    return 1;
  }
  CloseHandle(thread);
  /* After a thread has run: debug output on the first thread, twice, wide and narrow. */
  OutputDebugStringA("wine32-check: main thread after the worker");
  OutputDebugStringW(L"wine32-check: main thread, wide");
  printf("wine32-check: ok\n");
  return 0;
}
