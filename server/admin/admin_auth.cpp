/*
 * Implements the admin login: base64, PBKDF2-HMAC-SHA256 password hashes in a `$`-separated text
 * form, a parser for a file of user:hash lines, a checker of Basic Authorization headers, and the
 * command that sets a password in that file. Load reads and parses the file into AdminCredentials.
 * Its Verify decodes a header and runs the hasher against the named user's hash or a decoy, then
 * records a SHA-256 of each accepted header so KnownGood can answer later without hashing; that
 * set is the only state shared under mu_. The passwd path goes RunPasswdCommand, then
 * SetPasswordInFile, which parses the existing file, replaces or appends one line and renames a
 * fresh copy over the old file.
 */
#include "server/admin/admin_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace palvex {

namespace {

// The first `$`-separated field of every stored hash; ParsePasswordHash refuses any other.
constexpr char kScheme[] = "pbkdf2-sha256";
// Indexed by a 6-bit value; Base64Value is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Larger salts are accepted (another tool may make them); this keeps a line short.
constexpr size_t kMaxSaltBytes = 64;
// A credentials file is a handful of lines; anything this big is not one.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

// Inverse of kAlphabet: 'A' gives 0, 'a' 26, '0' 52. Anything else gives -1, including '=', space
// and the URL alphabet's '-' and '_', which makes Base64Decode refuse them.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Raw digest bytes (32 for SHA-256), not hex; used as the key of remembered headers.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// False for empty text, so an empty iterations field fails; no sign or space passes.
bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// On failure *error_number holds an errno value: the open's own (ENOENT for a missing file, which
// SetPasswordInFile treats as empty text), EIO for a read error, EFBIG past kMaxFileBytes. *text
// is left unset on an open or read failure.
bool ReadWholeFile(const std::string& path, std::string* text, int* error_number) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error_number = errno;
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    *error_number = EIO;
    return false;
  }
  *text = buffer.str();
  if (static_cast<std::streamsize>(text->size()) > kMaxFileBytes) {
    *error_number = EFBIG;
    return false;
  }
  return true;
}

}  // namespace

// Every 3 bytes become 4 characters; a tail of 1 or 2 bytes becomes 2 or 3 characters padded with
// '=' to 4. Example: "ab" (0x61 0x62) gives v = 0x616200, whose 6-bit groups 24, 22, 8 give
// "YWI=".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each character adds 6 bits to bits, and once 8 or more are pending the top byte is emitted, so
// count stays below 8. Older bits shifting off the top of the uint32 do no harm, since only those
// below count+8 are read. *bytes is cleared first and may hold a partial result on failure.
bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  // Padding only at the end, and only as much as makes whole groups of four.
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  size_t padding = text.size() - end;
  // Examples: "YWI" decodes like "YWI=". "YWI==" is refused, since its length 5 is not a multiple
  // of 4. "Y" is refused, since one character carries only 6 bits, too few for a byte.
  if (padding > 2 || (padding && text.size() % 4 != 0) || end % 4 == 1) return false;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return false;
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // The bits left over after the last whole byte must be zero: otherwise two texts would
  // decode to the same bytes.
  return (bits & ((1u << count) - 1)) == 0;
}

// Inverse of ParsePasswordHash for values in its ranges. With 16 salt bytes and 32 hash bytes, the
// two base64 fields are 24 and 44 characters.
std::string FormatPasswordHash(const PasswordHash& h) {
  return std::string(kScheme) + "$" + std::to_string(h.iterations) + "$" + Base64Encode(h.salt) + "$" +
         Base64Encode(h.hash);
}

