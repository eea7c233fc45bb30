// The admin address's access rules without sockets: base64, the stored password hashes
// (against RFC 7914's PBKDF2-HMAC-SHA256 vector), the password file, Basic credentials,
// and which Host values name the server (default ports and IPv6 included, which the
// program's tests on a random loopback port cannot reach).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/admin/admin_auth.h"
#include "server/admin/admin_host.h"

namespace palvex {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Writes each byte as two lowercase hex digits, high nibble first, so binary salts and hashes
// print readably when an expectation fails; byte 0xab gives 0xab>>4 = 10 -> 'a', then 0xab&15 = 11
// -> 'b'.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Turns each pair of hex digits back into one byte, so "55ac" gives bytes 0x55 and 0xac; a
// trailing odd digit is dropped because the loop needs i+1 < size.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Each RFC 4648 pair is checked both ways, plus three bytes holding 0xff and a NUL, built with an
// explicit length so the NUL stays in the string.
TEST(Base64, Rfc4648VectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  // The "" case also checks that empty text decodes successfully to empty bytes.
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    std::string decoded;
    EXPECT_TRUE(Base64Decode(text, &decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
  std::string decoded;
  EXPECT_TRUE(Base64Decode("Zm9vYg", &decoded));  // padding may be left out
  EXPECT_EQ(decoded, "foob");
}

// Refused are a length of 1 mod 4, wrong padding counts, padding at the start or middle, spaces
// and the URL-safe '-' and '_'. "Zh==" and "Zm9=" are refused because their last character carries
// nonzero bits past the final byte, while "Zg==" and "Zm8=" do not.
TEST(Base64, RefusesWhatIsNotExactlyBase64) {
  for (const char* text : {"Z", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm9v!", "Zm 9v", "Zm9v-_", "=Zm9", "Zg==Zg=="}) {
    std::string decoded;
    EXPECT_FALSE(Base64Decode(text, &decoded)) << text;
  }
}

// One iteration keeps the test fast. A SHA-256 output is 32 bytes, so only that much of the vector
// is stored.
TEST(PasswordHash, Pbkdf2AgainstRfc7914) {
  // PBKDF2-HMAC-SHA256 (P="passwd", S="salt", c=1): the first 32 bytes of RFC 7914's
  // 64-byte vector (a longer output only appends blocks).
  PasswordHash h;
  h.iterations = 1;
  h.salt = "salt";
  h.hash = Unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_TRUE(PasswordMatches("passwd", h));
  EXPECT_FALSE(PasswordMatches("passwe", h));
  EXPECT_FALSE(PasswordMatches("", h));
  // Flipping the lowest bit of the last stored byte must fail the right password, which shows the
  // comparison reaches byte 31.
  h.hash[31] ^= 1;
  EXPECT_FALSE(PasswordMatches("passwd", h));
}

TEST(PasswordHash, MadeFormattedParsedAndChecked) {
  PasswordHash made;
  std::string error;
  // The password holds a colon and a space, which must survive because only its hash is stored.
  ASSERT_TRUE(MakePasswordHash("s3cret:with colon", &made, &error)) << error;
  EXPECT_EQ(made.iterations, kPasswordIterations);
  EXPECT_EQ(made.salt.size(), kPasswordSaltBytes);
  PasswordHash again;
  ASSERT_TRUE(MakePasswordHash("s3cret:with colon", &again, &error));
  // Two hashes of the same password differ only through their random salts.
  EXPECT_NE(made.salt, again.salt) << "salts must be random";
  EXPECT_NE(made.hash, again.hash);

  std::string text = FormatPasswordHash(made);
  // rfind(prefix, 0) == 0 is a prefix test: the text starts with the scheme and the iteration
  // count, separated by '$'.
  EXPECT_EQ(text.rfind("pbkdf2-sha256$600000$", 0), 0u) << text;
  PasswordHash parsed;
  ASSERT_TRUE(ParsePasswordHash(text, &parsed, &error)) << error;
  EXPECT_EQ(parsed.iterations, made.iterations);
  EXPECT_EQ(Hex(parsed.salt), Hex(made.salt));
  EXPECT_EQ(Hex(parsed.hash), Hex(made.hash));
  EXPECT_TRUE(PasswordMatches("s3cret:with colon", parsed));
  // A single trailing space is a different password.
  EXPECT_FALSE(PasswordMatches("s3cret:with colon ", parsed));
}

TEST(PasswordHash, ParseRefusalsNeverQuoteTheText) {
  const std::string salt = Base64Encode(std::string(16, 's'));
  const std::string hash = Base64Encode(std::string(32, 'h'));
  // Refused in turn: a missing hash field, another scheme, 599999 iterations, a leading zero,
  // 10000001, exponent notation, a 15-byte salt, a 31-byte hash, a trailing '$' and a hash with
  // its first character cut.
  const std::vector<std::string> bad = {
      "",
      "pbkdf2-sha256$600000$" + salt,
      "pbkdf2-sha1$600000$" + salt + "$" + hash,
      "pbkdf2-sha256$599999$" + salt + "$" + hash,
      "pbkdf2-sha256$0600000$" + salt + "$" + hash,
      "pbkdf2-sha256$10000001$" + salt + "$" + hash,
      "pbkdf2-sha256$6e5$" + salt + "$" + hash,
      "pbkdf2-sha256$600000$" + Base64Encode(std::string(15, 's')) + "$" + hash,
      "pbkdf2-sha256$600000$" + salt + "$" + Base64Encode(std::string(31, 'h')),
      "pbkdf2-sha256$600000$" + salt + "$" + hash + "$",
      "pbkdf2-sha256$600000$" + salt + "$" + hash.substr(1),
  };
  for (const std::string& text : bad) {
    PasswordHash parsed;
    std::string error;
    EXPECT_FALSE(ParsePasswordHash(text, &parsed, &error)) << text;
    EXPECT_FALSE(error.empty());
    // Error texts must not echo the salt or the start of the hash from the rejected text.
    EXPECT_EQ(error.find(salt), std::string::npos) << error;
    EXPECT_EQ(error.find(hash.substr(0, 12)), std::string::npos) << error;
  }
  PasswordHash parsed;
  std::string error;
  // 10000000 is accepted while 10000001 is refused, so the upper bound is inclusive.
  EXPECT_TRUE(ParsePasswordHash("pbkdf2-sha256$10000000$" + salt + "$" + hash, &parsed, &error)) << error;
}

TEST(CredentialsFile, LinesUsersAndErrors) {
  PasswordHash h;
  std::string error;
  ASSERT_TRUE(MakePasswordHash("pw", &h, &error));
  const std::string hash = FormatPasswordHash(h);
  CredentialsFile file;
  // Comments and blank lines are kept as lines with an empty user, so this text yields four lines.
  // A CRLF ending is tolerated for the hash.
  ASSERT_TRUE(ParseCredentialsFile("# admins\n\nalice:" + hash + "\r\nbob.s@example:" + hash, true, &file, &error))
      << error;
  ASSERT_EQ(file.lines.size(), 4u);
  EXPECT_EQ(file.lines[0].user, "");
  EXPECT_EQ(file.lines[0].text, "# admins");
  EXPECT_EQ(file.lines[2].user, "alice");
  EXPECT_EQ(file.lines[2].text, "alice:" + hash + "\r");  // kept as written
  EXPECT_EQ(file.lines[3].user, "bob.s@example");

  struct Case {
    std::string text;
    bool require_user;
    std::string error_part;
  };
  // Line numbers count every line from 1, comments included. A duplicate user is reported at its
  // second occurrence, and a leading space is refused rather than trimmed.
  const std::vector<Case> cases = {
      {"", true, "no USER:HASH line"},
      {"# only a comment\n", true, "no USER:HASH line"},
      {"alice\n", false, "line 1: expected USER:HASH"},
      {"# c\nalice:" + hash + "\nalice:" + hash + "\n", false, "line 3: user 'alice' given twice"},
      {"al ice:" + hash + "\n", false, "line 1: a user name"},
      {":" + hash + "\n", false, "line 1: a user name"},
      {"alice:" + hash.substr(0, hash.size() - 4) + "\n", false, "line 1: the hash must be"},
      {" alice:" + hash + "\n", false, "line 1: a user name"},
  };
  for (const Case& c : cases) {
    CredentialsFile parsed;
    std::string why;
    EXPECT_FALSE(ParseCredentialsFile(c.text, c.require_user, &parsed, &why)) << c.text;
    EXPECT_NE(why.find(c.error_part), std::string::npos) << why;
    // No error message may quote the tail of the hash.
    EXPECT_EQ(why.find(hash.substr(hash.size() - 20)), std::string::npos) << why;
  }
  CredentialsFile empty;
  EXPECT_TRUE(ParseCredentialsFile("", false, &empty, &error));  // where passwd starts
}

TEST(BasicAuthorization, Parsing) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  // The scheme is matched without regard to case and must be its own word. Extra spaces after it
  // and one trailing space are accepted. The password is split at the first colon and may be
  // empty. A missing colon, a missing token, another scheme or trailing non-base64 text is
  // refused.
  const std::vector<Case> cases = {
      {"Basic " + Base64Encode("alice:pw"), true, "alice", "pw"},
      {"basic " + Base64Encode("alice:pw"), true, "alice", "pw"},
      {"BASIC   " + Base64Encode("alice:pw") + " ", true, "alice", "pw"},
      {"Basic " + Base64Encode("alice:p:w"), true, "alice", "p:w"},
      {"Basic " + Base64Encode("alice:"), true, "alice", ""},
      {"Basic " + Base64Encode("alice"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basicx " + Base64Encode("alice:pw"), false, "", ""},
      {"Bearer " + Base64Encode("alice:pw"), false, "", ""},
      {"Basic " + Base64Encode("alice:pw") + "!", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string user, password;
    EXPECT_EQ(ParseBasicAuthorization(c.header, &user, &password), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

// KnownGood only recognises header texts that Verify has already accepted. Failed checks add
// nothing.
TEST(AdminCredentials, VerifyRemembersOnlyGoodCredentials) {
  PasswordHash h;
  std::string error;
  ASSERT_TRUE(MakePasswordHash("right", &h, &error));
  CredentialsFile file;
  ASSERT_TRUE(ParseCredentialsFile("alice:" + FormatPasswordHash(h) + "\n", true, &file, &error)) << error;
  AdminCredentials credentials(file);
  const std::string good = "Basic " + Base64Encode("alice:right");
  const std::string wrong = "Basic " + Base64Encode("alice:wrong");
  const std::string unknown = "Basic " + Base64Encode("mallory:right");
  // Before any Verify call, even the right credentials are not yet known.
  EXPECT_FALSE(credentials.KnownGood(good));
  EXPECT_FALSE(credentials.Verify(wrong));
  EXPECT_FALSE(credentials.Verify(unknown));
  EXPECT_FALSE(credentials.KnownGood(wrong));
  EXPECT_TRUE(credentials.Verify(good));
  EXPECT_TRUE(credentials.KnownGood(good));
  EXPECT_FALSE(credentials.KnownGood(wrong));
  // The cache is keyed by the exact header text, so the same credentials under "basic" are not
  // known.
  EXPECT_FALSE(credentials.KnownGood("basic " + Base64Encode("alice:right")));  // another text: checked again
}

// Every check costs the PBKDF2 iterations of the most expensive user in the file, whoever
// is named: an unknown user as much as a known one, a cheap user as much as a dear one,
// wherever the dear one sorts. The hashing is counted through the credentials' hasher
// instead of timed; the hashes' counts are never hashed for real here.
TEST(AdminCredentials, EveryCheckCostsTheDearestUsersIterations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> users;  // file order
  } cases[] = {
      {"one user", {{"alice", 600000}}},
      {"all the same", {{"alice", 600000}, {"bob", 600000}}},
      {"dearest sorts first", {{"alice", 3000000}, {"bob", 600000}, {"carol", 700000}}},
      {"dearest sorts last", {{"alice", 600000}, {"bob", 700000}, {"zed", 3000000}}},
      {"dearest in the middle, file unsorted", {{"zed", 600000}, {"mike", 10000000}, {"alice", 650000}}},
  };
  // The salt and hash have the right lengths but are never compared, because the injected hasher
  // below always answers false.
  const std::string salt = Base64Encode(std::string(16, 's'));
  const std::string hash = Base64Encode(std::string(32, 'h'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    uint32_t dearest = 0;
    for (const auto& [user, iterations] : c.users) {
      text += user + ":pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt + "$" + hash + "\n";
      dearest = std::max(dearest, iterations);
    }
    CredentialsFile file;
    std::string error;
    ASSERT_TRUE(ParseCredentialsFile(text, true, &file, &error)) << error;
    uint64_t hashed = 0;
    // The hasher adds the iterations of the hash it is handed. It returns false, so every check
    // fails and the iterations spent are all that is observed.
    AdminCredentials credentials(file, [&](std::string_view, const PasswordHash& h) {
      hashed += h.iterations;
      return false;
    });
    // Two names absent from the file are checked, plus every user in it.
    std::vector<std::string> names = {"mallory", "nobody.else@example"};
    for (const auto& user : c.users) names.push_back(user.first);
    for (const std::string& name : names) {
      hashed = 0;
      EXPECT_FALSE(credentials.Verify("Basic " + Base64Encode(name + ":a guess")));
      // The sum equals the largest count, so each check hashes exactly once, at the dearest user's
      // cost. For "dearest sorts first", naming bob (600000) or mallory still costs 3000000.
      EXPECT_EQ(hashed, dearest) << name;
    }
  }
}

// Without a configured name, the Host must name the listener's own address or, on a loopback
// listener only, localhost. It must also carry the listener's port, with 80 (443 under TLS)
// implied when the port is left out.
TEST(AdminHost, AllowedTable) {
  const tcp::endpoint v4(net::ip::make_address("127.0.0.1"), 8080);
  const tcp::endpoint v4_80(net::ip::make_address("127.0.0.1"), 80);
  const tcp::endpoint lan(net::ip::make_address("10.1.2.3"), 8080);
  const tcp::endpoint v6(net::ip::make_address("::1"), 8443);
  const tcp::endpoint mapped(net::ip::make_address("::ffff:10.1.2.3"), 8080);
  // Configured names are stored lowercase, with IPv6 addresses in brackets. A Host matching one of
  // them is accepted on any port but needs an exact match: no trailing dot and no suffix or
  // prefix.
  const std::vector<std::string> names = {"admin.example", "[2001:db8::5]"};
  struct Case {
    const char* host;
    tcp::endpoint local;
    bool tls;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", v4, false, true},
      {"localhost:8080", v4, false, true},
      {"LOCALHOST:8080", v4, false, true},
      {"127.0.0.1", v4, false, false},  // port 80 implied
      {"127.0.0.1:80", v4, false, false},
      {"127.0.0.1:8081", v4, false, false},
      {"127.0.0.1:", v4, false, false},
      {"127.0.0.1:99999", v4, false, false},
      {"127.0.0.1:8080x", v4, false, false},
      {"127.0.0.1", v4_80, false, true},  // default port omitted
      {"localhost", v4_80, false, true},
      {"127.0.0.1:80", v4_80, false, true},
      {"127.0.0.1", v4_80, true, false},  // with TLS the default is 443
      {"10.1.2.3:8080", lan, false, true},
      {"localhost:8080", lan, false, false},  // not a loopback address
      {"127.0.0.1:8080", lan, false, false},
      {"10.1.2.3:8080", mapped, false, true},  // an IPv4 client of a dual-stack listener
      {"[::ffff:10.1.2.3]:8080", mapped, false, true},
      {"[::1]:8443", v6, true, true},
      {"[0:0::1]:8443", v6, true, true},  // the same address written otherwise
      {"localhost:8443", v6, true, true},
      {"::1:8443", v6, true, false},  // IPv6 needs its brackets
      {"[::1]", v6, true, false},
      {"admin.example", lan, false, true},
      {"Admin.Example:9999", lan, false, true},  // a proxy in front may use any port
      {"admin.example.", lan, false, false},
      {"evil-admin.example", lan, false, false},
      {"admin.example.evil.example", lan, false, false},
      {"[2001:db8::5]:443", lan, false, true},
      {"evil.example:8080", v4, false, false},
      {"", v4, false, false},
      {"127.0.0.1:8080 ", v4, false, false},
  };
  for (const Case& c : cases) {
    // The message shows the Host, the listening endpoint and whether TLS was on, so a failing row
    // can be found in the table.
    EXPECT_EQ(AdminHostAllowed(c.host, c.local, c.tls, names), c.allowed)
        << "Host '" << c.host << "' at " << c.local << (c.tls ? " (TLS)" : "");
  }
}

TEST(AdminHost, NamesFromTheFlag) {
  std::vector<std::string> names;
  std::string error;
  // Each call appends to the same vector, and the three results end up lowercased in call order.
  ASSERT_TRUE(ParseAdminHostNames("Admin.Example,b-2.example", &names, &error)) << error;
  ASSERT_TRUE(ParseAdminHostNames("10.0.0.7", &names, &error)) << error;
  ASSERT_TRUE(ParseAdminHostNames("[2001:DB8::5]", &names, &error)) << error;
  EXPECT_EQ(names, (std::vector<std::string>{"admin.example", "b-2.example", "10.0.0.7", "[2001:db8::5]"}));
  // Refused are empty input and empty list items, ports, schemes, empty or leading labels,
  // underscores, IPv6 addresses without both brackets, and spaces.
  for (const char* bad : {"", "a.example,", ",a.example", "a.example:8080", "http://a.example", "a..example",
                          ".a.example", "a_b.example", "[::1", "::1", "a example"}) {
    std::vector<std::string> out;
    EXPECT_FALSE(ParseAdminHostNames(bad, &out, &error)) << bad;
  }
}

TEST(AdminHost, Loopback) {
  for (const char* a : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(net::ip::make_address(a))) << a;
  }
  for (const char* a : {"0.0.0.0", "::", "10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackAddress(net::ip::make_address(a))) << a;
  }
}

}  // namespace
}  // namespace palvex
