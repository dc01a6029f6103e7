// SQLite index of one storage. Times are integer microseconds UTC; every
// outside text reaches SQL as a bound parameter of a prepared statement.
#include "store.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "outbox.h"

namespace indexerd {

namespace {

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS recordings("
    "  id INTEGER PRIMARY KEY, recording_id TEXT NOT NULL, start_us INTEGER, stop_us INTEGER,"
    "  base_path TEXT NOT NULL DEFAULT '', group_id TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '',"
    "  trigger_name TEXT NOT NULL DEFAULT '', event_name TEXT NOT NULL DEFAULT '',"
    "  trigger_type TEXT NOT NULL DEFAULT '', storage_id TEXT NOT NULL DEFAULT '', trimmed_us INTEGER);"
    "CREATE INDEX IF NOT EXISTS recordings_by_id ON recordings(recording_id);"
    "CREATE INDEX IF NOT EXISTS recordings_by_group ON recordings(group_id, start_us) WHERE group_id <> '';"
    "CREATE TABLE IF NOT EXISTS streams(rec INTEGER NOT NULL, stream TEXT NOT NULL, encoding TEXT NOT NULL,"
    "  properties TEXT NOT NULL, PRIMARY KEY(rec, stream)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS blocks("
    "  id INTEGER PRIMARY KEY, rec INTEGER NOT NULL, grp TEXT NOT NULL DEFAULT '', block_id TEXT NOT NULL,"
    "  start_us INTEGER, stop_us INTEGER, path TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS blocks_by_recording ON blocks(rec, start_us);"
    "CREATE INDEX IF NOT EXISTS blocks_by_group ON blocks(grp, start_us) WHERE grp <> '';"
    // A block is found by its identifier within its recording: identifiers
    // repeat across recordings.
    "DROP INDEX IF EXISTS blocks_by_id;"
    "CREATE INDEX IF NOT EXISTS blocks_by_block ON blocks(block_id, rec);"
    "CREATE INDEX IF NOT EXISTS blocks_open ON blocks(rec, start_us) WHERE stop_us IS NULL;"
    "CREATE INDEX IF NOT EXISTS blocks_closed ON blocks(start_us) WHERE stop_us IS NOT NULL;"
    // A group's open blocks without a walk of the whole group.
    "CREATE INDEX IF NOT EXISTS blocks_open_by_group ON blocks(grp, start_us) WHERE stop_us IS NULL AND grp <> '';";

// The pointer reaches into the map's own string, so it is good only while the fields stay
// unchanged. Null means that the key is absent, which differs from an empty value.
const char *text_of(const Fields &f, const char *key) {
  auto it = f.find(key);
  return it == f.end() ? nullptr : it->second.c_str();
}

// A missing path is sent as one blank.
std::string path_of(const Fields &f, const char *key) {
  const char *v = text_of(f, key);
  if (v == nullptr || strcmp(v, " ") == 0) return std::string();
  return v;
}

}  // namespace

ByteSum ByteSum::of(gint64 v) {
  ByteSum s;
  s.lo_ = static_cast<guint64>(v);
  s.hi_ = v < 0 ? ~guint64{0} : 0;
  return s;
}

ByteSum ByteSum::of_parts(gint64 high, gint64 low) {
  ByteSum s;
  s.lo_ = static_cast<guint64>(high) << 32;
  s.hi_ = static_cast<guint64>(high < 0 ? ~(~high >> 32) : high >> 32);
  s.add(low);
  return s;
}

void ByteSum::add(const ByteSum &o) {
  const guint64 before = lo_;
  lo_ += o.lo_;
  hi_ += o.hi_ + (lo_ < before ? 1 : 0);
}

void ByteSum::sub(const ByteSum &o) {
  const guint64 before = lo_;
  lo_ -= o.lo_;
  hi_ -= o.hi_ + (lo_ > before ? 1 : 0);
}

gint64 ByteSum::saturated() const {
  constexpr guint64 kMax = static_cast<guint64>(G_MAXINT64);
  if (hi_ == 0) return lo_ <= kMax ? static_cast<gint64>(lo_) : G_MAXINT64;
  if (hi_ == ~guint64{0} && lo_ > kMax) return -static_cast<gint64>(~lo_) - 1;
  return (hi_ >> 63) ? G_MININT64 : G_MAXINT64;
}

// A prepared statement, reset before each use.
class Statement {
 public:
  Statement(sqlite3 *db, const char *sql, DbFailure *failure) : db_(db), failure_(failure) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      IDX_LOG(G_LOG_LEVEL_CRITICAL, "Could not prepare %s: %s", sql, sqlite3_errmsg(db));
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }
  Statement &reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    index_ = 0;
    return *this;
  }
  Statement &text(const std::string &v) {
    sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement &i64(gint64 v) {
    sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Statement &null() {
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error (logged).
  int step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      log_limited(G_LOG_LEVEL_WARNING, "Database: %s", sqlite3_errmsg(db_));
      if (!failure_->failed) *failure_ = DbFailure{true, sqlite3_errmsg(db_)};
    }
    return rc;
  }
  bool run() {
    const bool done = step() == SQLITE_DONE;
    sqlite3_reset(stmt_);
    return done;
  }
  gint64 col_i64(int c) const { return sqlite3_column_int64(stmt_, c); }
  double col_double(int c) const { return sqlite3_column_double(stmt_, c); }
  bool col_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::string col_text(int c) const {
    const unsigned char *t = sqlite3_column_text(stmt_, c);
    return t ? reinterpret_cast<const char *>(t) : "";
  }

 private:
  sqlite3 *db_;
  DbFailure *failure_;  // where the connection's errors go
  sqlite3_stmt *stmt_ = nullptr;
  int index_ = 0;
};

namespace {

// The start answered is the first remaining block's once retention took
// the earlier ones; start_us stays the recording's own (its identity).
#define RECORDING_COLUMNS \
  "id, recording_id, coalesce(trimmed_us, start_us), stop_us, base_path, group_id, source, trigger_name, event_name, trigger_type"

void read_recording(const Statement &s, RecordingRow *r) {
  r->row = s.col_i64(0);
  r->recording_id = s.col_text(1);
  r->start = s.col_i64(2);
  r->has_stop = !s.col_null(3);
  r->stop = s.col_i64(3);
  r->base_path = s.col_text(4);
  r->group_id = s.col_text(5);
  r->source = s.col_text(6);
  r->trigger_name = s.col_text(7);
  r->event_name = s.col_text(8);
  r->trigger_type = s.col_text(9);
}

#define BLOCK_COLUMNS \
  "b.id, b.rec, b.block_id, b.start_us, b.stop_us, b.path, b.size, r.recording_id, r.base_path, r.group_id"

void read_block(const Statement &s, BlockRow *b) {
  b->row = s.col_i64(0);
  b->rec = s.col_i64(1);
  b->block_id = s.col_text(2);
  b->start = s.col_i64(3);
  b->has_stop = !s.col_null(4);
  b->stop = s.col_i64(4);
  b->path = s.col_text(5);
  b->size = s.col_i64(6);
  b->recording_id = s.col_text(7);
  b->recording_path = s.col_text(8);
  b->group_id = s.col_text(9);
}

}  // namespace

// Every prepared statement, named; kStatements holds their SQL in this order.
enum class Stmt : int {
  kBegin,
  kCommit,
  kRollback,
  kLatest,
  kInsertRecording,
  kRecordingStart,
  kLatestPath,
  kDescribe,
  kSettleStart,
  kRecordingStopped,
  kRecordingTrimmed,
  kRecordingPath,
  kRecordingCreate,
  kBlocksGroup,
  kRecordingStop,
  kStream,
  kGroupOf,
  kFindBlock,
  kInsertBlock,
  kBlockStart,
  kBlockStop,
  kBlockMeta,
  kRecordingMeta,
  kMeta,
  kSetMeta,
  kOldestClosed,
  kSizes,
  kRecordingSizes,
  kBlockSize,
  kCounts,
  kDeleteBlock,
  kNextStart,
  kRecordingRow,
  kHasBlock,
  kGroupCount,
  kDeleteRecording,
  kDeleteStreams,
  kDeleteBlocks,
  kNamed,
  kBlocksOf,
  kRecording,
  kGroupFirst,
  kOpenMin,
  kGroupSpan,
  kRange,
  kGroupOpenMin,
  kGroupAfter,
  kGroupIntervals,
  kGroupsOfBlocks,
  kAllRecordings,
  kBlockStates,
  kRefreshRecording,
  kRefreshBlock,
  kCount
};

namespace {

constexpr std::size_t kStatementCount = static_cast<std::size_t>(Stmt::kCount);

// The connection that prepares a statement; only its thread uses it.
enum class Conn { kWriter, kReader };

struct StatementSql {
  Stmt id;
  Conn conn;
  const char *sql;
};

constexpr StatementSql kStatements[] = {
    {Stmt::kBegin, Conn::kWriter,
     "BEGIN IMMEDIATE"},
    {Stmt::kCommit, Conn::kWriter,
     "COMMIT"},
    {Stmt::kRollback, Conn::kWriter,
     "ROLLBACK"},
    {Stmt::kLatest, Conn::kWriter,
     "SELECT id, start_us FROM recordings WHERE recording_id = ? ORDER BY id DESC LIMIT 1"},
    {Stmt::kInsertRecording, Conn::kWriter,
     "INSERT INTO recordings(recording_id, start_us, storage_id) VALUES(?, ?, ?)"},
    {Stmt::kRecordingStart, Conn::kWriter,
     "UPDATE recordings SET start_us = ? WHERE id = ?"},
    {Stmt::kLatestPath, Conn::kWriter,
     "SELECT id, base_path FROM recordings WHERE recording_id = ? ORDER BY id DESC LIMIT 1"},
    {Stmt::kDescribe, Conn::kWriter,
     "UPDATE recordings SET source = ?, trigger_name = ?, event_name = ?, trigger_type = ? WHERE id = ? AND"
     " start_us = ?"},
    {Stmt::kSettleStart, Conn::kWriter,
     "UPDATE recordings SET trimmed_us = (SELECT min(start_us) FROM blocks WHERE rec = recordings.id)"
     " WHERE id = ?1 AND (SELECT min(start_us) FROM blocks WHERE rec = ?1) > start_us"},
    {Stmt::kRecordingStopped, Conn::kWriter,
     "SELECT stop_us FROM recordings WHERE id = ?"},
    {Stmt::kRecordingTrimmed, Conn::kWriter,
     "UPDATE recordings SET trimmed_us = ? WHERE id = ?"},
    {Stmt::kRecordingPath, Conn::kWriter,
     "UPDATE recordings SET base_path = ? WHERE id = ?"},
    {Stmt::kRecordingCreate, Conn::kWriter,
     "UPDATE recordings SET base_path = ?, group_id = ?, source = ?, trigger_name = ?, event_name = ?,"
     " trigger_type = ?, storage_id = ? WHERE id = ?"},
    {Stmt::kBlocksGroup, Conn::kWriter,
     "UPDATE blocks SET grp = ? WHERE rec = ?"},
    {Stmt::kRecordingStop, Conn::kWriter,
     "UPDATE recordings SET stop_us = ? WHERE id = ?"},
    {Stmt::kStream, Conn::kWriter,
     "INSERT INTO streams(rec, stream, encoding, properties) VALUES(?, ?, ?, ?) ON CONFLICT(rec, stream)"
     " DO UPDATE SET encoding = excluded.encoding, properties = excluded.properties"},
    {Stmt::kGroupOf, Conn::kWriter,
     "SELECT group_id FROM recordings WHERE id = ?"},
    {Stmt::kFindBlock, Conn::kWriter,
     "SELECT id, start_us, grp, size FROM blocks WHERE block_id = ? AND rec = ? ORDER BY id DESC LIMIT 1"},
    {Stmt::kInsertBlock, Conn::kWriter,
     "INSERT INTO blocks(rec, grp, block_id, start_us, path) VALUES(?, ?, ?, ?, ?)"},
    {Stmt::kBlockStart, Conn::kWriter,
     "UPDATE blocks SET start_us = ?, path = ? WHERE id = ?"},
    {Stmt::kBlockStop, Conn::kWriter,
     "UPDATE blocks SET stop_us = ?, size = ? WHERE id = ?"},
    {Stmt::kBlockMeta, Conn::kWriter,
     "INSERT INTO blocks(rec, grp, block_id, start_us, stop_us, path, size) VALUES(?, ?, ?, ?, ?, ?, ?)"},
    {Stmt::kRecordingMeta, Conn::kWriter,
     "INSERT INTO recordings(recording_id, start_us, stop_us, base_path, group_id, source, trigger_name,"
     " event_name, trigger_type) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {Stmt::kMeta, Conn::kWriter,
     "SELECT value FROM meta WHERE key = ?"},
    {Stmt::kSetMeta, Conn::kWriter,
     "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"},
    {Stmt::kOldestClosed, Conn::kWriter,
     "SELECT " BLOCK_COLUMNS
     " FROM blocks b JOIN recordings r ON r.id = b.rec WHERE b.stop_us IS NOT NULL"
     " ORDER BY b.start_us LIMIT 1"},
    // The sum of sizes in two parts, the high and low 32 bits of each, so
    // that no sum overflows; see ByteSum.
    {Stmt::kSizes, Conn::kWriter,
     "SELECT coalesce(sum(size >> 32), 0), coalesce(sum(size & 4294967295), 0) FROM blocks"},
    {Stmt::kRecordingSizes, Conn::kWriter,
     "SELECT coalesce(sum(size >> 32), 0), coalesce(sum(size & 4294967295), 0) FROM blocks WHERE rec = ?"},
    {Stmt::kBlockSize, Conn::kWriter,
     "SELECT size FROM blocks WHERE id = ?"},
    {Stmt::kCounts, Conn::kWriter,
     "SELECT (SELECT count(*) FROM recordings WHERE start_us IS NOT NULL), (SELECT count(*) FROM blocks)"},
    {Stmt::kDeleteBlock, Conn::kWriter,
     "DELETE FROM blocks WHERE id = ?"},
    {Stmt::kNextStart, Conn::kWriter,
     "SELECT min(start_us) FROM blocks WHERE rec = ? AND start_us IS NOT NULL"},
    {Stmt::kRecordingRow, Conn::kWriter,
     "SELECT " RECORDING_COLUMNS " FROM recordings WHERE id = ?"},
    {Stmt::kHasBlock, Conn::kWriter,
     "SELECT 1 FROM blocks WHERE rec = ? LIMIT 1"},
    {Stmt::kGroupCount, Conn::kWriter,
     "SELECT count(*) FROM recordings WHERE group_id = ? AND group_id <> ''"},
    {Stmt::kDeleteRecording, Conn::kWriter,
     "DELETE FROM recordings WHERE id = ?"},
    {Stmt::kDeleteStreams, Conn::kWriter,
     "DELETE FROM streams WHERE rec = ?"},
    {Stmt::kDeleteBlocks, Conn::kWriter,
     "DELETE FROM blocks WHERE rec = ?"},
    {Stmt::kNamed, Conn::kWriter,
     "SELECT " RECORDING_COLUMNS " FROM recordings WHERE recording_id = ? ORDER BY id"},
    {Stmt::kBlocksOf, Conn::kWriter,
     "SELECT " BLOCK_COLUMNS
     " FROM blocks b JOIN recordings r ON r.id = b.rec WHERE b.rec = ? ORDER BY b.start_us"},
    {Stmt::kRecording, Conn::kReader,
     "SELECT " RECORDING_COLUMNS
     " FROM recordings WHERE recording_id = ? AND start_us IS NOT NULL ORDER BY id DESC LIMIT 1"},
    {Stmt::kGroupFirst, Conn::kReader,
     "SELECT " RECORDING_COLUMNS
     " FROM recordings WHERE group_id = ? AND group_id <> '' AND start_us IS NOT NULL"
     " ORDER BY coalesce(trimmed_us, start_us), id LIMIT 1"},
    {Stmt::kOpenMin, Conn::kReader,
     "SELECT min(start_us) FROM blocks WHERE rec = ? AND stop_us IS NULL"},
    {Stmt::kGroupSpan, Conn::kReader,
     "SELECT min(coalesce(trimmed_us, start_us)), max(stop_us), count(*) - count(stop_us) FROM recordings"
     " WHERE group_id = ? AND group_id <> '' AND start_us IS NOT NULL"},
    // One recording's blocks: its own fields come from its row.
    {Stmt::kRange, Conn::kReader,
     "SELECT b.id, b.rec, b.block_id, b.start_us, b.stop_us, b.path, b.size, '', '', ''"
     " FROM blocks b INDEXED BY blocks_by_recording WHERE b.rec = ? AND b.start_us >= ? AND"
     " b.start_us <= ? AND (b.stop_us IS NULL OR b.stop_us >= ?) ORDER BY b.start_us"},
    {Stmt::kGroupOpenMin, Conn::kReader,
     "SELECT min(start_us) FROM blocks INDEXED BY blocks_open_by_group WHERE grp = ? AND grp <> '' AND"
     " stop_us IS NULL"},
    {Stmt::kGroupAfter, Conn::kReader,
     "SELECT " BLOCK_COLUMNS
     " FROM blocks b INDEXED BY blocks_by_group CROSS JOIN recordings r ON r.id = b.rec WHERE b.grp = ? AND"
     " b.grp <> '' AND b.start_us >= ? AND (b.stop_us IS NULL OR b.stop_us > ?) ORDER BY b.start_us LIMIT ?"},
    {Stmt::kGroupIntervals, Conn::kReader,
     "SELECT id, start_us, stop_us FROM blocks INDEXED BY blocks_by_group WHERE grp = ? AND grp <> '' AND"
     " start_us IS NOT NULL ORDER BY start_us"},
    {Stmt::kGroupsOfBlocks, Conn::kWriter,
     "SELECT DISTINCT grp FROM blocks WHERE rec = ? AND grp <> ''"},
    // Reconciling a few recordings with their metafiles.
    {Stmt::kAllRecordings, Conn::kWriter,
     "SELECT " RECORDING_COLUMNS " FROM recordings WHERE start_us IS NOT NULL ORDER BY id"},
    {Stmt::kBlockStates, Conn::kWriter,
     "SELECT id, block_id, stop_us IS NOT NULL AND start_us IS NOT NULL AND path <> '' FROM blocks WHERE rec = ?"},
    {Stmt::kRefreshRecording, Conn::kWriter,
     "UPDATE recordings SET start_us = ?, stop_us = ?, group_id = ?, source = ?, trigger_name = ?, event_name = ?,"
     " trigger_type = ? WHERE id = ?"},
    {Stmt::kRefreshBlock, Conn::kWriter,
     "UPDATE blocks SET start_us = ?, stop_us = ?, path = ?, size = ? WHERE id = ?"},
};

#undef RECORDING_COLUMNS
#undef BLOCK_COLUMNS

// The table holds each statement once, at its own index, so stmt() finds it
// by position.
constexpr bool statements_in_order() {
  for (std::size_t i = 0; i < sizeof kStatements / sizeof kStatements[0]; ++i)
    if (kStatements[i].id != static_cast<Stmt>(i)) return false;
  return true;
}
static_assert(sizeof kStatements / sizeof kStatements[0] == kStatementCount, "a statement has no SQL");
static_assert(statements_in_order(), "the statements are not in the order of Stmt");

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use the same
// one at the same time.
sqlite3 *open_db(const std::string &path, std::string *error) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    // SQLite may hand back a handle even when opening fails, and that handle must still be closed;
    // closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // A statement that meets a lock held by the other connection retries for up to 5000 ms before it
  // fails.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

bool exec(sqlite3 *db, const char *sql, std::string *error = nullptr) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = message ? message : "unknown error";
  log_limited(G_LOG_LEVEL_WARNING, "Database: %s: %s", sql, message ? message : "unknown error");
  sqlite3_free(message);
  return false;
}

// PRAGMA quick_check answers "ok" for a sound file.
bool quick_check(sqlite3 *db) {
  // A check that cannot be prepared or gives no row counts as failed too, which covers a file that
  // is not a database at all.
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK) return false;
  bool ok = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) &&
            strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "ok") == 0;
  sqlite3_finalize(s);
  return ok;
}

