/*
 * Builds the reports table's SQL from the column list kReportColumns and converts reports to and
 * from its rows. ReportsTableSql, SelectColumnsSql and InsertColumnsSql walk that list in the same
 * order. A row read with SelectColumnsSql's columns therefore decodes with ReadStoredReport, and
 * values from AppendReportValues or AppendReportArrays line up with InsertColumnsSql's columns.
 * The id column is left out of every insert, so the database assigns it.
 */
#include "server/store/columns.h"

namespace palvex {

std::string ReportsTableSql(Dialect dialect) {
  std::string sql = "CREATE TABLE IF NOT EXISTS reports (";
  for (int i = 0; i < kReportColumnCount; ++i) {
    const ReportColumn& c = kReportColumns[i];
    if (i) sql += ", ";
    sql += c.column;
    switch (c.kind) {
      case ColumnKind::kId:
        // SQLite's INTEGER PRIMARY KEY is the rowid, assigned when an insert omits it, as
        // BIGSERIAL is on PostgreSQL.
        sql += dialect == Dialect::kSqlite ? " INTEGER PRIMARY KEY" : " BIGSERIAL PRIMARY KEY";
        break;
      case ColumnKind::kTimeUs: sql += " BIGINT NOT NULL"; break;
      case ColumnKind::kText: sql += " TEXT NULL"; break;
      case ColumnKind::kInt32: sql += " INTEGER NOT NULL"; break;
    }
  }
  return sql + ")";
}

std::string SelectColumnsSql() {
  std::string sql;
  for (const ReportColumn& c : kReportColumns) {
    if (!sql.empty()) sql += ", ";
    sql += c.column;
  }
  return sql;
}

std::string InsertColumnsSql() {
  std::string sql;
  for (const ReportColumn& c : kReportColumns) {
    // The id is skipped here and in both value appenders below, so the column and value counts
    // agree.
    if (c.kind == ColumnKind::kId) continue;
    if (!sql.empty()) sql += ", ";
    sql += c.column;
  }
  return sql;
}

namespace {

// A report's value of one inserted column, into a statement (SqlText) or an array
// (PgArray): both take Int, Text and Null.
template <typename Values>
void AppendColumnValue(const ReportColumn& c, const Report& r, Values* out) {
  switch (c.kind) {
    case ColumnKind::kId: break;
    case ColumnKind::kTimeUs: out->Int(r.received_us); break;
    case ColumnKind::kText:
      // A report without a machine id stores NULL.
      if (r.has_machine_id) {
        out->Text(r.machine_id);
      } else {
        out->Null();
      }
      break;
    // An int32 column reads the Report member that c.field points to.
    case ColumnKind::kInt32: out->Int(r.*c.field); break;
  }
}

}  // namespace

void AppendReportValues(const Report& r, SqlText* sql) {
  *sql << "(";
  bool first = true;
  for (const ReportColumn& c : kReportColumns) {
    if (c.kind == ColumnKind::kId) continue;
    if (!first) *sql << ",";
    first = false;
    AppendColumnValue(c, r, sql);
  }
  *sql << ")";
}

// One unnest over per-column arrays, each holding every report's value in batch order, lets a
// single statement insert the whole batch; time columns go as bigint[].
void AppendReportArrays(const std::vector<Report>& batch, SqlText* sql) {
  *sql << "unnest(";
  bool first = true;
  for (const ReportColumn& c : kReportColumns) {
    if (c.kind == ColumnKind::kId) continue;
    if (!first) *sql << ",";
    first = false;
    PgArray values;
    for (const Report& r : batch) AppendColumnValue(c, r, &values);
    sql->Array(values.Take(), c.kind == ColumnKind::kText ? "text[]" : c.kind == ColumnKind::kInt32 ? "integer[]" : "bigint[]");
  }
  *sql << ")";
}

// `first` is the result column where the report's columns start, in SelectColumnsSql order; the id
// goes to s.id and the rest into s.report.
StoredReport ReadStoredReport(const SqlRow& row, int first) {
  StoredReport s;
  for (int i = 0; i < kReportColumnCount; ++i) {
    const ReportColumn& c = kReportColumns[i];
    int col = first + i;
    switch (c.kind) {
      case ColumnKind::kId: s.id = row.Int(col); break;
      case ColumnKind::kTimeUs: s.report.received_us = row.Int(col); break;
      case ColumnKind::kText:
        // NULL reads back as has_machine_id false, the inverse of AppendColumnValue.
        s.report.has_machine_id = !row.IsNull(col);
        if (s.report.has_machine_id) s.report.machine_id = std::string(row.Text(col));
        break;
      case ColumnKind::kInt32: s.report.*c.field = static_cast<int32_t>(row.Int(col)); break;
    }
  }
  return s;
}

}  // namespace palvex
