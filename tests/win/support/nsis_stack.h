// A synthetic installer for the plug-in's entry points: string stacks made of
// global-memory items the way an installer makes them, the plug-in loaded from the test
// program's folder, and its GlobalFree calls observed through its import table.
#pragma once
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "plugin/nsis_api.h"

const int kInstallerStringSize = 1024;  // NSIS_MAX_STRLEN of the stock installers

// A string stack. Push() puts an item on top; arguments of a call are pushed in reverse
// so that the first argument is on top, as an installer does for a script's arguments.
// The items hold the installer's text of the plug-in under test (nsis_api.h's NsisChar):
// UTF-16, or for the ANSI plug-in narrow text in the system's ANSI code page, into which
// Push() converts.
class InstallerStack {
 public:
  ~InstallerStack();
  void Push(const std::wstring& text);
#ifdef PALVEX_NSIS_ANSI
  void PushBytes(const std::string& bytes);  // narrow text as it is, any bytes
#endif
  void PushArguments(const std::vector<std::wstring>& args);  // args[0] ends on top
  NsisStackItem** Top() { return &top_; }
  size_t Depth() const;
  std::vector<NsisStackItem*> Items() const;  // top first

 private:
  NsisStackItem* top_ = nullptr;
};

// An item's text as UTF-16 (converted from the ANSI code page for the ANSI plug-in).
std::wstring ItemText(const NsisStackItem* item);

using PluginFunction = int(__cdecl*)(HWND, int, NsisChar*, NsisStackItem**, NsisExtraParameters*);

// Palvex.dll loaded for one test.
class LoadedPlugin {
 public:
  LoadedPlugin();  // LoadLibrary of Palvex.dll next to the test program
  ~LoadedPlugin();  // FreeLibrary
  bool Loaded() const { return module_ != nullptr; }
  int AddStatistic(InstallerStack& stack, NsisExtraParameters* extra = nullptr);
  int AddStatisticNoStack(NsisExtraParameters* extra = nullptr);
  int WaitThread(NsisExtraParameters* extra = nullptr);
  // Items the plug-in released with GlobalFree since it was loaded.
  static std::set<void*> Freed();
  static void ClearFreed();
  HMODULE Module() const { return module_; }
  void Unload();  // FreeLibrary now

 private:
  HMODULE module_ = nullptr;
  PluginFunction add_ = nullptr;
  PluginFunction wait_ = nullptr;
};

// Replaces `module`'s import of `function` from `dll` with `replacement`; returns the
// original, or null when the module does not import it.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);