// Splits on every '$'. A fifth field or a missing one fails the count, and an empty field fails a
// later check.
bool ParsePasswordHash(std::string_view text, PasswordHash* out, std::string* error) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t dollar = text.find('$', pos);
    parts.push_back(text.substr(pos, dollar == std::string_view::npos ? std::string_view::npos : dollar - pos));
    if (dollar == std::string_view::npos) break;
    pos = dollar + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) {
    *error = std::string("the hash is not ") + kScheme + "$ITERATIONS$SALT$HASH";
    return false;
  }
  // Digits only, no leading zero and at most 9 digits, so stoul cannot throw or overflow before
  // the range test. "0600000" is refused even though its value is the minimum.
  if (!AllDigits(parts[1]) || parts[1][0] == '0' || parts[1].size() > 9 ||
      std::stoul(std::string(parts[1])) < kPasswordIterations ||
      std::stoul(std::string(parts[1])) > kMaxPasswordIterations) {
    *error = "the iteration count must be from " + std::to_string(kPasswordIterations) + " to " +
             std::to_string(kMaxPasswordIterations);
    return false;
  }
  PasswordHash h;
  h.iterations = static_cast<uint32_t>(std::stoul(std::string(parts[1])));
  // The salt may run from kPasswordSaltBytes to kMaxSaltBytes. The hash must be exactly
  // kPasswordHashBytes, because PasswordMatches derives as many bytes as the stored hash holds.
  if (!Base64Decode(parts[2], &h.salt) || h.salt.size() < kPasswordSaltBytes || h.salt.size() > kMaxSaltBytes) {
    *error = "the salt must be base64 of " + std::to_string(kPasswordSaltBytes) + " to " +
             std::to_string(kMaxSaltBytes) + " bytes";
    return false;
  }
  if (!Base64Decode(parts[3], &h.hash) || h.hash.size() != kPasswordHashBytes) {
    *error = "the hash must be base64 of " + std::to_string(kPasswordHashBytes) + " bytes";
    return false;
  }
  *out = std::move(h);
  return true;
}

// Always uses the minimum count, kPasswordIterations, and a fresh salt from RAND_bytes. *out is
// written only on success.
bool MakePasswordHash(std::string_view password, PasswordHash* out, std::string* error) {
  PasswordHash h;
  h.iterations = kPasswordIterations;
  h.salt.resize(kPasswordSaltBytes);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(h.salt.data()), static_cast<int>(h.salt.size())) != 1) {
    *error = "no random bytes for the salt";
    return false;
  }
  h.hash.resize(kPasswordHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(h.salt.data()), static_cast<int>(h.salt.size()),
                        static_cast<int>(h.iterations), EVP_sha256(), static_cast<int>(h.hash.size()),
                        reinterpret_cast<unsigned char*>(h.hash.data())) != 1) {
    *error = "PBKDF2 failed";
    return false;
  }
  *out = std::move(h);
  return true;
}

bool PasswordMatches(std::string_view password, const PasswordHash& h) {
  // Refuses an overlong password before paying for PBKDF2. It also refuses an empty stored hash,
  // which would otherwise compare zero bytes and match any password.
  if (password.size() > kMaxPasswordBytes || h.hash.empty()) return false;
  std::string computed(h.hash.size(), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(h.salt.data()), static_cast<int>(h.salt.size()),
                        static_cast<int>(h.iterations), EVP_sha256(), static_cast<int>(computed.size()),
                        reinterpret_cast<unsigned char*>(computed.data())) != 1) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first differing byte is.
  return CRYPTO_memcmp(computed.data(), h.hash.data(), computed.size()) == 0;
}

