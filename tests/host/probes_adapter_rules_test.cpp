// Adapter rank rule and adapter selection rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probes/adapter_rules.h"

namespace {

TEST(AdapterRank, FollowsMediaSubTypeAndPciPrefix) {
  struct Case {
    uint32_t mediaSubType;
    const char* pnp;
    int rank;
  } cases[] = {
      {1, "PCI\\VEN_8086&DEV_100E", 0},
      {1, "PCI", 0},
      {1, "pci\\ven_8086", 2},  // the prefix test is case-sensitive
      {1, "PC", 2},
      {1, "", 2},
      {1, "USB\\VID_0B95", 2},
      {2, "PCI\\VEN_168C", 1},
      {2, "USB\\VID_0CF3", 1},
      {0, "PCI\\VEN_8086", 3},
      {3, "PCI\\VEN_8086", 3},
      {0x101, "PCI\\VEN_8086", 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdapterRankFromValues(c.mediaSubType, c.pnp), c.rank) << c.mediaSubType << " " << c.pnp;
}

TEST(AdapterRank, ConnectionKeyIsCutAt258Characters) {
  char key[kConnectionKeySize];
  FormatConnectionKey(key, "{1F2E3D4C-0000-1111-2222-333344445555}");
  EXPECT_STREQ(key, "{1F2E3D4C-0000-1111-2222-333344445555}\\Connection");

  // 250 + 11 characters do not fit: the suffix is cut, the last two bytes stay zero.
  const std::string longName(250, 'n');
  std::memset(key, 'x', sizeof(key));
  FormatConnectionKey(key, longName.c_str());
  EXPECT_EQ(std::string(key), longName + "\\Connect");
  EXPECT_EQ(key[258], 0);
  EXPECT_EQ(key[259], 0);

  const std::string longerName(400, 'm');
  FormatConnectionKey(key, longerName.c_str());
  EXPECT_EQ(std::string(key), std::string(258, 'm'));
}

AdapterCandidate Adapter(uint32_t type, int rank, unsigned char lastByte) {
  AdapterCandidate a;
  a.type = type;
  a.rank = rank;
  if (lastByte != 0) {
    const unsigned char address[6] = {0x00, 0x0C, 0x29, 0x00, 0x00, lastByte};
    std::memcpy(a.address, address, 6);
  }
  return a;
}

constexpr uint32_t kWireless = 71;
constexpr uint32_t kEthernet = kAdapterTypeEthernet;
constexpr uint32_t kPpp = kAdapterTypePpp;
constexpr uint32_t kLoopback = 24;

TEST(AdapterSelection, TableOfLists) {
  struct Case {
    const char* what;
    std::vector<AdapterCandidate> list;
    unsigned char expectedLastByte;  // 0: no address
    int chosen;
  } cases[] = {
      {"empty list", {}, 0, -1},
      {"single adapter of any type and rank", {Adapter(kLoopback, 3, 0x11)}, 0x11, 0},
      {"wireless rank 1 then PCI Ethernet rank 0: the second replaces the first",
       {Adapter(kWireless, 1, 0x11), Adapter(kEthernet, 0, 0x22)}, 0x22, 1},
      {"two Ethernet of rank 0: the first stays", {Adapter(kEthernet, 0, 0x11), Adapter(kEthernet, 0, 0x22)}, 0x11, 0},
      {"first wireless rank 3, then only wireless of better rank: the first stays",
       {Adapter(kWireless, 3, 0x11), Adapter(kWireless, 1, 0x22), Adapter(kWireless, 0, 0x33)}, 0x11, 0},
      {"all-zero first address, then PPP rank 3: taken unconditionally",
       {Adapter(kEthernet, 0, 0), Adapter(kPpp, 3, 0x22)}, 0x22, 1},
      {"all-zero first address, then a loopback: taken as well",
       {Adapter(kEthernet, 0, 0), Adapter(kLoopback, 3, 0x22), Adapter(kWireless, 3, 0x33)}, 0x22, 1},
      {"PPP may replace, and only a strictly better rank replaces again",
       {Adapter(kEthernet, 2, 0x11), Adapter(kPpp, 1, 0x22), Adapter(kEthernet, 1, 0x33)}, 0x22, 1},
      {"the first adapter's rank is the bar even when its type could not replace",
       {Adapter(kWireless, 1, 0x11), Adapter(kEthernet, 1, 0x22), Adapter(kEthernet, 2, 0x33)}, 0x11, 0},
      {"taking a zero address still sets the bar: rank 0 here, so the later rank 3 is taken only "
       "because the choice is still open",
       {Adapter(kEthernet, 0, 0), Adapter(kEthernet, 3, 0), Adapter(kWireless, 3, 0x33)}, 0x33, 2},
      {"Ethernet of equal rank 3 does not replace a rank-3 first choice",
       {Adapter(kWireless, 3, 0x11), Adapter(kEthernet, 3, 0x22)}, 0x11, 0},
      {"a better-ranked Ethernet with a zero address reopens the choice, which nothing fills",
       {Adapter(kEthernet, 2, 0x11), Adapter(kEthernet, 0, 0)}, 0, 1},
      {"... and the next adapter is then taken whatever it is",
       {Adapter(kEthernet, 2, 0x11), Adapter(kEthernet, 0, 0), Adapter(kWireless, 3, 0x33)}, 0x33, 2},
      {"every address zero", {Adapter(kEthernet, 0, 0), Adapter(kPpp, 1, 0)}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char address[6] = {};
    int chosen = -2;
    const bool found = SelectAdapterAddress(c.list.data(), c.list.size(), address, &chosen);
    EXPECT_EQ(found, c.expectedLastByte != 0);
    EXPECT_EQ(chosen, c.chosen);
    if (c.expectedLastByte != 0) {
      const unsigned char expected[6] = {0x00, 0x0C, 0x29, 0x00, 0x00, c.expectedLastByte};
      EXPECT_EQ(0, std::memcmp(address, expected, 6));
    } else {
      EXPECT_TRUE(IsZeroAddress(address));
    }
  }
}

}  // namespace
