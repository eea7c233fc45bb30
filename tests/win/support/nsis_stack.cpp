#include "support/nsis_stack.h"

#include <cstddef>

namespace {
CRITICAL_SECTION* FreedLock() {
  static CRITICAL_SECTION lock;
  static bool made = false;
  if (!made) {
    InitializeCriticalSection(&lock);
    made = true;
  }
  return &lock;
}
std::set<void*>& FreedSet() {
  static std::set<void*> freed;
  return freed;
}
HGLOBAL WINAPI CountingGlobalFree(HGLOBAL memory) {
  EnterCriticalSection(FreedLock());
  FreedSet().insert(memory);
  LeaveCriticalSection(FreedLock());
  return GlobalFree(memory);
}
}  // namespace

InstallerStack::~InstallerStack() {
  while (top_ != nullptr) {
    NsisStackItem* next = top_->next;
    GlobalFree(top_);
    top_ = next;
  }
}

namespace {
// The installer allocates header plus its whole string size for every item.
NsisStackItem* NewItem() {
  const size_t bytes = offsetof(NsisStackItem, text) + kInstallerStringSize * sizeof(NsisChar);
  return static_cast<NsisStackItem*>(GlobalAlloc(GPTR, bytes));
}
}  // namespace

#ifdef PALVEX_NSIS_ANSI
void InstallerStack::Push(const std::wstring& text) {
  std::string bytes(text.size() * 4 + 1, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0],
                                    static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  PushBytes(bytes);
}

void InstallerStack::PushBytes(const std::string& bytes) {
  NsisStackItem* item = NewItem();
  lstrcpynA(item->text, bytes.c_str(), kInstallerStringSize);
  item->next = top_;
  top_ = item;
}

std::wstring ItemText(const NsisStackItem* item) {
  std::wstring text(kInstallerStringSize, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, item->text, -1, &text[0], kInstallerStringSize);
  text.resize(n > 0 ? static_cast<size_t>(n) - 1 : 0);
  return text;
}
#else
void InstallerStack::Push(const std::wstring& text) {
  NsisStackItem* item = NewItem();
  lstrcpynW(item->text, text.c_str(), kInstallerStringSize);
  item->next = top_;
  top_ = item;
}

std::wstring ItemText(const NsisStackItem* item) { return item->text; }
#endif

void InstallerStack::PushArguments(const std::vector<std::wstring>& args) {
  for (size_t i = args.size(); i > 0; i--) Push(args[i - 1]);
}

size_t InstallerStack::Depth() const {
  size_t n = 0;
  for (NsisStackItem* i = top_; i != nullptr; i = i->next) n++;
  return n;
}

std::vector<NsisStackItem*> InstallerStack::Items() const {
  std::vector<NsisStackItem*> out;
  for (NsisStackItem* i = top_; i != nullptr; i = i->next) out.push_back(i);
  return out;
}

LoadedPlugin::LoadedPlugin() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash != nullptr) slash[1] = 0;
  lstrcatW(path, L"Palvex.dll");
  module_ = LoadLibraryW(path);
  if (module_ == nullptr) return;
  // Through void*: GetProcAddress's declared type has nothing to do with the export's.
  add_ = reinterpret_cast<PluginFunction>(reinterpret_cast<void*>(GetProcAddress(module_, "AddStatistic")));
  wait_ = reinterpret_cast<PluginFunction>(reinterpret_cast<void*>(GetProcAddress(module_, "WaitThread")));
  PatchImport(module_, "kernel32.dll", "GlobalFree", reinterpret_cast<void*>(CountingGlobalFree));
}

LoadedPlugin::~LoadedPlugin() { Unload(); }

void LoadedPlugin::Unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

int LoadedPlugin::AddStatistic(InstallerStack& stack, NsisExtraParameters* extra) {
  return add_(nullptr, kInstallerStringSize, nullptr, stack.Top(), extra);
}
int LoadedPlugin::AddStatisticNoStack(NsisExtraParameters* extra) {
  return add_(nullptr, kInstallerStringSize, nullptr, nullptr, extra);
}
int LoadedPlugin::WaitThread(NsisExtraParameters* extra) {
  return wait_(nullptr, kInstallerStringSize, nullptr, nullptr, extra);
}

std::set<void*> LoadedPlugin::Freed() {
  EnterCriticalSection(FreedLock());
  std::set<void*> copy = FreedSet();
  LeaveCriticalSection(FreedLock());
  return copy;
}
void LoadedPlugin::ClearFreed() {
  EnterCriticalSection(FreedLock());
  FreedSet().clear();
  LeaveCriticalSection(FreedLock());
}

void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  BYTE* base = reinterpret_cast<BYTE*>(module);
  IMAGE_NT_HEADERS* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (IMAGE_IMPORT_DESCRIPTOR* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0;
       d++) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + d->Name), dll) != 0) continue;
    IMAGE_THUNK_DATA* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<char*>(byName->Name), function) != 0) continue;
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      void* original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
      return original;
    }
  }
  return nullptr;
}
