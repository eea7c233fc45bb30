#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "tests/host/report_round_trip.h"

using namespace std::string_literals;

namespace {

const wchar_t kId[] = L"00ab0f0123456789abcdef0123456789";

// The query the plug-in sends for one everyday report.
std::string BaseQuery() { return PluginQuery(MakeStatRecord(1, 2, 3, 4, 5, 6, 7), kId); }

// Validates a copy of `query` in a heap block of exactly its length, so that
// AddressSanitizer sees any read past the end.
bool Validate(const std::string& query, ReportFields* out) {
  std::unique_ptr<char[]> block(new char[query.size()]);
  if (!query.empty()) std::memcpy(block.get(), query.data(), query.size());
  return ValidateReportQuery(block.get(), query.size(), out);
}

struct Edit {
  const char* what;
  std::string from;  // occurs once in the base query
  std::string to;
  bool accepted;
};

const std::string kIdText = "00ab0f0123456789abcdef0123456789";

const Edit kEdits[] = {
    {"the plug-in's query as it is", "field19=3", "field19=3", true},
    {"no machine id", "field12=" + kIdText, "field12=", true},
    {"zero", "field19=3", "field19=0", true},
    {"negative", "field30=6", "field30=-5", true},
    {"largest int32", "field22=7", "field22=2147483647", true},
    {"smallest int32", "field29=4", "field29=-2147483648", true},
    {"machine id of all hex letters", "field12=" + kIdText, "field12=" + std::string(32, 'f'), true},

    // Fixed parameters.
    {"other billType", "billType=10", "billType=11", false},
    {"other fieldCount", "fieldCount=41", "fieldCount=42", false},
    {"fixed -1 changed", "field1=-1", "field1=-2", false},
    {"fixed -1 empty", "field41=-1", "field41=", false},
    {"fixed -1 with leading zero", "field5=-1", "field5=-01", false},
    {"other field24", "field24=40018", "field24=40019", false},
    {"field24 with leading zero", "field24=40018", "field24=040018", false},
    {"other field25", "field25=2015032501", "field25=2015032502", false},
    {"field33 not empty", "field33=&", "field33=x&", false},
    {"field34 not empty", "field34=&", "field34=0&", false},

    // Integers.
    {"empty integer", "field19=3", "field19=", false},
    {"minus zero", "field19=3", "field19=-0", false},
    {"leading zeros", "field19=3", "field19=007", false},
    {"zero padded zero", "field19=3", "field19=00", false},
    {"plus sign", "field19=3", "field19=+3", false},
    {"minus sign alone", "field19=3", "field19=-", false},
    {"double minus", "field19=3", "field19=--3", false},
    {"one past int32 max", "field27=2", "field27=2147483648", false},
    {"one past int32 min", "field27=2", "field27=-2147483649", false},
    {"eleven digits", "field27=2", "field27=10000000000", false},
    {"20 digits that wrap 64 bits", "field27=2", "field27=18446744073709551617", false},
    {"letters", "field28=5", "field28=abc", false},
    {"digit then letter", "field28=5", "field28=5a", false},
    {"hexadecimal", "field28=5", "field28=0x5", false},
    {"exponent", "field28=5", "field28=5e0", false},
    {"blank before", "field28=5", "field28= 5", false},
    {"blank after", "field28=5", "field28=5 ", false},
    {"decimal point", "field28=5", "field28=5.0", false},

    // Machine id.
    {"uppercase machine id", "field12=00ab", "field12=00AB", false},
    {"31-digit machine id", "field12=" + kIdText, "field12=" + kIdText.substr(1), false},
    {"33-digit machine id", "field12=" + kIdText, "field12=" + kIdText + "0", false},
    {"machine id with a non-hex letter", "field12=00ab", "field12=00gb", false},
    {"machine id with a blank", "field12=00ab", "field12=0 ab", false},

    // Order and set of parameters.
    {"two parameters swapped", "field19=3&field20=-1", "field20=-1&field19=3", false},
    {"billType after fieldCount", "billType=10&fieldCount=41", "fieldCount=41&billType=10", false},
    {"parameter missing", "&field20=-1", "", false},
    {"last parameter missing", "&field41=-1", "", false},
    {"first parameter missing", "billType=10&", "", false},
    {"parameter repeated", "&field20=-1", "&field20=-1&field20=-1", false},
    {"extra parameter at the end", "&field41=-1", "&field41=-1&field42=-1", false},
    {"unknown parameter inside", "&field20=-1", "&field20=-1&x=1", false},
    {"key without value", "&field20=-1", "&field20", false},
    {"key in other case", "billType=10", "billtype=10", false},
    {"key with a prefix", "field20=-1", "xfield20=-1", false},
    {"empty parameter", "&field20=-1", "&&field20=-1", false},
    {"trailing ampersand", "field41=-1", "field41=-1&", false},
    {"semicolon separator", "&field20=-1", ";field20=-1", false},
    {"question mark in front", "billType=10", "?billType=10", false},
    {"fragment at the end", "field41=-1", "field41=-1#x", false},

    // Encodings the plug-in never uses.
    {"percent-encoded digit", "field19=3", "field19=%33", false},
    {"percent-encoded minus", "field30=6", "field30=%2D6", false},
    {"percent-encoded key", "field19=3", "field%319=3", false},
    {"percent-encoded ampersand", "&field20=-1", "%26field20=-1", false},
    {"plus as a blank", "field33=&", "field33=+&", false},
    {"NUL after a value", "field19=3", "field19=3\0"s, false},
    {"NUL in a key", "field19=3", "field\0"s "19=3", false},
    {"NUL as machine id digit", "field12=00ab", "field12=00a\0"s, false},
    {"Arabic-Indic digit (UTF-8)", "field19=3", "field19=\xd9\xa3", false},
    {"fullwidth digit (UTF-8)", "field19=3", "field19=\xef\xbc\x93", false},
    {"high byte in machine id", "field12=00ab", "field12=00a\xe1", false},
    {"overlong UTF-8 of '3'", "field19=3", "field19=\xc0\xb3", false},
};

TEST(ReportValidator, TableOfAcceptedAndRefusedQueries) {
  const std::string base = BaseQuery();
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.what);
    const size_t at = base.find(e.from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(base.find(e.from, at + 1), std::string::npos) << "edit is ambiguous";
    std::string query = base;
    query.replace(at, e.from.size(), e.to);
    ReportFields f;
    EXPECT_EQ(Validate(query, &f), e.accepted) << query;
  }
}

