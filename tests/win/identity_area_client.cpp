// One process of the shared-area test: loads identity_area_probe.dll from its own
// folder, writes "<state at attach> <compositions> <identifier>" to the file named by
// its first argument, and with a second argument "hold" keeps the library loaded until
// the named event "PalvexIdentityAreaRelease" is set.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

typedef void (*AreaTestResultFn)(long*, int*, unsigned char*);

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dll = self;
  dll = dll.substr(0, dll.find_last_of('\\') + 1) + "identity_area_probe.dll";

  HMODULE library = LoadLibraryA(dll.c_str());
  if (!library) return 3;
  AreaTestResultFn result =
      reinterpret_cast<AreaTestResultFn>(reinterpret_cast<void*>(GetProcAddress(library, "AreaTestResult")));
  if (!result) return 4;
  long state = 0;
  int compositions = 0;
  unsigned char guid[16];
  result(&state, &compositions, guid);

  // Written under another name and renamed, so that the reader never sees half a line.
  const std::string partial = std::string(argv[1]) + ".part";
  FILE* out = fopen(partial.c_str(), "w");
  if (!out) return 5;
  fprintf(out, "%ld %d ", state, compositions);
  for (unsigned char b : guid) fprintf(out, "%02x", b);
  fclose(out);
  if (!MoveFileExA(partial.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING)) return 6;

  if (argc > 2 && strcmp(argv[2], "hold") == 0) {
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, L"PalvexIdentityAreaRelease");
    if (release) {
      WaitForSingleObject(release, 60000);
      CloseHandle(release);
    }
  }
  FreeLibrary(library);
  return 0;
}
