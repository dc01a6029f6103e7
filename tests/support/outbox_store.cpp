// The outbox test store: recording events applied through the indexer's own
// Store in one transaction each, and the outbox read with plain SQL.
#include "support/outbox_store.h"

#include <gtest/gtest.h>

namespace rectest {
namespace {

constexpr gint64 kBase = 1709287200;  // 2024-03-01T10:00:00Z

std::string utc(gint64 seconds) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(kBase + seconds);
  g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
  return text;
}

}  // namespace

OutboxStore::OutboxStore(const std::string &dir, const std::string &storage)
    : db_path_(dir + "/" + storage + ".db") {
  reopen();
}

OutboxStore::~OutboxStore() { close(); }

void OutboxStore::close() { store_.reset(); }

void OutboxStore::reopen() {
  store_.reset();
  bool fresh = false;
  std::string error;
  store_ = indexerd::Store::open(db_path_, &fresh, &error);
  EXPECT_TRUE(store_) << error;
}

bool OutboxStore::create(const std::string &recording, gint64 start_s) {
  const indexerd::Fields f = {{"RecordingId", recording}, {"DiskID", "disk"}, {"RecordingGroupId", ""},
                              {"Source", " "}, {"TriggerName", "e"}, {"TriggerTrigger", "t"},
                              {"TriggerType", "y"}, {"RecordingPath", "20240301/10/" + recording},
                              {"StartTime", utc(start_s)}};
  if (!store_->begin()) return false;
  if (store_->apply("CreateRecording", f) && store_->commit()) return true;
  store_->rollback();
  return false;
}

bool OutboxStore::block(const std::string &recording, const std::string &block, gint64 start_s, gint64 stop_s,
                        gint64 size) {
  const indexerd::Fields open = {{"RecordingId", recording}, {"RecordingBlockId", block}, {"DiskID", "disk"},
                                 {"StartTime", utc(start_s)}, {"RecordingBlockPath", "20240301_10/" + block}};
  const indexerd::Fields close = {{"RecordingId", recording}, {"RecordingBlockId", block}, {"DiskID", "disk"},
                                  {"StopTime", utc(stop_s)}, {"FileSize", std::to_string(size)}};
  if (!store_->begin()) return false;
  if (store_->apply("NewRecordingBlock", open) && store_->apply("FinishedRecordingBlock", close) &&
      store_->commit())
    return true;
  store_->rollback();
  return false;
}

bool OutboxStore::remove_block(const std::string &recording, const std::string &block) {
  if (!store_->begin()) return false;
  std::vector<indexerd::Deleted> deleted;
  for (const indexerd::RecordingRow &r : store_->recordings_named(recording))
    for (const indexerd::BlockRow &b : store_->blocks_of(r.row))
      if (b.block_id == block && !store_->delete_block_row(b, &deleted)) {
        store_->rollback();
        return false;
      }
  if (store_->commit()) return true;
  store_->rollback();
  return false;
}

std::vector<indexerd::OutboxEntry> OutboxStore::entries() const {
  std::vector<indexerd::OutboxEntry> out;
  sqlite3 *db = nullptr;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT seq, op, coalesce(body, '') FROM outbox ORDER BY seq", -1, &s, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW)
      out.push_back(indexerd::OutboxEntry{sqlite3_column_int64(s, 0),
                                          reinterpret_cast<const char *>(sqlite3_column_text(s, 1)),
                                          reinterpret_cast<const char *>(sqlite3_column_text(s, 2))});
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::vector<indexerd::OutboxEntry> OutboxStore::drain() {
  std::string error;
  sqlite3 *db = indexerd::outbox_open(db_path_, &error);
  EXPECT_NE(db, nullptr) << error;
  std::vector<indexerd::OutboxEntry> all, batch;
  while (db && indexerd::outbox_take(db, 1000, &batch, &error) && !batch.empty()) {
    all.insert(all.end(), batch.begin(), batch.end());
    EXPECT_TRUE(indexerd::outbox_remove_upto(db, batch.back().seq, &error)) << error;
  }
  EXPECT_TRUE(error.empty()) << error;
  sqlite3_close(db);
  return all;
}

bool sql_exec(const std::string &db_path, const std::string &sql) {
  sqlite3 *db = nullptr;
  bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace rectest
