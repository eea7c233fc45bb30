// AddStatistic, WaitThread and the library's load and unload, through the real
// Palvex.dll: a synthetic installer stack of global-memory items, the debugger output
// captured for real, WinINet talking to a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/debug_capture.h"
#include "support/loopback_server.h"
#include "support/nsis_stack.h"

namespace {

const char* const kInform = kInformMessage;
const char* const kNoThread = kNoThreadMessage;
const char* const kAllReported = kAllReportedMessage;
const char* const kTooLong = kTooLongMessage;

std::string Field(const std::string& requestLine, const std::string& key) {
  const std::string k = "&" + key + "=";
  const size_t at = requestLine.find(k);
  if (at == std::string::npos) return "<absent>";
  const size_t from = at + k.size();
  return requestLine.substr(from, requestLine.find_first_of("& ", from) - from);
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Listening()) << "port 80 is taken";
    LoadedPlugin::ClearFreed();
    plugin.reset(new LoadedPlugin());
    ASSERT_TRUE(plugin->Loaded());
  }
  LoopbackServer server;
  DebugCapture capture;
  std::unique_ptr<LoadedPlugin> plugin;
};

TEST_F(EntryTest, PopsReleasesAndQueuesSevenArguments) {
  InstallerStack stack;
  stack.Push(L"below-1");
  stack.Push(L"below-0");
  stack.PushArguments({L"1", L"22", L"333", L"4444", L"5", L"-6", L"77"});
  const std::vector<NsisStackItem*> items = stack.Items();
  EXPECT_EQ(plugin->AddStatistic(stack), 1);

  // Exactly the seven arguments were removed and released; what lay below is untouched.
  ASSERT_EQ(stack.Depth(), 2u);
  EXPECT_EQ(ItemText(stack.Items()[0]), L"below-0");
  const std::set<void*> freed = LoadedPlugin::Freed();
  for (int i = 0; i < 7; i++) EXPECT_EQ(freed.count(items[i]), 1u) << "argument " << i;
  EXPECT_EQ(freed.size(), 7u);

  ASSERT_TRUE(capture.WaitForPrefixCount("Palvex::nTaskType:", 1, 2000));
  EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex:: ")[0],
            "Palvex:: szOperType:1, szOperID:22, szGameID:333, szOpertime:4444, szRet:5, szErrorcode:-6, "
            "szSourceID:77");
  EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex::nTaskType:")[0],
            "Palvex::nTaskType:1, nOperID:22, nGameID:333, nOperTime:4444, nRet:5, nErrcode:-6, nSourceID:77");

  // The record reaches the server with every value in its field.
  ASSERT_TRUE(server.WaitForRequests(1, 5000));
  const std::string line = server.RequestLines()[0];
  EXPECT_EQ(Field(line, "field26"), "1");
  EXPECT_EQ(Field(line, "field27"), "22");
  EXPECT_EQ(Field(line, "field19"), "333");
  EXPECT_EQ(Field(line, "field29"), "4444");
  EXPECT_EQ(Field(line, "field28"), "5");
  EXPECT_EQ(Field(line, "field30"), "-6");
  EXPECT_EQ(Field(line, "field22"), "77");
}

struct CallCase {
  const char* name;
  std::vector<std::wstring> args;  // pushed so that args[0] is on top
  int result;
  const char* argumentsLine;
  const char* recordLine;  // null: refused, nothing queued
};

