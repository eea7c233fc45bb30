// Palvex.dll: the library's entry point and the two functions installer scripts call,
// Palvex::AddStatistic and Palvex::WaitThread.
#include <windows.h>

#include <new>

#include "plugin/argument_text.h"
#include "plugin/nsis_api.h"
#include "report/report_text.h"
#include "report/statistic.h"

namespace {

// The one reporter of this process; empty only when creating it failed.
CStatistic* g_reporter = nullptr;
HMODULE g_module = nullptr;

// The installer context of the current call, kept as plug-ins of this interface do.
// Only the stack top is used.
int g_stringSize = 0;
NsisChar* g_variables = nullptr;
NsisStackItem** g_stackTop = nullptr;

bool g_callbackRegistered = false;

const int kArgumentCount = 7;

#ifdef PALVEX_NSIS_ANSI
// An ANSI installer's text is in the system's ANSI code page, the one it runs with.
size_t InstallerTextToWide(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  const int units = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(count), out, static_cast<int>(capacity));
  return units > 0 ? static_cast<size_t>(units) : 0;
}
#endif

// Pops the top item into buffer and releases it. With no stack, or an empty one, the
// buffer stays as it is (empty). A text longer than the buffer is cut to fit; an ANSI
// installer's text is converted to UTF-16 first, so every later step is the same for both.
void PopArgument(wchar_t* buffer) {
  if (g_stackTop == nullptr || *g_stackTop == nullptr) return;
  NsisStackItem* item = *g_stackTop;
#ifdef PALVEX_NSIS_ANSI
  const size_t itemBytes = g_stringSize > 0 ? static_cast<size_t>(g_stringSize) : SIZE_MAX;
  CopyNarrowArgumentText(buffer, kArgumentChars, item->text, itemBytes, InstallerTextToWide);
#else
  CopyArgumentText(buffer, kArgumentChars, item->text);
#endif
  *g_stackTop = item->next;
  GlobalFree(item);
}

// The installer's last message before it unloads the plug-in. It comes on the installer's
// thread outside the loader lock, so the worker can still drain the queue here.
UINT_PTR __cdecl PluginCallback(NsisPluginMessage message) {
  if (message == NSPIM_UNLOAD && g_reporter != nullptr) g_reporter->StopWorker();
  return 0;
}

bool g_pinned = false;

// Some hosts offer no callback and unload the plug-in after every call: NSIS 2 installers
// before 2.42 (ANSI ones, the x86-ansi package) for a call without /NOUNLOAD, and
// installers of either kind, Unicode ones too, that call the plug-in through the System
// plug-in's "?u" option and hand it flags without the callback's plug-in API version. Both
// look the library up with GetModuleHandle, load it only when that finds nothing, and
// release it with FreeLibrary after the call. From the second call on, that release takes
// a reference the host never added: the one the running worker holds, so the library would
// be unloaded under the worker with reports still queued (such an installer hangs until it
// is killed, its reports lost). For such a host the library stays for the rest of the
// process instead: one reporter, queue and worker across its calls, as with the callback;
// WaitThread, the script's last call, drains the queue.
void PinForHostsWithoutCallback() {
  if (g_pinned) return;
  HMODULE self = nullptr;
  g_pinned = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&PluginCallback), &self) != FALSE;
}

// An NSIS 3 installer unloads a plug-in after every call unless the plug-in registers a
// callback. Unloaded after each call, the reporter would be destroyed right after queueing
// its first record, inside the detach notification, where the freshly started worker cannot
// run; every report would be lost. Registered, the library stays loaded for the installer's
// life and its queue and worker with it. A host whose flags offer no callback gets the
// library pinned instead (above), in every build.
void StayLoaded(NsisExtraParameters* extra) {
  if (g_callbackRegistered || extra == nullptr || extra->exec_flags == nullptr) return;
  if (extra->exec_flags->plugin_api_version < kNsisPluginApiVersion1 || extra->RegisterPluginCallback == nullptr) {
    PinForHostsWithoutCallback();
    return;
  }
  if (extra->RegisterPluginCallback(g_module, PluginCallback) >= 0) g_callbackRegistered = true;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
    CStatistic* reporter = new (std::nothrow) CStatistic();
    if (reporter != nullptr && !reporter->Ready()) {
      delete reporter;
      reporter = nullptr;
    }
    g_reporter = reporter;
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_reporter != nullptr) {
      g_reporter->NoteLoaderLockHeld();
      delete g_reporter;
      g_reporter = nullptr;
    }
  }
  return TRUE;  // the library loads even without a reporter
}

__declspec(dllexport) int __cdecl AddStatistic(HWND /*parent*/, int stringSize, NsisChar* variables,
                                               NsisStackItem** stackTop, NsisExtraParameters* extra) {
  // Without a reporter there is nothing to queue into: refuse and leave the stack alone.
  if (g_reporter == nullptr) return 0;
  StayLoaded(extra);

  g_stringSize = stringSize;
  g_variables = variables;
  g_stackTop = stackTop;

  wchar_t texts[kArgumentCount][kArgumentChars] = {};
  for (int i = 0; i < kArgumentCount; i++) PopArgument(texts[i]);

  const wchar_t* const textPointers[kArgumentCount] = {texts[0], texts[1], texts[2], texts[3],
                                                       texts[4], texts[5], texts[6]};
  wchar_t line[kLineChars];
  FormatArgumentsLine(line, kLineChars, textPointers);
  OutputDebugStringW(line);

  if (texts[0][0] == 0 || texts[1][0] == 0) return 0;

  // Arguments in script order: operation type, operation id, game id, operation time,
  // result, error code, source id.
  const bool queued = g_reporter->QueueReport(ArgumentToInt(texts[0]), ArgumentToInt(texts[1]),
                                              ArgumentToInt(texts[2]), ArgumentToInt(texts[3]),
                                              ArgumentToInt(texts[4]), ArgumentToInt(texts[5]),
                                              ArgumentToInt(texts[6]));
  return queued ? 1 : 0;
}

__declspec(dllexport) int __cdecl WaitThread(HWND, int, NsisChar*, NsisStackItem**, NsisExtraParameters*) {
  if (g_reporter != nullptr) g_reporter->StopWorker();
  return 1;
}

}  // extern "C"
