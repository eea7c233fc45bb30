// Records what the programs of a Wine prefix write to the debugger output channel, the way
// a debug viewer does (the DBWIN_BUFFER shared section and its two events), one line per
// message into a file, until a stop file appears or 300 seconds have passed.
//
//   https_debug_listen.exe OUT.txt READY STOP
//
// READY is created once the channel is open (start the program under test after that);
// the listener ends by itself when STOP exists. Each line: the writer's process id, a
// blank, the message. Used by tools/e2e/e2e.py https to see the plug-in's messages.
#include <windows.h>

#include <cstdio>
#include <cstring>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    printf("usage: https_debug_listen.exe OUT.txt READY STOP\n");
    return 2;
  }
  HANDLE bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  HANDLE dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
  const char* view = mapping != nullptr ? static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                                        : nullptr;
  FILE* out = _wfopen(argv[1], L"wb");
  if (bufferReady == nullptr || dataReady == nullptr || view == nullptr || out == nullptr) {
    printf("cannot open the debugger output channel or %ls\n", argv[1]);
    return 1;
  }
  FILE* ready = _wfopen(argv[2], L"wb");
  if (ready != nullptr) fclose(ready);
  const DWORD start = GetTickCount();
  SetEvent(bufferReady);
  while (GetTickCount() - start < 300000) {
    if (WaitForSingleObject(dataReady, 100) == WAIT_OBJECT_0) {
      DWORD pid = 0;
      memcpy(&pid, view, sizeof pid);
      char text[4096 - sizeof(DWORD) + 1];
      memcpy(text, view + sizeof pid, sizeof text - 1);
      text[sizeof text - 1] = 0;
      fprintf(out, "%lu %s\n", pid, text);
      fflush(out);
      SetEvent(bufferReady);
    } else if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) {
      break;
    }
  }
  fclose(out);
  return 0;
}
