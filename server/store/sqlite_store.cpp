// The embedded store: one SQLite file in WAL mode with synchronous=FULL, so that a
// committed transaction survives a crash or power loss.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/sql_store.h"
#include "server/store/sqlite_wal_vfs.h"

namespace palvex {
namespace {

// The device and inode of the file at `path` (and its length when asked), and nothing
// else. A stat that reads a file's
// times costs the next commit a disk write: on kernels with fine-grained timestamps (Linux
// 6.13 and later) a time that was read makes the next write to the file stamp a new ctime,
// and fdatasync then writes the inode as well as the data. Looking at the WAL that way
// after every commit made each commit's sync two writes to the disk instead of one (a
// third to a half more time in each sync on ext4 here). statx for the inode alone leaves
// the times unread. Where statx is refused (a sandbox's system call filter that predates
// it), stat answers instead.
bool FileIdentity(const std::string& path, dev_t* dev, ino_t* ino, int64_t* length = nullptr) {
  struct statx sx;
  const unsigned mask = STATX_INO | (length ? STATX_SIZE : 0);
  if (statx(AT_FDCWD, path.c_str(), 0, mask, &sx) == 0 && (sx.stx_mask & mask) == mask) {
    *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    *ino = sx.stx_ino;
    if (length) *length = static_cast<int64_t>(sx.stx_size);
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  if (length) *length = st.st_size;
  return true;
}

// The folders that hold a symbolic link met on the way to `path`, as the kernel follows
// them (a link in a folder above the file, the file's own name a link, a link to a link).
// A link turned to point elsewhere is a name renamed, removed or created in one of these.
std::vector<std::string> LinkFolders(const std::string& path) {
  std::vector<std::string> folders;
  // What is resolved so far: a path without links ("" for the root, "." for the working
  // folder); ".." after it is then the folder above, as the kernel takes it.
  std::string done = !path.empty() && path[0] == '/' ? "" : ".";
  std::string rest = path;
  for (int links = 0; links <= 40;) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    size_t end = rest.find('/', start);
    std::string next = done + "/" + rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? "" : rest.substr(end);
    char target[PATH_MAX];
    ssize_t n = readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
      done = next;  // not a link (or not there): taken as it is
      continue;
    }
    ++links;
    folders.push_back(done.empty() ? "/" : done);
    if (target[0] == '/') done = "";
    rest = std::string(target, static_cast<size_t>(n)) + "/" + rest;
  }
  return folders;
}

// Errors by which SQLite says that a file's content is not what it wrote.
bool IsDamage(int extended_code) {
  int primary = extended_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || extended_code == SQLITE_IOERR_SHORT_READ;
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
  sqlite3* handle() const { return db_; }
  // The extended code of the last statement that failed (SQLITE_OK: none did).
  int last_error() const { return last_error_; }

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
    if (rc != SQLITE_DONE) {
      *error = Message(db_, "statement");
      last_error_ = sqlite3_extended_errcode(db_);
    }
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
      last_error_ = sqlite3_extended_errcode(db_);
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
  int last_error_ = SQLITE_OK;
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
    // Files found damaged stay down while they are as they were then: reopening them
    // would serve them again (in this process SQLite may also keep an index of the WAL
    // that no longer matches it). Files that changed (a copy restored in their place) are
    // checked before they are served.
    if (!damage_.empty()) {
      if (Fingerprint() == damaged_files_) {
        *error = damage_;
        return nullptr;
      }
      damage_.clear();
    }
    // A database file that is empty beside a WAL that holds frames was cut: SQLite takes
    // an empty database file for a new database and deletes its WAL on the first read.
    const std::string real = Resolved();
    dev_t dev;
    ino_t ino;
    int64_t db_length = -1, wal_length = -1;
    if (verify_ && FileIdentity(real, &dev, &ino, &db_length) && db_length == 0 &&
        FileIdentity(real + "-wal", &dev, &ino, &wal_length) && wal_length > kWalHeaderBytes) {
      *error = "sqlite: " + real + " is empty but its WAL holds " + std::to_string(wal_length) +
               " bytes: the database file was cut, and the store is damaged and is not served. " + kRepair;
      RefuseOpen();
      return nullptr;
    }
    return ConnectSqliteSession(path_, false, error);
  }

