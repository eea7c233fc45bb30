// The profile file against the real file, folder and private-profile functions of the
// platform, in a throwaway application-data folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <shlobj.h>

#include "identity_fixture.h"

using namespace identity_test;

namespace {

// The digests the profile is matched against; the disk text keeps its two zero bytes through the
// explicit length of 11.
const std::string kAdapter = Md5Text("000c29abcdef");
const std::string kDisk = Md5Text(std::string("SN\0Model\0FW", 11));
const std::string kProcessor = Md5Text("Brand CPU");
const unsigned char kGuid[16] = {0x00, 0xab, 0x0f, 0x10, 0x20, 0x30, 0x40, 0x50,
                                 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xff};
// kGuid written as hex, two lower-case digits per byte.
const std::string kGuidText = "00ab0f102030405060708090a0b0c0ff";

class ProfileFile : public ::testing::Test {
 protected:
  // temp_ is declared first, so its folder exists by the time appData_ is pointed at it.
  ProfileFile() : appData_(temp_.path()) {}

  std::string Company() const { return temp_.path() + "\\Corvane"; }
  std::string Product() const { return Company() + "\\Quillstand"; }
  std::string File() const { return Product() + "\\Mervlotan.db"; }

  // One composition's use of the profile with the digests of kAdapter/kDisk/kProcessor.
  struct Run {
    int status = -1;
    bool match = false;
    bool appendProcessorBrand = false;
    unsigned char guid[16] = {};
  };
  // Matching is tried only on an existing file; with diskAvailable false, the disk digest passed
  // is empty.
  Run OpenAndMatch(bool diskAvailable = true) {
    Run run;
    char path[kProfilePathSize];
    HANDLE file = OpenIdentityProfile(run.status, path);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    // Without a handle nothing more is checked, and match stays false.
    if (file == INVALID_HANDLE_VALUE) return run;
    EXPECT_EQ(std::string(path), File());
    if (run.status == kProfileExisting)
      run.match = MatchIdentityProfile(path, kAdapter.c_str(), diskAvailable ? kDisk.c_str() : "",
                                       kProcessor.c_str(), true, diskAvailable, true,
                                       run.appendProcessorBrand, run.guid);
    CloseHandle(file);
    return run;
  }

  void PlaceFile(const std::string& bytes) {
    CreateDirectoryA(Company().c_str(), nullptr);
    CreateDirectoryA(Product().c_str(), nullptr);
    ASSERT_TRUE(WriteWholeFile(File(), bytes));
  }

  std::string FileBytes() {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(File(), bytes));
    return bytes;
  }

  std::string Written() const {
    // The exact bytes the writer makes for kGuid and the three digests.
    return BuildProfileText(kGuid, kAdapter.c_str(), kDisk.c_str(), kProcessor.c_str());
  }

  TempFolder temp_;
  AppDataOverride appData_;
};

