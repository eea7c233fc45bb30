// One queued report.
#pragma once
#include <cstdint>

const int32_t kBillField24 = 40018;
const int32_t kBillField25 = 2015032501;
const int kBillTextChars = 64;

// A plain fixed-size value, copied into and out of the report queue. A record created
// without values holds the defaults below; QueueReport fills every integer field, and
// nothing ever writes the two texts, so every sent record carries them empty.
struct StatRecord {
  int32_t nBillField24 = 0;
  int32_t nBillField25 = 0;
  int32_t nTaskType = 0;
  int32_t nOperID = 0;
  int32_t nRet = 3;
  int32_t nGameID = -1;
  int32_t nSourceID = -1;
  int32_t nOperTime = -1;
  int32_t nErrcode = -1;
  wchar_t szBillField33[kBillTextChars] = {};
  wchar_t szBillField34[kBillTextChars] = {};
};

// The record QueueReport builds from the seven values of one AddStatistic call (given
// in the order of that call's arguments).
StatRecord MakeStatRecord(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime,
                          int32_t nRet, int32_t nErrcode, int32_t nSourceID);