// The check failed because the file could not be read or written at all (a
// read-only or full state directory, an I/O error), not because of what it
// holds: the file stays where it is.
bool cannot_access(sqlite3 *db) {
  switch (sqlite3_errcode(db)) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
// Generations are unique across every store of the process, so a cache
// keyed by them never mistakes a new store for an old one.
std::atomic<guint64> next_store{0};

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a change of columns in kSchema
// reaches old files only if this number changes as well.
constexpr int kSchemaVersion = 2;  // PRAGMA user_version of the layout above

// SQLite gives 0 for a file where it was never set, and a failure gives -1; neither equals
// kSchemaVersion.
int user_version(sqlite3 *db) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) return -1;
  const int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  return v;
}
}  // namespace

Store::~Store() {
  statements_.clear();
  sqlite3_close(wdb_);
  sqlite3_close(rdb_);
}

std::unique_ptr<Store> Store::open(const std::string &db_path, bool *fresh, std::string *error) {
  *fresh = !g_file_test(db_path.c_str(), G_FILE_TEST_EXISTS);
  std::unique_ptr<Store> store(new Store());
  store->id_ = ++next_store;
  store->generation_ = store->id_ << 32;
  store->wdb_ = open_db(db_path, error);
  const bool unsound = store->wdb_ && !*fresh && !quick_check(store->wdb_);
  if (unsound && cannot_access(store->wdb_)) {
    *error = sqlite3_errmsg(store->wdb_);
    return nullptr;
  }
  if (unsound) {
    IDX_LOG(G_LOG_LEVEL_WARNING, "Database %s fails its check; it is rebuilt", db_path.c_str());
    sqlite3_close(store->wdb_);
    const std::string aside = db_path + ".corrupt";
    g_rename(db_path.c_str(), aside.c_str());
    g_remove((db_path + "-wal").c_str());
    g_remove((db_path + "-shm").c_str());
    *fresh = true;
    store->wdb_ = open_db(db_path, error);
  }
  if (!store->wdb_) return nullptr;
  if (!*fresh && user_version(store->wdb_) != kSchemaVersion) {
    // Made by another version: the metafiles fill a new one.
    IDX_LOG(G_LOG_LEVEL_INFO, "Database %s has another layout; it is rebuilt", db_path.c_str());
    if (!exec(store->wdb_, "DROP TABLE IF EXISTS blocks; DROP TABLE IF EXISTS streams; DROP TABLE IF EXISTS"
                           " recordings; DROP TABLE IF EXISTS meta", error))
      return nullptr;
    *fresh = true;
  }
  if (!exec(store->wdb_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error)) return nullptr;
  // The writer's page cache holds the pages that every block event visits
  // (the open recordings' rows, the recent ends of the indexes), which the
  // default 2 MiB lets go once a storage holds some ten thousand blocks.
  if (!exec(store->wdb_, "PRAGMA journal_mode=WAL", error) || !exec(store->wdb_, "PRAGMA synchronous=NORMAL", error) ||
      !exec(store->wdb_, "PRAGMA cache_size=-16384", error) ||
      !exec(store->wdb_, kSchema, error))
    return nullptr;
  std::string outbox_error;
  store->outbox_ = Outbox::attach(store->wdb_, db_path, &outbox_error);
  if (!store->outbox_ && !outbox_error.empty()) return *error = "outbox: " + outbox_error, nullptr;
  store->rdb_ = open_db(db_path, error);
  if (!store->rdb_ || !store->prepare_all(error)) return nullptr;
  gint64 longest = 0;
  g_ascii_string_to_signed(store->meta("max_block_us").c_str(), 10, 0, G_MAXINT64, &longest, nullptr);
  store->max_block_ = longest;
  store->bytes_known_ = store->count_bytes(&store->bytes_);
  return store;
}

