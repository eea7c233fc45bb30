// The server's pure parts: flag parsing, UTC times, admin query parameters, export text,
// statement texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "server/admin/api.h"
#include "server/options.h"
#include "server/store/sql.h"
#include "server/timefmt.h"

namespace palvex {
namespace {

// Records what it is asked to run.
class RecordingSession final : public SqlSession {
 public:
  Dialect dialect() const override { return Dialect::kSqlite; }
  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowFn&, std::string*) override {
    texts.push_back(sql);
    values.push_back(params.size());
    return true;
  }
  std::vector<std::string> texts;
  std::vector<size_t> values;
};

// A statement of `rows` rows of two values, through `shape`; `extra` adds a third value
// to the last row (a builder whose text would depend on more than the number of rows).
bool RunShaped(SqlSession* db, StatementShape* shape, int rows, bool extra, std::string* error) {
  // The builder is told 2 * rows values, but with `extra` the last row carries a third one, so for
  // rows = 2 it emits five values where four were announced.
  SqlText sql(Dialect::kSqlite, 2 * rows, shape);
  sql << "INSERT INTO t VALUES ";
  for (int i = 0; i < rows; ++i) {
    // A comma goes before every row except the first, so two rows give "(…),(…)".
    sql << (i ? ",(" : "(");
    sql.Int(i) << ",";
    sql.Text("x");
    if (extra && i == rows - 1) (sql << ",").Int(7);
    sql << ")";
  }
  // Run hands the text and its values to the session; with a shape, only the shape's first
  // statement builds the text.
  return sql.Run(db, error);
}

TEST(StatementShapes, TextMadeOnceThenOnlyValuesAndAMismatchIsRefused) {
  RecordingSession db;
  StatementShapes shapes;
  std::string error;
  // Both runs use the same kReports shape for two rows, so the second one should send exactly the
  // text the first one built.
  ASSERT_TRUE(RunShaped(&db, shapes.Find(StatementShapes::kReports, 2), 2, false, &error));
  ASSERT_TRUE(RunShaped(&db, shapes.Find(StatementShapes::kReports, 2), 2, false, &error));
  ASSERT_EQ(db.texts.size(), 2u);
  EXPECT_EQ(db.texts[0], "INSERT INTO t VALUES (?1,?2),(?3,?4)");
  EXPECT_EQ(db.texts[1], db.texts[0]);
  // Each run sent four values: two rows of two.
  EXPECT_EQ(db.values, (std::vector<size_t>{4, 4}));
  // Each size and kind has a shape of its own.
  ASSERT_TRUE(RunShaped(&db, shapes.Find(StatementShapes::kReports, 1), 1, false, &error));
  EXPECT_EQ(db.texts.back(), "INSERT INTO t VALUES (?1,?2)");
  // A new kCounts shape takes the text its first statement builds, five placeholders here, even
  // though the builder was told 2 * rows = 4.
  ASSERT_TRUE(RunShaped(&db, shapes.Find(StatementShapes::kCounts, 2), 2, true, &error));
  EXPECT_EQ(db.texts.back(), "INSERT INTO t VALUES (?1,?2),(?3,?4,?5)");
  // Values that do not fit the shape's text never reach the session.
  EXPECT_FALSE(RunShaped(&db, shapes.Find(StatementShapes::kReports, 2), 2, true, &error));
  EXPECT_NE(error.find("5 values instead of 4"), std::string::npos) << error;
  // Two reports runs, one single-row run and one counts run give 4; the refused run added nothing.
  EXPECT_EQ(db.texts.size(), 4u);
  // Beyond the sizes kept, every statement makes its own text.
  EXPECT_EQ(shapes.Find(StatementShapes::kReports, 33), nullptr);
}

TEST(IsoTime, FormatsMillisecondsTruncated) {
  // The argument is microseconds since the Unix epoch, so 0 is its first instant.
  EXPECT_EQ(FormatIsoMillis(0), "1970-01-01T00:00:00.000Z");
  // 2026-12-14T22:38:44.123456Z
  EXPECT_EQ(FormatIsoMillis(1797287924123456LL), "2026-12-14T22:38:44.123Z");
  EXPECT_EQ(FormatIsoMillis(951782400000000LL), "2000-02-29T00:00:00.000Z");  // leap day
  // 4102444799.999999 s keeps .999, not a rounded-up 2100-01-01, which shows the digits below a
  // millisecond are cut off.
  EXPECT_EQ(FormatIsoMillis(4102444799999999LL), "2099-12-31T23:59:59.999Z");
}

TEST(IsoTime, ParsesOnlyTheTwoForms) {
  // ok = false means ParseIsoUtc must return false; us is compared only when ok is true.
  struct Case {
    const char* text;
    bool ok;
    int64_t us;
  } cases[] = {
      {"2026-12-14T22:38:44Z", true, 1797287924000000LL},
      {"2026-12-14T22:38:44.123Z", true, 1797287924123000LL},
      {"1970-01-01T00:00:00Z", true, 0},
      {"2000-02-29T00:00:00Z", true, 951782400000000LL},
      {"2001-02-29T00:00:00Z", false, 0},  // not a leap year
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-00-01T00:00:00Z", false, 0},
      {"2026-04-31T00:00:00Z", false, 0},
      {"2026-12-14T24:00:00Z", false, 0},
      {"2026-12-14T23:60:00Z", false, 0},
      {"2026-12-14T23:59:60Z", false, 0},
      {"2026-12-14 22:38:44Z", false, 0},
      {"2026-12-14T22:38:44", false, 0},       // no zone
      {"2026-12-14T22:38:44+00:00", false, 0}, // only Z
      {"2026-12-14T22:38:44.12Z", false, 0},
      {"2026-12-14T22:38:44.1234Z", false, 0},
      {"2026-12-14", false, 0},
      {"1969-12-31T23:59:59Z", false, 0},
      {"+026-12-14T22:38:44Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // -1 is preset so that a successful parse that never writes us shows up as a mismatch.
    int64_t us = -1;
    EXPECT_EQ(ParseIsoUtc(c.text, &us), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(us, c.us) << c.text;
    }
  }
}

TEST(IsoTime, RoundTrips) {
  // Every value is a whole number of milliseconds, so formatting loses nothing and the parse must
  // return it exactly; the last one is 9999-12-31T23:59:59.999Z.
  for (int64_t us : {0LL, 1797287924123000LL, 951782399999000LL, 253402300799999000LL}) {
    int64_t back = -1;
    ASSERT_TRUE(ParseIsoUtc(FormatIsoMillis(us), &back)) << us;
    EXPECT_EQ(back, us);
  }
}

TEST(AdminQuery, FiltersAndFormat) {
  ReportFilter f;
  ExportFormat fmt;
  std::string error;
  // %3A decodes to ':'. 22:38:44 to midnight is 4876 s, so `to` is 1797287924 + 4876 = 1797292800
  // s plus 500 ms. A negative game_id is accepted.
  ASSERT_TRUE(ParseAdminQuery("format=csv&game_id=-7&from=2026-12-14T22%3A38%3A44Z&to=2026-12-15T00:00:00.500Z",
                              true, &f, &fmt, &error))
      << error;
  EXPECT_EQ(fmt, ExportFormat::kCsv);
  ASSERT_TRUE(f.game_id && f.from_us && f.to_us);
  EXPECT_EQ(*f.game_id, -7);
  EXPECT_EQ(*f.from_us, 1797287924000000LL);
  EXPECT_EQ(*f.to_us, 1797292800500000LL);

  // f and fmt still hold the first call's values, so this checks that an empty query resets every
  // filter and falls back to JSON.
  ASSERT_TRUE(ParseAdminQuery("", true, &f, &fmt, &error));
  EXPECT_EQ(fmt, ExportFormat::kJson);
  EXPECT_FALSE(f.game_id || f.from_us || f.to_us);
}

TEST(AdminQuery, RefusesBadParameters) {
  // Refused forms include empty values, signs, leading zeros, int32 overflow on either side,
  // repeated keys, unknown or differently cased keys, and broken percent escapes.
  const char* bad[] = {
      "format=xml", "format=", "game_id=", "game_id=abc", "game_id=2147483648", "game_id=-2147483649",
      "game_id=+1", "game_id=01", "game_id=1&game_id=2", "from=yesterday", "to=2026-12-14",
      "limit=5", "game_id=1%", "game_id=%4", "game_id=%zz", "Format=csv",
  };
  for (const char* q : bad) {
    ReportFilter f;
    ExportFormat fmt;
    std::string error;
    EXPECT_FALSE(ParseAdminQuery(q, true, &f, &fmt, &error)) << q;
    EXPECT_FALSE(error.empty()) << q;
    // The error must fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << q;
  }
  // The summary takes no format.
  ReportFilter f;
  std::string error;
  // With the flag false, format is an unknown parameter, and fmt may be null.
  EXPECT_FALSE(ParseAdminQuery("format=json", false, &f, nullptr, &error));
  // INT32_MAX itself is the largest game_id accepted.
  EXPECT_TRUE(ParseAdminQuery("game_id=2147483647", false, &f, nullptr, &error));
  EXPECT_EQ(*f.game_id, 2147483647);
}

TEST(Export, CsvAndJsonRows) {
  StoredReport a;
  a.id = 1;
  a.report.received_us = 1797287924123456LL;
  a.report.has_machine_id = true;
  a.report.machine_id = "00ab0f0123456789abcdef0123456789";
  a.report.game_id = 3;
  a.report.source_id = 7;
  a.report.oper_type = 1;
  a.report.oper_id = 2;
  a.report.result = 5;
  a.report.error_code = -6;
  a.report.oper_time = 4;
  // b differs from a only in id and in having no machine id.
  StoredReport b = a;
  b.id = 2;
  b.report.has_machine_id = false;
  b.report.machine_id.clear();

  std::string csv = ExportBegin(ExportFormat::kCsv);
  // The true flag marks the first page; the CSV header appears only once.
  ExportRows(ExportFormat::kCsv, {a, b}, true, &csv);
  csv += ExportEnd(ExportFormat::kCsv);
  // A missing machine id is an empty CSV field here and null in the JSON below.
  EXPECT_EQ(csv,
            "id,received_at,machine_id,game_id,source_id,oper_type,oper_id,result,error_code,oper_time\n"
            "1,2026-12-14T22:38:44.123Z,00ab0f0123456789abcdef0123456789,3,7,1,2,5,-6,4\n"
            "2,2026-12-14T22:38:44.123Z,,3,7,1,2,5,-6,4\n");

  // Two pages: the second continues the array.
  std::string json = ExportBegin(ExportFormat::kJson);
  ExportRows(ExportFormat::kJson, {a}, true, &json);
  // A later page (false) begins with a comma, so the two pages join into one array.
  ExportRows(ExportFormat::kJson, {b}, false, &json);
  json += ExportEnd(ExportFormat::kJson);
  EXPECT_EQ(json,
            "[{\"id\":1,\"received_at\":\"2026-12-14T22:38:44.123Z\",\"machine_id\":\"00ab0f0123456789abcdef0123456789\","
            "\"game_id\":3,\"source_id\":7,\"oper_type\":1,\"oper_id\":2,\"result\":5,\"error_code\":-6,\"oper_time\":4},"
            "{\"id\":2,\"received_at\":\"2026-12-14T22:38:44.123Z\",\"machine_id\":null,"
            "\"game_id\":3,\"source_id\":7,\"oper_type\":1,\"oper_id\":2,\"result\":5,\"error_code\":-6,\"oper_time\":4}]");
}

TEST(Summary, BucketFollowsTheSpan) {
  // Spans up to 3 hours inclusive get minute buckets, up to 7 days hours, and anything longer
  // days; each boundary is tested at its value and one microsecond past it.
  EXPECT_EQ(SummaryBucketUs(0), kMinuteUs);
  EXPECT_EQ(SummaryBucketUs(3 * kHourUs), kMinuteUs);
  EXPECT_EQ(SummaryBucketUs(3 * kHourUs + 1), kHourUs);
  EXPECT_EQ(SummaryBucketUs(7 * kDayUs), kHourUs);
  EXPECT_EQ(SummaryBucketUs(7 * kDayUs + 1), kDayUs);
}

TEST(Summary, JsonShape) {
  SummaryData s;
  // An empty summary still names a bucket, "day", and gives null for first, last and
  // raw_kept_since.
  EXPECT_EQ(SummaryJson(s),
            "{\"total\":0,\"distinct_machines\":0,\"distinct_machines_estimated\":false,\"first\":null,"
            "\"last\":null,\"games\":[],\"games_cut\":false,\"bucket\":\"day\",\"over_time\":[],"
            "\"other_games\":0,\"outcome\":[],\"outcome_cut\":false,\"top_errors\":[],\"raw_kept_since\":null}");
  s.total = 3;
  s.distinct_machines = 2;
  s.first_us = 0;
  s.last_us = 60000000;
  s.games = {1, 2};
  s.bucket_us = kMinuteUs;
  // Entries are {game_id, bucket start, count}; the JSON groups them into one points list per
  // game, in the given order.
  s.over_time = {{1, 0, 1}, {1, 60000000, 1}, {2, 0, 1}};
  // {oper_type, success, failure}.
  s.outcome = {{1, 2, 1}};
  s.top_errors = {{5, 1}};
  EXPECT_EQ(SummaryJson(s),
            "{\"total\":3,\"distinct_machines\":2,\"distinct_machines_estimated\":false,"
            "\"first\":\"1970-01-01T00:00:00.000Z\",\"last\":\"1970-01-01T00:01:00.000Z\",\"games\":[1,2],"
            "\"games_cut\":false,\"bucket\":\"minute\","
            "\"over_time\":[{\"game_id\":1,\"points\":[{\"t\":\"1970-01-01T00:00:00.000Z\",\"count\":1},"
            "{\"t\":\"1970-01-01T00:01:00.000Z\",\"count\":1}]},{\"game_id\":2,\"points\":"
            "[{\"t\":\"1970-01-01T00:00:00.000Z\",\"count\":1}]}],\"other_games\":0,"
            "\"outcome\":[{\"oper_type\":1,\"success\":2,\"failure\":1}],\"outcome_cut\":false,"
            "\"top_errors\":[{\"error_code\":5,\"count\":1}],\"raw_kept_since\":null}");
}

// What was cut is said: the "other" series (game_id null) after the top games, the flags,
// an estimate, and the time before which raw reports may be gone.
TEST(Summary, JsonSaysWhatWasCut) {
  SummaryData s;
  s.total = 9;
  s.distinct_machines = 7;
  s.distinct_estimated = true;
  s.first_us = 0;
  s.last_us = 0;
  s.games = {1};
  s.games_cut = true;
  s.bucket_us = kMinuteUs;
  s.over_time = {{1, 0, 4}};
  s.other_over_time = {{0, 5}};
  s.other_games = 1001;
  s.outcome_cut = true;
  s.raw_kept_since_us = kDayUs;
  // Only the fields that say what was cut are checked, so the JSON is parsed instead of compared
  // as text.
  nlohmann::json j = nlohmann::json::parse(SummaryJson(s));
  EXPECT_EQ(j["distinct_machines_estimated"], true);
  EXPECT_EQ(j["games_cut"], true);
  EXPECT_EQ(j["outcome_cut"], true);
  EXPECT_EQ(j["other_games"], 1001);
  // kDayUs after the epoch is 1970-01-02.
  EXPECT_EQ(j["raw_kept_since"], "1970-01-02T00:00:00.000Z");
  ASSERT_EQ(j["over_time"].size(), 2u);
  EXPECT_EQ(j["over_time"][0]["game_id"], 1);
  // The other_over_time series follows the named games as a series whose game_id is null.
  EXPECT_TRUE(j["over_time"][1]["game_id"].is_null());
  EXPECT_EQ(j["over_time"][1]["points"][0]["count"], 5);
}

TEST(Endpoint, Forms) {
  boost::asio::ip::tcp::endpoint e;
  std::string error;
  ASSERT_TRUE(ParseEndpoint("127.0.0.1:0", &e, &error));
  EXPECT_EQ(FormatEndpoint(e), "127.0.0.1:0");
  ASSERT_TRUE(ParseEndpoint("[::1]:8080", &e, &error));
  EXPECT_EQ(FormatEndpoint(e), "[::1]:8080");
  ASSERT_TRUE(ParseEndpoint("localhost:65535", &e, &error));
  // localhost is resolved to its IPv4 loopback address.
  EXPECT_EQ(FormatEndpoint(e), "127.0.0.1:65535");
  // Refused forms include a missing or out-of-range port, a port with letters, an unbracketed IPv6
  // address, other host names and a short IPv4 address.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:8o",
                          ":80", "example.com:80", "::1:80", "[::1]80", "[::1]", "1.2.3:80", "127.0.0.1:123456"}) {
    EXPECT_FALSE(ParseEndpoint(bad, &e, &error)) << bad;
  }
}

}  // namespace
}  // namespace palvex
