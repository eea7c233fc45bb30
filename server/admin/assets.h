// Files built into the program for the admin page (generated from admin/web/dist/, or
// the placeholder page until the dashboard is built).
#pragma once
#include <cstddef>
#include <string_view>

namespace palvex {

struct EmbeddedFile {
  const char* path;          // relative to dist/, e.g. "index.html", "assets/app.js"
  const char* content_type;
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The file at `path`, or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

}  // namespace palvex
