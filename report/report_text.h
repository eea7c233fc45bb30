// Texts of the reporting subsystem: the report URL and the debug lines (portable).
#pragma once
#include <cstddef>
#include <cstdint>

#include "report/stat_record.h"

// Every formatted line and the URL are built in a buffer of this many wide characters,
// at most one less written.
const size_t kLineChars = 1024;

// Appends to a fixed wide buffer; what does not fit is cut, and the text stays
// terminated. Works like a bounded swprintf with %s and %d, without its locale and
// truncation quirks.
class WideLine {
 public:
  WideLine(wchar_t* buffer, size_t capacity);
  WideLine& Text(const wchar_t* text);  // null appends nothing
  WideLine& Ascii(const char* text);    // 7-bit text, one wide character per byte
  WideLine& Int(int32_t value);         // decimal, leading minus sign when negative
  size_t Length() const { return length_; }

 private:
  wchar_t* buffer_;
  size_t capacity_;
  size_t length_;
};

// The report URL (the request's object name) for one record and the reporter's machine
// id text (32 hex digits, or empty). Returns its length.
size_t FormatReportUrl(wchar_t* out, size_t capacity, const StatRecord& record,
                       const wchar_t* machineIdText);

// "Palvex:: szOperType:%s, ..." written by AddStatistic for every call.
size_t FormatArgumentsLine(wchar_t* out, size_t capacity, const wchar_t* const texts[7]);

// "Palvex::nTaskType:%d, ..." written by QueueReport for every queued record.
size_t FormatRecordLine(wchar_t* out, size_t capacity, const StatRecord& record);
