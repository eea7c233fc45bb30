// Reads the query of one report request (the text after '?') in exactly the form the
// plug-in writes it; anything else is refused. Portable and pure: no allocation, never
// reads past `length`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "report/report_wire.h"

// The values a report carries; the fixed parameters are checked, not returned.
struct ReportFields {
  bool hasMachineId;   // false when field12 is empty
  char machineId[33];  // field12: 32 lowercase hex digits and a terminator; "" when absent
  int32_t gameId;      // field19 (nGameID)
  int32_t sourceId;    // field22 (nSourceID)
  int32_t operType;    // field26 (nTaskType)
  int32_t operId;      // field27 (nOperID)
  int32_t result;      // field28 (nRet)
  int32_t operTime;    // field29 (nOperTime)
  int32_t errorCode;   // field30 (nErrcode)
};

// True when `query` (not necessarily terminated) is a report query exactly as the
// plug-in sends it; `out` is then filled. On false, `out` holds nothing useful.
bool ValidateReportQuery(const char* query, size_t length, ReportFields* out);

// kReportPath ("/cgi-bin/pcgame_stat_oss_vrek_no_skey") comes from report/report_wire.h.