bool ValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Reads line by line, numbering from 1 for messages; a last line without '\n' is still read, and
// empty text gives no lines. Every line, comment or not, goes into lines, so a rewrite reproduces
// it. The first bad line stops the parse, and *out is set only when all lines pass.
bool ParseCredentialsFile(std::string_view text, bool require_user, CredentialsFile* out, std::string* error) {
  CredentialsFile file;
  std::set<std::string> users;
  size_t pos = 0, number = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    ++number;
    CredentialsFile::Line entry;
    // The text keeps the '\r' that is stripped below, so SetPasswordInFile writes untouched lines
    // back byte for byte.
    entry.text = std::string(line);
    // A file saved by a Windows editor.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only a '#' in the first column starts a comment. A line of only spaces is not empty and
    // fails for having no ':'.
    if (!line.empty() && line[0] != '#') {
      size_t colon = line.find(':');
      std::string why;
      if (colon == std::string_view::npos) {
        *error = "line " + std::to_string(number) + ": expected USER:HASH";
        return false;
      }
      // The user ends at the first ':'; everything after it must be a whole hash.
      entry.user = std::string(line.substr(0, colon));
      if (!ValidUserName(entry.user)) {
        *error = "line " + std::to_string(number) + ": a user name is 1-64 letters, digits, '.', '_', '-' or '@'";
        return false;
      }
      if (!ParsePasswordHash(line.substr(colon + 1), &entry.hash, &why)) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
      }
      // Duplicate names are refused. Otherwise users_ would keep only the last one, and
      // SetPasswordInFile would rewrite both lines.
      if (!users.insert(entry.user).second) {
        *error = "line " + std::to_string(number) + ": user '" + entry.user + "' given twice";
        return false;
      }
    }
    file.lines.push_back(std::move(entry));
  }
  if (require_user && users.empty()) {
    *error = "no USER:HASH line (palvex-server passwd FILE USER makes one)";
    return false;
  }
  *out = std::move(file);
  return true;
}

// Reads, parses with require_user, then checks the mode. The warning never stops the load, and a
// failing stat skips the check.
std::unique_ptr<AdminCredentials> AdminCredentials::Load(const std::string& flag, const std::string& path,
                                                         std::string* error, std::string* warning) {
  std::string text;
  int error_number = 0;
  if (!ReadWholeFile(path, &text, &error_number)) {
    *error = flag + ": cannot read '" + path + "': " + std::strerror(error_number);
    return nullptr;
  }
  CredentialsFile file;
  std::string why;
  if (!ParseCredentialsFile(text, true, &file, &why)) {
    *error = flag + ": '" + path + "' " + why;
    return nullptr;
  }
  // Any user at all, not the group: a service that drops to its own user reads the file
  // through its group (root:palvex, 0640), which is as it should be.
  struct stat st;
  // 007 masks the other-users bits: mode 0644 leaves 4 and warns, while 0640 leaves 0 and does
  // not.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 007) != 0) {
    *warning = flag + ": '" + path + "' can be read or changed by any user (chmod o-rwx it)";
  }
  return std::make_unique<AdminCredentials>(file);
}

// Only lines with a user enter users_. The decoy's count is the largest of kPasswordIterations and
// the users' counts: users at 600000 and 1200000 give 1200000.
AdminCredentials::AdminCredentials(const CredentialsFile& file, Hasher hasher) : hasher_(std::move(hasher)) {
  for (const CredentialsFile::Line& line : file.lines) {
    if (!line.user.empty()) users_[line.user] = line.hash;
  }
  // Every check costs what the dearest user's check costs: an unknown user is checked
  // against the decoy with that count, a known user with fewer is made up to it (see
  // Verify). Taking any one user's count instead would time unknown users apart from those
  // whose counts differ from it, whenever the file's counts differ. The decoy matches no
  // password in practice (a hash of zeros).
  decoy_.iterations = kPasswordIterations;
  for (const auto& [user, hash] : users_) decoy_.iterations = std::max(decoy_.iterations, hash.iterations);
  decoy_.salt.assign(kPasswordSaltBytes, '\0');
  decoy_.hash.assign(kPasswordHashBytes, '\0');
}

// Hashes before taking the lock. The key is the exact header value, so the same credential with
// other spacing or another case of "Basic" is a different key and must go through Verify.
bool AdminCredentials::KnownGood(std::string_view authorization) const {
  std::string digest = Sha256(authorization);
  std::lock_guard<std::mutex> lock(mu_);
  return remembered_.count(digest) != 0;
}

