// Output helpers of palvex-diag.
#include <cstdio>

#include "diag.h"

std::string EscapeBytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  out += "\" (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string FormatAddressBytes(const unsigned char address[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  return text;
}

void PrintHeading(const char* title) { std::printf("\n== %s ==\n", title); }
