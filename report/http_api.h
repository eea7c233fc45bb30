// The WinINet calls a report makes, behind one table so tests can answer for the
// platform (a failing open, a send that never returns) and record the closing order.
#pragma once
#include <windows.h>
#include <wininet.h>

struct HttpApi {
  HINTERNET(WINAPI* InternetOpenW)(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
  HINTERNET(WINAPI* InternetConnectW)(HINTERNET session, LPCWSTR server, INTERNET_PORT port, LPCWSTR user,
                                      LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context);
  HINTERNET(WINAPI* HttpOpenRequestA)(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version,
                                      LPCSTR referrer, LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
  BOOL(WINAPI* HttpSendRequestW)(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID body,
                                 DWORD bodyLength);
  BOOL(WINAPI* InternetCloseHandle)(HINTERNET handle);
};

// The table SendReport uses; it holds the real WinINet functions unless a test swapped it.
extern HttpApi g_httpApi;
extern const HttpApi kRealHttpApi;