bool Store::prepare_all(std::string *error) {
  statements_.reserve(kStatementCount);
  for (const StatementSql &entry : kStatements) {
    const bool writer = entry.conn == Conn::kWriter;
    sqlite3 *db = writer ? wdb_ : rdb_;
    auto s = std::make_unique<Statement>(db, entry.sql, writer ? &write_failure_ : &read_failure_);
    if (!s->ok()) return *error = sqlite3_errmsg(db), false;
    statements_.push_back(std::move(s));
  }
  return true;
}

Statement &Store::stmt(Stmt which) { return *statements_[static_cast<std::size_t>(which)]; }

bool Store::begin() {
  forget_recent();
  return stmt(Stmt::kBegin).reset().run();
}

bool Store::take_write_failure(std::string *reason) {
  if (!write_failure_.failed) return false;
  *reason = write_failure_.reason;
  write_failure_ = DbFailure();
  return true;
}

bool Store::take_read_failure(std::string *reason) {
  if (!read_failure_.failed) return false;
  *reason = read_failure_.reason;
  read_failure_ = DbFailure();
  return true;
}

namespace {
// Changes kept for readers that fall behind; past that they read again.
constexpr size_t kJournalLength = 65536;
}  // namespace

bool Store::commit() {
  forget_recent();
  // The transaction's changes go to the outbox in the transaction itself.
  if (outbox_ && !outbox_->stage()) {
    if (!write_failure_.failed) write_failure_ = DbFailure{true, "outbox: " + write_error()};
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    // A statement that failed may have undone more than itself.
    if (write_failure_.failed) bytes_known_ = false;
    const bool done = stmt(Stmt::kCommit).reset().run();
    // A failed commit may or may not have kept the changes: readers read again.
    if (!done) {
      bytes_known_ = false;
      pending_.assign(1, BlockChange{BlockChange::Kind::kAllReset, "", 0, 0, 0});
    }
    for (BlockChange &c : pending_) {
      journal_.push_back(std::move(c));
      ++journal_end_;
    }
    pending_.clear();
    while (journal_.size() > kJournalLength) journal_.pop_front();
    if (!done) return false;
    generation_.fetch_add(1);
  }
  if (outbox_) outbox_->committed();
#ifndef NDEBUG
  // Debug builds hold the running byte total to the table after every commit.
  ByteSum counted;
  if (bytes_known_ && count_bytes(&counted) && counted != bytes_) {
    IDX_LOG(G_LOG_LEVEL_CRITICAL, "The running byte total %" G_GINT64_FORMAT " differs from the table's %" G_GINT64_FORMAT,
            bytes_.saturated(), counted.saturated());
    abort();
  }
#endif
  return true;
}