TEST_F(EntryTest, ArgumentTable) {
  const CallCase cases[] = {
      {"empty first", {L"", L"2", L"3", L"4", L"5", L"6", L"7"}, 0,
       "Palvex:: szOperType:, szOperID:2, szGameID:3, szOpertime:4, szRet:5, szErrorcode:6, szSourceID:7", nullptr},
      {"empty second", {L"1", L"", L"3", L"4", L"5", L"6", L"7"}, 0,
       "Palvex:: szOperType:1, szOperID:, szGameID:3, szOpertime:4, szRet:5, szErrorcode:6, szSourceID:7", nullptr},
      {"non-numeric", {L"5", L"7", L"", L"a", L"", L"", L""}, 1,
       "Palvex:: szOperType:5, szOperID:7, szGameID:, szOpertime:a, szRet:, szErrorcode:, szSourceID:",
       "Palvex::nTaskType:5, nOperID:7, nGameID:0, nOperTime:0, nRet:0, nErrcode:0, nSourceID:0"},
      {"saturating", {L"99999999999", L"-99999999999", L" -7", L"0x10", L"12ab", L"+3", L"-0"}, 1,
       "Palvex:: szOperType:99999999999, szOperID:-99999999999, szGameID: -7, szOpertime:0x10, szRet:12ab, "
       "szErrorcode:+3, szSourceID:-0",
       "Palvex::nTaskType:2147483647, nOperID:-2147483648, nGameID:-7, nOperTime:0, nRet:12, nErrcode:3, "
       "nSourceID:0"},
      {"long texts cut to 19", {L"1234567890123456789012345", L"2", L"abcdefghijklmnopqrstuvwxyz", L"", L"", L"", L""},
       1, "Palvex:: szOperType:1234567890123456789, szOperID:2, szGameID:abcdefghijklmnopqrs, szOpertime:, szRet:, "
          "szErrorcode:, szSourceID:",
       "Palvex::nTaskType:2147483647, nOperID:2, nGameID:0, nOperTime:0, nRet:0, nErrcode:0, nSourceID:0"},
      {"three items only", {L"8", L"9", L"10"}, 1,
       "Palvex:: szOperType:8, szOperID:9, szGameID:10, szOpertime:, szRet:, szErrorcode:, szSourceID:",
       "Palvex::nTaskType:8, nOperID:9, nGameID:10, nOperTime:0, nRet:0, nErrcode:0, nSourceID:0"},
      {"one item only", {L"8"}, 0,
       "Palvex:: szOperType:8, szOperID:, szGameID:, szOpertime:, szRet:, szErrorcode:, szSourceID:", nullptr},
      {"empty stack", {}, 0,
       "Palvex:: szOperType:, szOperID:, szGameID:, szOpertime:, szRet:, szErrorcode:, szSourceID:", nullptr},
  };
  size_t queuedSoFar = 0;
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    LoadedPlugin::ClearFreed();
    // Seven pops take whatever lies on the stack: an item below the arguments is only
    // left alone when all seven are there.
    InstallerStack stack;
    const bool full = c.args.size() == 7;
    if (full) stack.Push(L"below");
    stack.PushArguments(c.args);
    const std::vector<NsisStackItem*> items = stack.Items();
    EXPECT_EQ(plugin->AddStatistic(stack), c.result);
    // Every argument present was popped and released, whatever the result.
    EXPECT_EQ(stack.Depth(), full ? 1u : 0u);
    EXPECT_EQ(LoadedPlugin::Freed().size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); i++) {
      EXPECT_EQ(LoadedPlugin::Freed().count(items[i]), 1u);
    }

    ASSERT_TRUE(capture.WaitForPrefixCount("Palvex:: ", 1, 2000));
    if (c.recordLine != nullptr) {
      ASSERT_TRUE(capture.WaitForPrefixCount("Palvex::nTaskType:", 1, 2000));
    }
    Sleep(50);
    EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex:: "), std::vector<std::string>{c.argumentsLine});
    const std::vector<std::string> records = LinesStartingWith(capture.Lines(), "Palvex::nTaskType:");
    if (c.recordLine != nullptr) {
      EXPECT_EQ(records, std::vector<std::string>{c.recordLine});
      queuedSoFar++;
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
  // Refused calls leave no trace: exactly the accepted ones reach the server.
  EXPECT_EQ(plugin->WaitThread(), 1);
  EXPECT_EQ(server.Requests().size(), queuedSoFar);
}

