// An SQLite VFS that is the default one, except that a connection's writes to its WAL file
// are gathered and handed to the file system in one write.
//
// SQLite writes each WAL frame as two writes (its 24-byte header, then the page), so a
// commit of ten pages made twenty pwrite calls, a fifth of the writer's time, before its
// one fdatasync. Here consecutive writes are kept in a buffer and written at once before
// anything else touches the file: a sync, a read, a truncate, a size, a file control, a
// write elsewhere in the file, or the close. Nothing changes in what reaches the disk or
// in which order, only how many calls carry it:
//   - every byte is in the file before the sync that makes it durable returns, so a
//     commit is no less durable (SQLite syncs the WAL at every commit with
//     synchronous=FULL, before it publishes the new frames in the WAL index; every
//     connection opened with this VFS is set so, in ConnectSqliteSession: without
//     that sync, other connections would look for frames still held here);
//   - other connections read a frame only once the WAL index names it, which is after
//     that sync, so they never look for bytes still in this buffer;
//   - this connection's own reads of the WAL (a page read back, a checkpoint) write the
//     buffer first.
// A crash loses what the buffer held, as it loses writes the page cache held before a
// sync: those frames were not committed, and SQLite's checksums end the WAL before them.
//
// The database file and the WAL are also watched for shrinking. SQLite trusts its files
// to keep what it wrote: a WAL cut short under it (`truncate -s 0` by a careless hand) is
// written on past its new end, leaving a hole of zeros where committed frames were, and
// every later commit "succeeds" into a store no reader can read. Each file remembers the
// length it must have at least (what it had when opened, raised by every write, lowered
// only by SQLite's own truncate) and, before a commit's frames are handed to the file
// system, both files' lengths are looked at: shorter is proof that something else cut
// them, and the write is refused (the commit fails, and the store says why through
// FindShrunkFile). The length comes from lseek(SEEK_END) on a descriptor of our own:
// unlike fstat it reads none of the file's times (see FileIdentity in sqlite_store.cpp on
// what reading them costs a commit), and a commit pays two such calls.
#include "server/store/sqlite_wal_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace palvex {
namespace {

// What one write may carry: the default VFS writes at most 128 KiB - 1 per call, and a
// longer write fails as a full disk (it masks the length with 0x1ffff). About 29 frames
// of 4 KiB pages: a commit of a usual batch is one write, a larger one a few.
constexpr int kBufferBytes = 120 << 10;

sqlite3_vfs* real_vfs = nullptr;

// A writing connection's WAL (gathers its writes) or database file (writes as they come).
struct GatherFile {
  sqlite3_file base;
  sqlite3_file* real;    // the default VFS's file, in the memory right after this struct
  bool wal;
  char* buffer;          // kBufferBytes (the WAL only)
  int used;              // bytes in buffer, for the file's bytes [at, at + used)
  sqlite3_int64 at;
  const char* path;      // SQLite's name of the file, valid until it is closed
  int length_fd;         // read-only, for the file's length; -1 when it could not be opened
  // The length the file must have at least, and the length it was found cut to (-1: never).
  // Atomic: a check may look at them from another thread than the writer's.
  std::atomic<sqlite3_int64> floor;
  std::atomic<sqlite3_int64> cut_to;
  GatherFile* db;        // the WAL's database file, when it is one of these
};
// The real file follows, aligned for it.
constexpr size_t kHeaderBytes = (sizeof(GatherFile) + 15) & ~size_t{15};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f)->real; }

// True when the file is (or was once found) shorter than it must be; notes the length found.
bool Cut(GatherFile* g) {
  if (g->cut_to.load(std::memory_order_relaxed) >= 0) return true;
  if (g->length_fd < 0) return false;
  off_t length = lseek(g->length_fd, 0, SEEK_END);
  if (length < 0 || length >= g->floor.load(std::memory_order_relaxed)) return false;
  sqlite3_int64 none = -1;
  g->cut_to.compare_exchange_strong(none, length);
  return true;
}

void Raise(GatherFile* g, sqlite3_int64 end) {
  if (end > g->floor.load(std::memory_order_relaxed)) g->floor.store(end, std::memory_order_relaxed);
}

// Hands `amount` bytes at `offset` to the WAL's real file, unless the WAL or its database
// was cut short since the last look. A write at offset 0 is the header of a WAL that
// starts over (every frame of the old one is in the database by then): what the file
// held before no longer counts.
int WriteWal(GatherFile* g, const void* data, int amount, sqlite3_int64 offset) {
  if (offset == 0) {
    g->floor.store(0, std::memory_order_relaxed);
  } else if (Cut(g)) {
    return SQLITE_IOERR_WRITE;
  }
  if (g->db != nullptr && Cut(g->db)) return SQLITE_IOERR_WRITE;
  int rc = g->real->pMethods->xWrite(g->real, data, amount, offset);
  if (rc == SQLITE_OK) Raise(g, offset + amount);
  return rc;
}

// Writes what the buffer holds. The buffer is empty afterwards, written or not: a failed
// write is the caller's error, and the bytes are as lost as a failed write's.
int Flush(GatherFile* g) {
  if (g->used == 0) return SQLITE_OK;
  int rc = WriteWal(g, g->buffer, g->used, g->at);
  g->used = 0;
  return rc;
}

