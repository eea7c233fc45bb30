// A WinINet stand-in for the reporter's tests: it answers each call as WinINet would
// (a handle, or null / FALSE at the step a test makes fail), records every call with its
// arguments, and can hold a send for a while to keep a record in flight.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "report/http_api.h"

enum class FailStep { None, Open, Connect, OpenRequest, Send };

struct FakeHttp {
  // Set before use.
  FailStep fail = FailStep::None;
  DWORD sendMs = 0;            // how long a send takes
  bool randomSendMs = false;   // 0..sendMs, for stress runs
  // Bare mode, for runs that end the worker by force at arbitrary moments: the fake then
  // takes no lock and allocates nothing (a thread ended inside either would leave it held
  // for good, which is the fake's fault, not the reporter's); it only counts sends and
  // remembers the operation id of the last one.
  bool bare = false;
  volatile LONG bareSent = 0;
  volatile LONG bareLastOperId = 0;
  volatile LONG bareRequestOperId = 0;
  // Recorded.
  std::vector<std::string> calls;  // "open", "connect", "request", "send", "close:session" ...
  std::vector<std::string> objects;  // the object name of every opened request, in order
  std::vector<std::string> sentObjects;  // requests whose send completed
  std::wstring agent, server, user, password;
  DWORD accessType = 0, openFlags = 0, service = 0, connectFlags = 0, requestFlags = 0;
  INTERNET_PORT port = 0;
  std::string verb, version, referrer;
  bool proxyNull = false, bypassNull = false, acceptNull = false, headersNull = false, bodyNull = false;
  DWORD headersLength = 1, bodyLength = 1;
  DWORD_PTR connectContext = 1, requestContext = 1;
  LONG inSend = 0, maxInSend = 0;
};

// Installs the fake into g_httpApi for the life of the object.
class FakeHttpScope {
 public:
  FakeHttpScope();
  ~FakeHttpScope();
  FakeHttp& fake();
  std::vector<std::string> SentObjects();  // thread-safe copy
  std::vector<std::string> Calls();        // thread-safe copy of fake().calls
  size_t SentCount();
};
