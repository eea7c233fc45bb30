// palvex-diag: shows installer authors what Palvex.dll finds on a machine and what it
// makes of it. Each section prints one part of the story to standard output; main.cpp
// runs them in order. To add a section, write a `void PrintSomething()` in a source file
// of its group, declare it below and add it to kSections in main.cpp.
#pragma once
#include <cstddef>
#include <string>

// ---- Output helpers ----
// A byte string in double quotes: printable ASCII as is, '\' and '"' escaped, every other
// byte (zero bytes included) as \xNN; followed by its length.
std::string EscapeBytes(const std::string& bytes);
// Six address bytes as 00-0c-29-ab-cd-ef.
std::string FormatAddressBytes(const unsigned char address[6]);
void PrintHeading(const char* title);

// ---- Sections (probe_sections.cpp) ----
void PrintPlatformSection();
void PrintAdapterSection();
void PrintNetBiosSection();
void PrintDiskSection();
void PrintProcessorSection();

// ---- Sections (identity_sections.cpp) ----
// Nothing is written to the identity profile unless g_diagWriteProfile is set
// (--write-profile): the identifier section then runs the library's own composition.
extern bool g_diagWriteProfile;
void PrintDigestSection();
void PrintProfileSection();
void PrintIdentifierSection();
