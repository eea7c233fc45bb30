// The small row-access interface both stores implement, so that everything above the
// connection (schema and its upgrade, aggregates, summary, export, maintenance) is written
// once: a statement text with numbered placeholders and its values in, rows out.
//
// Statement texts are put together only from fixed text and placeholders (SqlText); every
// value travels as a bound parameter.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palvex {

enum class Dialect { kSqlite, kPostgres };

// One bound value. Text and blob values point into memory the caller keeps alive for the
// duration of the call.
struct SqlValue {
  enum class Kind { kNull, kInt, kText, kBlob } kind = Kind::kNull;
  int64_t i = 0;
  std::string_view bytes;
};

// One result row. Columns are numbered from 0. Int() of NULL is 0.
class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual bool IsNull(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  virtual std::string_view Text(int column) const = 0;
  // Blob bytes (PostgreSQL bytea decoded); valid until the next row.
  virtual std::string_view Blob(int column) const = 0;
};

// Called per row; return false to stop reading early (not an error).
using RowFn = std::function<bool(const SqlRow&)>;

// One connection, used from one thread at a time.
class SqlSession {
 public:
  virtual ~SqlSession() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement. False with *error (one line) on any failure.
  virtual bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                     std::string* error) = 0;
  bool Exec(const std::string& sql, const std::vector<SqlValue>& params, std::string* error) {
    return Query(sql, params, nullptr, error);
  }
  bool Exec(const std::string& sql, std::string* error) { return Query(sql, {}, nullptr, error); }
  // The same, for a statement text run again and again (a batch's commit): PostgreSQL
  // parses and plans it once per connection instead of every time. SQLite keeps every
  // statement it prepared anyway.
  virtual bool QueryPrepared(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                             std::string* error) {
    return Query(sql, params, row, error);
  }
  // The same, for a statement whose rows may be many (every report of a window): they
  // reach `row` a piece at a time, never all held at once. SQLite's statements hand over
  // their rows one by one anyway; PostgreSQL's client library keeps a whole result.
  virtual bool QueryRows(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
                         std::string* error) {
    return Query(sql, params, row, error);
  }
  // SQLite: the id of the last row this connection inserted. Other stores: 0 (their
  // inserts return the ids they gave).
  virtual int64_t LastInsertId() const { return 0; }
  // From now on a statement that gets no answer within `ms` fails, and the connection is
  // given up (PostgreSQL: a database that stopped answering must not hold the writer).
  virtual void SetStatementDeadline(int /*ms*/) {}
};

// The text of a statement that depends on nothing but its number of rows (a batch's
// inserts and upserts), and the number of values it takes.
struct StatementShape {
  std::string text;
  size_t values = 0;
};

// The shapes one writer uses, each made once and kept, so that a statement of a known
// shape only gathers its values. Making the texts again for every commit (a placeholder
// and a string append per value, a large allocation per statement) cost the SQLite
// writer more CPU than SQLite's own work on the aggregates.
class StatementShapes {
 public:
  enum Kind { kReports, kCounts, kErrors, kKinds };
  // The shape of `kind` with `rows` rows (empty until its first statement has run), or
  // null for more rows than are kept: a SQLite statement has at most 32 rows (see
  // ForEachStatementChunk); PostgreSQL's larger ones are made each time.
  StatementShape* Find(Kind kind, size_t rows) { return rows <= kMaxRows ? &shapes_[kind][rows] : nullptr; }

 private:
  static constexpr size_t kMaxRows = 32;
  StatementShape shapes_[kKinds][kMaxRows + 1];
};

