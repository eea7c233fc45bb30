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

std::string SummaryJson(const SummaryData& summary);

}  // namespace palvex
