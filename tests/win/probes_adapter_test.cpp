// Adapter address probes against fake IP Helper, registry and NetBIOS services that answer
// as the platform would and record what they were asked.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "probes/adapter_seams.h"

namespace {

using Bytes = std::string;

// ---- Registry -------------------------------------------------------------------------

struct ConnectionEntry {
  // When hasMediaSubType or hasPnp is false, QueryValue answers ERROR_FILE_NOT_FOUND for that
  // value name, whatever bytes are stored.
  bool hasMediaSubType = true;
  Bytes mediaSubType;  // raw value bytes
  bool hasPnp = true;
  Bytes pnp;  // raw value bytes, terminating zero included as the registry stores it
};

// Dword copies the four bytes of v in host order, so on a little-endian build Dword(1) is 01 00 00
// 00. Text keeps the terminating zero, so Text("PCI\\X") is six bytes.
Bytes Dword(uint32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
Bytes Text(const std::string& s) { return Bytes(s.c_str(), s.size() + 1); }

// The static current pointer routes the plain callback functions in kApi to the fixture's
// instance. Handles are counted up from nextKey, so the first key opened is 0x7000 and the next is
// 0x7001.
struct FakeRegistry {
  bool classKeyExists = true;
  std::map<std::string, ConnectionEntry> connections;  // by subkey name below the class key

  std::vector<std::string> openedNames;
  std::vector<REGSAM> openAccess;
  std::vector<std::string> queried;
  std::vector<DWORD> declaredSizes;
  std::vector<HKEY> closed;
  // OpenKey uses the nullptr mapping to accept only an open class key as the parent of a
  // Connection subkey. QueryValue uses it to refuse value queries on the class key itself.
  std::map<HKEY, const ConnectionEntry*> open;  // class key maps to nullptr
  int opens = 0, badCloses = 0;
  uintptr_t nextKey = 0x7000;

  static FakeRegistry* current;
  static const RegistryApi kApi;

  // Under HKEY_LOCAL_MACHINE, only kNetworkClassKey opens, and only while classKeyExists is set.
  // Any other parent must be an open class key, and name is matched exactly against connections,
  // so it must be "<adapter>\\Connection".
  static LONG WINAPI OpenKey(HKEY parent, LPCSTR name, DWORD, REGSAM access, PHKEY key) {
    FakeRegistry& f = *current;
    f.openedNames.push_back(name);
    f.openAccess.push_back(access);
    const ConnectionEntry* entry = nullptr;
    if (parent == HKEY_LOCAL_MACHINE) {
      // The name comparison is case-sensitive.
      if (!f.classKeyExists || std::string(name) != kNetworkClassKey) return ERROR_FILE_NOT_FOUND;
    } else {
      auto parentIt = f.open.find(parent);
      if (parentIt == f.open.end() || parentIt->second != nullptr) return ERROR_INVALID_HANDLE;
      auto it = f.connections.find(name);
      if (it == f.connections.end()) return ERROR_FILE_NOT_FOUND;
      entry = &it->second;
    }
    *key = reinterpret_cast<HKEY>(f.nextKey++);
    f.open[*key] = entry;
    ++f.opens;
    return ERROR_SUCCESS;
  }
  // The name and the caller's declared size are recorded before any lookup, so declaredSizes shows
  // what the probe offered even when the query fails. A null size is recorded as 0.
  static LONG WINAPI QueryValue(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    FakeRegistry& f = *current;
    f.queried.push_back(name);
    f.declaredSizes.push_back(size ? *size : 0);
    auto it = f.open.find(key);
    if (it == f.open.end() || it->second == nullptr) return ERROR_FILE_NOT_FOUND;
    const ConnectionEntry& e = *it->second;
    const Bytes* value = nullptr;
    DWORD valueType = REG_NONE;
    if (std::string(name) == "MediaSubType" && e.hasMediaSubType) {
      value = &e.mediaSubType;
      valueType = REG_DWORD;
    }
    if (std::string(name) == "PnpInstanceID" && e.hasPnp) {
      value = &e.pnp;
      valueType = REG_SZ;
    }
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    // The type is reported even when the answer is ERROR_MORE_DATA.
    if (type) *type = valueType;
    // A value longer than the declared size is not copied; only its length comes back. For
    // example, an 8-byte MediaSubType against a declared 4 gives ERROR_MORE_DATA with size 8. A
    // shorter value is copied whole and its real length reported, so a 2-byte MediaSubType leaves
    // the rest of the caller's buffer as it was.
    if (value->size() > *size) {
      *size = static_cast<DWORD>(value->size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, value->data(), value->size());
    *size = static_cast<DWORD>(value->size());
    return ERROR_SUCCESS;
  }
  // Closing an unknown or already-closed handle counts as a bad close. closed keeps the order of
  // valid closes, for the inner-key-first check.
  static LONG WINAPI CloseKey(HKEY key) {
    FakeRegistry& f = *current;
    if (f.open.erase(key) == 0) {
      ++f.badCloses;
      return ERROR_INVALID_HANDLE;
    }
    f.closed.push_back(key);
    return ERROR_SUCCESS;
  }
};
FakeRegistry* FakeRegistry::current = nullptr;
const RegistryApi FakeRegistry::kApi = {&FakeRegistry::OpenKey, &FakeRegistry::QueryValue, &FakeRegistry::CloseKey};

class AdapterRegistry : public ::testing::Test {
 protected:
  // Pointing current at this fixture's registry is what makes FakeRegistry::kApi reach it.
  void SetUp() override { FakeRegistry::current = &registry; }
  // These checks run after every test, so each failure path of the probe must also close every key
  // it opened, exactly once.
  void TearDown() override {
    EXPECT_TRUE(registry.open.empty());
    EXPECT_EQ(registry.badCloses, 0);
    EXPECT_EQ(static_cast<int>(registry.closed.size()), registry.opens);
    FakeRegistry::current = nullptr;
  }
  FakeRegistry registry;
};

const char kName[] = "{6A1F00D2-5C3B-4E7A-9D10-2B3C4D5E6F70}";
// kConnection is the subkey name the probe is expected to open below the class key.
const std::string kConnection = std::string(kName) + "\\Connection";

// As the table shows, MediaSubType 1 with a PnpInstanceID starting with "PCI" gives rank 0, and 2
// gives rank 1 whatever the ID text says. 1 with any other ID gives 2, and everything else gives
// 3. The prefix test is case-sensitive, so "pci\\ven_8086" ranks 2.
TEST_F(AdapterRegistry, RankFromTheConnectionEntry) {
  struct Case {
    const char* what;
    bool classKey, subKey;
    ConnectionEntry entry;
    int rank;
  } cases[] = {
      {"wired on PCI", true, true, {true, Dword(1), true, Text("PCI\\VEN_8086&DEV_100F")}, 0},
      {"wireless", true, true, {true, Dword(2), true, Text("PCI\\VEN_168C")}, 1},
      {"wired on USB", true, true, {true, Dword(1), true, Text("USB\\VID_0B95")}, 2},
      {"'pci' in lower case", true, true, {true, Dword(1), true, Text("pci\\ven_8086")}, 2},
      {"other media", true, true, {true, Dword(5), true, Text("PCI\\VEN_8086")}, 3},
      {"no class key", false, true, {true, Dword(1), true, Text("PCI\\X")}, 3},
      {"no Connection subkey", true, false, {}, 3},
      {"MediaSubType missing", true, true, {false, "", true, Text("PCI\\X")}, 3},
      {"MediaSubType longer than 4 bytes", true, true, {true, Dword(1) + Dword(0), true, Text("PCI\\X")}, 3},
      {"MediaSubType of 2 bytes is read as far as it goes", true, true, {true, Bytes("\x02\x00", 2), true, Text("X")},
       1},
      {"PnpInstanceID missing, even with MediaSubType 2", true, true, {true, Dword(2), false, ""}, 3},
      {"PnpInstanceID of 259 bytes fits", true, true, {true, Dword(1), true, Text("PCI" + std::string(255, 'x'))}, 0},
      {"PnpInstanceID of 260 bytes does not", true, true, {true, Dword(1), true, Text("PCI" + std::string(256, 'x'))},
       3},
      {"PnpInstanceID stored without a terminator", true, true, {true, Dword(1), true, Bytes("PCI\\Y")}, 0},
  };
  // The fixture persists across cases, so opens and closes add up across the loop, and TearDown
  // checks the totals once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry.classKeyExists = c.classKey;
    registry.connections.clear();
    // Without the subkey, connections stays empty and the subkey open fails with
    // ERROR_FILE_NOT_FOUND.
    if (c.subKey) registry.connections[kConnection] = c.entry;
    EXPECT_EQ(GetAdapterConnectionRank(FakeRegistry::kApi, kName), c.rank);
  }
}

// The declared sizes are 4 and 259. That is why the 259-byte PnpInstanceID case ("PCI" plus 255
// characters plus the terminator) ranks 0 and the 260-byte one gets ERROR_MORE_DATA and ranks 3.
TEST_F(AdapterRegistry, ReadsBothValuesWithTheirDeclaredSizesAndClosesInnerKeyFirst) {
  registry.connections[kConnection] = {true, Dword(7), true, Text("ROOT\\NET")};
  EXPECT_EQ(GetAdapterConnectionRank(FakeRegistry::kApi, kName), 3);
  ASSERT_EQ(registry.openedNames.size(), 2u);
  EXPECT_EQ(registry.openedNames[0], kNetworkClassKey);
  EXPECT_EQ(registry.openedNames[1], kConnection);
  EXPECT_EQ(registry.openAccess[0], static_cast<REGSAM>(KEY_READ));
  EXPECT_EQ(registry.openAccess[1], static_cast<REGSAM>(KEY_READ));
  ASSERT_EQ(registry.queried.size(), 2u);
  EXPECT_EQ(registry.queried[0], "MediaSubType");
  EXPECT_EQ(registry.declaredSizes[0], 4u);
  EXPECT_EQ(registry.queried[1], "PnpInstanceID");
  EXPECT_EQ(registry.declaredSizes[1], 259u);
  ASSERT_EQ(registry.closed.size(), 2u);
  // Keys were opened in order 0x7000 (class) and 0x7001 (subkey), so the reversed close order
  // proves the inner key is closed first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(registry.closed[0]), 0x7001u);  // the subkey, then the class key
  EXPECT_EQ(reinterpret_cast<uintptr_t>(registry.closed[1]), 0x7000u);
}

// ---- IP Helper ------------------------------------------------------------------------

struct ListedAdapter {
  std::string name;
  UINT type;
  Bytes address;  // AddressLength is set to its size
};

// Load hands out the fixed module 0x4000 when loads is set. Lookup returns List only for that
// module, and Free counts only frees of that module.
struct FakeIpHelper {
  bool loads = true, hasEntryPoint = true;
  std::vector<ListedAdapter> adapters;
  std::vector<std::wstring> loadedPaths;
  std::vector<std::string> lookedUp;
  int frees = 0, listCalls = 0;
  ULONG offeredSize = 0;

  static FakeIpHelper* current;
  static const IpHelperApi kApi;
  static HMODULE Module() { return reinterpret_cast<HMODULE>(0x4000); }

  static HMODULE WINAPI Load(LPCWSTR path) {
    current->loadedPaths.push_back(path);
    return current->loads ? Module() : nullptr;
  }
  static FARPROC WINAPI Lookup(HMODULE module, LPCSTR name) {
    current->lookedUp.push_back(name);
    if (module != Module() || !current->hasEntryPoint) return nullptr;
    // List is passed as a FARPROC through a plain function-pointer cast; the probe is expected to
    // cast it back before calling.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&List));
  }
  static BOOL WINAPI Free(HMODULE module) {
    if (module == Module()) ++current->frees;
    return TRUE;
  }
  // As the platform: the whole list or ERROR_BUFFER_OVERFLOW with the size it needs.
  static DWORD WINAPI List(PIP_ADAPTER_INFO list, PULONG size) {
    FakeIpHelper& f = *current;
    ++f.listCalls;
    f.offeredSize = *size;
    if (f.adapters.empty()) return ERROR_NO_DATA;
    // Records are laid out back to back in the caller's buffer, so the need is count times the
    // record size. For example, three adapters need three IP_ADAPTER_INFO records.
    const ULONG needed = static_cast<ULONG>(f.adapters.size() * sizeof(IP_ADAPTER_INFO));
    if (*size < needed) {
      *size = needed;
      return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(list, 0, needed);
    for (size_t i = 0; i < f.adapters.size(); ++i) {
      IP_ADAPTER_INFO& a = list[i];
      // Next chains each record to the one after it, and Index numbers them from 1.
      a.Next = i + 1 < f.adapters.size() ? &list[i + 1] : nullptr;
      a.Index = static_cast<DWORD>(i + 1);
      std::memcpy(a.AdapterName, f.adapters[i].name.c_str(), f.adapters[i].name.size() + 1);
      a.Type = f.adapters[i].type;
      // The bytes past AddressLength stay zero from the memset. A 2-byte address 02 00 therefore
      // reads as 02 00 00 00 00 00 in the first six bytes.
      a.AddressLength = static_cast<UINT>(f.adapters[i].address.size());
      std::memcpy(a.Address, f.adapters[i].address.data(), f.adapters[i].address.size());
    }
    return ERROR_SUCCESS;
  }
};
FakeIpHelper* FakeIpHelper::current = nullptr;
const IpHelperApi FakeIpHelper::kApi = {&FakeIpHelper::Load, &FakeIpHelper::Lookup, &FakeIpHelper::Free};

// Deriving from AdapterRegistry wires up the registry fake as well, and keeps its close checks on
// every adapter test.
class AdaptersInfo : public AdapterRegistry {
 protected:
  void SetUp() override {
    AdapterRegistry::SetUp();
    FakeIpHelper::current = &ipHelper;
  }
  void TearDown() override {
    // Freed once for every successful load.
    EXPECT_EQ(ipHelper.frees, ipHelper.loads ? static_cast<int>(ipHelper.loadedPaths.size()) : 0);
    FakeIpHelper::current = nullptr;
    AdapterRegistry::TearDown();
  }
  bool Run() { return GetMacAddressByAdaptersInfo(FakeIpHelper::kApi, FakeRegistry::kApi, address); }
  // The key name matches what OpenKey looks up: the adapter name followed by "\\Connection".
  void Connection(const std::string& name, uint32_t mediaSubType, const std::string& pnp) {
    registry.connections[name + "\\Connection"] = {true, Dword(mediaSubType), true, Text(pnp)};
  }

  FakeIpHelper ipHelper;
  // The 0xEE fill lets a test tell an untouched buffer from one that was zeroed.
  unsigned char address[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};  // to see it left alone
};

const Bytes kUntouched(6, '\xEE');
Bytes Address(const unsigned char* a) { return Bytes(reinterpret_cast<const char*>(a), 6); }
// Every Mac shares the same five leading bytes and differs only in the last.
Bytes Mac(unsigned char last) { return Bytes("\x00\x0C\x29\x10\x20", 5) + static_cast<char>(last); }

TEST_F(AdaptersInfo, LoadsIpHelperFromTheSystemDirectory) {
  ipHelper.loads = false;
  EXPECT_FALSE(Run());
  EXPECT_EQ(Address(address), kUntouched);
  ASSERT_EQ(ipHelper.loadedPaths.size(), 1u);
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  // The expected path is built from GetSystemDirectoryW, not from a search path.
  EXPECT_EQ(ipHelper.loadedPaths[0], std::wstring(system) + L"\\iphlpapi.dll");
  EXPECT_TRUE(ipHelper.lookedUp.empty());
}

// TearDown checks that the loaded module is freed even though the entry point is missing.
TEST_F(AdaptersInfo, MissingEntryPointFreesTheLibrary) {
  ipHelper.hasEntryPoint = false;
  EXPECT_FALSE(Run());
  EXPECT_EQ(Address(address), kUntouched);
  ASSERT_EQ(ipHelper.lookedUp.size(), 1u);
  EXPECT_EQ(ipHelper.lookedUp[0], "GetAdaptersInfo");
  EXPECT_EQ(ipHelper.listCalls, 0);
}

TEST_F(AdaptersInfo, ListTooLongForTheFixedBufferIsNotAskedAgain) {
  // One record more than the 10368 bytes hold on this architecture.
  const size_t fit = kAdapterListBufferSize / sizeof(IP_ADAPTER_INFO);
  for (size_t i = 0; i <= fit; ++i) ipHelper.adapters.push_back({"{A" + std::to_string(i) + "}", 6, Mac(1)});
  EXPECT_FALSE(Run());
  EXPECT_EQ(Address(address), kUntouched);
  // A single List call and no registry opens show that the overflow is treated as a failure, with
  // no retry at the needed size.
  EXPECT_EQ(ipHelper.listCalls, 1);
  EXPECT_EQ(ipHelper.offeredSize, 10368u);
  EXPECT_TRUE(registry.openedNames.empty());
}

TEST_F(AdaptersInfo, NoAdaptersIsAFailedList) {
  // With no adapters, List answers ERROR_NO_DATA, and the buffer keeps its 0xEE fill.
  EXPECT_FALSE(Run());
  EXPECT_EQ(Address(address), kUntouched);
}

TEST_F(AdaptersInfo, AsManyAdaptersAsFitAreRead) {
  const size_t fit = kAdapterListBufferSize / sizeof(IP_ADAPTER_INFO);
  // Every adapter has type 71 and a non-zero address, but only the last one has a Connection
  // subkey.
  for (size_t i = 0; i < fit; ++i)
    ipHelper.adapters.push_back({"{A" + std::to_string(i) + "}", 71, Mac(static_cast<unsigned char>(i + 1))});
  Connection("{A" + std::to_string(fit - 1) + "}", 1, "PCI\\LAST");  // rank 0, but wireless: no replacement
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(1));
  // Every adapter opens the class key (fit opens), and only the last one's subkey open succeeds.
  // The failed opens do not count.
  EXPECT_EQ(registry.opens, static_cast<int>(fit) + 1);  // class key for each, one Connection subkey
}

// Each adapter is ranked from its own subkey. The rank-0 {LAN} adapter's address is chosen even
// though {WIFI} is listed first.
TEST_F(AdaptersInfo, RanksComeFromEachAdaptersOwnConnectionEntry) {
  ipHelper.adapters = {{"{WIFI}", 71, Mac(0x11)}, {"{LAN}", 6, Mac(0x22)}, {"{USB}", 6, Mac(0x33)}};
  Connection("{WIFI}", 2, "PCI\\VEN_168C");
  Connection("{LAN}", 1, "PCI\\VEN_8086");
  Connection("{USB}", 1, "USB\\VID_0B95");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(0x22));

  // ReadAdapterList runs again against the same fakes and keeps the IP Helper order, which the
  // rank checks rely on.
  std::vector<AdapterCandidate> list;
  ASSERT_TRUE(ReadAdapterList(FakeIpHelper::kApi, FakeRegistry::kApi, list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "{WIFI}");
  EXPECT_EQ(list[0].rank, 1);
  EXPECT_EQ(list[1].rank, 0);
  EXPECT_EQ(list[2].rank, 2);
  EXPECT_EQ(list[2].type, 6u);
}

TEST_F(AdaptersInfo, AddressIsTheFirstSixBytesWhateverItsLength) {
  // {SHORT}'s two bytes pad out to 02 00 00 00 00 00. That is non-zero, so it is taken before
  // {LONG}.
  ipHelper.adapters = {{"{SHORT}", 6, Bytes("\x02\x00", 2)}, {"{LONG}", 6, Mac(0x44) + "\x55\x66"}};
  ASSERT_TRUE(Run());  // the first is taken with 02 00 00 00 00 00
  EXPECT_EQ(Address(address), Bytes("\x02\x00\x00\x00\x00\x00", 6));

  // An all-zero first address is passed over. {LONG} supplies its first six bytes, and its extra
  // two are ignored.
  ipHelper.adapters = {{"{ZERO}", 6, Bytes(6, '\0')}, {"{LONG}", 6, Mac(0x44) + "\x55\x66"}};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(0x44));
}

// Unlike the other failures, this one leaves the buffer overwritten, with six zero bytes rather
// than the 0xEE fill.
TEST_F(AdaptersInfo, AllZeroAddressesOverwriteTheBufferAndFail) {
  ipHelper.adapters = {{"{A}", 6, Bytes(6, '\0')}, {"{B}", 23, Bytes(6, '\0')}};
  EXPECT_FALSE(Run());
  EXPECT_EQ(Address(address), Bytes(6, '\0'));
}

// ---- NetBIOS --------------------------------------------------------------------------

struct NetbiosCall {
  UCHAR command, lana;
  WORD length;
  bool buffer;
  Bytes callname;
  // True when every NCB field other than the five recorded ones is zero.
  bool otherFieldsZero;
};

struct FakeNetbios {
  UCHAR enumResult = NRC_GOODRET;
  Bytes lanas;                            // the enumerated numbers
  // For lana numbers absent from these maps, reset and status succeed. A status with no
  // statusAddress entry writes nothing to the buffer.
  std::map<UCHAR, UCHAR> resetResult;     // default NRC_GOODRET
  std::map<UCHAR, UCHAR> statusResult;    // default NRC_GOODRET
  std::map<UCHAR, Bytes> statusAddress;   // default all zero
  std::vector<NetbiosCall> calls;

