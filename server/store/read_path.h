// The admin side's reads, written once for both stores over SqlSession: the summary from
// the aggregates (plus the raw reports at the sub-minute ends of a window), and the export
// in id order, paged.
#pragma once
#include <memory>
#include <string>

#include "server/store/sql.h"
#include "server/store/store.h"

namespace palvex {

// Totals over the reports `filter` selects, in one read snapshot.
bool Summarize(SqlSession* db, const ReportFilter& filter, SummaryData* out, std::string* error);

// A StoreReader over one read connection.
std::unique_ptr<StoreReader> MakeSqlReader(std::unique_ptr<SqlSession> session);

}  // namespace palvex
