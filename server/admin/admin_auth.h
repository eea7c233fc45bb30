// Who may use the admin address: HTTP Basic authentication (RFC 7617) against a file of
// "user:hash" lines, the hashes salted PBKDF2-HMAC-SHA256 (RFC 8018). The file is read
// once, at start; `palvex-server passwd FILE USER` writes it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace palvex {

// Iterations given to every new hash (OWASP's 2023 figure for PBKDF2-HMAC-SHA256): about
// a quarter of a second of one core per check, which is what makes a stolen file or a
// guessing client slow. Files may hold more, never fewer.
constexpr uint32_t kPasswordIterations = 600000;
// A larger count would make every check of that user take longer than a client waits.
constexpr uint32_t kMaxPasswordIterations = 10000000;
constexpr size_t kPasswordSaltBytes = 16;
constexpr size_t kPasswordHashBytes = 32;  // SHA-256's size: more would only cost time
constexpr size_t kMaxPasswordBytes = 1024;

// Standard base64 (RFC 4648 section 4) with padding; decoding accepts it without padding
// too and refuses anything else (spaces, the URL alphabet, bits left over).
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* bytes);

// A stored password: "pbkdf2-sha256$ITERATIONS$SALT_B64$HASH_B64".
struct PasswordHash {
  uint32_t iterations = 0;
  std::string salt, hash;  // raw bytes
};
std::string FormatPasswordHash(const PasswordHash& h);
// False with a one-line *error that never quotes the text (it may be a real hash).
bool ParsePasswordHash(std::string_view text, PasswordHash* out, std::string* error);
// A new hash of `password` with a random salt and kPasswordIterations. False only when
// the system's random source fails.
bool MakePasswordHash(std::string_view password, PasswordHash* out, std::string* error);
// Recomputes the hash of `password` with h's salt and iterations and compares the two in
// constant time.
bool PasswordMatches(std::string_view password, const PasswordHash& h);

// Letters, digits and . _ - @, 1 to 64 of them: no ':' (it ends the user in Basic
// credentials and in the file) and nothing a log line or a terminal would garble.
bool ValidUserName(std::string_view user);

// The lines of a credentials file: "user:hash" lines; empty lines and lines starting with
// '#' are kept as they are (so `passwd` does not drop an operator's comments).
struct CredentialsFile {
  struct Line {
    std::string text;  // the line as read, without its '\n'
    std::string user;  // empty for a comment or empty line
    PasswordHash hash;
  };
  std::vector<Line> lines;
};
// Parses the text of a credentials file. False with a one-line *error naming the line
// number and what is wrong (never the line itself). `require_user`: a file with no user
// at all is an error (it would lock everyone out); `passwd` starts from such a file.
bool ParseCredentialsFile(std::string_view text, bool require_user, CredentialsFile* out, std::string* error);

// Users and their hashes, checked against "Authorization" header values. Thread-safe.
class AdminCredentials {
 public:
  // Reads and checks FILE; null with a one-line *error (mentioning `flag` and the path).
  // *warning is set (else left empty) when any user may read or change the file.
  static std::unique_ptr<AdminCredentials> Load(const std::string& flag, const std::string& path,
                                                std::string* error, std::string* warning);
  // What checks a password against a stored hash: PasswordMatches, or a test's stand-in
  // that counts the iterations asked for instead of spending them.
  using Hasher = std::function<bool(std::string_view password, const PasswordHash& h)>;
  explicit AdminCredentials(const CredentialsFile& file, Hasher hasher = PasswordMatches);

  // True when `authorization` (a header value) is a credential that has already passed
  // Verify() in this process: no hashing, so the I/O threads may call it.
  bool KnownGood(std::string_view authorization) const;
  // The full check: parses "Basic base64(user:password)" and runs PBKDF2 (a quarter of a
  // second; call it off the I/O threads). A good credential is remembered for KnownGood.
  // Every check costs the iterations of the dearest user in the file, whoever is named
  // (an unknown user included), so timing does not tell which user names exist.
  bool Verify(std::string_view authorization);

 private:
  // At most this many remembered credentials; when full, all are forgotten (a rare slow
  // check more, instead of memory growing with every new password tried and accepted).
  static constexpr size_t kMaxRemembered = 1024;

  Hasher hasher_;
  std::map<std::string, PasswordHash> users_;
  PasswordHash decoy_;  // checked for unknown users: the dearest user's iterations
  mutable std::mutex mu_;
  // SHA-256 of accepted header values: the credentials themselves are not kept.
  std::set<std::string> remembered_;
};

// "Basic <base64>" (the scheme in any case) into user and password; false for another
// scheme, bad base64 or no ':'.
bool ParseBasicAuthorization(std::string_view header, std::string* user, std::string* password);

// Sets (adds or replaces) USER's password in FILE, keeping every other line; the file is
// written whole into a new file beside it (mode 0600) and renamed over it. False with a
// one-line *error; *usage_error tells a bad user name or a malformed existing file (the
// caller's fault) from a failed write.
bool SetPasswordInFile(const std::string& path, const std::string& user, std::string_view password,
                       std::string* error, bool* usage_error);

// `palvex-server passwd FILE USER` (args are what follows "passwd"): the password from
// stdin, asked twice without echo when stdin is a terminal, else the first line. Returns
// the exit code: 0 done, 2 bad use, 1 the file could not be written.
int RunPasswdCommand(const std::vector<std::string>& args);

}  // namespace palvex
