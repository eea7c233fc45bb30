#include "report/report_text.h"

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

size_t FormatReportUrl(wchar_t* out, size_t capacity, const StatRecord& r, const wchar_t* machineIdText) {
  WideLine line(out, capacity);
  line.Text(L"/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41"
            L"&field1=-1&field2=-1&field3=-1&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1"
            L"&field9=-1&field10=-1&field11=-1&field12=")
      .Text(machineIdText)
      .Text(L"&field13=-1&field14=-1&field15=-1&field16=-1&field17=-1&field18=-1&field19=")
      .Int(r.nGameID)
      .Text(L"&field20=-1&field21=-1&field22=")
      .Int(r.nSourceID)
      .Text(L"&field23=-1&field24=")
      .Int(r.nBillField24)
      .Text(L"&field25=")
      .Int(r.nBillField25)
      .Text(L"&field26=")
      .Int(r.nTaskType)
      .Text(L"&field27=")
      .Int(r.nOperID)
      .Text(L"&field28=")
      .Int(r.nRet)
      .Text(L"&field29=")
      .Int(r.nOperTime)
      .Text(L"&field30=")
      .Int(r.nErrcode)
      .Text(L"&field31=-1&field32=-1&field33=")
      .Text(r.szBillField33)
      .Text(L"&field34=")
      .Text(r.szBillField34)
      .Text(L"&field35=-1&field36=-1&field37=-1&field38=-1&field39=-1&field40=-1&field41=-1");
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