// A statement text with its values, built in placeholder order.
class SqlText {
 public:
  // `values`: how many values the statement will take, when known (a batch's insert:
  // hundreds), so that they are not copied again and again as they come.
  explicit SqlText(Dialect dialect, size_t values = 0) : dialect_(dialect) {
    params_.reserve(values);
    text_.reserve(32 + 8 * values);
  }
  // A statement of a shape (StatementShapes::Find): once the shape is made, its text is
  // taken as it is and only the values are gathered. A shape not made yet (empty) is
  // made by this statement, when it runs.
  SqlText(Dialect dialect, size_t values, StatementShape* shape)
      : dialect_(dialect), shape_(shape), reuse_(shape != nullptr && !shape->text.empty()) {
    params_.reserve(values);
    if (!reuse_) text_.reserve(32 + 8 * values);
  }
  SqlText& operator<<(std::string_view text) {
    if (!reuse_) text_ += text;
    return *this;
  }
  // Placeholders. PostgreSQL gets an explicit type, so that a value is never left for the
  // server to guess (arithmetic on an untyped parameter fails there).
  SqlText& Int(int64_t v) { return Add({SqlValue::Kind::kInt, v, {}}, "::bigint"); }
  SqlText& Text(std::string_view v) { return Add({SqlValue::Kind::kText, 0, v}, "::text"); }
  SqlText& Blob(std::string_view v) { return Add({SqlValue::Kind::kBlob, 0, v}, "::bytea"); }
  SqlText& Null() { return Add({SqlValue::Kind::kNull, 0, {}}, "::text"); }
  // PostgreSQL only: an array, in its text form (PgArray), as one value of `pg_type`
  // ("bigint[]"). The text is kept here until the statement has run.
  SqlText& Array(std::string literal, const char* pg_type) {
    owned_.push_back(std::make_unique<std::string>(std::move(literal)));
    return Add({SqlValue::Kind::kText, 0, *owned_.back()}, (std::string("::") + pg_type).c_str());
  }
  // "min"/"max" of two values: SQLite's scalar functions, PostgreSQL's LEAST/GREATEST.
  const char* Least() const { return dialect_ == Dialect::kSqlite ? "min" : "LEAST"; }
  const char* Greatest() const { return dialect_ == Dialect::kSqlite ? "max" : "GREATEST"; }
  Dialect dialect() const { return dialect_; }
  const std::string& text() const { return reuse_ ? shape_->text : text_; }
  const std::vector<SqlValue>& params() const { return params_; }
  bool empty() const { return text().empty(); }

  bool Run(SqlSession* db, const RowFn& row, std::string* error) const {
    return Ready(error) && db->Query(text(), params_, row, error);
  }
  bool Run(SqlSession* db, std::string* error) const { return Run(db, nullptr, error); }
  bool RunRows(SqlSession* db, const RowFn& row, std::string* error) const {
    return Ready(error) && db->QueryRows(text(), params_, row, error);
  }
  bool RunPrepared(SqlSession* db, std::string* error) const {
    return Ready(error) && db->QueryPrepared(text(), params_, nullptr, error);
  }

 private:
  // Keeps a new shape's text. Refuses values that do not fit a known shape's text: its
  // builder made a text that depends on more than the number of rows, a fault of this
  // program, and values must never be bound to the wrong placeholders.
  bool Ready(std::string* error) const {
    if (shape_ == nullptr) return true;
    if (!reuse_) {
      shape_->text = text_;
      shape_->values = params_.size();
      return true;
    }
    if (params_.size() == shape_->values) return true;
    *error = "a statement of a known shape with " + std::to_string(params_.size()) + " values instead of " +
             std::to_string(shape_->values);
    return false;
  }

  SqlText& Add(SqlValue v, const char* pg_cast) {
    params_.push_back(v);
    if (reuse_) return *this;
    if (dialect_ == Dialect::kSqlite) {
      text_ += '?';
      text_ += std::to_string(params_.size());
    } else {
      text_ += '$';
      text_ += std::to_string(params_.size());
      text_ += pg_cast;
    }
    return *this;
  }

  Dialect dialect_;
  StatementShape* shape_ = nullptr;
  bool reuse_ = false;  // the text is shape_'s, made by an earlier statement
  std::string text_;
  std::vector<SqlValue> params_;
  std::vector<std::unique_ptr<std::string>> owned_;  // Array texts; their addresses never move
};

// The text form of a PostgreSQL array, element by element: {1,2,NULL} or {"a","b\"c"}.
// Texts are always quoted, with '"' and '\' escaped, so that no element can end the
// array or add one.
class PgArray {
 public:
  void Int(int64_t v) {
    Next();
    text_ += std::to_string(v);
  }
  void Text(std::string_view v) {
    Next();
    text_ += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  void Null() {
    Next();
    text_ += "NULL";
  }
  std::string Take() { return std::move(text_) + "}"; }

 private:
  void Next() { text_ += text_.size() == 1 ? "" : ","; }
  std::string text_ = "{";
};

// Calls fn(first, count) for the statements a multi-row write of n rows takes. SQLite
// steps a cached statement of a fixed size cheaply, so the rows go in statements of 32,
// then 16, 8, 4, 2 and 1 rows (at most six statement texts per kind, each prepared once
// per connection, and a few statements per batch); PostgreSQL pays a round trip per
// statement, so it takes as many rows as fit comfortably (500 rows of up to 10 values).
template <typename Fn>
bool ForEachStatementChunk(Dialect dialect, size_t n, Fn fn) {
  size_t i = 0;
  if (dialect == Dialect::kSqlite) {
    for (size_t size = 32; size > 0; size /= 2) {
      for (; i + size <= n; i += size) {
        if (!fn(i, size)) return false;
      }
    }
    return true;
  }
  for (; i < n; i += 500) {
    if (!fn(i, n - i < 500 ? n - i : size_t{500})) return false;
  }
  return true;
}

}  // namespace palvex