// What the transaction changed is undone: the byte total is counted again.
void Store::rollback() {
  forget_recent();
  bytes_known_ = false;
  stmt(Stmt::kRollback).reset().run();
  pending_.clear();
}

void Store::note_change(BlockChange::Kind kind, const std::string &group, gint64 row, Micros start, Micros stop) {
  if (group.empty() && kind != BlockChange::Kind::kAllReset) return;
  // After a reset of everything (a rebuild, many rows at once) the readers
  // read the groups again from a snapshot that holds the whole transaction.
  if (!pending_.empty() && pending_.front().kind == BlockChange::Kind::kAllReset) return;
  if (kind == BlockChange::Kind::kAllReset || pending_.size() >= kJournalLength) {
    pending_.assign(1, BlockChange{BlockChange::Kind::kAllReset, "", 0, 0, 0});
    return;
  }
  pending_.push_back(BlockChange{kind, group, row, start, stop});
}

std::string Store::write_error() const { return sqlite3_errmsg(wdb_); }

bool Store::latest_base_path(const std::string &recording_id, gint64 *row, std::string *base_path) {
  Statement &s = stmt(Stmt::kLatestPath).reset().text(recording_id);
  const bool found = s.step() == SQLITE_ROW;
  if (found) {
    *row = s.col_i64(0);
    *base_path = s.col_text(1);
  }
  s.reset();
  return found;
}

bool Store::describe(gint64 row, const RecordingRow &r) {
  forget_recent();
  return stmt(Stmt::kDescribe).reset().text(r.source).text(r.trigger_name).text(r.event_name).text(r.trigger_type)
      .i64(row).i64(r.start).run();
}

