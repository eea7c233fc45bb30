// SendReport: one record, one GET request to the statistics server, fire and forget.
#include <windows.h>
#include <wininet.h>

#include <cwchar>

#include "report/http_api.h"
#include "report/report_settings.h"
#include "report/report_text.h"
#include "report/statistic.h"

namespace {
const wchar_t kUserAgent[] = L"Vemrix";
#if PALVEX_REPORT_HTTPS
// TLS on the standard port. WinINet checks the server's certificate chain and host name;
// a handshake or certificate it rejects fails the send like any other failure, so no
// flag that ignores certificate errors is ever set.
const INTERNET_PORT kServerPort = INTERNET_DEFAULT_HTTPS_PORT;
const DWORD kRequestFlags = INTERNET_FLAG_SECURE;
#else
const INTERNET_PORT kServerPort = 80;
const DWORD kRequestFlags = 0;
#endif
}  // namespace

// Every WinINet call is marked (MarkNetworkCalls), and nothing else: the debug output
// between them is where a forced end could leave the heap locked.
int CStatistic::SendReport(const StatRecord& record, LONG generation) {
  wchar_t url[kLineChars] = {};
  wchar_t line[kLineChars] = {};
  int result = 0;

  MarkNetworkCalls(generation, 1);
  HINTERNET session = g_httpApi.InternetOpenW(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  HINTERNET connection = nullptr;
  if (session != nullptr) {
    connection = g_httpApi.InternetConnectW(session, PALVEX_REPORT_SERVER_HOST, kServerPort, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    if (connection == nullptr) g_httpApi.InternetCloseHandle(session);
  }
  MarkNetworkCalls(generation, 0);
  if (session == nullptr) {
    OutputDebugStringW(L"[CStatistic] InternetOpen Failed!");
    return 0;
  }
  if (connection == nullptr) {
    OutputDebugStringW(L"[CStatistic] InternetConnect Failed! ");
    return 0;
  }

  const size_t urlLength = FormatReportUrl(url, kLineChars, record, m_machineIdText);
  WideLine(line, kLineChars).Text(L"Palvex::").Text(url);
  OutputDebugStringW(line);

  // The URL is ASCII, so the narrowed text has one byte per character. The buffer is on
  // the stack, twice the URL's size as the platform may need it.
  char narrow[2 * kLineChars] = {};
  const int urlChars = static_cast<int>(urlLength) + 1;
  WideCharToMultiByte(CP_THREAD_ACP, 0, url, urlChars, narrow, 2 * urlChars, nullptr, nullptr);

  MarkNetworkCalls(generation, 1);
  HINTERNET request = g_httpApi.HttpOpenRequestA(connection, "GET", narrow, "HTTP/1.0", PALVEX_REPORT_REFERRER,
                                                 nullptr, kRequestFlags, 0);
  // Any answer the client accepts counts; the response is never read.
  if (request != nullptr && g_httpApi.HttpSendRequestW(request, nullptr, 0, nullptr, 0)) result = 1;
  if (request != nullptr) g_httpApi.InternetCloseHandle(request);
  g_httpApi.InternetCloseHandle(connection);
  g_httpApi.InternetCloseHandle(session);
  MarkNetworkCalls(generation, 0);

  if (request == nullptr) {
    OutputDebugStringW(L"[CStatistic] HttpOpenRequest Failed! ");
  } else if (result == 0) {
    OutputDebugStringW(L"[CStatistic] HttpSendRequest Failed! ");
  }
  return result;
}
