#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "report/report_text.h"

namespace {
std::wstring Url(const StatRecord& r, const wchar_t* id) {
  wchar_t buffer[kLineChars];
  const size_t n = FormatReportUrl(buffer, kLineChars, r, id);
  EXPECT_EQ(n, std::wstring(buffer).size());
  return buffer;
}
const wchar_t kId[] = L"00ab0f0123456789abcdef0123456789";
}  // namespace

TEST(StatRecord, DefaultsAndQueuedValues) {
  StatRecord blank;
  EXPECT_EQ(blank.nBillField24, 0);
  EXPECT_EQ(blank.nBillField25, 0);
  EXPECT_EQ(blank.nTaskType, 0);
  EXPECT_EQ(blank.nOperID, 0);
  EXPECT_EQ(blank.nRet, 3);
  EXPECT_EQ(blank.nGameID, -1);
  EXPECT_EQ(blank.nSourceID, -1);
  EXPECT_EQ(blank.nOperTime, -1);
  EXPECT_EQ(blank.nErrcode, -1);

  // Arguments in call order: type, id, game, time, result, error, source.
  const StatRecord r = MakeStatRecord(1, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(r.nBillField24, 40018);
  EXPECT_EQ(r.nBillField25, 2015032501);
  EXPECT_EQ(r.nTaskType, 1);
  EXPECT_EQ(r.nOperID, 2);
  EXPECT_EQ(r.nGameID, 3);
  EXPECT_EQ(r.nOperTime, 4);
  EXPECT_EQ(r.nRet, 5);
  EXPECT_EQ(r.nErrcode, 6);
  EXPECT_EQ(r.nSourceID, 7);
  EXPECT_EQ(r.szBillField33[0], 0);
  EXPECT_EQ(r.szBillField34[0], 0);
}

TEST(ReportUrl, WholeTextForOneRecord) {
  const std::wstring url = Url(MakeStatRecord(1, 2, 3, 4, 5, 6, 7), kId);
  EXPECT_EQ(url,
            L"/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field1=-1&field2=-1&field3=-1"
            L"&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1&field9=-1&field10=-1&field11=-1"
            L"&field12=00ab0f0123456789abcdef0123456789&field13=-1&field14=-1&field15=-1&field16=-1"
            L"&field17=-1&field18=-1&field19=3&field20=-1&field21=-1&field22=7&field23=-1&field24=40018"
            L"&field25=2015032501&field26=1&field27=2&field28=5&field29=4&field30=6&field31=-1&field32=-1"
            L"&field33=&field34=&field35=-1&field36=-1&field37=-1&field38=-1&field39=-1&field40=-1&field41=-1");
}

TEST(ReportUrl, EmptyMachineIdNegativeAndExtremeValues) {
  const std::wstring empty = Url(MakeStatRecord(0, 0, 0, 0, 0, -5, 0), L"");
  EXPECT_NE(empty.find(L"field12=&field13=-1"), std::wstring::npos);
  EXPECT_NE(empty.find(L"&field30=-5&field31=-1"), std::wstring::npos);
  EXPECT_EQ(Url(MakeStatRecord(0, 0, 0, 0, 0, -5, 0), nullptr), empty);

  const std::wstring extreme = Url(MakeStatRecord(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX,
                                                  INT32_MIN), kId);
  EXPECT_NE(extreme.find(L"&field19=-2147483648&"), std::wstring::npos);
  EXPECT_NE(extreme.find(L"&field22=-2147483648&"), std::wstring::npos);
  EXPECT_NE(extreme.find(L"&field26=-2147483648&field27=2147483647&field28=-2147483648&field29=2147483647"
                         L"&field30=2147483647&"),
            std::wstring::npos);
  // The longest URL a record can give fits the line buffer with room to spare.
  EXPECT_LE(extreme.size(), 612u);
  // The fixed text, seven one-digit values and the two constants.
  EXPECT_EQ(Url(MakeStatRecord(0, 0, 0, 0, 0, 0, 0), L"").size(), 481u + 7u + 5u + 10u);
}

TEST(ReportUrl, CutAtTheBufferWithoutOverrun) {
  wchar_t buffer[40];
  for (wchar_t& c : buffer) c = L'#';
  const size_t n = FormatReportUrl(buffer, 32, MakeStatRecord(1, 2, 3, 4, 5, 6, 7), kId);
  EXPECT_EQ(n, 31u);
  EXPECT_EQ(buffer[31], 0);
  EXPECT_EQ(buffer[32], L'#');
}

TEST(DebugLines, ArgumentsAndRecord) {
  const wchar_t* texts[7] = {L"5", L"7", L"", L"x", L"", L"", L"-1"};
  wchar_t line[kLineChars];
  FormatArgumentsLine(line, kLineChars, texts);
  EXPECT_EQ(std::wstring(line),
            L"Palvex:: szOperType:5, szOperID:7, szGameID:, szOpertime:x, szRet:, szErrorcode:, szSourceID:-1");
  FormatRecordLine(line, kLineChars, MakeStatRecord(1, 2, 3, 4, 5, -6, 7));
  EXPECT_EQ(std::wstring(line),
            L"Palvex::nTaskType:1, nOperID:2, nGameID:3, nOperTime:4, nRet:5, nErrcode:-6, nSourceID:7");
}
