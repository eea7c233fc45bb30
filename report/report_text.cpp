#include "report/report_text.h"

#include "report/report_wire.h"

StatRecord MakeStatRecord(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime,
                          int32_t nRet, int32_t nErrcode, int32_t nSourceID) {
  StatRecord r;
  r.nBillField24 = kBillField24;
  r.nBillField25 = kBillField25;
  r.nTaskType = nTaskType;
  r.nOperID = nOperID;
  r.nRet = nRet;
  r.nGameID = nGameID;
  r.nSourceID = nSourceID;
  r.nOperTime = nOperTime;
  r.nErrcode = nErrcode;
  return r;
}

WideLine::WideLine(wchar_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity), length_(0) {
  if (capacity_ > 0) buffer_[0] = 0;
}

WideLine& WideLine::Text(const wchar_t* text) {
  if (text == nullptr || capacity_ == 0) return *this;
  while (*text != 0 && length_ + 1 < capacity_) buffer_[length_++] = *text++;
  buffer_[length_] = 0;
  return *this;
}

WideLine& WideLine::Ascii(const char* text) {
  if (text == nullptr || capacity_ == 0) return *this;
  while (*text != 0 && length_ + 1 < capacity_) buffer_[length_++] = static_cast<wchar_t>(*text++);
  buffer_[length_] = 0;
  return *this;
}

WideLine& WideLine::Int(int32_t value) {
  // Digits of the magnitude in 64 bits, so INT32_MIN needs no special case.
  wchar_t digits[12];
  size_t n = 0;
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  wchar_t text[13];
  size_t k = 0;
  if (value < 0) text[k++] = L'-';
  while (n > 0) text[k++] = digits[--n];
  text[k] = 0;
  return Text(text);
}

namespace {

int32_t RecordInt(const StatRecord& r, ReportParamField field) {
  switch (field) {
    case ReportParamField::kGameId: return r.nGameID;
    case ReportParamField::kSourceId: return r.nSourceID;
    case ReportParamField::kBill24: return r.nBillField24;
    case ReportParamField::kBill25: return r.nBillField25;
    case ReportParamField::kTaskType: return r.nTaskType;
    case ReportParamField::kOperId: return r.nOperID;
    case ReportParamField::kRet: return r.nRet;
    case ReportParamField::kOperTime: return r.nOperTime;
    case ReportParamField::kErrcode: return r.nErrcode;
    default: return 0;
  }
}

}  // namespace

// The wire table, parameter by parameter; values unescaped, as %s and %d write them.
size_t FormatReportUrl(wchar_t* out, size_t capacity, const StatRecord& r, const wchar_t* machineIdText) {
  WideLine line(out, capacity);
  line.Ascii(kReportPath);
  for (size_t i = 0; i < kReportParamCount; ++i) {
    const ReportParam& p = kReportParams[i];
    line.Ascii(i == 0 ? "?" : "&").Ascii(p.key).Ascii("=");
    switch (p.kind) {
      case ReportParamKind::kConstant:
        line.Int(p.value);
        break;
      case ReportParamKind::kMachineId:
        line.Text(machineIdText);
        break;
      case ReportParamKind::kRecordInt:
      case ReportParamKind::kRecordFixed:
        line.Int(RecordInt(r, p.field));
        break;
      case ReportParamKind::kRecordText:
        line.Text(p.field == ReportParamField::kBillText33 ? r.szBillField33 : r.szBillField34);
        break;
    }
  }
  return line.Length();
}

size_t FormatArgumentsLine(wchar_t* out, size_t capacity, const wchar_t* const t[7]) {
  WideLine line(out, capacity);
  line.Text(L"Palvex:: szOperType:").Text(t[0])
      .Text(L", szOperID:").Text(t[1])
      .Text(L", szGameID:").Text(t[2])
      .Text(L", szOpertime:").Text(t[3])
      .Text(L", szRet:").Text(t[4])
      .Text(L", szErrorcode:").Text(t[5])
      .Text(L", szSourceID:").Text(t[6]);
  return line.Length();
}

size_t FormatRecordLine(wchar_t* out, size_t capacity, const StatRecord& r) {
  WideLine line(out, capacity);
  line.Text(L"Palvex::nTaskType:").Int(r.nTaskType)
      .Text(L", nOperID:").Int(r.nOperID)
      .Text(L", nGameID:").Int(r.nGameID)
      .Text(L", nOperTime:").Int(r.nOperTime)
      .Text(L", nRet:").Int(r.nRet)
      .Text(L", nErrcode:").Int(r.nErrcode)
      .Text(L", nSourceID:").Int(r.nSourceID);
  return line.Length();
}