int Close(sqlite3_file* f) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  int close_rc = g->real->pMethods->xClose(g->real);
  sqlite3_free(g->buffer);
  g->buffer = nullptr;
  if (g->length_fd >= 0) close(g->length_fd);
  g->length_fd = -1;
  return rc != SQLITE_OK ? rc : close_rc;
}

int Read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  return rc != SQLITE_OK ? rc : g->real->pMethods->xRead(g->real, out, amount, offset);
}

int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  if (!g->wal) {
    // The database file (a checkpoint): nothing more goes into a file found cut short.
    if (g->cut_to.load(std::memory_order_relaxed) >= 0) return SQLITE_IOERR_WRITE;
    int rc = g->real->pMethods->xWrite(g->real, data, amount, offset);
    if (rc == SQLITE_OK) Raise(g, offset + amount);
    return rc;
  }
  if (g->used != 0 && offset == g->at + g->used && amount <= kBufferBytes - g->used) {
    std::memcpy(g->buffer + g->used, data, static_cast<size_t>(amount));
    g->used += amount;
    return SQLITE_OK;
  }
  // Not the next bytes (or no room): what is held goes first, so that the file sees the
  // writes in the order SQLite made them.
  int rc = Flush(g);
  if (rc != SQLITE_OK) return rc;
  if (amount > kBufferBytes) return WriteWal(g, data, amount, offset);
  std::memcpy(g->buffer, data, static_cast<size_t>(amount));
  g->used = amount;
  g->at = offset;
  return SQLITE_OK;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  if (rc == SQLITE_OK) rc = g->real->pMethods->xTruncate(g->real, size);
  // SQLite's own truncate: the file is now as long as it says. (Lowered even when the
  // call failed: the file may be shorter already.)
  if (size < g->floor.load(std::memory_order_relaxed)) g->floor.store(size, std::memory_order_relaxed);
  return rc;
}

int Sync(sqlite3_file* f, int flags) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  return rc != SQLITE_OK ? rc : g->real->pMethods->xSync(g->real, flags);
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  return rc != SQLITE_OK ? rc : g->real->pMethods->xFileSize(g->real, size);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
  auto* g = reinterpret_cast<GatherFile*>(f);
  int rc = Flush(g);
  return rc != SQLITE_OK ? rc : g->real->pMethods->xFileControl(g->real, op, arg);
}

// The rest is the real file's.
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
// No memory-mapped reads (of the WAL they would bypass the buffer; the database's are off
// by default anyway). SQLite then reads.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kGatherMethods = {
    3,         Close,     Read,   Write,    Truncate, Sync,    FileSize, Lock,  Unlock, CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // The WAL gathers, the database file is watched; every other file is the default VFS's
  // own, as it opens it.
  const bool wal = (flags & SQLITE_OPEN_WAL) != 0;
  if (!wal && !(flags & SQLITE_OPEN_MAIN_DB)) return real_vfs->xOpen(real_vfs, name, f, flags, out_flags);
  auto* g = new (f) GatherFile{};
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderBytes);
  g->wal = wal;
  g->buffer = nullptr;
  g->used = 0;
  g->at = 0;
  g->path = name;
  g->length_fd = -1;
  g->floor.store(0);
  g->cut_to.store(-1);
  g->db = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, g->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite would close only this file, whose methods are not set: the real one is
    // closed here if its open got that far.
    if (g->real->pMethods != nullptr) g->real->pMethods->xClose(g->real);
    return rc;
  }
  if (wal) {
    g->buffer = static_cast<char*>(sqlite3_malloc(kBufferBytes));
    if (g->buffer == nullptr) {
      g->real->pMethods->xClose(g->real);
      return SQLITE_NOMEM;
    }
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods == &kGatherMethods) g->db = reinterpret_cast<GatherFile*>(db);
  }
  // Without a descriptor for its length (none left, a name that cannot be opened again)
  // the file is written as before, unwatched.
  if (name != nullptr) g->length_fd = open(name, O_RDONLY | O_CLOEXEC);
  if (g->length_fd >= 0) {
    off_t length = lseek(g->length_fd, 0, SEEK_END);
    g->floor.store(length > 0 ? length : 0);
  }
  g->base.pMethods = &kGatherMethods;
  return SQLITE_OK;
}

bool Describe(sqlite3_file* f, ShrunkFile* out) {
  if (f == nullptr || f->pMethods != &kGatherMethods) return false;
  auto* g = reinterpret_cast<GatherFile*>(f);
  if (!Cut(g)) return false;
  out->path = g->path ? g->path : "?";
  out->length = g->cut_to.load(std::memory_order_relaxed);
  out->expected = g->floor.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

bool FindShrunkFile(sqlite3* db, ShrunkFile* out) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && Describe(file, out)) {
    return true;
  }
  file = nullptr;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) == SQLITE_OK && Describe(file, out);
}

namespace {

sqlite3_vfs gather_vfs;

}  // namespace

const char* WalGatheringVfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr || real_vfs->iVersion < 1) return;
    gather_vfs = *real_vfs;  // its other calls, and its pAppData, unchanged
    gather_vfs.pNext = nullptr;
    gather_vfs.szOsFile = static_cast<int>(kHeaderBytes) + real_vfs->szOsFile;
    gather_vfs.zName = "palvex-wal-gather";
    gather_vfs.xOpen = Open;
    registered = sqlite3_vfs_register(&gather_vfs, 0) == SQLITE_OK;
  });
  return registered ? gather_vfs.zName : nullptr;
}

}  // namespace palvex