  static FakeNetbios* current;
  static const NetbiosApi kApi;

  static UCHAR APIENTRY Netbios(PNCB ncb) {
    FakeNetbios& f = *current;
    // The copy has the five inspected fields blanked, so comparing it with a zeroed NCB checks all
    // the remaining fields at once.
    NCB rest = *ncb;
    rest.ncb_command = 0;
    rest.ncb_lana_num = 0;
    rest.ncb_length = 0;
    rest.ncb_buffer = nullptr;
    std::memset(rest.ncb_callname, 0, sizeof(rest.ncb_callname));
    NCB zero;
    std::memset(&zero, 0, sizeof(zero));
    f.calls.push_back({ncb->ncb_command, ncb->ncb_lana_num, ncb->ncb_length, ncb->ncb_buffer != nullptr,
                       Bytes(reinterpret_cast<const char*>(ncb->ncb_callname), NCBNAMSZ),
                       std::memcmp(&rest, &zero, sizeof(NCB)) == 0});
    switch (ncb->ncb_command) {
      case NCBENUM: {
        if (f.enumResult != NRC_GOODRET) return f.enumResult;
        // The enumeration writes the count byte and the numbers into the caller's LANA_ENUM
        // buffer.
        LANA_ENUM* e = reinterpret_cast<LANA_ENUM*>(ncb->ncb_buffer);
        e->length = static_cast<UCHAR>(f.lanas.size());
        std::memcpy(e->lana, f.lanas.data(), f.lanas.size());
        return NRC_GOODRET;
      }
      case NCBRESET:
        return f.resetResult.count(ncb->ncb_lana_num) ? f.resetResult[ncb->ncb_lana_num] : NRC_GOODRET;
      case NCBASTAT: {
        const UCHAR lana = ncb->ncb_lana_num;
        // A failing status returns before anything is copied. A successful one copies six bytes to
        // the start of the caller's buffer.
        if (f.statusResult.count(lana) && f.statusResult[lana] != NRC_GOODRET) return f.statusResult[lana];
        if (f.statusAddress.count(lana)) std::memcpy(ncb->ncb_buffer, f.statusAddress[lana].data(), 6);
        return NRC_GOODRET;
      }
    }
    // Any other command answers NRC_ILLCMD.
    return NRC_ILLCMD;
  }
};
FakeNetbios* FakeNetbios::current = nullptr;
const NetbiosApi FakeNetbios::kApi = {&FakeNetbios::Netbios};

class NetBios : public ::testing::Test {
 protected:
  void SetUp() override { FakeNetbios::current = &netbios; }
  void TearDown() override { FakeNetbios::current = nullptr; }
  bool Run() { return GetMacAddressByNetBios(FakeNetbios::kApi, address); }
  // "E" for the enumeration, then "R<n>" and "S<n>" for reset and status of number n.
  std::string Walk() const {
    std::string s;
    for (const NetbiosCall& c : netbios.calls) {
      if (!s.empty()) s += ' ';
      if (c.command == NCBENUM) s += 'E';
      if (c.command == NCBRESET) s += 'R' + std::to_string(c.lana);
      if (c.command == NCBASTAT) s += 'S' + std::to_string(c.lana);
    }
    return s;
  }
  FakeNetbios netbios;
  // The zero start makes "no address found" and "all-zero status" read the same in the Failures
  // test.
  unsigned char address[6] = {};
};

// Number 5 has no statusAddress, so its status leaves the buffer all zero and the walk moves on.
// Number 3 yields Mac(0x33), and 0 is never reached.
TEST_F(NetBios, WalksFromTheLastNumberToTheFirst) {
  netbios.lanas = Bytes("\x00\x03\x05", 3);
  netbios.statusAddress[3] = Mac(0x33);
  netbios.statusAddress[0] = Mac(0x01);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(0x33));
  EXPECT_EQ(Walk(), "E R5 S5 R3 S3");