  // SQLite's quick check (every page of every b-tree read once, without comparing the
  // indexes with their tables) before the store is first served by this process, and
  // again before files that were found damaged are served. It reads the whole file: see
  // the README (Storage) for what it costs per million reports.
  SchemaResult Verify(SqlSession* db, std::string* error) override {
    if (!verify_) return SchemaResult::kReady;
    std::vector<std::string> found;
    std::string failure;
    bool ran = db->Query("PRAGMA quick_check(3)", {}, [&](const SqlRow& row) {
      found.emplace_back(row.Text(0));
      return true;
    }, &failure);
    if (ran && found.size() == 1 && found[0] == "ok") {
      verify_ = false;
      return SchemaResult::kReady;
    }
    if (!ran && !IsDamage(static_cast<SqliteSession*>(db)->last_error())) {
      *error = failure;  // not an answer about the file (busy, no memory): tried again
      return SchemaResult::kFailed;
    }
    const std::string real = Resolved();
    std::string what = ran ? (found.empty() ? "no answer" : found[0]) : failure;
    *error = "sqlite: " + real + " fails SQLite's quick check (" + what + "): the store is damaged and is not served. " +
             kRepair;
    Damaged(db, *error);
    return SchemaResult::kRefused;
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
  // such a file no longer counts as our store. The files are those of the path as
  // resolved: SQLite follows symbolic links and makes its -wal and -shm beside the file a
  // link points to. A link turned to another file counts as the file replaced.
  bool Remember(std::string* error) override {
    const std::string real = Resolved();
    links_ = LinkFolders(path_);
    Watch(real);  // first: whatever changes from here on is seen
    for (size_t i = 0; i < kFiles; ++i) {
      files_[i] = real + kSuffix[i];
      if (!FileIdentity(files_[i], &dev_[i], &ino_[i])) {
        *error = "sqlite: " + files_[i] + " vanished after opening";
        return false;
      }
    }
    return true;
  }

  // Looking the three files up after every commit cost the writer as much CPU as the
  // aggregates' upserts. They are looked up only when the store's folder (or a folder
  // holding a link on the way to it) says that a name in it was created, removed or
  // renamed since the last look (or cannot say so): removing or replacing a file or a
  // link is one of those, and the kernel queues its notice before the call that does it
  // returns, so a change made before this check is seen by it. A file cut short is seen
  // by its length (two lseek calls, in the writer's VFS), which no name change tells.
  // Called on the writer's thread.
  bool StillOurs(std::string* error) override {
    if (!damage_.empty()) {
      *error = damage_;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (FolderChanged() || now >= next_look_) {
      next_look_ = now + kLookEvery;
      for (size_t i = 0; i < kFiles; ++i) {
        dev_t dev;
        ino_t ino;
        if (!FileIdentity(files_[i], &dev, &ino) || dev != dev_[i] || ino != ino_[i]) {
          *error = "sqlite: " + files_[i] + " was removed or replaced";
          return false;
        }
      }
      dev_t dev;
      ino_t ino;
      if (!links_.empty() && (!FileIdentity(path_, &dev, &ino) || dev != dev_[0] || ino != ino_[0])) {
        *error = "sqlite: " + path_ + " now names another file than " + files_[0] + " (a symbolic link changed)";
        return false;
      }
    }
    SqlSession* db = writer();
    ShrunkFile cut;
    if (db != nullptr && FindShrunkFile(static_cast<SqliteSession*>(db)->handle(), &cut)) {
      *error = "sqlite: " + cut.path + " shrank under the store (" + std::to_string(cut.length) + " bytes, at least " +
               std::to_string(cut.expected) + " written): something else cut it short, and what it held is lost. " +
               kDown;
      Damaged(db, *error);
      return false;
    }
    return true;
  }

  // The probe looks the files up whatever the watch says.
  bool Probe(std::string* error) override {
    next_look_ = {};
    return SqlStore::Probe(error);
  }

  // A file cut short refuses the commit's write (StillOurs says so); SQLite itself may
  // have found a file's content damaged.
  void CommitFailed(std::string* error) override {
    SqlSession* db = writer();
    if (db == nullptr || !damage_.empty()) return;
    std::string why;
    if (!StillOurs(&why)) {
      if (!damage_.empty()) *error = why;
      return;
    }
    if (IsDamage(static_cast<SqliteSession*>(db)->last_error())) {
      *error = "sqlite: " + files_[0] + " is damaged (" + *error + "). " + kDown;
      Damaged(db, *error);
    }
  }

 private:
  static constexpr int64_t kWalHeaderBytes = 32;
  static constexpr const char* kRepair =
      "Restore it from a copy, or recover what it holds into a new file (sqlite3 FILE .recover | sqlite3 "
      "recovered.db) and start on that; see Storage in the README";
  static constexpr const char* kDown =
      "The store stays down until its files change (a copy restored) or the server is restarted, which checks "
      "them first";

  // The path with every symbolic link followed; the path as given when it cannot be.
  std::string Resolved() const {
    char* real = realpath(path_.c_str(), nullptr);
    if (real == nullptr) return path_;
    std::string resolved(real);
    std::free(real);
    return resolved;
  }

  // What says that the files changed since they were found damaged: the database's and
  // the WAL's device, inode and length (without their times).
  struct Files {
    int64_t v[6] = {-1, -1, -1, -1, -1, -1};
    bool operator==(const Files& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
  };
  Files Fingerprint() const {
    Files f;
    const std::string real = Resolved();
    for (int i = 0; i < 2; ++i) {
      dev_t dev;
      ino_t ino;
      int64_t length;
      if (FileIdentity(real + kSuffix[i], &dev, &ino, &length)) {
        f.v[3 * i] = static_cast<int64_t>(dev);
        f.v[3 * i + 1] = static_cast<int64_t>(ino);
        f.v[3 * i + 2] = length;
      }
    }
    return f;
  }

  // The files are not served again as they are. Nothing more is written into them: the
  // writer's connection, when closed, does not checkpoint the WAL into the database (it
  // would copy frames over a damaged file, and the WAL is what `.recover` reads).
  void Damaged(SqlSession* db, const std::string& why) {
    sqlite3_db_config(static_cast<SqliteSession*>(db)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    damage_ = why;
    damaged_files_ = Fingerprint();
    verify_ = true;
  }

  // A watch on the store's folder (and on each folder that holds a link on the way to it)
  // for names created, removed or renamed in it, and for the folder itself removed or
  // moved. Without one (inotify refused, its limits reached) every check looks the files up.
  void Watch(const std::string& real) {
    Unwatch();
    size_t slash = real.find_last_of('/');
    std::vector<std::string> folders = links_;
    folders.push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash));
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ < 0) return;
    for (const std::string& folder : folders) {
      if (inotify_add_watch(watch_fd_, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR) < 0) {
        Unwatch();
        return;
      }
    }
  }

  void Unwatch() {
    if (watch_fd_ >= 0) close(watch_fd_);
    watch_fd_ = -1;
  }

  // True unless the watch says for sure that nothing changed in the folders since the last
  // look. Reads every notice queued (they are looked at no further: any one of them means
  // looking the files up). A watch the kernel dropped (a folder gone, its file system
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
  std::string files_[kFiles];  // the resolved path with each suffix, made at each open
  dev_t dev_[kFiles] = {};
  ino_t ino_[kFiles] = {};
  std::vector<std::string> links_;  // folders holding a link on the way to the store
  int watch_fd_ = -1;
  // The watch sees nothing of a folder above the store's moved away or removed: the
  // files' paths then lead nowhere while the connection goes on writing into the old
  // files. So they are looked up once a second (at a commit, or the writer's probe)
  // whatever the watch says: three lookups a second, under load or not.
  static constexpr auto kLookEvery = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point next_look_;
  // Quick check due at the next open: the first of this process, and after damage.
  bool verify_ = true;
  // Why the files were found damaged (empty: they were not), and what they were then.
  std::string damage_;
  Files damaged_files_;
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
