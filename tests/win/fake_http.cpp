/*
 * A fake of the five HTTP calls for tests. FakeHttpScope points g_httpApi at the fakes and
 * restores kRealHttpApi when it is destroyed. The fakes hand out fixed handles, record each call
 * and its arguments in the one global FakeHttp, and fail at the step named by fail with a set last
 * error. In bare mode they record nothing and only pass an operation id from request to send and
 * count sends. g_lock guards the vectors, and scalar fields are written without it.
 */
#include "fake_http.h"

#include <cstring>

namespace {
FakeHttp g_fake;
CRITICAL_SECTION g_lock;

// Distinct non-null handles. The fakes compare incoming handles with them to record a mismatched
// one, such as "connect:bad-session".
HINTERNET const kSession = reinterpret_cast<HINTERNET>(0x51);
HINTERNET const kConnection = reinterpret_cast<HINTERNET>(0x52);
HINTERNET const kRequest = reinterpret_cast<HINTERNET>(0x53);

// Returns the signed decimal after "&field27=" in the request object, or -999 if the object is
// null or has no marker. For example, "a&field27=-12&b" gives -12. Parsing stops at the first
// non-digit, so a marker with no digits gives 0.
LONG ParseOperId(const char* object) {
  const char* at = object != nullptr ? strstr(object, "&field27=") : nullptr;
  if (at == nullptr) return -999;
  // Skips the nine characters of "&field27=".
  at += 9;
  bool negative = *at == '-';
  if (negative) at++;
  LONG v = 0;
  while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
  return negative ? -v : v;
}

void Record(const std::string& call) {
  EnterCriticalSection(&g_lock);
  g_fake.calls.push_back(call);
  LeaveCriticalSection(&g_lock);
}

// Null strings are stored as "(null)" so a test can tell null from empty.
HINTERNET WINAPI FakeOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  if (g_fake.bare) return kSession;
  Record("open");
  g_fake.agent = agent != nullptr ? agent : L"(null)";
  g_fake.accessType = access;
  g_fake.proxyNull = proxy == nullptr;
  g_fake.bypassNull = bypass == nullptr;
  g_fake.openFlags = flags;
  if (g_fake.fail == FailStep::Open) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return nullptr;
  }
  return kSession;
}

HINTERNET WINAPI FakeConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, LPCWSTR user, LPCWSTR password,
                             DWORD service, DWORD flags, DWORD_PTR context) {
  if (g_fake.bare) return kConnection;
  Record(session == kSession ? "connect" : "connect:bad-session");
  g_fake.server = server != nullptr ? server : L"(null)";
  g_fake.port = port;
  g_fake.user = user != nullptr ? user : L"(null)";
  g_fake.password = password != nullptr ? password : L"(null)";
  g_fake.service = service;
  g_fake.connectFlags = flags;
  g_fake.connectContext = context;
  if (g_fake.fail == FailStep::Connect) {
    SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
    return nullptr;
  }
  return kConnection;
}

HINTERNET WINAPI FakeOpenRequest(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR referrer,
                                 LPCSTR* accept, DWORD flags, DWORD_PTR context) {
  if (g_fake.bare) {
    // Only one slot is kept, so the send picks up whichever request wrote last.
    InterlockedExchange(&g_fake.bareRequestOperId, ParseOperId(object));
    return kRequest;
  }
  Record(connection == kConnection ? "request" : "request:bad-connection");
  g_fake.verb = verb != nullptr ? verb : "(null)";
  g_fake.version = version != nullptr ? version : "(null)";
  g_fake.referrer = referrer != nullptr ? referrer : "(null)";
  g_fake.acceptNull = accept == nullptr;
  g_fake.requestFlags = flags;
  g_fake.requestContext = context;
  EnterCriticalSection(&g_lock);
  g_fake.objects.push_back(object != nullptr ? object : "(null)");
  LeaveCriticalSection(&g_lock);
  if (g_fake.fail == FailStep::OpenRequest) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  return kRequest;
}

BOOL WINAPI FakeSend(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID body, DWORD bodyLength) {
  if (g_fake.bare) {
    // When sendMs is set, the delay is scrambled from the tick count into the range 0..sendMs.
    const DWORD ms = g_fake.sendMs > 0 ? (GetTickCount() * 2654435761u >> 7) % (g_fake.sendMs + 1) : 0;
    if (ms > 0) Sleep(ms);
    InterlockedExchange(&g_fake.bareLastOperId, g_fake.bareRequestOperId);
    InterlockedIncrement(&g_fake.bareSent);
    return TRUE;
  }
  Record(request == kRequest ? "send" : "send:bad-request");
  g_fake.headersNull = headers == nullptr;
  g_fake.headersLength = headersLength;
  g_fake.bodyNull = body == nullptr;
  g_fake.bodyLength = bodyLength;
  // inSend counts sends in progress, and maxInSend keeps the highest overlap seen, so a test can
  // check concurrency.
  const LONG now = InterlockedIncrement(&g_fake.inSend);
  if (now > g_fake.maxInSend) g_fake.maxInSend = now;
  DWORD ms = g_fake.sendMs;
  if (g_fake.randomSendMs && ms > 0) ms = static_cast<DWORD>(GetTickCount() * 2654435761u >> 7) % (ms + 1);
  if (ms > 0) Sleep(ms);
  InterlockedDecrement(&g_fake.inSend);
  // The failure is checked after the delay, so a failed send still counts toward maxInSend but is
  // never added to sentObjects.
  if (g_fake.fail == FailStep::Send) {
    SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
    return FALSE;
  }
  EnterCriticalSection(&g_lock);
  // A send is credited with the most recent request object, or an empty string if none was opened.
  g_fake.sentObjects.push_back(g_fake.objects.empty() ? "" : g_fake.objects.back());
  LeaveCriticalSection(&g_lock);
  return TRUE;
}

BOOL WINAPI FakeClose(HINTERNET handle) {
  if (g_fake.bare) return TRUE;
  if (handle == kSession) Record("close:session");
  else if (handle == kConnection) Record("close:connection");
  else if (handle == kRequest) Record("close:request");
  else Record("close:unknown");
  return TRUE;
}
}  // namespace

FakeHttpScope::FakeHttpScope() {
  InitializeCriticalSection(&g_lock);
  // Resets every record so nothing from an earlier scope carries over.
  g_fake = FakeHttp();
  g_httpApi = HttpApi{FakeOpen, FakeConnect, FakeOpenRequest, FakeSend, FakeClose};
}

FakeHttpScope::~FakeHttpScope() {
  g_httpApi = kRealHttpApi;
  DeleteCriticalSection(&g_lock);
}

FakeHttp& FakeHttpScope::fake() { return g_fake; }

// The copy is made under the lock, so the caller gets a stable list while sends on other threads
// keep appending.
std::vector<std::string> FakeHttpScope::SentObjects() {
  EnterCriticalSection(&g_lock);
  std::vector<std::string> copy = g_fake.sentObjects;
  LeaveCriticalSection(&g_lock);
  return copy;
}

size_t FakeHttpScope::SentCount() { return SentObjects().size(); }

std::vector<std::string> FakeHttpScope::Calls() {
  EnterCriticalSection(&g_lock);
  std::vector<std::string> copy = g_fake.calls;
  LeaveCriticalSection(&g_lock);
  return copy;
}
