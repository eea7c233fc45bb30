/* Prints the version information of DLLs as Windows reads it (GetFileVersionInfoW and
 * VerQueryValueW, what Explorer's file properties use), one "KEY=VALUE" line each:
 *
 *   verinfo.exe FILE...
 *
 *   file=FILE
 *   FILEVERSION=a.b.c.d          PRODUCTVERSION=a.b.c.d   FILETYPE=2 (VFT_DLL)
 *   Translation=0409-04b0        one line per language/code page pair
 *   string:FileVersion=...       each string of the 040904B0 block that is asked for
 *
 * Texts are printed as UTF-8. Exit status 1 when a file has no version information or a
 * query fails (a missing string is printed as "missing:NAME" instead).
 */
#include <windows.h>

#include <stdio.h>

static const wchar_t* const kStrings[] = {
    L"CompanyName", L"FileDescription", L"FileVersion",    L"InternalName",
    L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion",
};

static void PrintUtf8(const wchar_t* text) {
  char buffer[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  fputs(n > 0 ? buffer : "?", stdout);
}

static int Show(const wchar_t* path) {
  fputs("file=", stdout);
  PrintUtf8(path);
  fputs("\n", stdout);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    printf("error=GetFileVersionInfoSizeW failed (%lu)\n", GetLastError());
    return 1;
  }
  void* info = HeapAlloc(GetProcessHeap(), 0, size);
  if (info == NULL || !GetFileVersionInfoW(path, 0, size, info)) {
    printf("error=GetFileVersionInfoW failed (%lu)\n", GetLastError());
    return 1;
  }
  int status = 0;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (VerQueryValueW(info, L"\\", (void**)&fixed, &length) && length >= sizeof *fixed &&
      fixed->dwSignature == VS_FFI_SIGNATURE) {
    /* HIWORD/LOWORD give an int each. */
    printf("FILEVERSION=%d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    printf("PRODUCTVERSION=%d.%d.%d.%d\n", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
           HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    printf("FILETYPE=%lu\n", fixed->dwFileType);
  } else {
    puts("error=no VS_FIXEDFILEINFO");
    status = 1;
  }
  WORD* pairs = NULL;
  if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&pairs, &length) && length >= 4) {
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) printf("Translation=%04x-%04x\n", pairs[i], pairs[i + 1]);
  } else {
    puts("error=no VarFileInfo\\Translation");
    status = 1;
  }
  for (size_t i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
    wchar_t query[128];
    wsprintfW(query, L"\\StringFileInfo\\040904B0\\%ls", kStrings[i]);
    wchar_t* value = NULL;
    fputs(VerQueryValueW(info, query, (void**)&value, &length) && value != NULL ? "string:" : "missing:", stdout);
    PrintUtf8(kStrings[i]);
    if (value != NULL && length > 0) {
      fputs("=", stdout);
      PrintUtf8(value);
    }
    fputs("\n", stdout);
  }
  HeapFree(GetProcessHeap(), 0, info);
  return status;
}

int wmain(int argc, wchar_t** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= Show(argv[i]);
  return status;
}