TEST_F(ProfileFile, FirstRunCreatesFoldersAndExactFileThenSecondRunMatchesWithoutWriting) {
  ASSERT_FALSE(FolderExists(Company()));
  int status = -1;
  char path[kProfilePathSize];
  // Filling with X lets the comparison below show that the path was written out and ended with a
  // zero.
  memset(path, 'X', sizeof path);
  HANDLE file = OpenIdentityProfile(status, path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(status, kProfileCreated);
  EXPECT_EQ(std::string(path), File());
  EXPECT_TRUE(FolderExists(Product()));
  EXPECT_EQ(FileBytes(), "");
  WriteIdentityProfile(file, path, kAdapter.c_str(), kDisk.c_str(), kProcessor.c_str(), kGuid);
  CloseHandle(file);

  const std::string first = FileBytes();
  EXPECT_EQ(first, "[Profile]\r\nconfig1=" + kGuidText + "\r\nconfig2=" + kAdapter +
                       "\r\nconfig3=" + kDisk + "\r\nconfig4=" + kProcessor + "\r\nconfig5=1\r\n");
  // 190 bytes: the section line of 11, four values of 32 hex characters in lines of 42, and the
  // marker line of 11.
  EXPECT_EQ(first.size(), 190u);

  const Run second = OpenAndMatch();
  EXPECT_EQ(second.status, kProfileExisting);
  EXPECT_TRUE(second.match);
  EXPECT_FALSE(second.appendProcessorBrand);
  EXPECT_EQ(HexText(second.guid, 16), kGuidText);
  EXPECT_EQ(FileBytes(), first);
}

// Files that the rule must refuse, and one it must accept, as the private-profile
// functions read them.
TEST_F(ProfileFile, WhatTheReaderMakesOfExistingFiles) {
  std::string garbage(64 * 1024, '\0');
  // A fixed seed makes the garbage the same on every run; the shift keeps the higher bits of each
  // step.
  unsigned seed = 12345;
  for (char& c : garbage) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  const std::string body = "config2=" + kAdapter + "\r\nconfig3=" + kDisk + "\r\nconfig4=" +
                           kProcessor + "\r\nconfig5=1\r\n";
  // The private-profile reader trims blanks and ignores the case of section and key names, so the
  // blanks case matches. A config1 longer than 32 characters still yields kGuid, while a shorter
  // or cut one does not.
  struct Case {
    const char* name;
    std::string bytes;
    bool match;
  } cases[] = {
      {"empty file", "", false},
      {"64 KiB of garbage", garbage, false},
      {"config1 of 31 characters", "[Profile]\r\nconfig1=" + kGuidText.substr(0, 31) + "\r\n" + body, false},
      {"config1 of 40 characters", "[Profile]\r\nconfig1=" + kGuidText + "12345678\r\n" + body, true},
      {"blanks, other case and a comment", "; note\r\n[profile]\r\n CONFIG1 = " + kGuidText + " \r\n" + body, true},
      {"file cut inside config1", "[Profile]\r\nconfig1=00ab0f", false},
      {"empty config2", "[Profile]\r\nconfig1=" + kGuidText + "\r\nconfig2=\r\nconfig3=" + kDisk +
                            "\r\nconfig4=" + kProcessor + "\r\nconfig5=1\r\n", false},
  };
  for (const Case& c : cases) {
    // Each case replaces the file, so no case sees another case's bytes.
    PlaceFile(c.bytes);
    const Run run = OpenAndMatch();
    EXPECT_EQ(run.status, kProfileExisting) << c.name;
    EXPECT_EQ(run.match, c.match) << c.name;
    if (c.match) {
      EXPECT_EQ(HexText(run.guid, 16), kGuidText) << c.name;
    }
    EXPECT_EQ(FileBytes(), c.bytes) << c.name << ": matching never writes";
  }
}

TEST_F(ProfileFile, FileWithoutMarkerAsksForTheProcessorBrand) {
  // Written by hand with config1, config2 and config4 only; read while the disk is not
  // available: the values equal the current digests and still do not match.
  PlaceFile("[Profile]\r\nconfig1=" + kGuidText + "\r\nconfig2=" + kAdapter + "\r\nconfig4=" + kProcessor +
            "\r\n");
  // Passing false gives an empty disk digest, as a composition without a disk would.
  const Run run = OpenAndMatch(false);
  EXPECT_FALSE(run.match);
  EXPECT_TRUE(run.appendProcessorBrand);
}

TEST_F(ProfileFile, RewriteReplacesLongerContent) {
  // 64 KiB of content must give way wholly to the 190-byte text, so the writer has to cut the
  // file, not only overwrite its start.
  PlaceFile(std::string(64 * 1024, 'g'));
  int status = -1;
  char path[kProfilePathSize];
  HANDLE file = OpenIdentityProfile(status, path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(status, kProfileExisting);
  WriteIdentityProfile(file, path, kAdapter.c_str(), kDisk.c_str(), kProcessor.c_str(), kGuid);
  CloseHandle(file);
  EXPECT_EQ(FileBytes(), Written());
}

// A handle through which the file cannot be cut: the writer opens the file anew by its
// path, or writes nothing when that is refused too.
TEST_F(ProfileFile, RewriteReopensByPathWhenTheHandleCannotCut) {
  struct Case {
    DWORD otherSharing;  // sharing of a second handle the test holds open
    bool rewritten;
  } cases[] = {
      {FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {FILE_SHARE_READ, false},
  };
  for (const Case& c : cases) {
    const std::string old(300, 'o');
    PlaceFile(old);
    // A read-only handle can neither write nor cut. Whether the writer's reopen by path succeeds
    // depends on this handle's sharing: without FILE_SHARE_WRITE the open for writing is refused,
    // and the old 300 bytes stay.
    HANDLE readOnly = CreateFileA(File().c_str(), GENERIC_READ, c.otherSharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    WriteIdentityProfile(readOnly, File().c_str(), kAdapter.c_str(), kDisk.c_str(), kProcessor.c_str(),
                         kGuid);
    CloseHandle(readOnly);
    EXPECT_EQ(FileBytes(), c.rewritten ? Written() : old) << "sharing " << c.otherSharing;
  }
}

TEST_F(ProfileFile, FileLockedWithoutSharingGivesCreateFailed) {
  PlaceFile(Written());
  // With no sharing at all, the profile code cannot open the file, not even to read it.
  HANDLE lock = CreateFileA(File().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  int status = -1;
  char path[kProfilePathSize];
  memset(path, 'X', sizeof path);
  EXPECT_EQ(OpenIdentityProfile(status, path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(status, kProfileCreateFailed);
  // On failure the path is emptied rather than left holding X.
  EXPECT_STREQ(path, "");
  CloseHandle(lock);
  EXPECT_EQ(FileBytes(), Written());
}

// Folder creation: an existing level or a refusal for lack of rights is passed over;
// any other failure stops with status 3.
std::vector<std::string> g_createdFolders;
DWORD g_folderError = 0;

// Records each path asked for and creates it for real, then reports the test's chosen error. When
// that error is 0 or ERROR_ALREADY_EXISTS, the real result stands.
BOOL WINAPI CreateDirectoryAnswering(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  g_createdFolders.push_back(path);
  const BOOL created = CreateDirectoryA(path, security);
  if (g_folderError == 0 || g_folderError == ERROR_ALREADY_EXISTS) return created;
  SetLastError(g_folderError);
  return FALSE;
}

// The file is placed first. The two passed-over errors therefore open it as existing after both
// levels were tried, while the other errors stop at the company level with no handle.
TEST_F(ProfileFile, FolderCreationFailures) {
  struct Case {
    DWORD error;
    int status;
  } cases[] = {
      {ERROR_ALREADY_EXISTS, kProfileExisting},
      {ERROR_ACCESS_DENIED, kProfileExisting},
      {ERROR_INVALID_NAME, kProfilePathNotFound},
      {ERROR_PATH_NOT_FOUND, kProfilePathNotFound},
  };
  PlaceFile(Written());
  // This replaces the seam after the fixture's override; the fixture's destructor brings the real
  // seam back.
  g_identityProfileSeam.createDirectory = CreateDirectoryAnswering;
  for (const Case& c : cases) {
    g_createdFolders.clear();
    g_folderError = c.error;
    int status = -1;
    char path[kProfilePathSize];
    HANDLE file = OpenIdentityProfile(status, path);
    EXPECT_EQ(status, c.status) << "error " << c.error;
    // A handle comes back only when the status says existing.
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.status == kProfileExisting) << "error " << c.error;
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      EXPECT_EQ(g_createdFolders, (std::vector<std::string>{Company(), Product()}));
    } else {
      EXPECT_EQ(g_createdFolders, std::vector<std::string>{Company()});
      EXPECT_STREQ(path, "");
    }
  }
}

TEST_F(ProfileFile, NoApplicationDataFolder) {
  AppDataOverride none("");
  int status = -1;
  char path[kProfilePathSize];
  EXPECT_EQ(OpenIdentityProfile(status, path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(status, kProfilePathNotFound);
  EXPECT_STREQ(path, "");
}

// The path is assembled in a buffer of 261 bytes: 260 characters and a zero. A folder
// whose full file path would be longer gives status 3 before anything is created.
TEST_F(ProfileFile, ApplicationDataPathTooLong) {
  // The names take 32 characters, so a folder of 228 gives a path of exactly 260 and a folder of
  // 229 a path of 261.
  const size_t names = strlen("\\Corvane\\Quillstand\\Mervlotan.db");
  struct Case {
    size_t folderLength;
    bool fits;
  } cases[] = {{260 - names, true}, {261 - names, false}, {MAX_PATH, false}};
  g_identityProfileSeam.createDirectory = CreateDirectoryAnswering;
  g_folderError = 0;
  for (const Case& c : cases) {
    std::string folder = temp_.path() + "\\";
    // Padded with L to the wanted length, counting the temp path and its backslash.
    folder.append(c.folderLength - folder.size(), 'L');
    AppDataOverride longFolder(folder);
    // Needed again, because the override's constructor has just reset the seam to the real one.
    g_identityProfileSeam.createDirectory = CreateDirectoryAnswering;
    g_createdFolders.clear();
    int status = -1;
    // The 16 spare bytes stay X unless something writes past kProfilePathSize.
    char path[kProfilePathSize + 16];
    memset(path, 'X', sizeof path);
    HANDLE file = OpenIdentityProfile(status, path);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // The first byte is zero in every case: a path that is too long stops before any folder is
    // made, and the one that fits fails when the platform refuses the folder.
    EXPECT_EQ(path[0], '\0') << c.folderLength;
    for (size_t i = kProfilePathSize; i < sizeof path; ++i) ASSERT_EQ(path[i], 'X') << c.folderLength;
    if (c.fits) {
      // The platform refuses a folder this long, but the full names were tried.
      ASSERT_FALSE(g_createdFolders.empty());
      EXPECT_EQ(g_createdFolders[0], folder + "\\Corvane");
    } else {
      EXPECT_EQ(status, kProfilePathNotFound) << c.folderLength;
      EXPECT_TRUE(g_createdFolders.empty()) << c.folderLength;
    }
    char built[kProfilePathSize];
    // Building the path alone succeeds exactly when it fits, whatever became of the folders.
    EXPECT_EQ(GetIdentityProfilePath(built), c.fits) << c.folderLength;
    if (c.fits) {
      EXPECT_EQ(std::string(built), folder + "\\Corvane\\Quillstand\\Mervlotan.db");
    }
  }
}

TEST(ProfileLocation, UnderTheUsersApplicationDataFolder) {
  char appData[MAX_PATH + 1] = {};
  // This test runs with the real seam, so the expected path comes from the platform's own
  // application-data folder.
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, appData)));
  char path[kProfilePathSize];
  ASSERT_TRUE(GetIdentityProfilePath(path));
  EXPECT_EQ(std::string(path), std::string(appData) + "\\Corvane\\Quillstand\\Mervlotan.db");
}

}  // namespace