  // The enumeration offers 256 bytes and the status 600. The reset carries no buffer and an
  // all-zero name, and the status asks for the name "*" padded with zeros.
  const NetbiosCall& e = netbios.calls[0];
  EXPECT_EQ(e.length, 256);
  EXPECT_TRUE(e.buffer);
  const NetbiosCall& reset = netbios.calls[1];
  EXPECT_EQ(reset.length, 0);
  EXPECT_FALSE(reset.buffer);
  EXPECT_EQ(reset.callname, Bytes(16, '\0'));
  const NetbiosCall& status = netbios.calls[2];
  EXPECT_EQ(status.length, 600);
  EXPECT_TRUE(status.buffer);
  EXPECT_EQ(status.callname, "*" + Bytes(15, '\0'));
  for (const NetbiosCall& c : netbios.calls) EXPECT_TRUE(c.otherFieldsZero);
}

// The failed reset of 5 means no status is sent for 5. The failed status of 3 leaves its address
// uncopied, so 0 supplies the result.
TEST_F(NetBios, FailedResetOrStatusSkipsTheNumber) {
  netbios.lanas = Bytes("\x00\x03\x05", 3);
  netbios.resetResult[5] = NRC_SYSTEM;
  netbios.statusResult[3] = NRC_CMDTMO;
  netbios.statusAddress[3] = Mac(0x33);
  netbios.statusAddress[0] = Mac(0x01);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(0x01));
  EXPECT_EQ(Walk(), "E R5 R3 S3 R0 S0");
}

