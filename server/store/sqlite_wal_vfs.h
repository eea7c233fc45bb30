// An SQLite VFS for a writing connection: the default VFS, except that a commit's writes
// to the WAL reach the file system in one call instead of two per page (see the .cpp).
#pragma once
#include <cstdint>
#include <string>

struct sqlite3;

namespace palvex {

// Its name for sqlite3_open_v2, registered at the first call; null where it could not be
// registered (the default VFS is used then).
const char* WalGatheringVfs();

// A database or WAL file found shorter than what its connection wrote to it: cut by
// something else (the connection's own truncates do not count). Once found, the file's
// writes are refused for the rest of its connection.
struct ShrunkFile {
  std::string path;
  int64_t length = 0;    // as found
  int64_t expected = 0;  // at least
};

// Looks at the lengths of the database and WAL files of `db` (a connection opened through
// WalGatheringVfs) now: true, with *out, when one of them is or was cut short. Two lseek
// calls; on the thread that uses `db`.
bool FindShrunkFile(sqlite3* db, ShrunkFile* out);

}  // namespace palvex