TEST_F(EntryTest, NoStackAtAllIsRefusedAfterTheDebugLine) {
  EXPECT_EQ(plugin->AddStatisticNoStack(), 0);
  ASSERT_TRUE(capture.WaitForPrefixCount("Palvex:: ", 1, 2000));
  EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex:: ")[0],
            "Palvex:: szOperType:, szOperID:, szGameID:, szOpertime:, szRet:, szErrorcode:, szSourceID:");
  EXPECT_TRUE(LoadedPlugin::Freed().empty());
}

TEST_F(EntryTest, WaitThreadBeforeAnyReportAndTwice) {
  EXPECT_EQ(plugin->WaitThread(), 1);
  EXPECT_EQ(plugin->WaitThread(), 1);
  ASSERT_TRUE(capture.WaitForPrefixCount(kNoThread, 2, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kNoThread, kInform, kNoThread}));
}

TEST_F(EntryTest, WaitThreadDrainsAndAReportAfterItIsSentByAFreshWorker) {
  InstallerStack stack;
  stack.PushArguments({L"1", L"100", L"0", L"0", L"0", L"0", L"0"});
  stack.PushArguments({L"1", L"101", L"0", L"0", L"0", L"0", L"0"});  // on top: popped by the first call
  EXPECT_EQ(plugin->AddStatistic(stack), 1);
  EXPECT_EQ(plugin->WaitThread(), 1);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(Field(server.RequestLines()[0], "field27"), "101");

  EXPECT_EQ(plugin->AddStatistic(stack), 1);
  ASSERT_TRUE(server.WaitForRequests(2, 5000));
  EXPECT_EQ(Field(server.RequestLines()[1], "field27"), "100");
}

// The library unloaded once the worker is gone: the detach runs the reporter's stop.
TEST_F(EntryTest, UnloadAfterWaitThreadStopsOnceMoreInsideDetach) {
  InstallerStack stack;
  stack.PushArguments({L"3", L"300", L"0", L"0", L"0", L"0", L"0"});
  EXPECT_EQ(plugin->AddStatistic(stack), 1);
  EXPECT_EQ(plugin->WaitThread(), 1);
  capture.Clear();
  plugin.reset();
  EXPECT_EQ(GetModuleHandleW(L"Palvex.dll"), nullptr);
  ASSERT_TRUE(capture.WaitForLine(kNoThread, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kNoThread}));
}

// An installer that offers no callback unloads the plug-in right after each call. The
// running worker holds the library, so the unload neither waits for it nor pulls its code
// away; the reports still go out, in order, and the worker keeps the one reporter alive
// across calls. WaitThread lets it go, and the installer's last release unloads the library.
TEST_F(EntryTest, HostThatUnloadsAfterEveryCall) {
  plugin.reset();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    LoadedPlugin loaded;
    ASSERT_TRUE(loaded.Loaded());
    InstallerStack stack;
    stack.PushArguments({L"4", std::to_wstring(400 + round), L"0", L"0", L"0", L"0", L"0"});
    EXPECT_EQ(loaded.AddStatistic(stack), 1);
    const DWORD start = GetTickCount();
    loaded.Unload();
    EXPECT_LT(GetTickCount() - start, 5000u) << "the unload waited for the worker";
  }
  ASSERT_TRUE(server.WaitForRequests(3, 5000));
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(Field(server.RequestLines()[round], "field27"), std::to_string(400 + round));
  }
  EXPECT_NE(GetModuleHandleW(L"Palvex.dll"), nullptr) << "unloaded while its worker runs";

  capture.Clear();
  {
    LoadedPlugin last;
    EXPECT_EQ(last.WaitThread(), 1);
  }
  EXPECT_EQ(GetModuleHandleW(L"Palvex.dll"), nullptr);
  const std::vector<std::string> messages = StopMessages(capture.Lines());
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0], kInform);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kTooLong)), 0);
}

#ifdef PALVEX_NSIS_ANSI
// ANSI installers hand over narrow text in the system's ANSI code page. The plug-in converts
// it before anything else, so its debug lines are the Unicode plug-in's for the same
// characters (the debugger channel carries them back in the ANSI code page) and the values
// are the same numbers.
std::wstring FromAnsi(const std::string& bytes) {
  std::wstring text(bytes.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0],
                                    static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}
