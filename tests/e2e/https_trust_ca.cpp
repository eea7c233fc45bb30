// Trusts a test certificate authority inside the Wine prefix it runs in, and only there:
// adds the DER certificate to the machine's "Root" store of the prefix, after removing
// the authorities an earlier run added (same subject), so runs do not pile them up.
// Then checks that "localhost" resolves to 127.0.0.1, where the test server listens:
// WinINet connects to the first IPv4 address of the report host.
//
//   https_trust_ca.exe CA.der SUBJECT
//
// Exit status 0 when both are done; messages on standard output.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool ReadFileBytes(const wchar_t* path, std::vector<BYTE>& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD size = GetFileSize(file, nullptr);
  bytes.resize(size);
  DWORD got = 0;
  const bool ok = size != INVALID_FILE_SIZE && size > 0 && ReadFile(file, bytes.data(), size, &got, nullptr) && got == size;
  CloseHandle(file);
  return ok;
}

bool LocalhostIsLoopback() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool ok = false;
  if (getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found != nullptr) {
    const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ok = first->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    printf("localhost resolves to %s first\n", inet_ntoa(first->sin_addr));
    freeaddrinfo(found);
  } else {
    printf("localhost does not resolve to an IPv4 address\n");
  }
  WSACleanup();
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    printf("usage: https_trust_ca.exe CA.der SUBJECT\n");
    return 2;
  }
  std::vector<BYTE> der;
  if (!ReadFileBytes(argv[1], der)) {
    printf("cannot read %ls\n", argv[1]);
    return 1;
  }
  // The registry part of the machine's Root store: Wine's system Root store also holds the
  // host's authorities in memory, and changes made through it do not always reach the
  // registry, where every later process of the prefix reads them from.
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (root == nullptr) {
    printf("CertOpenStore(LOCAL_MACHINE Root registry) failed: %lu\n", GetLastError());
    return 1;
  }
  int removed = 0;
  for (int guard = 0; guard < 1000; guard++) {
    PCCERT_CONTEXT old = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, argv[2], nullptr);
    if (old == nullptr) break;
    if (!CertDeleteCertificateFromStore(old)) break;  // frees the context either way
    removed++;
  }
  const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(root, 0);
  if (!added) {
    printf("CertAddEncodedCertificateToStore failed: %lu\n", error);
    return 1;
  }
  printf("trusted %ls (removed %d earlier one(s))\n", argv[1], removed);
  return LocalhostIsLoopback() ? 0 : 1;
}