// users_ and decoy_ are only read after construction and need no lock; only remembered_ is guarded
// by mu_.
bool AdminCredentials::Verify(std::string_view authorization) {
  std::string user, password;
  if (!ParseBasicAuthorization(authorization, &user, &password)) return false;
  auto it = users_.find(user);
  bool known = it != users_.end();
  // The hasher runs before known is tested, so an unknown user still pays a full decoy check whose
  // result `&& known` then discards.
  bool ok = hasher_(password, known ? it->second : decoy_) && known;
  // Example: with the decoy at 1200000 and this user at 600000, a second call with 600000
  // iterations brings the total to 1200000, the same as an unknown user's.
  if (known && it->second.iterations < decoy_.iterations) {
    // The rest of the dearest user's cost, its result unused: a cheaper user answers no
    // sooner than an unknown one.
    PasswordHash rest = decoy_;
    rest.iterations = decoy_.iterations - it->second.iterations;
    hasher_(password, rest);
  }
  if (ok) {
    std::string digest = Sha256(authorization);
    std::lock_guard<std::mutex> lock(mu_);
    // Reaching kMaxRemembered drops every entry before the new one goes in, so the set never holds
    // more than kMaxRemembered.
    if (remembered_.size() >= kMaxRemembered) remembered_.clear();
    remembered_.insert(std::move(digest));
  }
  return ok;
}