std::string Store::meta(const std::string &key) {
  Statement &s = stmt(Stmt::kMeta).reset().text(key);
  std::string value = s.step() == SQLITE_ROW ? s.col_text(0) : "";
  s.reset();
  return value;
}

bool Store::set_meta(const std::string &key, const std::string &value) {
  return stmt(Stmt::kSetMeta).reset().text(key).text(value).run();
}

bool Store::clear() {
  forget_recent();
  max_block_ = 0;
  note_change(BlockChange::Kind::kAllReset, "");
  std::string error;
  if (exec(wdb_, "DELETE FROM blocks; DELETE FROM streams; DELETE FROM recordings; DELETE FROM meta"
                 " WHERE key = 'max_block_us'", &error)) {
    bytes_ = ByteSum();
    bytes_known_ = true;
    return true;
  }
  bytes_known_ = false;
  if (!write_failure_.failed) write_failure_ = DbFailure{true, error};
  return false;
}

Micros Store::max_block() { return max_block_.load(); }

// The latest row of the recording; a stub row (no start yet) when the
// events that create it have not come.
gint64 Store::find_or_stub_recording(const std::string &recording_id, const std::string &storage_id) {
  if (recent_.row != 0 && recent_.recording_id == recording_id) return recent_.row;
  Statement &s = stmt(Stmt::kLatest).reset().text(recording_id);
  gint64 row = s.step() == SQLITE_ROW ? s.col_i64(0) : 0;
  s.reset();
  if (row == 0) {
    if (!stmt(Stmt::kInsertRecording).reset().text(recording_id).null().text(storage_id).run()) return 0;
    row = sqlite3_last_insert_rowid(wdb_);
  }
  recent_.recording_id = recording_id;
  recent_.row = row;
  recent_.has_group = false;
  return row;
}

bool Store::apply(const std::string &name, const Fields &f) {
  using Handler = bool (Store::*)(const Fields &);
  static constexpr struct {
    const char *name;
    Handler handler;
  } kEvents[] = {
      {"CreateRecording", &Store::create_recording},
      {"StartedRecording", &Store::started_recording},
      {"AddRecordingStream", &Store::add_recording_stream},
      {"FinishedRecording", &Store::finished_recording},
      {"NewRecordingBlock", &Store::new_recording_block},
      {"FinishedRecordingBlock", &Store::finished_recording_block},
  };
  for (const auto &event : kEvents)
    if (name == event.name) return (this->*event.handler)(f);
  return false;
}

namespace {

// The recording and storage a recording event names.
bool recording_ids(const Fields &f, const char **id, const char **disk) {
  *id = text_of(f, "RecordingId");
  *disk = text_of(f, "DiskID");
  return id_ok(*id) && id_ok(*disk);
}

// What the events that start a recording tell of it.
struct Opening {
  Micros start = 0;
  std::string path;
  const char *group = nullptr;
  const char *source = nullptr;
  const char *trigger_name = nullptr;
  const char *event_name = nullptr;
  const char *trigger_type = nullptr;
};

// The start and path of either event; the descriptive texts, which only
// CreateRecording carries, are checked for it alone.
bool read_opening(const Fields &f, bool create, Opening *o) {
  if (!parse_iso(text_of(f, "StartTime"), &o->start)) return false;
  o->path = path_of(f, "RecordingPath");
  if (!o->path.empty() && !relative_path_ok(o->path.c_str())) return false;
  if (!create) return true;
  o->group = text_of(f, "RecordingGroupId");
  o->source = text_of(f, "Source");
  o->trigger_name = text_of(f, "TriggerTrigger");
  o->event_name = text_of(f, "TriggerName");
  o->trigger_type = text_of(f, "TriggerType");
  for (const char *t : {o->group, o->source, o->trigger_name, o->event_name, o->trigger_type})
    if (t && !text_ok(t)) return false;
  return !(o->group && o->group[0] && !id_ok(o->group));
}

const char *or_empty(const char *t) { return t ? t : ""; }

}  // namespace

// The row a recording's start goes to: its latest row (a stub gets the
// start), or a new one; 0 when it cannot be written.
gint64 Store::start_row(const char *id, Micros start, const char *disk) {
  forget_recent();
  Statement &latest = stmt(Stmt::kLatest).reset().text(id);
  gint64 row = 0;
  bool has_start = false;
  Micros known = 0;
  if (latest.step() == SQLITE_ROW) {
    row = latest.col_i64(0);
    has_start = !latest.col_null(1);
    known = latest.col_i64(1);
  }
  latest.reset();
  if (row != 0 && has_start && known != start) {
    // Local-time identifiers repeat after a clock step: a second
    // recording, kept apart from the first.
    log_limited(G_LOG_LEVEL_WARNING, "Recording %s seen again with start time %s (first %s); kept apart", id,
                to_iso(start).c_str(), to_iso(known).c_str());
    row = 0;
  }
  if (row == 0) {
    if (!stmt(Stmt::kInsertRecording).reset().text(id).i64(start).text(disk).run()) return 0;
    return sqlite3_last_insert_rowid(wdb_);
  }
  if (!has_start && !stmt(Stmt::kRecordingStart).reset().i64(start).i64(row).run()) return 0;
  return row;
}

bool Store::create_recording(const Fields &f) {
  const char *id = nullptr, *disk = nullptr;
  Opening o;
  if (!recording_ids(f, &id, &disk) || !read_opening(f, true, &o)) return false;
  const gint64 row = start_row(id, o.start, disk);
  if (row == 0) return false;
  const std::string group = or_empty(o.group);
  const char *source = o.source && strcmp(o.source, " ") ? o.source : "";
  forget_recent();
  if (!stmt(Stmt::kRecordingCreate).reset().text(o.path).text(group).text(source).text(or_empty(o.trigger_name))
           .text(or_empty(o.event_name)).text(or_empty(o.trigger_type)).text(disk).i64(row).run())
    return false;
  if (group.empty()) return true;
  // Blocks that came before this event join the group (and leave another).
  std::vector<std::string> before;
  Statement &groups = stmt(Stmt::kGroupsOfBlocks).reset().i64(row);
  while (groups.step() == SQLITE_ROW) before.push_back(groups.col_text(0));
  groups.reset();
  if (!stmt(Stmt::kBlocksGroup).reset().text(group).i64(row).run()) return false;
  if (sqlite3_changes(wdb_) > 0) {
    note_change(BlockChange::Kind::kGroupReset, group);
    for (const std::string &g : before) note_change(BlockChange::Kind::kGroupReset, g);
  }
  return true;
}

bool Store::started_recording(const Fields &f) {
  const char *id = nullptr, *disk = nullptr;
  Opening o;
  if (!recording_ids(f, &id, &disk) || !read_opening(f, false, &o)) return false;
  const gint64 row = start_row(id, o.start, disk);
  if (row == 0) return false;
  return o.path.empty() || stmt(Stmt::kRecordingPath).reset().text(o.path).i64(row).run();
}

