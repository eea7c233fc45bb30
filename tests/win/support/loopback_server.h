// A small HTTP server on 127.0.0.1:80 inside the test process. It records the head of
// every request and answers as the test asks: at once, after a delay, with an error
// status, never (stall), or by resetting the connection. It stops with the object.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

enum class ServerMode { Answer, Delay, ErrorStatus, Stall, Reset };

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerMode mode = ServerMode::Answer, DWORD delayMs = 0);
  ~LoopbackServer();
  bool Listening() const { return listener_ != INVALID_SOCKET; }
  // Request heads received so far (request line and headers, up to the blank line).
  std::vector<std::string> Requests();
  bool WaitForRequests(size_t count, DWORD timeoutMs);
  // The request line ("GET /... HTTP/1.0") of each request.
  std::vector<std::string> RequestLines();

 private:
  static DWORD WINAPI AcceptMain(LPVOID self);
  static DWORD WINAPI ConnectionMain(LPVOID self);
  void Serve(SOCKET client);

  ServerMode mode_;
  DWORD delayMs_;
  SOCKET listener_ = INVALID_SOCKET;
  HANDLE acceptThread_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  CRITICAL_SECTION lock_;
  std::vector<std::string> requests_;
  std::vector<SOCKET> clients_;
  std::vector<HANDLE> threads_;
};

// Value of header `name` (case-insensitive) in a request head, or "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name);
