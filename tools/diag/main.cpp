// palvex-diag [--write-profile] [section...]: prints every section, or only the named ones.
#include <cstdio>
#include <cstring>

#include "diag.h"

namespace {

struct Section {
  const char* name;
  void (*print)();
};

// Print order. The identity sections (digests, profile, identifier) follow the probes.
const Section kSections[] = {
    {"platform", PrintPlatformSection}, {"adapters", PrintAdapterSection}, {"netbios", PrintNetBiosSection},
    {"disk", PrintDiskSection},         {"processor", PrintProcessorSection},
    {"digests", PrintDigestSection},    {"profile", PrintProfileSection},     {"identifier", PrintIdentifierSection},
};

const char kWriteProfile[] = "--write-profile";

void Usage() {
  std::printf("usage: palvex-diag [%s] [section...]\nsections:", kWriteProfile);
  for (const Section& s : kSections) std::printf(" %s", s.name);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("palvex-diag: what Palvex.dll sees on this machine\n");
  int named = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kWriteProfile) == 0)
      g_diagWriteProfile = true;
    else
      ++named;
  }
  if (named == 0) {
    for (const Section& s : kSections) s.print();
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kWriteProfile) == 0) continue;
    const Section* found = nullptr;
    for (const Section& s : kSections)
      if (std::strcmp(argv[i], s.name) == 0) found = &s;
    if (found == nullptr) {
      Usage();
      return 2;
    }
    found->print();
  }
  return 0;
}