bool Store::add_recording_stream(const Fields &f) {
  const char *id = nullptr, *disk = nullptr;
  if (!recording_ids(f, &id, &disk)) return false;
  const char *stream = text_of(f, "StreamIdentifier");
  const char *encoding = text_of(f, "StreamEncoding");
  const char *properties = text_of(f, "StreamProperties");
  if (!id_ok(stream) || !text_ok(encoding) || !text_ok(properties)) return false;
  const gint64 row = find_or_stub_recording(id, disk);
  return row != 0 && stmt(Stmt::kStream).reset().i64(row).text(stream).text(encoding).text(properties).run();
}

bool Store::finished_recording(const Fields &f) {
  const char *id = nullptr, *disk = nullptr;
  if (!recording_ids(f, &id, &disk)) return false;
  Micros stop = 0;
  if (!parse_iso(text_of(f, "StopTime"), &stop)) return false;
  const gint64 row = find_or_stub_recording(id, disk);
  return row != 0 && stmt(Stmt::kRecordingStop).reset().i64(stop).i64(row).run();
}

namespace {

// The recording, block and storage a block event names.
bool block_ids(const Fields &f, const char **id, const char **block_id, const char **disk) {
  *id = text_of(f, "RecordingId");
  *block_id = text_of(f, "RecordingBlockId");
  *disk = text_of(f, "DiskID");
  return id_ok(*id) && strcmp(*id, "NA") != 0 && id_ok(*block_id) && id_ok(*disk);
}

// "<hour directory>/<block id>": two pieces, the second the block's name.
bool block_path_ok(const std::string &path, const char *block_id) {
  g_auto(GStrv) pieces = g_strsplit(path.c_str(), "/", -1);
  return relative_path_ok(path.c_str()) && g_strv_length(pieces) == 2 && strcmp(pieces[1], block_id) == 0;
}

bool read_size(const Fields &f, gint64 *size) {
  const char *text = text_of(f, "FileSize");
  guint64 u = 0;
  if (!text || !g_ascii_string_to_unsigned(text, 10, 0, G_MAXINT64, &u, nullptr)) return false;
  *size = static_cast<gint64>(u);
  return true;
}

// The latest row of a block of the recording (0 when none) and its start.
struct BlockSeen {
  gint64 row = 0;
  bool has_start = false;
  Micros start = 0;
  std::string group;
  gint64 size = 0;
};

BlockSeen find_block(Statement &find, const char *block_id, gint64 rec) {
  BlockSeen seen;
  find.reset().text(block_id).i64(rec);
  if (find.step() == SQLITE_ROW) {
    seen.row = find.col_i64(0);
    seen.has_start = !find.col_null(1);
    seen.start = find.col_i64(1);
    seen.group = find.col_text(2);
    seen.size = find.col_i64(3);
  }
  find.reset();
  return seen;
}

// The group of the recording row, which its blocks carry too.
std::string group_of(Statement &g, gint64 rec) {
  g.reset().i64(rec);
  std::string group = g.step() == SQLITE_ROW ? g.col_text(0) : "";
  g.reset();
  return group;
}

}  // namespace

// The group of the recording row, kept with the recent recording.
const std::string &Store::group_of_row(gint64 rec) {
  if (recent_.row != rec || !recent_.has_group) {
    recent_.group = group_of(stmt(Stmt::kGroupOf), rec);
    // Kept only for the recent recording's own row.
    recent_.has_group = recent_.row == rec;
  }
  return recent_.group;
}

bool Store::recent_block(gint64 rec, const char *block_id, gint64 *row, bool *has_start, Micros *start,
                         std::string *group, gint64 *size) const {
  if (recent_block_.rec == 0 || recent_block_.rec != rec || recent_block_.block_id != block_id) return false;
  *row = recent_block_.row;
  *has_start = recent_block_.has_start;
  *start = recent_block_.start;
  *group = recent_block_.group;
  *size = recent_block_.size;
  return true;
}

// A closed block's length bounds the overlap queries; the longest is kept.
void Store::note_block_length(Micros length) {
  if (length <= max_block_) return;
  max_block_ = length;
  set_meta("max_block_us", std::to_string(length));
}

bool Store::new_recording_block(const Fields &f) {
  const char *id = nullptr, *block_id = nullptr, *disk = nullptr;
  if (!block_ids(f, &id, &block_id, &disk)) return false;
  Micros start = 0;
  if (!parse_iso(text_of(f, "StartTime"), &start)) return false;
  const std::string path = path_of(f, "RecordingBlockPath");
  if (!block_path_ok(path, block_id)) return false;
  const gint64 rec = find_or_stub_recording(id, disk);
  if (rec == 0) return false;
  BlockSeen seen;
  if (!recent_block(rec, block_id, &seen.row, &seen.has_start, &seen.start, &seen.group, &seen.size))
    seen = find_block(stmt(Stmt::kFindBlock), block_id, rec);
  if (seen.row != 0 && seen.has_start && seen.start != start) {
    log_limited(G_LOG_LEVEL_WARNING, "Block %s of %s seen again with start time %s (first %s); kept apart",
                block_id, id, to_iso(start).c_str(), to_iso(seen.start).c_str());
    seen.row = 0;
  }
  if (seen.row != 0) {
    if (!stmt(Stmt::kBlockStart).reset().i64(start).text(path).i64(seen.row).run()) return false;
    note_change(BlockChange::Kind::kStarted, seen.group, seen.row, start);
  } else {
    seen.group = group_of_row(rec);
    seen.size = 0;
    if (!stmt(Stmt::kInsertBlock).reset().i64(rec).text(seen.group).text(block_id).i64(start).text(path).run())
      return false;
    seen.row = sqlite3_last_insert_rowid(wdb_);
    note_change(BlockChange::Kind::kOpened, seen.group, seen.row, start);
  }
  recent_block_ = RecentBlock{rec, block_id, seen.row, true, start, seen.group, seen.size};
  return true;
}

bool Store::finished_recording_block(const Fields &f) {
  const char *id = nullptr, *block_id = nullptr, *disk = nullptr;
  if (!block_ids(f, &id, &block_id, &disk)) return false;
  Micros stop = 0;
  gint64 size = 0;
  if (!parse_iso(text_of(f, "StopTime"), &stop) || !read_size(f, &size)) return false;
  const gint64 rec = find_or_stub_recording(id, disk);
  if (rec == 0) return false;
  BlockSeen seen;
  if (!recent_block(rec, block_id, &seen.row, &seen.has_start, &seen.start, &seen.group, &seen.size))
    seen = find_block(stmt(Stmt::kFindBlock), block_id, rec);
  if (seen.row == 0) {
    // The block's start comes later (a replay out of order).
    seen.group = group_of_row(rec);
    seen.size = 0;
    if (!stmt(Stmt::kInsertBlock).reset().i64(rec).text(seen.group).text(block_id).null().text("").run())
      return false;
    seen.row = sqlite3_last_insert_rowid(wdb_);
    recent_block_ = RecentBlock{rec, block_id, seen.row, false, 0, seen.group, 0};
  } else if (seen.has_start && stop < seen.start) {
    return false;
  }
  if (!stmt(Stmt::kBlockStop).reset().i64(stop).i64(size).i64(seen.row).run()) return false;
  // A row without a start is on no time line yet.
  if (seen.has_start) note_change(BlockChange::Kind::kClosed, seen.group, seen.row, seen.start, stop);
  bytes_.sub(seen.size);
  bytes_.add(size);
  if (recent_block_.rec == rec && recent_block_.row == seen.row) recent_block_.size = size;
  if (seen.has_start) note_block_length(stop - seen.start);
  return true;
}

