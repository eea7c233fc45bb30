// SQL text shared by both stores. Only fixed text and placeholders are put together
// here; every value travels as a bound parameter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"

namespace palvex {

// Placeholder style: SQLite "?N", PostgreSQL "$N" (both numbered from 1).
enum class Placeholders { kSqlite, kPostgres };

// The columns read back, in the order of the admin API.
inline const char kSelectColumns[] =
    "id, received_us, machine_id, game_id, source_id, oper_type, oper_id, result, error_code, "
    "oper_time";

// " WHERE cond AND cond ..." (or "" when there is no condition) for `filter`, with its
// values kept in placeholder order.
class WhereBuilder {
 public:
  explicit WhereBuilder(Placeholders style) : style_(style) {}
  // Adds "column OP <next placeholder>" bound to value.
  void Add(const char* column_op, int64_t value) {
    text_ += text_.empty() ? " WHERE " : " AND ";
    text_ += column_op;
    text_ += ' ';
    text_ += Next();
    values_.push_back(value);
  }
  void AddFilter(const ReportFilter& filter) {
    if (filter.game_id) Add("game_id =", *filter.game_id);
    if (filter.from_us) Add("received_us >=", *filter.from_us);
    if (filter.to_us) Add("received_us <", *filter.to_us);
  }
  // The next placeholder, for values outside the WHERE clause.
  std::string Next() {
    ++count_;
    return (style_ == Placeholders::kSqlite ? "?" : "$") + std::to_string(count_);
  }
  // Binds a value for a placeholder obtained with Next() outside Add().
  void Bind(int64_t value) { values_.push_back(value); }
  const std::string& text() const { return text_; }
  const std::vector<int64_t>& values() const { return values_; }
  Placeholders style() const { return style_; }

 private:
  Placeholders style_;
  std::string text_;
  std::vector<int64_t> values_;
  int count_ = 0;
};

// Statement texts of the read side, built on a WhereBuilder already holding the filter.
struct ReadQueries {
  static std::string Page(WhereBuilder* where, int64_t after_id, int limit) {
    where->Add("id >", after_id);
    std::string sql = std::string("SELECT ") + kSelectColumns + " FROM reports" + where->text() +
                      " ORDER BY id LIMIT " + where->Next();
    where->Bind(limit);
    return sql;
  }
  static std::string Totals(const WhereBuilder& where) {
    return "SELECT COUNT(*), COUNT(DISTINCT machine_id), MIN(received_us), MAX(received_us) "
           "FROM reports" + where.text();
  }
  static std::string Games(const WhereBuilder& where) {
    return "SELECT DISTINCT game_id FROM reports" + where.text() + " ORDER BY game_id";
  }
  // Needs the bucket width bound twice after the filter's values.
  static std::string OverTime(WhereBuilder* where, int64_t bucket_us) {
    std::string b1 = where->Next();
    where->Bind(bucket_us);
    std::string b2 = where->Next();
    where->Bind(bucket_us);
    if (where->style() == Placeholders::kPostgres) {
      b1 += "::bigint";
      b2 += "::bigint";
    }
    // The bucket placeholders are numbered after the WHERE ones but appear first in the
    // text; numbered placeholders make that fine in both dialects.
    return "SELECT game_id, (received_us / " + b1 + ") * " + b2 +
           " AS t, COUNT(*) FROM reports" + where->text() + " GROUP BY game_id, t ORDER BY game_id, t";
  }
  static std::string Outcome(const WhereBuilder& where) {
    return "SELECT oper_type, SUM(CASE WHEN result = 0 THEN 1 ELSE 0 END), "
           "SUM(CASE WHEN result <> 0 THEN 1 ELSE 0 END) FROM reports" + where.text() +
           " GROUP BY oper_type ORDER BY oper_type";
  }
  static std::string TopErrors(const WhereBuilder& where) {
    std::string t = where.text();
    t += t.empty() ? " WHERE " : " AND ";
    return "SELECT error_code, COUNT(*) AS n FROM reports" + t +
           "error_code <> 0 GROUP BY error_code ORDER BY n DESC, error_code ASC LIMIT 10";
  }
};

}  // namespace palvex
