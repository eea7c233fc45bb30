// The platform's own cost of the reports in the drain benchmark: the exact WinINet
// sequence the plug-in's worker runs for one report (InternetOpenW, InternetConnectW,
// HttpOpenRequestA, HttpSendRequestW, InternetCloseHandle on request, connection and
// session), repeated for COUNT reports in a plain loop, with a URL of the same shape and
// length as the plug-in's (operation type 9 tells its requests apart).
//
// The loop runs on a thread the program starts, as the plug-in's worker does, not on the
// main thread: under Wine the same loop ran measurably slower on a process's main thread
// on the benchmark machine (about 0.9 ms per report, median of ten paired runs under
// wine64), which would have made the plug-in look cheaper than it is.
//
//   drain_bare.exe COUNT [https]
//
// With "https" it does what the HTTPS build's worker does: host "localhost", port 443 and
// INTERNET_FLAG_SECURE on the request (bench/run_tls.sh).
//
// Prints one line: "start <FILETIME ticks> elapsed_us <loop time> failed <n>". The start
// is the system time just before the thread is started (the collector's clock), the
// elapsed time is measured with QueryPerformanceCounter until the thread has ended.
#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int g_count = 200;
int g_failed = 0;
const wchar_t* g_host = L"127.0.0.1";
INTERNET_PORT g_port = 80;
DWORD g_requestFlags = 0;

DWORD WINAPI Loop(void*) {
  // Same fixed text as a report, field12 holding 32 hexadecimal digits like a machine
  // identifier, the same kind of values in the other fields.
  const char* const format =
      "/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field1=-1&field2=-1&field3=-1"
      "&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1&field9=-1&field10=-1&field11=-1"
      "&field12=0123456789abcdef0123456789abcdef&field13=-1&field14=-1&field15=-1&field16=-1&field17=-1"
      "&field18=-1&field19=%d&field20=-1&field21=-1&field22=%d&field23=-1&field24=%d&field25=%d"
      "&field26=%d&field27=%d&field28=%d&field29=%d&field30=%d&field31=-1&field32=-1&field33=&field34="
      "&field35=-1&field36=-1&field37=-1&field38=-1&field39=-1&field40=-1&field41=-1";
  int failed = 0;
  for (int i = 0; i < g_count; i++) {
    char url[1024];
    snprintf(url, sizeof url, format, 2001, 7, 40018, 2015032501, 9, 1000 + i, 0, 1718000000, 0);
    HINTERNET session = InternetOpenW(L"Vemrix", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session == nullptr) { failed++; continue; }
    HINTERNET connection =
        InternetConnectW(session, g_host, g_port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (connection == nullptr) { failed++; InternetCloseHandle(session); continue; }
    HINTERNET request = HttpOpenRequestA(connection, "GET", url, "HTTP/1.0", "http://127.0.0.1/", nullptr, g_requestFlags, 0);
    if (request == nullptr || !HttpSendRequestW(request, nullptr, 0, nullptr, 0)) failed++;
    if (request != nullptr) InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
  }
  g_failed = failed;
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  g_count = argc > 1 ? atoi(argv[1]) : 200;
  if (argc > 2 && strcmp(argv[2], "https") == 0) {
    g_host = L"localhost";
    g_port = INTERNET_DEFAULT_HTTPS_PORT;
    g_requestFlags = INTERNET_FLAG_SECURE;
  }
  LARGE_INTEGER frequency, t0, t1;
  QueryPerformanceFrequency(&frequency);
  FILETIME start;
  GetSystemTimePreciseAsFileTime(&start);
  QueryPerformanceCounter(&t0);
  HANDLE thread = CreateThread(nullptr, 0, Loop, nullptr, 0, nullptr);
  if (thread == nullptr) {
    printf("CreateThread failed: %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  QueryPerformanceCounter(&t1);
  const unsigned long long ticks = (static_cast<unsigned long long>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
  const double elapsedUs = (t1.QuadPart - t0.QuadPart) * 1e6 / frequency.QuadPart;
  printf("start %llu elapsed_us %.1f failed %d\n", ticks, elapsedUs, g_failed);
  return g_failed == 0 ? 0 : 1;
}
