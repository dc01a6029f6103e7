// The outbox tables of a storage's database and the registry of the
// storages that have one. The writer appends (stage()); the publisher takes,
// removes and expands resync markers on a connection of its own. Both write
// in BEGIN IMMEDIATE transactions, so numbers are handed out by one side at
// a time.
//
// Numbering: entries are numbered without gaps. Entries above sent_upto
// were never handed to the network, so a resync may take their numbers;
// entries at or below it keep theirs until the stream acknowledged them.
#include "outbox.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common.h"

namespace indexerd {

namespace {

OutboxOptions g_options;  // written once before any store opens

// The storages with an outbox, and the change counter the publisher waits on.
std::mutex registry_mutex;  // guards registry, registry_change, registry_generation
std::condition_variable registry_cond;
std::map<std::string, OutboxPlace> registry;  // by storage id
guint64 registry_change = 0;
guint64 registry_generation = 0;

void registry_bump() {
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    ++registry_change;
  }
  registry_cond.notify_all();
}

constexpr const char kTables[] =
    "CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY, op TEXT NOT NULL, body TEXT);"
    "CREATE TABLE IF NOT EXISTS outbox_state(id INTEGER PRIMARY KEY CHECK(id = 1), next_seq INTEGER NOT NULL,"
    "  sent_upto INTEGER NOT NULL, run_end INTEGER NOT NULL, resync_due INTEGER NOT NULL DEFAULT 0);";

// What each statement of the writer touched, by key, until stage(). The
// temporary triggers and table belong to the writer connection alone.
constexpr const char kTriggers[] =
    "CREATE TEMP TABLE IF NOT EXISTS outbox_dirty(kind INTEGER NOT NULL, recording_id TEXT NOT NULL,"
    "  block_id TEXT NOT NULL, PRIMARY KEY(kind, recording_id, block_id)) WITHOUT ROWID;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_rec_ins AFTER INSERT ON main.recordings BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty VALUES(0, NEW.recording_id, ''); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_rec_upd AFTER UPDATE ON main.recordings BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty VALUES(0, OLD.recording_id, '');"
    "  INSERT OR IGNORE INTO outbox_dirty VALUES(0, NEW.recording_id, ''); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_rec_del AFTER DELETE ON main.recordings BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty VALUES(0, OLD.recording_id, ''); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_blk_ins AFTER INSERT ON main.blocks BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty SELECT 1, recording_id, NEW.block_id FROM recordings WHERE id = NEW.rec;"
    "  END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_blk_upd AFTER UPDATE ON main.blocks BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty SELECT 1, recording_id, OLD.block_id FROM recordings WHERE id = OLD.rec;"
    "  INSERT OR IGNORE INTO outbox_dirty SELECT 1, recording_id, NEW.block_id FROM recordings WHERE id = NEW.rec;"
    "  END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS outbox_blk_del AFTER DELETE ON main.blocks BEGIN"
    "  INSERT OR IGNORE INTO outbox_dirty SELECT 1, recording_id, OLD.block_id FROM recordings WHERE id = OLD.rec;"
    "  END;";

// The state of a recording and of a block as the site gets them.
#define RECORDING_JSON                                                                                       \
  "json_object('recording_id', r.recording_id, 'start_us', r.start_us, 'stop_us', r.stop_us, 'base_path',   \
  r.base_path, 'group_id', r.group_id, 'source', r.source, 'trigger_name', r.trigger_name, 'event_name',    \
  r.event_name, 'trigger_type', r.trigger_type, 'trimmed_us', r.trimmed_us)"
#define BLOCK_JSON                                                                                           \
  "json_object('recording_id', r.recording_id, 'block_id', b.block_id, 'start_us', b.start_us, 'stop_us',   \
  b.stop_us, 'path', b.path, 'size', b.size)"

// Touched recordings with their latest row's state (NULL: none is left).
constexpr const char kDirtyRecordings[] =
    "SELECT d.recording_id, (SELECT " RECORDING_JSON
    " FROM recordings r WHERE r.recording_id = d.recording_id ORDER BY r.id DESC LIMIT 1),"
    " json_object('recording_id', d.recording_id)"
    " FROM temp.outbox_dirty d WHERE d.kind = 0 ORDER BY d.recording_id";
// Touched blocks with their latest row's state (NULL: none is left), and
// whether their recording is left.
constexpr const char kDirtyBlocks[] =
    "SELECT (SELECT " BLOCK_JSON
    " FROM blocks b JOIN recordings r ON r.id = b.rec WHERE r.recording_id = d.recording_id AND"
    " b.block_id = d.block_id ORDER BY b.id DESC LIMIT 1),"
    " json_object('recording_id', d.recording_id, 'block_id', d.block_id),"
    " EXISTS(SELECT 1 FROM recordings r WHERE r.recording_id = d.recording_id)"
    " FROM temp.outbox_dirty d WHERE d.kind = 1 ORDER BY d.recording_id, d.block_id";

// The full state, numbered from ?1 on (expand_resync).
constexpr const char kStateRecordings[] =
    "INSERT INTO outbox(seq, op, body) SELECT ?1 + row_number() OVER (ORDER BY r.recording_id) - 1, 'recording', "
    RECORDING_JSON " FROM recordings r WHERE r.id IN (SELECT max(id) FROM recordings GROUP BY recording_id)";
constexpr const char kStateBlocks[] =
    "INSERT INTO outbox(seq, op, body) SELECT ?1 + row_number() OVER (ORDER BY r.recording_id, b.start_us,"
    " b.block_id) - 1, 'block', " BLOCK_JSON
    " FROM blocks b JOIN recordings r ON r.id = b.rec WHERE b.id IN (SELECT max(b2.id) FROM blocks b2 JOIN"
    " recordings r2 ON r2.id = b2.rec GROUP BY r2.recording_id, b2.block_id)";

#undef RECORDING_JSON
#undef BLOCK_JSON

bool exec(sqlite3 *db, const char *sql, std::string *error) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// A statement finalized at scope end.
class Query {
 public:
  Query(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Query() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }
  Query &i64(int index, gint64 v) {
    sqlite3_bind_int64(stmt_, index, v);
    return *this;
  }
  Query &text(int index, const std::string &v) {
    sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool row() { return stmt_ && (rc_ = sqlite3_step(stmt_)) == SQLITE_ROW; }
  // Runs to its end; false on an error.
  bool run() {
    if (!stmt_) return false;
    while ((rc_ = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    return rc_ == SQLITE_DONE;
  }
  bool failed() const { return !stmt_ || (rc_ != SQLITE_ROW && rc_ != SQLITE_DONE); }
  gint64 col_i64(int c) const { return sqlite3_column_int64(stmt_, c); }
  bool col_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::string col_text(int c) const {
    const unsigned char *t = sqlite3_column_text(stmt_, c);
    return t ? reinterpret_cast<const char *>(t) : "";
  }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

struct State {
  gint64 next_seq = 1, sent_upto = 0, run_end = 0;
  // Entries above this may still be renumbered.
  gint64 floor() const { return std::max(sent_upto, run_end); }
};

bool read_state(sqlite3 *db, State *s) {
  Query q(db, "SELECT next_seq, sent_upto, run_end FROM outbox_state WHERE id = 1");
  if (!q.row()) return false;
  *s = State{q.col_i64(0), q.col_i64(1), q.col_i64(2)};
  return true;
}

bool write_state(sqlite3 *db, const State &s) {
  return Query(db, "UPDATE outbox_state SET next_seq = ?, sent_upto = ?, run_end = ? WHERE id = 1")
      .i64(1, s.next_seq).i64(2, s.sent_upto).i64(3, s.run_end).run();
}

bool insert(sqlite3 *db, gint64 seq, const char *op, const std::string *body) {
  Query q(db, "INSERT INTO outbox(seq, op, body) VALUES(?, ?, ?)");
  q.i64(1, seq).text(2, op);
  if (body) q.text(3, *body);
  return q.run();
}

// Whether an unexpanded marker waits above the floor: its resync will carry
// every later change, so nothing needs appending after it.
bool marker_pending(sqlite3 *db, const State &s) {
  Query q(db, "SELECT 1 FROM outbox WHERE op = 'resync' AND seq > ? LIMIT 1");
  q.i64(1, s.floor());
  return q.row();
}

// Replaces every entry above the floor by one resync marker.
bool replace_by_marker(sqlite3 *db, State *s) {
  if (!Query(db, "DELETE FROM outbox WHERE seq > ?").i64(1, s->floor()).run()) return false;
  const gint64 seq = s->floor() + 1;
  if (!insert(db, seq, "resync", nullptr)) return false;
  s->next_seq = seq + 1;
  return true;
}

// The entries above the floor, which are numbered without gaps.
gint64 unsent(sqlite3 *db, const State &s) {
  Query q(db, "SELECT min(seq) FROM outbox WHERE seq > ?");
  q.i64(1, s.floor());
  if (!q.row() || q.col_null(0)) return 0;
  return s.next_seq - q.col_i64(0);
}

// A write transaction of the publisher's connection: rolled back unless
// committed.
class Transaction {
 public:
  explicit Transaction(sqlite3 *db) : db_(db) { open_ = exec(db_, "BEGIN IMMEDIATE", &error_); }
  ~Transaction() {
    if (open_) exec(db_, "ROLLBACK", &error_);
  }
  bool open() const { return open_; }
  bool commit(std::string *error) {
    if (!exec(db_, "COMMIT", error)) return false;
    open_ = false;
    return true;
  }
  const std::string &error() const { return error_; }

 private:
  sqlite3 *db_;
  bool open_ = false;
  std::string error_;
};

// Expands the marker at the front (seq s) into the storage's full state:
// resync-begin, every recording, every block, resync-end, numbered from s.
// Later entries are dropped: the state already holds their effect.
bool expand_resync(sqlite3 *db, State *state, gint64 s) {
  if (!Query(db, "DELETE FROM outbox WHERE seq >= ?").i64(1, s).run()) return false;
  const std::string mark = "{\"resync\":" + std::to_string(s) + "}";
  if (!insert(db, s, "resync-begin", &mark)) return false;
  gint64 next = s + 1;
  for (const char *sql : {kStateRecordings, kStateBlocks}) {
    if (!Query(db, sql).i64(1, next).run()) return false;
    next += sqlite3_changes(db);
  }
  if (!insert(db, next, "resync-end", &mark)) return false;
  state->run_end = next;
  state->next_seq = next + 1;
  return write_state(db, *state);
}

}  // namespace

void outbox_configure(const OutboxOptions &options) { g_options = options; }
const OutboxOptions &outbox_options() { return g_options; }

bool outbox_name_ok(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string outbox_subject_token(const std::string &storage_id) {
  if (outbox_name_ok(storage_id)) return storage_id;
  std::string out = "~";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : storage_id) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string json_quote(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          g_snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string outbox_seq_note_path(const std::string &db_path) { return db_path + ".outbox-seq"; }

gint64 outbox_seq_note(const std::string &db_path) {
  g_autofree gchar *text = nullptr;
  gint64 v = 0;
  if (g_file_get_contents(outbox_seq_note_path(db_path).c_str(), &text, nullptr, nullptr))
    g_ascii_string_to_signed(g_strstrip(text), 10, 0, G_MAXINT64 / 2, &v, nullptr);
  return v;
}

bool outbox_write_seq_note(const std::string &db_path, gint64 seq) {
  const std::string text = std::to_string(seq) + "\n";
  return g_file_set_contents(outbox_seq_note_path(db_path).c_str(), text.data(), static_cast<gssize>(text.size()),
                             nullptr);
}

// ---- Writer side ----

namespace {

// Opened without the outbox: a database that had one misses what changes
// now, so its outbox starts with a resync when it is on again. Best effort
// (a read-only database changes nothing either).
void note_outbox_off(sqlite3 *wdb) {
  Query has(wdb, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'outbox_state'");
  if (has.row()) Query(wdb, "UPDATE outbox_state SET resync_due = 1 WHERE resync_due = 0").run();
}

// The resync owed since a run without the outbox.
bool settle_resync_due(sqlite3 *wdb, std::string *error) {
  {
    Query due(wdb, "SELECT resync_due FROM outbox_state WHERE id = 1");
    if (!due.row() || due.col_i64(0) == 0) return true;
  }
  if (!exec(wdb, "BEGIN IMMEDIATE", error)) return false;
  State s;
  const bool ok = read_state(wdb, &s) && (marker_pending(wdb, s) || replace_by_marker(wdb, &s)) &&
                  write_state(wdb, s) && Query(wdb, "UPDATE outbox_state SET resync_due = 0").run();
  if (ok && exec(wdb, "COMMIT", error)) return true;
  if (error->empty()) *error = sqlite3_errmsg(wdb);
  std::string ignored;
  exec(wdb, "ROLLBACK", &ignored);
  return false;
}

}  // namespace

std::unique_ptr<Outbox> Outbox::attach(sqlite3 *wdb, const std::string &db_path, std::string *error) {
  if (!g_options.enabled()) {
    note_outbox_off(wdb);
    return nullptr;
  }
  g_autofree gchar *base = g_path_get_basename(db_path.c_str());
  std::string storage = base;
  if (g_str_has_suffix(base, ".db")) storage.resize(storage.size() - 3);
  if (!exec(wdb, kTables, error) || !exec(wdb, kTriggers, error)) return nullptr;
  // A new outbox starts with a resync, so that the site gets what the
  // database held before.
  // Numbers already handed out for this storage (by a database since lost)
  // are never given again: the publisher notes the highest beside it.
  State s;
  if (!read_state(wdb, &s)) {
    if (!exec(wdb, "BEGIN IMMEDIATE", error)) return nullptr;
    const gint64 used = outbox_seq_note(db_path);
    bool ok = Query(wdb, "INSERT INTO outbox_state(id, next_seq, sent_upto, run_end) VALUES(1, ?, ?, ?)")
                  .i64(1, used + 2).i64(2, used).i64(3, used).run() &&
              Query(wdb, "DELETE FROM outbox").run() && insert(wdb, used + 1, "resync", nullptr);
    if (!ok || !exec(wdb, "COMMIT", error)) {
      if (error->empty()) *error = sqlite3_errmsg(wdb);
      std::string ignored;
      exec(wdb, "ROLLBACK", &ignored);
      return nullptr;
    }
  }
  if (!settle_resync_due(wdb, error)) return nullptr;
  std::unique_ptr<Outbox> outbox(new Outbox(wdb, storage));
  {
    // A store opened again may come before the old one is gone: the
    // newest is the storage's.
    std::lock_guard<std::mutex> lock(registry_mutex);
    outbox->generation_ = ++registry_generation;
    registry[storage] = OutboxPlace{db_path, outbox->generation_};
  }
  registry_bump();
  return outbox;
}

Outbox::~Outbox() {
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(storage_id_);
    if (it != registry.end() && it->second.generation == generation_) registry.erase(it);
  }
  registry_bump();
}

namespace {

using Change = std::pair<const char *, std::string>;  // op, body

// What the transaction touched, as entries: upserts first, then removals;
// a removed recording's blocks go with it.
bool collect_changes(sqlite3 *db, std::vector<Change> *out) {
  std::vector<Change> block_removals, recording_removals;
  Query recs(db, kDirtyRecordings);
  while (recs.row()) {
    if (recs.col_null(1))
      recording_removals.emplace_back("recording-removed", recs.col_text(2));
    else
      out->emplace_back("recording", recs.col_text(1));
  }
  if (recs.failed()) return false;
  Query blocks(db, kDirtyBlocks);
  while (blocks.row()) {
    if (!blocks.col_null(0))
      out->emplace_back("block", blocks.col_text(0));
    else if (blocks.col_i64(2) != 0)
      block_removals.emplace_back("block-removed", blocks.col_text(1));
  }
  if (blocks.failed()) return false;
  out->insert(out->end(), block_removals.begin(), block_removals.end());
  out->insert(out->end(), recording_removals.begin(), recording_removals.end());
  return true;
}

bool append(sqlite3 *db, State *s, const std::vector<Change> &changes) {
  for (const auto &[op, body] : changes)
    if (!insert(db, s->next_seq++, op, &body)) return false;
  return true;
}

// Past the bound, what was not handed out yet becomes one resync.
bool keep_bound(sqlite3 *db, State *s, const std::string &storage_id) {
  if (unsent(db, *s) <= g_options.max_entries) return true;
  log_limited(G_LOG_LEVEL_MESSAGE, "Outbox of storage %s past %" G_GINT64_FORMAT " entries; a resync replaces them",
              storage_id.c_str(), g_options.max_entries);
  return replace_by_marker(db, s);
}

}  // namespace

bool Outbox::stage() {
  {
    Query any(wdb_, "SELECT 1 FROM temp.outbox_dirty LIMIT 1");
    if (!any.row()) return !any.failed();
  }
  State s;
  if (!read_state(wdb_, &s)) return false;
  // A resync waiting to be expanded will carry this transaction's effect.
  if (!marker_pending(wdb_, s)) {
    std::vector<Change> changes;
    if (!collect_changes(wdb_, &changes) || !append(wdb_, &s, changes) || !keep_bound(wdb_, &s, storage_id_) ||
        !write_state(wdb_, s))
      return false;
  }
  return Query(wdb_, "DELETE FROM temp.outbox_dirty").run();
}

void Outbox::committed() { registry_bump(); }

// ---- Publisher side ----

sqlite3 *outbox_open(const std::string &db_path, std::string *error) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

bool outbox_take(sqlite3 *db, size_t limit, std::vector<OutboxEntry> *out, std::string *error) {
  out->clear();
  Transaction t(db);
  if (!t.open()) return *error = t.error(), false;
  State s;
  if (!read_state(db, &s)) return *error = "no outbox state", false;
  {
    Query front(db, "SELECT seq, op FROM outbox ORDER BY seq LIMIT 1");
    if (front.row() && front.col_text(1) == "resync") {
      const gint64 seq = front.col_i64(0);
      if (!expand_resync(db, &s, seq)) return *error = sqlite3_errmsg(db), false;
    }
  }
  Query q(db, "SELECT seq, op, coalesce(body, '{}') FROM outbox ORDER BY seq LIMIT ?");
  q.i64(1, static_cast<gint64>(limit));
  while (q.row()) {
    if (q.col_text(1) == "resync") break;  // expanded when it reaches the front
    out->push_back(OutboxEntry{q.col_i64(0), q.col_text(1), q.col_text(2)});
  }
  if (q.failed()) return *error = q.error(), false;
  const bool grew = !out->empty() && out->back().seq > s.sent_upto;
  if (grew) {
    s.sent_upto = out->back().seq;
    if (!write_state(db, s)) return *error = sqlite3_errmsg(db), false;
    // Noted beside the database before they leave, so that a database made
    // afresh never gives their numbers again; before the commit, so that a
    // note that fails is tried again with the same entries (a note above
    // what was committed is harmless).
    const char *path = sqlite3_db_filename(db, "main");
    if (path && *path && !outbox_write_seq_note(path, s.sent_upto))
      return *error = "cannot note the outbox's numbers beside the database", false;
  }
  return t.commit(error);
}

bool outbox_remove_upto(sqlite3 *db, gint64 seq, std::string *error) {
  Query q(db, "DELETE FROM outbox WHERE seq <= ?");
  if (q.i64(1, seq).run()) return true;
  *error = q.error();
  return false;
}

bool outbox_request_resync(sqlite3 *db, std::string *error) {
  Transaction t(db);
  if (!t.open()) return *error = t.error(), false;
  State s;
  if (!read_state(db, &s)) return *error = "no outbox state", false;
  if (marker_pending(db, s)) return true;
  if (!replace_by_marker(db, &s) || !write_state(db, s)) return *error = sqlite3_errmsg(db), false;
  return t.commit(error);
}

bool outbox_backlog(sqlite3 *db, gint64 *backlog, gint64 *last_seq) {
  State s;
  if (!read_state(db, &s)) return false;
  Query q(db, "SELECT count(*) FROM outbox");
  *backlog = q.row() ? q.col_i64(0) : 0;
  *last_seq = s.next_seq - 1;
  return true;
}

std::string outbox_message(const std::string &camera, const std::string &storage_id, const OutboxEntry &e) {
  std::string m = "{\"v\":1,\"camera\":" + json_quote(camera) + ",\"storage\":" + json_quote(storage_id) +
                  ",\"seq\":" + std::to_string(e.seq) + ",\"op\":" + json_quote(e.op);
  // The entry's own keys follow, from its body's object.
  const size_t open = e.body.find('{');
  const size_t close = e.body.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open + 1)
    m += "," + e.body.substr(open + 1, close - open - 1);
  return m + "}";
}

std::map<std::string, OutboxPlace> outbox_storages() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return registry;
}

void outbox_wait(guint64 *change, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(registry_mutex);
  registry_cond.wait_for(lock, timeout, [&] { return registry_change != *change; });
  *change = registry_change;
}

void outbox_wake() { registry_bump(); }

}  // namespace indexerd
