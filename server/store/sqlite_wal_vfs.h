// An SQLite VFS for a writing connection: the default VFS, except that a commit's writes
// to the WAL reach the file system in one call instead of two per page (see the .cpp).
#pragma once

namespace palvex {

// Its name for sqlite3_open_v2, registered at the first call; null where it could not be
// registered (the default VFS is used then).
const char* WalGatheringVfs();

}  // namespace palvex
