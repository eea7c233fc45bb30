// The few parts of the NSIS plug-in interface that Palvex uses, declared here from the
// installer's published calling convention.
#pragma once
#include <windows.h>

// The installer's text: UTF-16 in Unicode installers (the x86-unicode and amd64-unicode
// packages); narrow text in the installer's code page in ANSI installers (the x86-ansi
// package, built with PALVEX_NSIS_ANSI). Nothing else in the interface differs.
#ifdef PALVEX_NSIS_ANSI
typedef char NsisChar;
#else
typedef wchar_t NsisChar;
#endif

// One item of the installer's string stack. The installer allocates each item with
// GlobalAlloc; a plug-in that pops an item owns it and releases it with GlobalFree.
// The text runs past the declared array, up to the installer's string size (in NsisChar).
struct NsisStackItem {
  NsisStackItem* next;
  NsisChar text[1];
};

// Messages an installer sends to a plug-in's registered callback.
enum NsisPluginMessage : int {
  NSPIM_UNLOAD = 0,     // the installer is about to unload the plug-in (its last message)
  NSPIM_GUIUNLOAD = 1,  // the installer's window is gone; the installer still runs
};

typedef UINT_PTR (__cdecl* NsisPluginCallback)(NsisPluginMessage message);

// Installer flags; only the plug-in API version is read. Installers before the callback
// existed (NSIS 2 before 2.42) hold a flag below 0x00010000 in its place.
struct NsisExecFlags {
  int autoclose;
  int all_user_var;
  int exec_error;
  int abort;
  int exec_reboot;
  int reboot_called;
  int cur_insttype;
  int plugin_api_version;  // 0x00010000 and above: RegisterPluginCallback is offered
  int silent;
  int instdir_error;
  int rtl;
  int errlvl;
  int alter_reg_view;
  int status_update;
};

const int kNsisPluginApiVersion1 = 0x00010000;

// The installer's extra parameters, the fifth argument of every plug-in call.
struct NsisExtraParameters {
  NsisExecFlags* exec_flags;
  int (__stdcall* ExecuteCodeSegment)(int, HWND);
  void (__stdcall* validate_filename)(NsisChar*);
  // Returns 0 when registered, 1 when this module was registered already, < 0 on error.
  // A plug-in with a registered callback stays loaded until the installer unloads it.
  int (__stdcall* RegisterPluginCallback)(HMODULE, NsisPluginCallback);
};
