// BenchNoop.dll: the floor of one AddStatistic call, for the AddStatistic benchmark.
//
// Each function takes seven arguments the way Palvex::AddStatistic does (the installer
// pushes them, loads the library, calls the function and unloads it) and pops and
// releases all seven. Like Palvex it registers the installer's unload callback on its
// first call, so it stays loaded between calls exactly as Palvex does and pays the same
// per-call cost in the installer.
//   Pop7         nothing else: one plug-in call
//   Pop7Ods2     then the two debug lines an accepted AddStatistic writes (fixed texts of
//                the same length), from the same place in the call stack as Palvex's
//   Pop7Ods2Set  then also SetEvent on a manual-reset event, as QueueReport wakes its worker
#include <windows.h>

#include "plugin/nsis_api.h"

namespace {
HMODULE g_module = nullptr;
bool g_registered = false;
HANDLE g_event = nullptr;

// The lines of a call with operation id 1001; the benchmark's ids all have four digits.
const wchar_t kArgumentsLine[] =
    L"Palvex:: szOperType:1, szOperID:1001, szGameID:2001, szOpertime:1718000000, szRet:0, "
    L"szErrorcode:0, szSourceID:7";
const wchar_t kRecordLine[] =
    L"Palvex::nTaskType:1, nOperID:1001, nGameID:2001, nOperTime:1718000000, nRet:0, nErrcode:0, "
    L"nSourceID:7";

UINT_PTR __cdecl Callback(NsisPluginMessage) { return 0; }

void Pop7Items(NsisStackItem** stackTop, NsisExtraParameters* extra) {
  if (!g_registered && extra != nullptr && extra->exec_flags != nullptr &&
      extra->exec_flags->plugin_api_version >= kNsisPluginApiVersion1 && extra->RegisterPluginCallback != nullptr) {
    g_registered = extra->RegisterPluginCallback(g_module, Callback) >= 0;
  }
  for (int i = 0; i < 7 && stackTop != nullptr && *stackTop != nullptr; i++) {
    NsisStackItem* item = *stackTop;
    *stackTop = item->next;
    GlobalFree(item);
  }
}
}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
    g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  return TRUE;
}

__declspec(dllexport) int __cdecl Pop7(HWND, int, wchar_t*, NsisStackItem** stackTop, NsisExtraParameters* extra) {
  Pop7Items(stackTop, extra);
  return 1;
}

__declspec(dllexport) int __cdecl Pop7Ods2(HWND, int, wchar_t*, NsisStackItem** stackTop,
                                           NsisExtraParameters* extra) {
  Pop7Items(stackTop, extra);
  OutputDebugStringW(kArgumentsLine);
  OutputDebugStringW(kRecordLine);
  return 1;
}

__declspec(dllexport) int __cdecl Pop7Ods2Set(HWND, int, wchar_t*, NsisStackItem** stackTop,
                                              NsisExtraParameters* extra) {
  Pop7Items(stackTop, extra);
  OutputDebugStringW(kArgumentsLine);
  OutputDebugStringW(kRecordLine);
  SetEvent(g_event);
  return 1;
}

}  // extern "C"
