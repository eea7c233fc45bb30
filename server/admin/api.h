// The admin API's pure parts: query parameters, row and summary formatting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "server/store/store.h"

namespace palvex {

enum class ExportFormat { kCsv, kJson };

// Parameters of /api/reports (allow_format) or /api/summary. False with a one-line
// *error for an unknown, repeated or malformed parameter. `query` is the text after '?'.
bool ParseAdminQuery(std::string_view query, bool allow_format, ReportFilter* filter,
                     ExportFormat* format, std::string* error);

// Text of the export, in pieces: the header/opening, rows (appended), the closing.
std::string ExportBegin(ExportFormat format);
// `first` is true for the first row of the whole export (JSON needs no comma before it).
void ExportRows(ExportFormat format, const std::vector<StoredReport>& rows, bool first, std::string* out);
std::string ExportEnd(ExportFormat format);
// The last line of a whole CSV export sent without chunks (HTTP/1.0), where the end of
// the connection is the end of the body whether the export is whole or cut:
// "#palvex-export-complete,ROWS\n", ROWS the number of data lines before it.
std::string ExportCompleteLine(int64_t rows);

std::string SummaryJson(const SummaryData& summary);

}  // namespace palvex
