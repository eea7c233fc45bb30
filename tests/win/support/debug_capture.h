// Captures the debugger output channel of the running machine the way debug viewers do:
// it owns the shared "DBWIN_BUFFER" and its two events, and collects every line written
// by OutputDebugStringA/W in this process while it runs.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

class DebugCapture {
 public:
  DebugCapture();   // starts capturing
  ~DebugCapture();  // stops
  // Lines written by this process so far, in order, as the channel carries them (narrow).
  std::vector<std::string> Lines();
  // Waits until a line equal to `line` has been captured; false after timeoutMs.
  bool WaitForLine(const std::string& line, DWORD timeoutMs);
  // Waits until `count` lines that start with `prefix` have been captured.
  bool WaitForPrefixCount(const std::string& prefix, size_t count, DWORD timeoutMs);
  void Clear();

 private:
  static DWORD WINAPI ReaderMain(LPVOID self);
  HANDLE bufferReady_ = nullptr;
  HANDLE dataReady_ = nullptr;
  HANDLE mapping_ = nullptr;
  const char* view_ = nullptr;
  HANDLE thread_ = nullptr;
  volatile LONG stop_ = 0;
  CRITICAL_SECTION lock_;
  std::vector<std::string> lines_;
};

// The four lines the reporter's StopWorker writes.
extern const char kInformMessage[];       // "inform thread to exit"
extern const char kNoThreadMessage[];     // "thread don't existed"
extern const char kAllReportedMessage[];  // "all reported ,just terminated"
extern const char kTooLongMessage[];      // "wait too long,Terminated Report"

// The StopWorker lines among `all`, in order.
std::vector<std::string> StopMessages(const std::vector<std::string>& all);

// Lines of `all` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& all, const std::string& prefix);
