// Test helpers shared by the validator's unit test and its fuzz target: the query the
// plug-in writes for a record, narrowed as the plug-in narrows it for the request.
#pragma once
#include <cstdlib>
#include <string>

#include "report/report_text.h"
#include "server/ingest/report_validator.h"

// The whole request target ("/cgi-bin/...?billType=...") the plug-in sends for `record`
// and `machineIdText`. Aborts on a character that is not ASCII (the URL is pure ASCII).
inline std::string PluginRequestTarget(const StatRecord& record, const wchar_t* machineIdText) {
  wchar_t url[kLineChars];
  const size_t n = FormatReportUrl(url, kLineChars, record, machineIdText);
  std::string narrow(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    if (url[i] <= 0 || url[i] > 0x7f) std::abort();
    narrow[i] = static_cast<char>(url[i]);
  }
  return narrow;
}

// The query part (after '?') of that target.
inline std::string PluginQuery(const StatRecord& record, const wchar_t* machineIdText) {
  const std::string target = PluginRequestTarget(record, machineIdText);
  const size_t mark = target.find('?');
  if (mark == std::string::npos) std::abort();
  return target.substr(mark + 1);
}

// The record the plug-in would have queued to send these fields.
inline StatRecord RecordOf(const ReportFields& f) {
  return MakeStatRecord(f.operType, f.operId, f.gameId, f.operTime, f.result, f.errorCode, f.sourceId);
}

// The machine id of `f` as the plug-in holds it (wide, empty when absent).
inline std::wstring MachineIdOf(const ReportFields& f) {
  std::wstring id;
  if (f.hasMachineId)
    for (const char* c = f.machineId; *c != 0; ++c) id += static_cast<wchar_t>(*c);
  return id;
}