bool Store::put_recording_meta(const RecordingRow &r) {
  forget_recent();
  Statement &s = stmt(Stmt::kRecordingMeta).reset().text(r.recording_id).i64(r.start);
  if (r.has_stop) s.i64(r.stop); else s.null();
  return s.text(r.base_path).text(r.group_id).text(r.source).text(r.trigger_name).text(r.event_name)
      .text(r.trigger_type).run();
}

bool Store::put_blocks_meta(const std::string &recording_id, const std::vector<BlockRow> &blocks) {
  if (blocks.empty()) return true;
  forget_recent();
  Statement &latest = stmt(Stmt::kLatest).reset().text(recording_id);
  gint64 rec = latest.step() == SQLITE_ROW ? latest.col_i64(0) : 0;
  latest.reset();
  return rec != 0 && put_blocks_of(rec, blocks);
}

bool Store::put_blocks_of(gint64 rec, const std::vector<BlockRow> &blocks) {
  const std::string group = group_of(stmt(Stmt::kGroupOf), rec);
  Micros longest = 0;
  for (const BlockRow &b : blocks) {
    Statement &s = stmt(Stmt::kBlockMeta).reset().i64(rec).text(group).text(b.block_id).i64(b.start);
    if (b.has_stop) s.i64(b.stop); else s.null();
    if (!s.text(b.path).i64(b.size).run()) return false;
    note_change(b.has_stop ? BlockChange::Kind::kAdded : BlockChange::Kind::kOpened, group,
                sqlite3_last_insert_rowid(wdb_), b.start, b.stop);
    bytes_.add(b.size);
    if (b.has_stop) longest = std::max(longest, b.stop - b.start);
  }
  if (longest > 0) note_block_length(longest);
  return true;
}

std::vector<RecordingRow> Store::all_recordings() {
  std::vector<RecordingRow> rows;
  Statement &s = stmt(Stmt::kAllRecordings).reset();
  while (s.step() == SQLITE_ROW) {
    RecordingRow r;
    read_recording(s, &r);
    rows.push_back(std::move(r));
  }
  s.reset();
  return rows;
}

std::map<std::string, Store::BlockState> Store::block_states(gint64 rec) {
  std::map<std::string, BlockState> states;
  Statement &s = stmt(Stmt::kBlockStates).reset().i64(rec);
  while (s.step() == SQLITE_ROW) states[s.col_text(1)] = BlockState{s.col_i64(0), s.col_i64(2) != 0};
  s.reset();
  return states;
}

bool Store::refresh_recording_meta(gint64 row, const RecordingRow &r, bool group_changed) {
  Statement &s = stmt(Stmt::kRefreshRecording).reset().i64(r.start);
  if (r.has_stop) s.i64(r.stop); else s.null();
  if (!s.text(r.group_id).text(r.source).text(r.trigger_name).text(r.event_name).text(r.trigger_type).i64(row).run())
    return false;
  if (!group_changed) return true;
  // The blocks carry their recording's group; the groups' time lines are read again.
  note_change(BlockChange::Kind::kAllReset, "");
  return stmt(Stmt::kBlocksGroup).reset().text(r.group_id).i64(row).run();
}

bool Store::refresh_block_meta(gint64 block_row, const BlockRow &b) {
  Statement &size = stmt(Stmt::kBlockSize).reset().i64(block_row);
  const int found = size.step();
  const gint64 old_size = found == SQLITE_ROW ? size.col_i64(0) : 0;
  if (found != SQLITE_ROW) bytes_known_ = false;
  size.reset();
  Statement &s = stmt(Stmt::kRefreshBlock).reset().i64(b.start);
  if (b.has_stop) s.i64(b.stop); else s.null();
  if (!s.text(b.path).i64(b.size).i64(block_row).run()) return false;
  bytes_.sub(old_size);
  bytes_.add(b.size);
  // Rare (a reconciliation): the groups' time lines are read again.
  note_change(BlockChange::Kind::kAllReset, "");
  if (b.has_stop) note_block_length(b.stop - b.start);
  return true;
}

bool Store::settle_start_of(gint64 rec) { return stmt(Stmt::kSettleStart).reset().i64(rec).run(); }

bool Store::settle_start(const std::string &recording_id) {
  forget_recent();
  Statement &latest = stmt(Stmt::kLatest).reset().text(recording_id);
  const gint64 rec = latest.step() == SQLITE_ROW ? latest.col_i64(0) : 0;
  latest.reset();
  return rec == 0 || stmt(Stmt::kSettleStart).reset().i64(rec).run();
}

bool Store::oldest_closed_block(BlockRow *out) {
  Statement &s = stmt(Stmt::kOldestClosed).reset();
  const bool found = s.step() == SQLITE_ROW;
  if (found) read_block(s, out);
  s.reset();
  return found;
}

void Store::counts(gint64 *recordings, gint64 *blocks) {
  Statement &s = stmt(Stmt::kCounts).reset();
  const bool found = s.step() == SQLITE_ROW;
  *recordings = found ? s.col_i64(0) : 0;
  *blocks = found ? s.col_i64(1) : 0;
  s.reset();
}

bool Store::count_bytes(ByteSum *out) {
  Statement &s = stmt(Stmt::kSizes).reset();
  const bool found = s.step() == SQLITE_ROW;
  if (found) *out = ByteSum::of_parts(s.col_i64(0), s.col_i64(1));
  s.reset();
  return found;
}

gint64 Store::total_bytes() {
  if (!bytes_known_) bytes_known_ = count_bytes(&bytes_);
  return bytes_known_ ? bytes_.saturated() : 0;
}

bool Store::counted_bytes(gint64 *total) {
  ByteSum counted;
  if (!count_bytes(&counted)) return false;
  *total = counted.saturated();
  return true;
}

bool Store::delete_block_row(const BlockRow &b, std::vector<Deleted> *out) {
  forget_recent();
  Statement &size = stmt(Stmt::kBlockSize).reset().i64(b.row);
  const int found = size.step();
  const gint64 bytes = found == SQLITE_ROW ? size.col_i64(0) : 0;
  if (found != SQLITE_ROW && found != SQLITE_DONE) bytes_known_ = false;
  size.reset();
  if (!stmt(Stmt::kDeleteBlock).reset().i64(b.row).run()) return false;
  note_change(BlockChange::Kind::kGone, b.group_id, b.row, b.start, b.stop);
  bytes_.sub(bytes);
  Deleted d{Deleted::Kind::kBlock, b.recording_id, b.block_id, b.group_id};
  Statement &next = stmt(Stmt::kNextStart).reset().i64(b.rec);
  if (next.step() == SQLITE_ROW && !next.col_null(0)) {
    d.has_new_start = true;
    d.new_start = next.col_i64(0);
  }
  next.reset();
  if (!d.has_new_start && b.has_stop) {
    // A running recording's next block may not be known yet (its event may
    // still be queued): it starts where this one stopped.
    Statement &stopped = stmt(Stmt::kRecordingStopped).reset().i64(b.rec);
    const bool running = stopped.step() == SQLITE_ROW && stopped.col_null(0);
    stopped.reset();
    if (running) {
      d.has_new_start = true;
      d.new_start = b.stop;
    }
  }
  if (d.has_new_start) stmt(Stmt::kRecordingTrimmed).reset().i64(d.new_start).i64(b.rec).run();
  out->push_back(d);
  return true;
}