TEST(ReportValidator, FieldsOfTheEverydayReport) {
  ReportFields f;
  ASSERT_TRUE(Validate(BaseQuery(), &f));
  EXPECT_TRUE(f.hasMachineId);
  EXPECT_STREQ(f.machineId, "00ab0f0123456789abcdef0123456789");
  // MakeStatRecord order: type, id, game, time, result, error, source.
  EXPECT_EQ(f.operType, 1);
  EXPECT_EQ(f.operId, 2);
  EXPECT_EQ(f.gameId, 3);
  EXPECT_EQ(f.operTime, 4);
  EXPECT_EQ(f.result, 5);
  EXPECT_EQ(f.errorCode, 6);
  EXPECT_EQ(f.sourceId, 7);

  ASSERT_TRUE(Validate(PluginQuery(MakeStatRecord(1, 2, 3, 4, 5, 6, 7), L""), &f));
  EXPECT_FALSE(f.hasMachineId);
  EXPECT_STREQ(f.machineId, "");
}

TEST(ReportValidator, EveryCutOfAValidQueryIsRefusedWithoutReadingPastIt) {
  // The end of each cut falls inside a value, between parameters or inside a key.
  for (const std::string& query : {BaseQuery(), PluginQuery(MakeStatRecord(0, 0, 0, 0, 0, 0, 0), L"")}) {
    for (size_t n = 0; n < query.size(); ++n) {
      ReportFields f;
      EXPECT_FALSE(Validate(query.substr(0, n), &f)) << n;
    }
  }
  ReportFields f;
  EXPECT_FALSE(ValidateReportQuery(nullptr, 0, &f));
  EXPECT_FALSE(ValidateReportQuery(BaseQuery().c_str(), BaseQuery().size(), nullptr));
}

TEST(ReportValidator, VeryLongQueries) {
  const std::string base = BaseQuery();
  ReportFields f;
  EXPECT_FALSE(Validate(base + "&" + std::string(100000, 'a'), &f));
  // Leading zeros that would pass a parser which skips them.
  std::string padded = base;
  padded.replace(padded.find("field19=3"), 9, "field19=" + std::string(5000, '0') + "3");
  EXPECT_FALSE(Validate(padded, &f));
  // The longest query the plug-in writes is exactly the bound, and it is accepted.
  const std::string longest = PluginQuery(
      MakeStatRecord(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN), kId);
  EXPECT_EQ(longest.size(), kMaxReportQueryLength);
  EXPECT_TRUE(Validate(longest, &f));
}

TEST(ReportValidator, PluginTargetStartsWithThePath) {
  const std::string target = PluginRequestTarget(MakeStatRecord(1, 2, 3, 4, 5, 6, 7), kId);
  EXPECT_EQ(std::string(kReportPath), "/cgi-bin/pcgame_stat_oss_vrek_no_skey");
  EXPECT_EQ(std::strlen(kReportPath), kReportPathLength);
  EXPECT_EQ(target.compare(0, kReportPathLength + 1, std::string(kReportPath) + "?"), 0);
}

// What the plug-in writes, the server reads back unchanged: for many records, the
// narrowed URL validates and yields the record's values.
TEST(ReportValidator, RoundTripOfManyRecords) {
  std::mt19937 random(20261214);
  const int32_t edges[] = {0, 1, -1, 9, 10, -10, 99, 100, 40018, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1,
                           1000000000, -1000000000, 999999999, -999999999};
  auto value = [&]() -> int32_t {
    switch (random() % 4) {
      case 0: return edges[random() % (sizeof edges / sizeof edges[0])];
      case 1: return static_cast<int32_t>(random() % 201) - 100;
      default: return static_cast<int32_t>(random());  // the whole 32-bit range
    }
  };
  const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 20000; ++i) {
    const StatRecord r = MakeStatRecord(value(), value(), value(), value(), value(), value(), value());
    std::wstring id;
    if (random() % 5 != 0)
      for (int k = 0; k < 32; ++k) id += static_cast<wchar_t>(hex[random() % 16]);
    const std::string query = PluginQuery(r, id.c_str());
    ReportFields f;
    ASSERT_TRUE(Validate(query, &f)) << query;
    ASSERT_EQ(f.gameId, r.nGameID);
    ASSERT_EQ(f.sourceId, r.nSourceID);
    ASSERT_EQ(f.operType, r.nTaskType);
    ASSERT_EQ(f.operId, r.nOperID);
    ASSERT_EQ(f.result, r.nRet);
    ASSERT_EQ(f.operTime, r.nOperTime);
    ASSERT_EQ(f.errorCode, r.nErrcode);
    ASSERT_EQ(f.hasMachineId, !id.empty());
    ASSERT_EQ(MachineIdOf(f), id);
  }
}

}  // namespace