std::string ToAnsi(const std::wstring& text) {
  std::string bytes(text.size() * 4 + 1, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &bytes[0],
                                    static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

TEST_F(EntryTest, AnsiItemsAreConvertedFromTheCodePageThenCut) {
  // In code page 1252 (Wine's English default) 0xE9 is e-acute and 0x80 the euro sign.
  const std::vector<std::string> args = {
      "7", "\x80" "12", "caf\xE9", std::string(25, '\xE9'), "1234567890123456789012345", " -5", "\xE9" "9"};
  InstallerStack stack;
  stack.PushBytes("below \xE9");
  for (size_t i = args.size(); i > 0; i--) stack.PushBytes(args[i - 1]);
  const std::vector<NsisStackItem*> items = stack.Items();
  EXPECT_EQ(plugin->AddStatistic(stack), 1);

  ASSERT_EQ(stack.Depth(), 1u);
  EXPECT_EQ(std::string(stack.Items()[0]->text), "below \xE9");
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(LoadedPlugin::Freed().count(items[i]), 1u) << i;

  // Each text as the Unicode plug-in shows it: the characters, cut to 19.
  const char* const names[] = {"szOperType", "szOperID", "szGameID", "szOpertime", "szRet", "szErrorcode",
                               "szSourceID"};
  std::string expected = "Palvex:: ";
  for (size_t i = 0; i < args.size(); i++) {
    expected += std::string(i == 0 ? "" : ", ") + names[i] + ":" + ToAnsi(FromAnsi(args[i]).substr(0, 19));
  }
  ASSERT_TRUE(capture.WaitForPrefixCount("Palvex::nTaskType:", 1, 2000));
  EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex:: "), std::vector<std::string>{expected});
  if (GetACP() == 1252) {
    EXPECT_EQ(expected, "Palvex:: szOperType:7, szOperID:\x80" "12, szGameID:caf\xE9, szOpertime:" +
                            std::string(19, '\xE9') +
                            ", szRet:1234567890123456789, szErrorcode: -5, szSourceID:\xE9" "9");
  }
  EXPECT_EQ(LinesStartingWith(capture.Lines(), "Palvex::nTaskType:"),
            std::vector<std::string>{
                "Palvex::nTaskType:7, nOperID:0, nGameID:0, nOperTime:0, nRet:2147483647, nErrcode:-5, nSourceID:0"});

  ASSERT_TRUE(server.WaitForRequests(1, 5000));
  const std::string line = server.RequestLines()[0];
  EXPECT_EQ(Field(line, "field26"), "7");
  EXPECT_EQ(Field(line, "field27"), "0");
  EXPECT_EQ(Field(line, "field28"), "2147483647");
  EXPECT_EQ(Field(line, "field30"), "-5");
}
#endif

// NSIS 3 installers: the plug-in registers its callback on the first call and stays
// loaded; the unload message drains the queue.
struct FakeInstaller {
  static HMODULE registeredModule;
  static NsisPluginCallback registeredCallback;
  static int registrations;
  static int __stdcall Register(HMODULE module, NsisPluginCallback callback) {
    registrations++;
    registeredModule = module;
    registeredCallback = callback;
    return registrations == 1 ? 0 : 1;
  }
};
HMODULE FakeInstaller::registeredModule = nullptr;
NsisPluginCallback FakeInstaller::registeredCallback = nullptr;
int FakeInstaller::registrations = 0;

TEST_F(EntryTest, RegistersTheUnloadCallbackOnceAndDrainsOnUnload) {
  NsisExecFlags flags = {};
  flags.plugin_api_version = kNsisPluginApiVersion1;
  NsisExtraParameters extra = {};
  extra.exec_flags = &flags;
  extra.RegisterPluginCallback = FakeInstaller::Register;

  InstallerStack stack;
  for (int i = 0; i < 5; i++) stack.PushArguments({L"5", std::to_wstring(500 + i), L"0", L"0", L"0", L"0", L"0"});
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(plugin->AddStatistic(stack, &extra), 1);
  }
  EXPECT_EQ(FakeInstaller::registrations, 1);
  EXPECT_EQ(FakeInstaller::registeredModule, plugin->Module());
  ASSERT_NE(FakeInstaller::registeredCallback, nullptr);

  capture.Clear();
  EXPECT_EQ(FakeInstaller::registeredCallback(NSPIM_GUIUNLOAD), 0u);  // not the end yet
  EXPECT_TRUE(StopMessages(capture.Lines()).empty());
  EXPECT_EQ(FakeInstaller::registeredCallback(NSPIM_UNLOAD), 0u);
  EXPECT_EQ(server.Requests().size(), 5u) << "the unload message returned before the queue was drained";
  const std::vector<std::string> messages = StopMessages(capture.Lines());
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0], kInform);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kTooLong)), 0);
}

