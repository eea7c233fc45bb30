#include "support/loopback_server.h"

#include <ws2tcpip.h>

namespace {
struct Connection {
  LoopbackServer* server;
  SOCKET socket;
};
}  // namespace

LoopbackServer::LoopbackServer(ServerMode mode, DWORD delayMs) : mode_(mode), delayMs_(delayMs) {
  InitializeCriticalSection(&lock_);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    closesocket(s);
    return;
  }
  listener_ = s;
  acceptThread_ = CreateThread(nullptr, 0, AcceptMain, this, 0, nullptr);
}

LoopbackServer::~LoopbackServer() {
  SetEvent(stopEvent_);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  if (acceptThread_ != nullptr) {
    WaitForSingleObject(acceptThread_, 5000);
    CloseHandle(acceptThread_);
  }
  EnterCriticalSection(&lock_);
  for (SOCKET c : clients_) shutdown(c, SD_BOTH);
  std::vector<HANDLE> threads = threads_;
  LeaveCriticalSection(&lock_);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
  }
  CloseHandle(stopEvent_);
  DeleteCriticalSection(&lock_);
  WSACleanup();
}

DWORD WINAPI LoopbackServer::AcceptMain(LPVOID p) {
  LoopbackServer* self = static_cast<LoopbackServer*>(p);
  for (;;) {
    SOCKET c = accept(self->listener_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 0;  // listener closed: the server stops
    // A client that connects and never sends (or never closes) must not hold the server's
    // end: reading gives up after a while.
    DWORD timeoutMs = 3000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    Connection* conn = new Connection{self, c};
    EnterCriticalSection(&self->lock_);
    self->clients_.push_back(c);
    self->threads_.push_back(CreateThread(nullptr, 0, ConnectionMain, conn, 0, nullptr));
    LeaveCriticalSection(&self->lock_);
  }
}

DWORD WINAPI LoopbackServer::ConnectionMain(LPVOID p) {
  Connection* conn = static_cast<Connection*>(p);
  conn->server->Serve(conn->socket);
  delete conn;
  return 0;
}

void LoopbackServer::Serve(SOCKET client) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, n);
  }
  const size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) head.resize(end + 2);
  EnterCriticalSection(&lock_);
  requests_.push_back(head);
  LeaveCriticalSection(&lock_);

  const char ok[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nok";
  const char error[] =
      "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  switch (mode_) {
    case ServerMode::Answer:
      send(client, ok, sizeof ok - 1, 0);
      break;
    case ServerMode::Delay:
      if (WaitForSingleObject(stopEvent_, delayMs_) == WAIT_TIMEOUT) send(client, ok, sizeof ok - 1, 0);
      break;
    case ServerMode::ErrorStatus:
      send(client, error, sizeof error - 1, 0);
      break;
    case ServerMode::Stall:
      WaitForSingleObject(stopEvent_, INFINITE);
      break;
    case ServerMode::Reset: {
      linger l = {1, 0};  // close with RST
      setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
      break;
    }
  }
  if (mode_ != ServerMode::Reset) shutdown(client, SD_SEND);
  EnterCriticalSection(&lock_);
  for (SOCKET& c : clients_)
    if (c == client) c = INVALID_SOCKET;
  LeaveCriticalSection(&lock_);
  closesocket(client);
}

std::vector<std::string> LoopbackServer::Requests() {
  EnterCriticalSection(&lock_);
  std::vector<std::string> copy = requests_;
  LeaveCriticalSection(&lock_);
  return copy;
}

bool LoopbackServer::WaitForRequests(size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (Requests().size() < count) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(10);
  }
  return true;
}

std::vector<std::string> LoopbackServer::RequestLines() {
  std::vector<std::string> lines;
  for (const std::string& r : Requests()) lines.push_back(r.substr(0, r.find("\r\n")));
  return lines;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const size_t lineEnd = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, lineEnd - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && _strnicmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        colon == name.size()) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      return line.substr(v);
    }
    pos = lineEnd;
  }
  return "";
}
