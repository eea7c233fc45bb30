/*
 * Collects the debugger output strings this process writes by listening on the named DBWIN buffer
 * and events. A reader thread marks the buffer free with buffer-ready, waits for data-ready, and
 * keeps the text only when the leading process id is this process's. It then marks the buffer free
 * again. Lines are stored under the critical section, and readers get copies through Lines().
 * Tests poll those copies with WaitForLine or WaitForPrefixCount, and StopMessages picks out the
 * reporter's four stop messages.
 */
#include "support/debug_capture.h"

DebugCapture::DebugCapture() {
  InitializeCriticalSection(&lock_);
  bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
  view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
  thread_ = CreateThread(nullptr, 0, ReaderMain, this, 0, nullptr);
}

DebugCapture::~DebugCapture() {
  // The reader checks stop_ at least every 50 ms, so this wait normally ends long before 5000 ms.
  // Only then are the view and events released.
  InterlockedExchange(&stop_, 1);
  WaitForSingleObject(thread_, 5000);
  CloseHandle(thread_);
  UnmapViewOfFile(view_);
  CloseHandle(mapping_);
  CloseHandle(dataReady_);
  CloseHandle(bufferReady_);
  DeleteCriticalSection(&lock_);
}

DWORD WINAPI DebugCapture::ReaderMain(LPVOID p) {
  DebugCapture* self = static_cast<DebugCapture*>(p);
  const DWORD me = GetCurrentProcessId();
  // Each message must be answered by setting this event again, as below, or no writer can put the
  // next one in the buffer.
  SetEvent(self->bufferReady_);
  while (InterlockedCompareExchange(&self->stop_, 0, 0) == 0) {
    if (WaitForSingleObject(self->dataReady_, 50) != WAIT_OBJECT_0) continue;
    DWORD pid;
    memcpy(&pid, self->view_, sizeof pid);
    // The first four bytes are the writer's process id. strnlen keeps the text within the 4092
    // bytes left in the view.
    std::string text(self->view_ + sizeof(DWORD), strnlen(self->view_ + sizeof(DWORD), 4096 - sizeof(DWORD)));
    if (pid == me) {
      EnterCriticalSection(&self->lock_);
      self->lines_.push_back(text);
      LeaveCriticalSection(&self->lock_);
    }
    SetEvent(self->bufferReady_);
  }
  return 0;
}

std::vector<std::string> DebugCapture::Lines() {
  EnterCriticalSection(&lock_);
  std::vector<std::string> copy = lines_;
  LeaveCriticalSection(&lock_);
  return copy;
}

void DebugCapture::Clear() {
  EnterCriticalSection(&lock_);
  lines_.clear();
  LeaveCriticalSection(&lock_);
}

bool DebugCapture::WaitForLine(const std::string& line, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    // The unsigned subtraction still gives the elapsed time when the tick count wraps.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(10);
  }
}

bool DebugCapture::WaitForPrefixCount(const std::string& prefix, size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (LinesStartingWith(Lines(), prefix).size() >= count) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(10);
  }
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : all)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

const char kInformMessage[] = "inform thread to exit";
const char kNoThreadMessage[] = "thread don't existed";
const char kAllReportedMessage[] = "all reported ,just terminated";
const char kTooLongMessage[] = "wait too long,Terminated Report";

std::vector<std::string> StopMessages(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const std::string& l : all)
    if (l == kInformMessage || l == kNoThreadMessage || l == kAllReportedMessage || l == kTooLongMessage)
      out.push_back(l);
  return out;
}
