// Several processes sharing the identifier area of one library file
// (identity_area_probe.dll, driven by identity_area_client.exe).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "identity/machine_id.h"
#include "identity_fixture.h"

using namespace identity_test;

namespace {

struct ClientResult {
  long stateAtAttach = -1;
  int compositions = -1;
  std::string guid;
};

class AreaClients : public ::testing::Test {
 protected:
  AreaClients() {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    folder_ = self;
    folder_.resize(folder_.find_last_of('\\') + 1);
    SetEnvironmentVariableA("PALVEX_AREA_APPDATA", appData_.path().c_str());
    composing_ = CreateEventW(nullptr, TRUE, FALSE, L"PalvexIdentityAreaComposing");
    attached_ = CreateEventW(nullptr, FALSE, FALSE, L"PalvexIdentityAreaAttached");
    proceed_ = CreateEventW(nullptr, TRUE, FALSE, L"PalvexIdentityAreaProceed");
    release_ = CreateEventW(nullptr, TRUE, FALSE, L"PalvexIdentityAreaRelease");
  }
  ~AreaClients() override {
    SetEvent(proceed_);
    SetEvent(release_);
    for (HANDLE process : processes_) {
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
    CloseHandle(composing_);
    CloseHandle(attached_);
    CloseHandle(proceed_);
    CloseHandle(release_);
  }

  // Starts a client; with holdComposition its composition waits for proceed_. With
  // holdLibrary it keeps the library loaded until release_. Returns the process handle.
  HANDLE Start(const std::string& name, bool holdComposition, bool holdLibrary) {
    SetEnvironmentVariableA("PALVEX_AREA_HOLD", holdComposition ? "1" : "0");
    std::string command = "\"" + folder_ + "identity_area_client.exe\" \"" + ResultFile(name) + "\"";
    if (holdLibrary) command += " hold";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
      ADD_FAILURE() << "cannot start " << command << ": " << GetLastError();
      return nullptr;
    }
    CloseHandle(info.hThread);
    processes_.push_back(info.hProcess);
    return info.hProcess;
  }

  std::string ResultFile(const std::string& name) const { return results_.path() + "\\" + name + ".txt"; }

  // Waits for the client's result line (written once its library is attached).
  ClientResult Result(const std::string& name) {
    ClientResult result;
    std::string line;
    for (int i = 0; i < 300 && !ReadWholeFile(ResultFile(name), line); ++i) Sleep(100);
    char guid[33] = {};
    if (sscanf(line.c_str(), "%ld %d %32s", &result.stateAtAttach, &result.compositions, guid) == 3)
      result.guid = guid;
    else
      ADD_FAILURE() << "no result from client " << name << ": '" << line << "'";
    return result;
  }

  void WaitForEnd(HANDLE process, const std::string& name) {
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0) << name;
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 0u) << name;
  }

  void RunToEnd(const std::string& name) {
    HANDLE process = Start(name, false, false);
    ASSERT_NE(process, nullptr);
    WaitForEnd(process, name);
  }

  std::string folder_;
  TempFolder appData_, results_;
  HANDLE composing_, attached_, proceed_, release_;
  std::vector<HANDLE> processes_;
};

TEST_F(AreaClients, OneCompositionWhileTheAreaLivesAndANewOneAfter) {
  const std::string expected = Md5Text("0a0b0c0d0e0fAREA-SNAREA MODEL1.0");

  // First process: its composition waits for proceed_; it keeps the library loaded.
  HANDLE first = Start("first", true, true);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(WaitForSingleObject(composing_, 30000), WAIT_OBJECT_0);

  // Second process: attaches while the first composes and waits; once it is in its wait,
  // the first may finish.
  ResetEvent(attached_);
  HANDLE second = Start("second", false, false);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(WaitForSingleObject(attached_, 30000), WAIT_OBJECT_0);
  Sleep(200);
  SetEvent(proceed_);
  WaitForEnd(second, "second");
  const ClientResult a = Result("first"), b = Result("second");
  EXPECT_EQ(a.stateAtAttach, kIdentityNotComputed);
  EXPECT_EQ(a.compositions, 1);
  EXPECT_EQ(a.guid, expected);
  EXPECT_EQ(b.stateAtAttach, kIdentityComputing);
  EXPECT_EQ(b.compositions, 0);
  EXPECT_EQ(b.guid, expected);

  // A later process finds the identifier ready.
  RunToEnd("third");
  const ClientResult c = Result("third");
  EXPECT_EQ(c.stateAtAttach, kIdentityReady);
  EXPECT_EQ(c.compositions, 0);
  EXPECT_EQ(c.guid, expected);

  // Once every process has unloaded the library, the next load composes again and finds
  // the identifier in the profile file.
  SetEvent(release_);
  ASSERT_EQ(WaitForSingleObject(first, 30000), WAIT_OBJECT_0);
  RunToEnd("fourth");
  const ClientResult d = Result("fourth");
  EXPECT_EQ(d.stateAtAttach, kIdentityNotComputed);
  EXPECT_EQ(d.compositions, 1);
  EXPECT_EQ(d.guid, expected);

  std::string profile;
  ASSERT_TRUE(ReadWholeFile(appData_.path() + "\\Corvane\\Quillstand\\Mervlotan.db", profile));
  EXPECT_EQ(profile.substr(0, 53), "[Profile]\r\nconfig1=" + expected + "\r\n");
}

}  // namespace

#ifdef PALVEX_DLL_PATH
// The plug-in itself carries the area in a section that the loader shares between
// processes: readable, writable, shared, and large enough for the 20 bytes.
TEST(PluginImage, HasASharedWritableSectionForTheArea) {
  std::string image;
  ASSERT_TRUE(ReadWholeFile(PALVEX_DLL_PATH, image)) << PALVEX_DLL_PATH;
  ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const size_t headers = static_cast<size_t>(dos->e_lfanew);
  ASSERT_LT(headers + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER), image.size());
  const IMAGE_FILE_HEADER* file = reinterpret_cast<const IMAGE_FILE_HEADER*>(image.data() + headers + sizeof(DWORD));
  const size_t first = headers + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER) + file->SizeOfOptionalHeader;
  ASSERT_LE(first + file->NumberOfSections * sizeof(IMAGE_SECTION_HEADER), image.size());
  const IMAGE_SECTION_HEADER* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(image.data() + first);
  int shared = 0;
  for (int i = 0; i < file->NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& s = sections[i];
    if (!(s.Characteristics & IMAGE_SCN_MEM_SHARED)) continue;
    ++shared;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Name), strnlen(reinterpret_cast<const char*>(s.Name), 8)),
              ".shared");
    EXPECT_TRUE(s.Characteristics & IMAGE_SCN_MEM_READ);
    EXPECT_TRUE(s.Characteristics & IMAGE_SCN_MEM_WRITE);
    EXPECT_GE(s.Misc.VirtualSize, sizeof(SharedIdentity));
  }
  EXPECT_EQ(shared, 1);
}
#endif