// An installer whose flags predate the callback is not asked to register it; the plug-in
// pins the library for the rest of the process instead, so this test comes after every
// test that expects the library to be unloaded.
TEST_F(EntryTest, OlderInstallersAreNotAskedToKeepThePlugin) {
  NsisExecFlags flags = {};
  flags.plugin_api_version = 0;  // before the callback existed
  NsisExtraParameters extra = {};
  extra.exec_flags = &flags;
  extra.RegisterPluginCallback = FakeInstaller::Register;
  FakeInstaller::registrations = 0;
  InstallerStack stack;
  stack.PushArguments({L"6", L"600", L"0", L"0", L"0", L"0", L"0"});
  EXPECT_EQ(plugin->AddStatistic(stack, &extra), 1);
  EXPECT_EQ(FakeInstaller::registrations, 0);
  EXPECT_EQ(plugin->WaitThread(), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// How NSIS 2 installers (before 2.42, which offer no callback) and the System plug-in's
// "?u" calls (from ANSI and Unicode installers alike) call a plug-in: the library is looked
// up with GetModuleHandle and loaded only when that finds nothing; after the call it is
// released with FreeLibrary. So a release can take a reference this host never added (the
// worker's). The plug-in of every package keeps the library loaded for such a host. Last in
// this file: nothing after it can expect the library to be unloaded.
class LookUpFirstHost {
 public:
  int Call(const char* function, InstallerStack* stack) {
    HMODULE module = GetModuleHandleW(L"Palvex.dll");
    if (module == nullptr) module = LoadLibraryW(PluginPath().c_str());
    if (module == nullptr) return -1;
    PluginFunction f =
        reinterpret_cast<PluginFunction>(reinterpret_cast<void*>(GetProcAddress(module, function)));
    // The flags of those versions: the slot of the later plug-in API version holds 0.
    NsisExecFlags flags = {};
    NsisExtraParameters extra = {};
    extra.exec_flags = &flags;
    const int result = f(nullptr, kInstallerStringSize, nullptr, stack != nullptr ? stack->Top() : nullptr, &extra);
    FreeLibrary(module);
    return result;
  }

 private:
  static std::wstring PluginPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.rfind(L'\\') + 1) + L"Palvex.dll";
  }
};

TEST_F(EntryTest, HostThatLooksUpTheLibraryBeforeLoadingItAndUnloadsAfterEveryCall) {
  plugin.reset();
  LookUpFirstHost host;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    InstallerStack stack;
    stack.PushArguments({L"4", std::to_wstring(410 + round), L"0", L"0", L"0", L"0", L"0"});
    EXPECT_EQ(host.Call("AddStatistic", &stack), 1);
    EXPECT_EQ(stack.Depth(), 0u);
  }
  EXPECT_EQ(host.Call("WaitThread", nullptr), 1);
  ASSERT_TRUE(server.WaitForRequests(4, 5000));
  for (int round = 0; round < 4; round++) {
    EXPECT_EQ(Field(server.RequestLines()[round], "field27"), std::to_string(410 + round));
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  // Kept for the rest of the process: the installer's releases never unload it.
  EXPECT_NE(GetModuleHandleW(L"Palvex.dll"), nullptr);
}

}  // namespace
