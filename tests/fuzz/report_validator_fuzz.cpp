// The server's report validator with arbitrary query texts.
//
// Input: the query (the text after '?'), given to the validator at exactly its length
// (libFuzzer's block ends there, so AddressSanitizer sees any read past it). Checks:
//  * accepted: the fields are sane, and the plug-in writing them gives back exactly the
//    input text, so the validator accepts nothing the plug-in would not send;
//  * refused: a looser, independent reading of the input (split at '&' and '=', strtoll)
//    rebuilds a record; if the plug-in writes the input exactly for that record, the
//    refusal was wrong, so the validator refuses nothing the plug-in sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/report_round_trip.h"

namespace {

std::string Target(const std::string& query) { return std::string(kReportPath) + "?" + query; }

// Values of the input's parameters by position, read loosely; false when the input
// cannot be a report at all (wrong count, a value that is no integer).
bool LooseRecord(const std::string& query, StatRecord* record, std::wstring* id) {
  std::vector<std::string> values;
  size_t start = 0;
  for (;;) {
    const size_t end = query.find('&', start);
    const std::string item = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t eq = item.find('=');
    values.push_back(eq == std::string::npos ? std::string() : item.substr(eq + 1));
    if (end == std::string::npos || values.size() > kReportParamCount) break;
    start = end + 1;
  }
  if (values.size() != kReportParamCount) return false;
  int32_t ints[kReportParamCount] = {};
  for (size_t i = 0; i < kReportParamCount; ++i) {
    const std::string& v = values[i];
    if (kReportParams[i].kind == ReportParamKind::kMachineId) {
      id->clear();
      for (char c : v) id->push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
      continue;
    }
    if (kReportParams[i].kind != ReportParamKind::kRecordInt) continue;
    if (v.empty() || v.size() > 20 || v.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (*end != 0 || n < INT32_MIN || n > INT32_MAX) return false;
    ints[i] = static_cast<int32_t>(n);
  }
  auto at = [&](ReportParamField field) {
    for (size_t i = 0; i < kReportParamCount; ++i)
      if (kReportParams[i].field == field) return ints[i];
    std::abort();
  };
  *record = MakeStatRecord(at(ReportParamField::kTaskType), at(ReportParamField::kOperId),
                           at(ReportParamField::kGameId), at(ReportParamField::kOperTime),
                           at(ReportParamField::kRet), at(ReportParamField::kErrcode),
                           at(ReportParamField::kSourceId));
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* query = reinterpret_cast<const char*>(data);
  const std::string input(query, size);
  ReportFields f;
  std::memset(&f, 0xa5, sizeof f);
  if (ValidateReportQuery(query, size, &f)) {
    const size_t idLength = strnlen(f.machineId, sizeof f.machineId);
    if (idLength != (f.hasMachineId ? kMachineIdDigits : 0)) std::abort();
    for (size_t i = 0; i < idLength; ++i)
      if (!IsHexDigit(f.machineId[i])) std::abort();
    if (PluginRequestTarget(RecordOf(f), MachineIdOf(f).c_str()) != Target(input)) std::abort();
  } else {
    StatRecord record;
    std::wstring id;
    // Only a machine id the plug-in can hold (empty or 32 lowercase hex digits): any
    // other id, written by the formatter, is no report the validator should take.
    if (LooseRecord(input, &record, &id) && (id.empty() || id.size() == kMachineIdDigits)) {
      bool plain = true;
      for (wchar_t c : id) plain = plain && c < 0x80 && IsHexDigit(static_cast<char>(c));
      if (plain && PluginRequestTarget(record, id.c_str()) == Target(input)) std::abort();
    }
  }
  return 0;
}