// Needs "basic" in any case with a space right after it; further spaces around the token are
// trimmed. "Basic" alone fails the size test. The password keeps any later ':', so "a:b:c" gives
// user "a" and password "b:c". The user name is not checked here: Verify simply finds no such
// user.
bool ParseBasicAuthorization(std::string_view header, std::string* user, std::string* password) {
  constexpr std::string_view kBasic = "basic";
  if (header.size() <= kBasic.size() || header[kBasic.size()] != ' ') return false;
  for (size_t i = 0; i < kBasic.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBasic[i]) return false;
  }
  std::string_view token = header.substr(kBasic.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  std::string decoded;
  if (!Base64Decode(token, &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

// *usage_error starts true and is cleared once the name and the existing file pass. Later failures
// (random source, hashing, writing) then report as not the caller's fault.
bool SetPasswordInFile(const std::string& path, const std::string& user, std::string_view password,
                       std::string* error, bool* usage_error) {
  *usage_error = true;
  if (!ValidUserName(user)) {
    *error = "a user name is 1-64 letters, digits, '.', '_', '-' or '@'";
    return false;
  }
  std::string text;
  int error_number = 0;
  // A missing file counts as empty text, and the parse without require_user lets this create the
  // first user.
  if (!ReadWholeFile(path, &text, &error_number) && error_number != ENOENT) {
    *error = "cannot read '" + path + "': " + std::strerror(error_number);
    return false;
  }
  CredentialsFile file;
  std::string why;
  if (!ParseCredentialsFile(text, false, &file, &why)) {
    // Rewriting a file we cannot read correctly could drop someone's line.
    *error = "'" + path + "' " + why + "; nothing changed";
    return false;
  }
  *usage_error = false;
  PasswordHash hash;
  if (!MakePasswordHash(password, &hash, error)) return false;
  std::string line = user + ":" + FormatPasswordHash(hash);
  bool replaced = false;
  // The parse refused duplicate names, so at most one line matches. Only its text is replaced,
  // which is all that is written out.
  for (CredentialsFile::Line& l : file.lines) {
    if (l.user == user) {
      l.text = line;
      replaced = true;
    }
  }
  if (!replaced) file.lines.push_back({line, user, hash});
  std::string out;
  // Every line gets a '\n', so a file whose last line had none gains one.
  for (const CredentialsFile::Line& l : file.lines) out += l.text + "\n";

  // A new file beside the old one, renamed over it: a crash or a full disk leaves the old
  // file whole, and the new one is never readable by others, not even for a moment
  // (mkstemp makes it 0600).
  std::string temp = path + ".XXXXXX";
  // mkstemp fills in the X's in place (hence temp.data()) and opens a file that did not exist
  // before.
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a file beside '" + path + "': " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  // Retries after EINTR and after short writes. Any other error, or a zero-byte write, stops the
  // loop with written short, which makes ok false.
  while (written < out.size()) {
    ssize_t n = write(fd, out.data() + written, out.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the path never names a file whose contents are not
  // yet on disk.
  bool ok = written == out.size() && fsync(fd) == 0;
  // errno is saved before close can change it. When the write and fsync succeeded, the rename's
  // errno is reported instead.
  int saved = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(temp.c_str());
    *error = "cannot write '" + path + "': " + std::strerror(saved);
    return false;
  }
  // The rename itself reaches the disk with its folder.
  size_t slash = path.rfind('/');
  // The path's folder: "creds" gives ".", "/creds" gives "/", and "/etc/x/creds" gives "/etc/x". A
  // failure to open or sync it is ignored, since the file is already in place.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

namespace {

// The terminal's settings while echo is off, put back if a signal ends the program then.
termios g_saved_terminal;

// Restores the terminal, then re-raises the signal with its default action, so the program ends as
// that signal would have ended it.
void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// One line from stdin without its line end; with `prompt`, the terminal does not echo it.
// Echo goes off before the prompt shows, so nothing typed after the prompt is echoed, and
// without flushing (TCSANOW), so nothing typed after it is lost either.
bool ReadPasswordLine(const char* prompt, std::string* line) {
  line->clear();
  bool terminal = prompt != nullptr;
  if (terminal) {
    // The settings are saved to the global before the handlers are installed, so a handler never
    // restores unset values.
    tcgetattr(STDIN_FILENO, &g_saved_terminal);
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, RestoreTerminalAndDie);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  bool got = static_cast<bool>(std::getline(std::cin, *line));
  if (terminal) {
    // Echo and the signals are put back whatever getline returned.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_DFL);
    // The typed newline was not echoed, so one is written to end the prompt's line.
    std::fputs("\n", stderr);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  // False only when nothing was read, such as end of input at the prompt.
  return got || !line->empty();
}

}  // namespace

// Checks the arguments and the user name, reads the password, then hands the file to
// SetPasswordInFile. Every refusal before writing exits 2.
int RunPasswdCommand(const std::vector<std::string>& args) {
  // A FILE starting with '-' is refused, so an option typed in its place is not taken as a path.
  if (args.size() != 2 || args[0].empty() || args[0].rfind("-", 0) == 0) {
    std::fputs("palvex-server: usage: palvex-server passwd FILE USER (the password is read from stdin)\n", stderr);
    return 2;
  }
  const std::string& path = args[0];
  const std::string& user = args[1];
  if (!ValidUserName(user)) {
    std::fprintf(stderr, "palvex-server: passwd: a user name is 1-64 letters, digits, '.', '_', '-' or '@'\n");
    return 2;
  }
  std::string password, again;
  if (isatty(STDIN_FILENO)) {
    std::string prompt = "Password for " + user + ": ";
    if (!ReadPasswordLine(prompt.c_str(), &password) || !ReadPasswordLine("Again: ", &again)) {
      std::fputs("palvex-server: passwd: no password read\n", stderr);
      return 2;
    }
    if (password != again) {
      std::fputs("palvex-server: passwd: the two passwords differ; nothing changed\n", stderr);
      return 2;
    }
  } else {
    // Piped input gives one line with no prompt and no repeat. A missing or empty line is caught
    // by the empty-password check below.
    ReadPasswordLine(nullptr, &password);
  }
  if (password.empty()) {
    std::fputs("palvex-server: passwd: empty password; nothing changed\n", stderr);
    return 2;
  }
  // The same limit PasswordMatches enforces; a longer password would be stored but never accepted.
  if (password.size() > kMaxPasswordBytes) {
    std::fprintf(stderr, "palvex-server: passwd: a password has at most %zu bytes; nothing changed\n",
                 kMaxPasswordBytes);
    return 2;
  }
  std::string error;
  bool usage_error = false;
  if (!SetPasswordInFile(path, user, password, &error, &usage_error)) {
    std::fprintf(stderr, "palvex-server: passwd: %s\n", error.c_str());
    // 2 for a bad user name or a malformed existing file, 1 for a failure after those checks
    // passed.
    return usage_error ? 2 : 1;
  }
  std::printf("palvex-server: password of %s set in %s\n", user.c_str(), path.c_str());
  return 0;
}

}  // namespace palvex
