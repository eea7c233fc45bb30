// The report request on the wire: its path and its query, parameter by parameter.
// One definition for both ends: the plug-in's URL formatter walks this table to write a
// report, the server's validator walks it to read one, so the two cannot drift apart.
// Portable, plain data; no <windows.h>.
#pragma once
#include <cstddef>
#include <cstdint>

// The request path (before the '?').
extern const char kReportPath[];  // "/cgi-bin/pcgame_stat_oss_vrek_no_skey"
const size_t kReportPathLength = 37;

// What a query parameter's value is.
enum class ReportParamKind : uint8_t {
  kConstant,    // always the decimal text of `value` ("10", "41", "-1")
  kMachineId,   // the reporter's machine id text: empty or 32 lowercase hex digits
  kRecordInt,   // a record field, 32-bit signed decimal as %d writes it
  kRecordFixed, // a record field that always holds `value` (field24, field25)
  kRecordText,  // a record text that is always empty (field33, field34)
};

// Which record field a kRecordInt, kRecordFixed or kRecordText parameter carries.
enum class ReportParamField : uint8_t {
  kNone,
  kGameId,       // nGameID
  kSourceId,     // nSourceID
  kBill24,       // nBillField24
  kBill25,       // nBillField25
  kTaskType,     // nTaskType
  kOperId,       // nOperID
  kRet,          // nRet
  kOperTime,     // nOperTime
  kErrcode,      // nErrcode
  kBillText33,   // szBillField33
  kBillText34,   // szBillField34
};

struct ReportParam {
  char key[12];  // "billType", "fieldCount", "field1" ... "field41"
  ReportParamKind kind;
  ReportParamField field;
  int32_t value;  // kConstant and kRecordFixed: the only value sent
};

// The query's parameters in the order they are sent: billType, fieldCount, field1..field41.
const size_t kReportParamCount = 43;
extern const ReportParam kReportParams[kReportParamCount];

// Longest text of a machine id and of a 32-bit decimal integer ("-2147483648").
const size_t kMachineIdDigits = 32;
const size_t kMaxIntChars = 11;

// The longest query (text after '?') the plug-in writes: 32-digit machine id, seven
// 11-character integers, field24=40018 and field25=2015032501.
const size_t kMaxReportQueryLength = 567;
