#include "server/ingest/report_validator.h"

#include <cstring>

namespace {

// A 32-bit signed integer exactly as %d writes it: an optional minus sign and decimal
// digits without leading zeros ("0" alone; never "-0", "+1", "007" or "").
bool ReadInt(const char* text, size_t length, int32_t* value) {
  if (length == 0 || length > kMaxIntChars) return false;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) {
    if (length == 1) return false;
    i = 1;
  }
  if (text[i] == '0' && (negative || length > 1)) return false;
  int64_t magnitude = 0;  // at most 11 digits: no overflow in 64 bits
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  const int64_t v = negative ? -magnitude : magnitude;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Empty, or exactly 32 lowercase hexadecimal digits.
bool ReadMachineId(const char* text, size_t length, ReportFields* f) {
  if (length == 0) {
    f->hasMachineId = false;
    f->machineId[0] = 0;
    return true;
  }
  if (length != kMachineIdDigits) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::memcpy(f->machineId, text, length);
  f->machineId[length] = 0;
  f->hasMachineId = true;
  return true;
}

int32_t* FieldSlot(ReportFields* f, ReportParamField field) {
  switch (field) {
    case ReportParamField::kGameId: return &f->gameId;
    case ReportParamField::kSourceId: return &f->sourceId;
    case ReportParamField::kTaskType: return &f->operType;
    case ReportParamField::kOperId: return &f->operId;
    case ReportParamField::kRet: return &f->result;
    case ReportParamField::kOperTime: return &f->operTime;
    case ReportParamField::kErrcode: return &f->errorCode;
    default: return nullptr;
  }
}

}  // namespace

bool ValidateReportQuery(const char* query, size_t length, ReportFields* out) {
  if (query == nullptr || out == nullptr || length > kMaxReportQueryLength) return false;
  ReportFields f = {};
  size_t pos = 0;
  for (size_t i = 0; i < kReportParamCount; ++i) {
    const ReportParam& p = kReportParams[i];
    if (i > 0) {
      if (pos == length || query[pos] != '&') return false;
      ++pos;
    }
    const size_t keyLength = std::strlen(p.key);
    if (length - pos <= keyLength || std::memcmp(query + pos, p.key, keyLength) != 0 ||
        query[pos + keyLength] != '=')
      return false;
    pos += keyLength + 1;

    size_t end = pos;
    while (end < length && query[end] != '&') ++end;
    const char* value = query + pos;
    const size_t valueLength = end - pos;
    pos = end;

    switch (p.kind) {
      case ReportParamKind::kConstant:
      case ReportParamKind::kRecordFixed: {
        int32_t v = 0;
        if (!ReadInt(value, valueLength, &v) || v != p.value) return false;
        break;
      }
      case ReportParamKind::kMachineId:
        if (!ReadMachineId(value, valueLength, &f)) return false;
        break;
      case ReportParamKind::kRecordInt: {
        int32_t* slot = FieldSlot(&f, p.field);
        if (slot == nullptr || !ReadInt(value, valueLength, slot)) return false;
        break;
      }
      case ReportParamKind::kRecordText:
        if (valueLength != 0) return false;
        break;
    }
  }
  if (pos != length) return false;
  *out = f;
  return true;
}
