// The report columns, once: the `reports` table, the INSERT and SELECT column lists, the
// CSV header and the JSON keys are all made from this table, in this order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/store/sql.h"
#include "server/store/store.h"

namespace palvex {

enum class ColumnKind {
  kId,      // the row id: INTEGER PRIMARY KEY / BIGSERIAL, given by the store
  kTimeUs,  // receive time, UTC microseconds; exported as an ISO time
  kText,    // nullable text (the machine identifier)
  kInt32,   // one of the report's 32-bit integers
};

struct ReportColumn {
  const char* column;  // SQL column name
  const char* key;     // CSV header and JSON key
  ColumnKind kind;
  int32_t Report::*field;  // kInt32 columns only
};

inline constexpr ReportColumn kReportColumns[] = {
    {"id", "id", ColumnKind::kId, nullptr},
    {"received_us", "received_at", ColumnKind::kTimeUs, nullptr},
    {"machine_id", "machine_id", ColumnKind::kText, nullptr},
    {"game_id", "game_id", ColumnKind::kInt32, &Report::game_id},
    {"source_id", "source_id", ColumnKind::kInt32, &Report::source_id},
    {"oper_type", "oper_type", ColumnKind::kInt32, &Report::oper_type},
    {"oper_id", "oper_id", ColumnKind::kInt32, &Report::oper_id},
    {"result", "result", ColumnKind::kInt32, &Report::result},
    {"error_code", "error_code", ColumnKind::kInt32, &Report::error_code},
    {"oper_time", "oper_time", ColumnKind::kInt32, &Report::oper_time},
};
inline constexpr int kReportColumnCount = sizeof kReportColumns / sizeof kReportColumns[0];
// Columns a report brings (all but the id).
inline constexpr int kInsertedColumnCount = kReportColumnCount - 1;

// "CREATE TABLE IF NOT EXISTS reports (...)" for the dialect.
std::string ReportsTableSql(Dialect dialect);
// "id, received_us, machine_id, ..." (every column) and "received_us, ..." (inserted ones).
std::string SelectColumnsSql();
std::string InsertColumnsSql();
// Appends the placeholders and values of one report's inserted columns, "(?1,?2,...)".
void AppendReportValues(const Report& r, SqlText* sql);
// PostgreSQL: the batch's inserted columns as one array each, "unnest($1::bigint[], ...)",
// a row source whose statement text is the same for any number of reports.
void AppendReportArrays(const std::vector<Report>& batch, SqlText* sql);
// A stored report from a row selected with SelectColumnsSql(), columns from `first`.
StoredReport ReadStoredReport(const SqlRow& row, int first = 0);

}  // namespace palvex