std::vector<RecordingRow> Store::recordings_named(const std::string &recording_id) {
  std::vector<RecordingRow> rows;
  Statement &s = stmt(Stmt::kNamed).reset().text(recording_id);
  while (s.step() == SQLITE_ROW) {
    RecordingRow r;
    read_recording(s, &r);
    rows.push_back(r);
  }
  s.reset();
  return rows;
}

std::vector<BlockRow> Store::blocks_of(gint64 rec) {
  std::vector<BlockRow> rows;
  Statement &s = stmt(Stmt::kBlocksOf).reset().i64(rec);
  while (s.step() == SQLITE_ROW) {
    BlockRow b;
    read_block(s, &b);
    rows.push_back(b);
  }
  s.reset();
  return rows;
}

bool Store::recording_row(gint64 row, RecordingRow *out) {
  Statement &s = stmt(Stmt::kRecordingRow).reset().i64(row);
  const bool found = s.step() == SQLITE_ROW;
  if (found) read_recording(s, out);
  s.reset();
  return found;
}

bool Store::has_blocks(gint64 rec) {
  Statement &s = stmt(Stmt::kHasBlock).reset().i64(rec);
  const bool found = s.step() == SQLITE_ROW;
  s.reset();
  return found;
}

bool Store::delete_recording_row(const RecordingRow &r, std::vector<Deleted> *out) {
  forget_recent();
  Statement &groups = stmt(Stmt::kGroupsOfBlocks).reset().i64(r.row);
  while (groups.step() == SQLITE_ROW) note_change(BlockChange::Kind::kGroupReset, groups.col_text(0));
  groups.reset();
  Statement &sizes = stmt(Stmt::kRecordingSizes).reset().i64(r.row);
  const bool summed = sizes.step() == SQLITE_ROW;
  const ByteSum bytes = summed ? ByteSum::of_parts(sizes.col_i64(0), sizes.col_i64(1)) : ByteSum();
  if (!summed) bytes_known_ = false;
  sizes.reset();
  if (!stmt(Stmt::kDeleteBlocks).reset().i64(r.row).run()) return false;
  bytes_.sub(bytes);
  if (!stmt(Stmt::kDeleteStreams).reset().i64(r.row).run() || !stmt(Stmt::kDeleteRecording).reset().i64(r.row).run())
    return false;
  out->push_back(Deleted{Deleted::Kind::kRecording, r.recording_id, "", r.group_id});
  if (!r.group_id.empty()) {
    Statement &c = stmt(Stmt::kGroupCount).reset().text(r.group_id);
    const gint64 left = c.step() == SQLITE_ROW ? c.col_i64(0) : 0;
    c.reset();
    if (left == 0) out->push_back(Deleted{Deleted::Kind::kGroup, "", "", r.group_id});
  }
  return true;
}

// ---- Reader connection ----

bool Store::recording(const std::string &recording_id, RecordingRow *out) {
  Statement &s = stmt(Stmt::kRecording).reset().text(recording_id);
  const bool found = s.step() == SQLITE_ROW;
  if (found) read_recording(s, out);
  s.reset();
  return found;
}

bool Store::group_first(const std::string &group_id, RecordingRow *out) {
  Statement &s = stmt(Stmt::kGroupFirst).reset().text(group_id);
  const bool found = s.step() == SQLITE_ROW;
  if (found) read_recording(s, out);
  s.reset();
  return found;
}

// A group whose recordings all lack a start does not count as present.
bool Store::has_group(const std::string &group_id) {
  RecordingRow r;
  return group_first(group_id, &r);
}

bool Store::group_span(const std::string &group_id, Micros *start, Micros *stop, bool *open) {
  Statement &s = stmt(Stmt::kGroupSpan).reset().text(group_id);
  const bool found = s.step() == SQLITE_ROW && !s.col_null(0);
  if (found) {
    *start = s.col_i64(0);
    *stop = s.col_i64(1);
    *open = s.col_i64(2) > 0 || s.col_null(1);
  }
  s.reset();
  return found;
}

std::vector<BlockRow> Store::blocks_in_range(gint64 rec, Micros from, Micros to) {
  // Only blocks that start at most the longest block before the range can
  // reach into it; open blocks are few and bound it by their own start.
  Micros low = sub_saturated(from, max_block());
  Statement &open = stmt(Stmt::kOpenMin).reset().i64(rec);
  if (open.step() == SQLITE_ROW && !open.col_null(0)) low = std::min(low, open.col_i64(0));
  open.reset();
  std::vector<BlockRow> rows;
  Statement &s = stmt(Stmt::kRange).reset().i64(rec).i64(low).i64(to).i64(from);
  while (s.step() == SQLITE_ROW) {
    BlockRow b;
    read_block(s, &b);
    rows.push_back(std::move(b));
  }
  s.reset();
  return rows;
}

std::vector<BlockRow> Store::group_blocks_after(const std::string &group_id, Micros t, guint limit) {
  Micros low = sub_saturated(t, max_block());
  Statement &open = stmt(Stmt::kGroupOpenMin).reset().text(group_id);
  if (open.step() == SQLITE_ROW && !open.col_null(0)) low = std::min(low, open.col_i64(0));
  open.reset();
  std::vector<BlockRow> rows;
  Statement &s = stmt(Stmt::kGroupAfter).reset().text(group_id).i64(low).i64(t).i64(limit);
  while (s.step() == SQLITE_ROW) {
    BlockRow b;
    read_block(s, &b);
    rows.push_back(b);
  }
  s.reset();
  return rows;
}

std::vector<Store::LineBlock> Store::group_line_blocks(const std::string &group_id, guint64 *seen) {
  // The snapshot starts with its first read, taken while no commit runs.
  {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    exec(rdb_, "BEGIN; SELECT count(*) FROM meta");
    *seen = journal_end_;
  }
  std::vector<LineBlock> out;
  Statement &s = stmt(Stmt::kGroupIntervals).reset().text(group_id);
  while (s.step() == SQLITE_ROW) out.push_back(LineBlock{s.col_i64(0), s.col_i64(1), !s.col_null(2), s.col_i64(2)});
  s.reset();
  exec(rdb_, "COMMIT");
  return out;
}

bool Store::changes_since(guint64 *seen, std::vector<BlockChange> *out) {
  std::lock_guard<std::mutex> lock(journal_mutex_);
  if (*seen == journal_end_) return true;
  const guint64 first = journal_end_ - journal_.size() + 1;  // number of journal_.front()
  if (*seen + 1 < first || *seen > journal_end_) return false;
  out->insert(out->end(), journal_.begin() + static_cast<std::ptrdiff_t>(*seen + 1 - first), journal_.end());
  *seen = journal_end_;
  return true;
}

}  // namespace indexerd