TEST_F(NetBios, Failures) {
  struct Case {
    const char* what;
    UCHAR enumResult;
    Bytes lanas;
    const char* walk;
  } cases[] = {
      {"every status all zero", NRC_GOODRET, Bytes("\x00\x03\x05", 3), "E R5 S5 R3 S3 R0 S0"},
      {"no adapter numbers", NRC_GOODRET, "", "E"},
      {"enumeration fails", NRC_SYSTEM, Bytes("\x00", 1), "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // calls is cleared per case so that each Walk shows only that case's commands.
    netbios.calls.clear();
    netbios.enumResult = c.enumResult;
    netbios.lanas = c.lanas;
    EXPECT_FALSE(Run());
    EXPECT_EQ(Walk(), c.walk);
    EXPECT_EQ(Address(address), Bytes(6, '\0'));
  }
}

// The walk starts at 254 and must reach 0, the only number with an address. That takes one
// enumeration plus a reset and a status for each of the 255 numbers.
TEST_F(NetBios, EveryListedNumberIsReachable) {
  // The count byte allows 255 entries, the most LANA_ENUM holds.
  Bytes all;
  for (int i = 0; i < 255; ++i) all += static_cast<char>(i);
  netbios.lanas = all;
  netbios.statusAddress[0] = Mac(0x77);
  ASSERT_TRUE(Run());
  EXPECT_EQ(Address(address), Mac(0x77));
  EXPECT_EQ(netbios.calls.size(), 1u + 2 * 255);
  EXPECT_EQ(netbios.calls[1].lana, 254);
}

}  // namespace
