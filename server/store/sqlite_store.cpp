// The embedded store: one SQLite file in WAL mode with synchronous=FULL, so that a
// committed transaction survives a crash or power loss.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "server/store/sql_store.h"
#include "server/store/sqlite_wal_vfs.h"

namespace palvex {
namespace {

// The device and inode of the file at `path`, and nothing else. A stat that reads a file's
// times costs the next commit a disk write: on kernels with fine-grained timestamps (Linux
// 6.13 and later) a time that was read makes the next write to the file stamp a new ctime,
// and fdatasync then writes the inode as well as the data. Looking at the WAL that way
// after every commit made each commit's sync two writes to the disk instead of one (a
// third to a half more time in each sync on ext4 here). statx for the inode alone leaves
// the times unread. Where statx is refused (a sandbox's system call filter that predates
// it), stat answers instead.
bool FileIdentity(const std::string& path, dev_t* dev, ino_t* ino) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO, &sx) == 0 && (sx.stx_mask & STATX_INO)) {
    *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    *ino = sx.stx_ino;
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

std::string Message(sqlite3* db, const std::string& what) {
  return "sqlite: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

class SqliteRow final : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* st) : st_(st) {}
  bool IsNull(int c) const override { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  int64_t Int(int c) const override { return sqlite3_column_int64(st_, c); }
  std::string_view Text(int c) const override {
    const unsigned char* text = sqlite3_column_text(st_, c);
    return text ? std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                : std::string_view();
  }
  std::string_view Blob(int c) const override {
    const void* blob = sqlite3_column_blob(st_, c);
    return blob ? std::string_view(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                : std::string_view();
  }

 private:
  sqlite3_stmt* st_;
};

// One connection with its statements prepared once and kept (a commit then parses no SQL).
class SqliteSession final : public SqlSession {
 public:
  explicit SqliteSession(sqlite3* db) : db_(db) {}
  ~SqliteSession() override {
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db_);
  }
  Dialect dialect() const override { return Dialect::kSqlite; }
  int64_t LastInsertId() const override { return sqlite3_last_insert_rowid(db_); }

  bool Query(const std::string& sql, const std::vector<SqlValue>& params, const RowFn& row,
             std::string* error) override {
    sqlite3_stmt* st = Prepare(sql, error);
    if (!st) return false;
    static const char kEmpty[] = "";
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      int n = static_cast<int>(i + 1), rc = SQLITE_OK;
      // A zero-length value must not arrive as a null pointer: SQLite would bind NULL.
      const char* bytes = v.bytes.empty() ? kEmpty : v.bytes.data();
      switch (v.kind) {
        case SqlValue::Kind::kNull: rc = sqlite3_bind_null(st, n); break;
        case SqlValue::Kind::kInt: rc = sqlite3_bind_int64(st, n, v.i); break;
        case SqlValue::Kind::kText:
          rc = sqlite3_bind_text(st, n, bytes, static_cast<int>(v.bytes.size()), SQLITE_STATIC);
          break;
        case SqlValue::Kind::kBlob:
          rc = sqlite3_bind_blob(st, n, bytes, static_cast<int>(v.bytes.size()), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) {
        *error = Message(db_, "bind");
        Reset(st);
        return false;
      }
    }
    int rc;
    SqliteRow current(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (row && !row(current)) {
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc != SQLITE_DONE) *error = Message(db_, "statement");
    Reset(st);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* Prepare(const std::string& sql, std::string* error) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    // Statement texts carry no values, so the kinds a connection runs are few; the bound
    // only guards against a caller that would make many.
    if (cache_.size() >= 256) {
      for (auto& entry : cache_) sqlite3_finalize(entry.second);
      cache_.clear();
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      // The statement's text carries no values: it may go into the log.
      *error = Message(db_, "prepare of \"" + sql.substr(0, 160) + "\"");
      sqlite3_finalize(st);
      return nullptr;
    }
    cache_.emplace(sql, st);
    return st;
  }

  // Resets a statement and clears its bindings: no pointer into the caller's values
  // outlives the call.
  static void Reset(sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  // A batch's statements are a few KiB of text each, looked up several times a commit:
  // hashing every byte of them showed in the writer's profile. Their length and their
  // first and last bytes tell them apart; texts that share those still compare equal only
  // when they are the same.
  struct TextHash {
    size_t operator()(const std::string& s) const {
      constexpr size_t kEdge = 64;
      if (s.size() <= 2 * kEdge) return std::hash<std::string_view>()(s);
      std::string_view v(s);
      return std::hash<std::string_view>()(v.substr(0, kEdge)) ^
             (std::hash<std::string_view>()(v.substr(v.size() - kEdge)) * 31) ^ (s.size() * 0x9e3779b97f4a7c15ull);
    }
  };

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash> cache_;
};

class SqliteStore final : public SqlStore {
 public:
  SqliteStore(std::string path, StoreSettings settings) : SqlStore(std::move(settings)), path_(std::move(path)) {}
  ~SqliteStore() override {
    Close();
    Unwatch();
  }

  size_t MaxBatch() const override { return 4096; }
  std::string Describe() const override { return "sqlite:" + path_; }

 protected:
  std::unique_ptr<SqlSession> ConnectWriter(std::string* error) override {
    return ConnectSqliteSession(path_, false, error);
  }

  bool Configure(SqlSession* db, std::string* error) override {
    // journal_mode answers with the mode in effect; anything but "wal" is a failure.
    std::string mode;
    if (!db->Query("PRAGMA journal_mode=WAL", {}, [&](const SqlRow& row) {
          mode = std::string(row.Text(0));
          return false;
        }, error)) {
      return false;
    }
    if (mode != "wal") {
      *error = "sqlite: cannot use WAL mode on " + path_ + " (journal mode '" + mode + "')";
      return false;
    }
    // SQLite's default page cache (2 MiB) while serving: commits touch the right-hand edges
    // of a few b-trees and the pending count rows, a few hundred pages. (A larger cache
    // costs a newly started server under load a malloc and a page fault for every page it
    // grows by, in the writer, between its commits.) An upgrade takes more: PrepareSchema.
    // The WAL is synced at every commit (synchronous=FULL): ConnectSqliteSession sets it
    // on every writing connection.
    return true;
  }

  std::unique_ptr<SqlSession> ConnectReader(std::string* error) override {
    return ConnectSqliteSession(path_, true, error);
  }

  // The database, its WAL and its shared-memory index, as they are once the store has
  // taken a write. A file removed or replaced under us would take every later commit with
  // it while still reporting success (a removed WAL is written on, synced, and gone when
  // the process ends; a new -shm lets the next connection read a different WAL index):
  // such a file no longer counts as our store.
  bool Remember(std::string* error) override {
    Watch();  // first: whatever changes from here on is seen
    for (size_t i = 0; i < kFiles; ++i) {
      files_[i] = path_ + kSuffix[i];
      if (!FileIdentity(files_[i], &dev_[i], &ino_[i])) {
        *error = "sqlite: " + files_[i] + " vanished after opening";
        return false;
      }
    }
    return true;
  }

  // Looking the three files up after every commit cost the writer as much CPU as the
  // aggregates' upserts. They are looked up only when the store's folder says that a
  // name in it was created, removed or renamed since the last look (or cannot say so):
  // removing or replacing a file is one of those, and the kernel queues its notice before
  // the call that does it returns, so a change made before this check is seen by it.
  bool StillOurs(std::string* error) override {
    const auto now = std::chrono::steady_clock::now();
    if (!FolderChanged() && now < next_look_) return true;
    next_look_ = now + kLookEvery;
    for (size_t i = 0; i < kFiles; ++i) {
      dev_t dev;
      ino_t ino;
      if (!FileIdentity(files_[i], &dev, &ino) || dev != dev_[i] || ino != ino_[i]) {
        *error = "sqlite: " + files_[i] + " was removed or replaced";
        return false;
      }
    }
    return true;
  }

  // The probe looks the files up whatever the watch says.
  bool Probe(std::string* error) override {
    next_look_ = {};
    return SqlStore::Probe(error);
  }

 private:
  // A watch on the store's folder for names created, removed or renamed in it, and for the
  // folder itself removed or moved. Without one (inotify refused, its limits reached)
  // every check looks the files up.
  void Watch() {
    Unwatch();
    size_t slash = path_.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) return;
    if (inotify_add_watch(watch_fd_, folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR) < 0) {
      Unwatch();
    }
  }

  void Unwatch() {
    if (watch_fd_ >= 0) close(watch_fd_);
    watch_fd_ = -1;
  }

  // True unless the watch says for sure that nothing changed in the folder since the last
  // look. Reads every notice queued (they are looked at no further: any one of them means
  // looking the files up). A watch the kernel dropped (the folder gone, its file system
  // unmounted) is given up, and so is one that fails to read.
  bool FolderChanged() {
    if (watch_fd_ < 0) return true;
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = read(watch_fd_, buf, sizeof buf);
      if (n > 0) {
        changed = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
          if (event->mask & IN_IGNORED) {
            Unwatch();
            return true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
      Unwatch();
      return true;
    }
  }

  static constexpr size_t kFiles = 3;
  static constexpr const char* kSuffix[kFiles] = {"", "-wal", "-shm"};
  std::string path_;
  std::string files_[kFiles];  // path_ with each suffix, made once
  dev_t dev_[kFiles] = {};
  ino_t ino_[kFiles] = {};
  int watch_fd_ = -1;
  // The watch sees nothing of a folder above the store's moved away or removed: the
  // files' paths then lead nowhere while the connection goes on writing into the old
  // files. So they are looked up once a second (at a commit, or the writer's probe)
  // whatever the watch says: three lookups a second, under load or not.
  static constexpr auto kLookEvery = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point next_look_;
};

}  // namespace

std::unique_ptr<SqlSession> ConnectSqliteSession(const std::string& path, bool read_only, std::string* error) {
  sqlite3* raw = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  // A writing connection writes each commit's WAL frames in one call (sqlite_wal_vfs.cpp).
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, read_only ? nullptr : WalGatheringVfs());
  auto db = std::make_unique<SqliteSession>(raw);  // closes `raw` on every path below
  if (rc != SQLITE_OK) {
    *error = Message(raw, "cannot open " + path);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);
  // A writing connection's VFS hands its WAL frames to the file system at the commit's
  // sync, before SQLite names them in the WAL index for other connections to read: the
  // WAL must be synced at every commit, whoever uses the connection.
  if (!read_only && !db->Exec("PRAGMA synchronous=FULL", error)) return nullptr;
  return db;
}

std::unique_ptr<Store> MakeSqliteStore(const std::string& path, const StoreSettings& settings) {
  return std::make_unique<SqliteStore>(path, settings);
}

}  // namespace palvex
