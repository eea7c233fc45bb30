#include "server/admin/api.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "server/store/columns.h"
#include "server/timefmt.h"

namespace palvex {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component ('+' is a space). False for a broken escape.
bool Decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool ParseInt32(const std::string& text, int32_t* value) {
  // Optional '-', then 1-10 digits; no '+', spaces or leading zeros beyond "0".
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (text.size() == i || text.size() - i > 10) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  if (text[i] == '0' && text.size() - i > 1) return false;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Machine identifiers are hex digits; anything else would be quoted.
void AppendCsvText(const std::string& text, std::string* out) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    *out += text;
    return;
  }
  *out += '"';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

// One row, column by column in the order of kReportColumns: CSV fields or JSON members.
void AppendRow(ExportFormat format, const StoredReport& s, std::string* out) {
  const Report& r = s.report;
  const bool csv = format == ExportFormat::kCsv;
  if (!csv) *out += '{';
  for (int i = 0; i < kReportColumnCount; ++i) {
    const ReportColumn& c = kReportColumns[i];
    if (i) *out += ',';
    if (!csv) {
      *out += '"';
      *out += c.key;
      *out += "\":";
    }
    switch (c.kind) {
      case ColumnKind::kId: *out += std::to_string(s.id); break;
      case ColumnKind::kTimeUs:
        if (!csv) *out += '"';
        *out += FormatIsoMillis(r.received_us);
        if (!csv) *out += '"';
        break;
      case ColumnKind::kText:
        if (csv) {
          if (r.has_machine_id) AppendCsvText(r.machine_id, out);
        } else {
          *out += r.has_machine_id ? nlohmann::json(r.machine_id).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace)
                                   : "null";
        }
        break;
      case ColumnKind::kInt32: *out += std::to_string(r.*c.field); break;
    }
  }
  *out += csv ? '\n' : '}';
}

}  // namespace

bool ParseAdminQuery(std::string_view query, bool allow_format, ReportFilter* filter,
                     ExportFormat* format, std::string* error) {
  *filter = ReportFilter();
  if (format) *format = ExportFormat::kJson;
  std::set<std::string> seen;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() : amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key, value;
    if (!Decode(part.substr(0, eq), &key) ||
        (eq != std::string_view::npos && !Decode(part.substr(eq + 1), &value))) {
      *error = "bad percent-encoding in the query";
      return false;
    }
    if (!seen.insert(key).second) {
      *error = "parameter '" + key + "' given twice";
      return false;
    }
    if (key == "game_id") {
      int32_t v;
      if (!ParseInt32(value, &v)) {
        *error = "game_id must be a 32-bit integer";
        return false;
      }
      filter->game_id = v;
    } else if (key == "from" || key == "to") {
      int64_t us;
      if (!ParseIsoUtc(value, &us)) {
        *error = key + " must be a UTC time like 2026-12-14T22:38:44Z";
        return false;
      }
      (key == "from" ? filter->from_us : filter->to_us) = us;
    } else if (key == "format" && allow_format) {
      if (value == "csv") {
        *format = ExportFormat::kCsv;
      } else if (value == "json") {
        *format = ExportFormat::kJson;
      } else {
        *error = "format must be csv or json";
        return false;
      }
    } else {
      std::string printable;
      for (char c : key) printable += (c >= 0x20 && c < 0x7f) ? c : '?';
      *error = "unknown parameter '" + printable + "'";
      return false;
    }
  }
  return true;
}

std::string ExportBegin(ExportFormat format) {
  if (format == ExportFormat::kJson) return "[";
  std::string header;
  for (const ReportColumn& c : kReportColumns) {
    if (!header.empty()) header += ',';
    header += c.key;
  }
  return header + "\n";
}

void ExportRows(ExportFormat format, const std::vector<StoredReport>& rows, bool first, std::string* out) {
  for (const StoredReport& r : rows) {
    if (format == ExportFormat::kJson && !first) *out += ',';
    first = false;
    AppendRow(format, r, out);
  }
}

std::string ExportEnd(ExportFormat format) { return format == ExportFormat::kCsv ? "" : "]"; }

std::string ExportCompleteLine(int64_t rows) { return "#palvex-export-complete," + std::to_string(rows) + "\n"; }

std::string SummaryJson(const SummaryData& s) {
  using json = nlohmann::ordered_json;
  json j;
  j["total"] = s.total;
  j["distinct_machines"] = s.distinct_machines;
  j["distinct_machines_estimated"] = s.distinct_estimated;
  j["first"] = s.first_us ? json(FormatIsoMillis(*s.first_us)) : json(nullptr);
  j["last"] = s.last_us ? json(FormatIsoMillis(*s.last_us)) : json(nullptr);
  j["games"] = s.games;
  j["games_cut"] = s.games_cut;
  j["bucket"] = s.bucket_us == kMinuteUs ? "minute" : s.bucket_us == kHourUs ? "hour" : "day";
  json over = json::array();
  for (size_t i = 0; i < s.over_time.size();) {
    int32_t game = s.over_time[i].game_id;
    json points = json::array();
    for (; i < s.over_time.size() && s.over_time[i].game_id == game; ++i) {
      points.push_back({{"t", FormatIsoMillis(s.over_time[i].bucket_start_us)}, {"count", s.over_time[i].count}});
    }
    over.push_back({{"game_id", game}, {"points", std::move(points)}});
  }
  if (!s.other_over_time.empty()) {
    json points = json::array();
    for (const auto& p : s.other_over_time) {
      points.push_back({{"t", FormatIsoMillis(p.bucket_start_us)}, {"count", p.count}});
    }
    over.push_back({{"game_id", nullptr}, {"points", std::move(points)}});
  }
  j["over_time"] = std::move(over);
  j["other_games"] = s.other_games;
  json outcome = json::array();
  for (const auto& o : s.outcome) {
    outcome.push_back({{"oper_type", o.oper_type}, {"success", o.success}, {"failure", o.failure}});
  }
  j["outcome"] = std::move(outcome);
  j["outcome_cut"] = s.outcome_cut;
  json errors = json::array();
  for (const auto& e : s.top_errors) errors.push_back({{"error_code", e.error_code}, {"count", e.count}});
  j["top_errors"] = std::move(errors);
  j["raw_kept_since"] = s.raw_kept_since_us ? json(FormatIsoMillis(*s.raw_kept_since_us)) : json(nullptr);
  return j.dump();
}

}  // namespace palvex
