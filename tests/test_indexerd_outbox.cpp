// The indexer's outbox in a storage's database: entries commit with the
// change that made them and only then, their numbers go on across restarts
// and a lost database, past its bound the outbox becomes one resync, and a
// resync expands into the storage's full state.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "outbox.h"
#include "support/outbox_store.h"
#include "support/scratch_dir.h"

namespace rectest {
namespace {

using indexerd::OutboxEntry;

void configure(gint64 max_entries = 1000) {
  indexerd::OutboxOptions o;
  o.site = "site1";
  o.camera = "cam1";
  o.urls = {"nats://127.0.0.1:1"};
  o.max_entries = max_entries;
  indexerd::outbox_configure(o);
}

class Outbox : public testing::Test {
 protected:
  void TearDown() override { indexerd::outbox_configure(indexerd::OutboxOptions()); }
  ScratchDir dir_;
};

std::vector<std::string> ops(const std::vector<OutboxEntry> &entries) {
  std::vector<std::string> out;
  for (const OutboxEntry &e : entries) out.push_back(e.op);
  return out;
}

// The numbers go up by one from the first.
void expect_contiguous(const std::vector<OutboxEntry> &entries) {
  for (size_t i = 1; i < entries.size(); i++) EXPECT_EQ(entries[i].seq, entries[i - 1].seq + 1) << "at " << i;
}

TEST_F(Outbox, OffUnlessConfiguredAndAResyncAfterARunWithoutIt) {
  OutboxStore st(dir_.path(), "disk");
  ASSERT_TRUE(st.create("r1", 0));
  EXPECT_FALSE(sql_exec(st.db_path(), "SELECT 1 FROM outbox")) << "no outbox table without a site";

  configure();
  st.reopen();
  // Switched on for a database that has rows: it starts with their state.
  EXPECT_EQ(ops(st.drain()), (std::vector<std::string>{"resync-begin", "recording", "resync-end"}));
  ASSERT_TRUE(st.create("r2", 10));
  ASSERT_EQ(st.entries().size(), 1u);
  const gint64 unsent = st.entries()[0].seq;
  // A run without the outbox: what it changes would be missed, so the
  // outbox owes a resync when it is on again.
  indexerd::outbox_configure(indexerd::OutboxOptions());
  st.reopen();
  ASSERT_TRUE(st.create("r3", 20));
  configure();
  st.reopen();
  // The resync takes the place of what was never handed out.
  std::vector<OutboxEntry> e = st.entries();
  ASSERT_EQ(ops(e), (std::vector<std::string>{"resync"}));
  EXPECT_EQ(e[0].seq, unsent);
  st.reopen();
  EXPECT_EQ(st.entries().size(), 1u) << "owed once";
  EXPECT_EQ(ops(st.drain()), (std::vector<std::string>{"resync-begin", "recording", "recording", "recording",
                                                       "resync-end"}));
}

TEST_F(Outbox, EntriesCommitWithTheirChangeAndAFailedTransactionLeavesNone) {
  configure();
  OutboxStore st(dir_.path(), "disk");
  // A new outbox starts with the storage's state (empty here).
  EXPECT_EQ(ops(st.drain()), (std::vector<std::string>{"resync-begin", "resync-end"}));

  ASSERT_TRUE(st.create("r1", 0));
  std::vector<OutboxEntry> e = st.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].op, "recording");
  EXPECT_EQ(e[0].seq, 3);
  EXPECT_NE(e[0].body.find("\"recording_id\":\"r1\""), std::string::npos) << e[0].body;
  EXPECT_NE(e[0].body.find("\"start_us\":1709287200000000"), std::string::npos) << e[0].body;

  // A transaction that fails at its outbox entry keeps neither the change
  // nor any entry, and uses up no number.
  ASSERT_TRUE(sql_exec(st.db_path(), "CREATE TRIGGER fail_outbox BEFORE INSERT ON outbox WHEN NEW.body LIKE"
                                     " '%r-fail%' BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  EXPECT_FALSE(st.create("r-fail", 10));
  EXPECT_TRUE(st.store().recordings_named("r-fail").empty());
  EXPECT_EQ(st.entries().size(), 1u);
  std::string reason;
  EXPECT_TRUE(st.store().take_write_failure(&reason));
  ASSERT_TRUE(sql_exec(st.db_path(), "DROP TRIGGER fail_outbox"));

  // A rolled-back transaction leaves none either.
  ASSERT_TRUE(st.store().begin());
  ASSERT_TRUE(st.store().apply("FinishedRecording", {{"RecordingId", "r1"}, {"DiskID", "disk"},
                                                     {"StopTime", "2024-03-01T10:05:00Z"}}));
  st.store().rollback();
  EXPECT_EQ(st.entries().size(), 1u);

  // A block opened and closed in one transaction is one entry with its
  // net state; retention's removal is the block's removal and the
  // recording's new start.
  ASSERT_TRUE(st.block("r1", "b1", 0, 60, 1000));
  ASSERT_TRUE(st.block("r1", "b2", 60, 120, 2000));
  ASSERT_TRUE(st.remove_block("r1", "b1"));
  e = st.entries();
  EXPECT_EQ(ops(e), (std::vector<std::string>{"recording", "block", "block", "recording", "block-removed"}));
  expect_contiguous(e);
  EXPECT_EQ(e[1].seq, 4) << "the failed transaction used up no number";
  EXPECT_NE(e[1].body.find("\"stop_us\":1709287260000000"), std::string::npos) << e[1].body;
  EXPECT_NE(e[1].body.find("\"size\":1000"), std::string::npos) << e[1].body;
  EXPECT_NE(e[3].body.find("\"trimmed_us\":1709287260000000"), std::string::npos) << e[3].body;
  EXPECT_EQ(e[4].body, "{\"recording_id\":\"r1\",\"block_id\":\"b1\"}");
}

TEST_F(Outbox, NumbersGoOnAcrossRestartsAndALostDatabase) {
  configure();
  OutboxStore st(dir_.path(), "disk");
  st.drain();
  ASSERT_TRUE(st.create("r1", 0));
  ASSERT_TRUE(st.create("r2", 10));
  // Sent and acknowledged: the outbox is empty, its numbering is not lost.
  std::vector<OutboxEntry> sent = st.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().seq, 4);
  st.reopen();
  ASSERT_TRUE(st.create("r3", 20));
  ASSERT_EQ(st.entries().size(), 1u);
  EXPECT_EQ(st.entries()[0].seq, 5);
  // Taken (handed to the network) but not acknowledged when the process
  // died: sent again with the same number after the restart.
  {
    std::string error;
    sqlite3 *db = indexerd::outbox_open(st.db_path(), &error);
    std::vector<OutboxEntry> taken;
    ASSERT_TRUE(indexerd::outbox_take(db, 10, &taken, &error)) << error;
    sqlite3_close(db);
  }
  st.reopen();
  EXPECT_EQ(st.drain().front().seq, 5);

  // The database is lost (moved aside, deleted): the new one starts with a
  // resync numbered past everything handed out before.
  st.close();
  for (const char *suffix : {"", "-wal", "-shm"}) remove_tree(st.db_path() + suffix);
  st.reopen();
  std::vector<OutboxEntry> e = st.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].op, "resync");
  EXPECT_EQ(e[0].seq, 6);
}

// The numbers of a batch are noted beside the database before it leaves;
// a note that cannot be written holds the batch back until one can.
TEST_F(Outbox, ABatchWhoseNumbersCannotBeNotedIsTakenAgainAndNotedThen) {
  configure();
  OutboxStore st(dir_.path(), "disk");
  st.drain();
  ASSERT_TRUE(st.create("r1", 0));
  // A directory in the note's place makes writing the note fail.
  const std::string note = st.db_path() + ".outbox-seq";
  remove_tree(note);
  ASSERT_EQ(g_mkdir(note.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((note + "/keep").c_str(), "", 0, nullptr));
  std::string error;
  sqlite3 *db = indexerd::outbox_open(st.db_path(), &error);
  ASSERT_NE(db, nullptr) << error;
  std::vector<OutboxEntry> taken;
  EXPECT_FALSE(indexerd::outbox_take(db, 10, &taken, &error));
  remove_tree(note);
  ASSERT_TRUE(indexerd::outbox_take(db, 10, &taken, &error)) << error;
  sqlite3_close(db);
  ASSERT_FALSE(taken.empty());
  EXPECT_GE(indexerd::outbox_seq_note(st.db_path()), taken.back().seq);
}

TEST_F(Outbox, PastItsBoundTheOutboxBecomesOneResyncOfTheFullState) {
  configure(5);
  OutboxStore st(dir_.path(), "disk");
  st.drain();
  ASSERT_TRUE(st.create("r1", 0));
  ASSERT_TRUE(st.create("r2", 0));
  // Two entries handed out, not yet acknowledged: they stay as they are.
  {
    std::string error;
    sqlite3 *db = indexerd::outbox_open(st.db_path(), &error);
    std::vector<OutboxEntry> taken;
    ASSERT_TRUE(indexerd::outbox_take(db, 10, &taken, &error)) << error;
    ASSERT_EQ(taken.size(), 2u);
    sqlite3_close(db);
  }
  for (int i = 0; i < 6; i++) ASSERT_TRUE(st.block("r1", "b" + std::to_string(i), i * 60, i * 60 + 60, 100 + i));
  std::vector<OutboxEntry> e = st.entries();
  ASSERT_EQ(ops(e), (std::vector<std::string>{"recording", "recording", "resync"}));
  expect_contiguous(e);
  // Changes while a resync waits add nothing: it will carry them.
  ASSERT_TRUE(st.block("r2", "c0", 0, 60, 7));
  ASSERT_TRUE(st.remove_block("r1", "b0"));
  EXPECT_EQ(st.entries().size(), 3u);

  // Expanded when it reaches the front: the full state, bracketed, with
  // numbers going on from the marker's.
  std::vector<OutboxEntry> run = st.drain();
  expect_contiguous(run);
  ASSERT_GE(run.size(), 2u + 2u + 2u + 6u);
  EXPECT_EQ(run[2].op, "resync-begin");
  EXPECT_EQ(run[2].seq, e[2].seq);
  const std::string mark = "{\"resync\":" + std::to_string(run[2].seq) + "}";
  EXPECT_EQ(run[2].body, mark);
  EXPECT_EQ(run.back().op, "resync-end");
  EXPECT_EQ(run.back().body, mark);
  std::multiset<std::string> kinds;
  for (size_t i = 3; i + 1 < run.size(); i++) kinds.insert(run[i].op);
  EXPECT_EQ(kinds.count("recording"), 2u);
  EXPECT_EQ(kinds.count("block"), 6u) << "b1..b5 of r1 and c0 of r2";
  EXPECT_EQ(kinds.size(), 8u);
  // New changes go on after the run.
  ASSERT_TRUE(st.create("r3", 0));
  EXPECT_EQ(st.entries().front().seq, run.back().seq + 1);
}

TEST_F(Outbox, ARebuildAndARemovalGoAsTheirNetResult) {
  configure();
  OutboxStore st(dir_.path(), "disk");
  ASSERT_TRUE(st.create("r1", 0));
  ASSERT_TRUE(st.block("r1", "b1", 0, 60, 10));
  ASSERT_TRUE(st.create("r2", 100));
  ASSERT_TRUE(st.block("r2", "c1", 100, 160, 20));
  ASSERT_TRUE(st.block("r2", "c2", 160, 220, 30));
  st.drain();

  // A rebuild from the metafiles in one transaction: r1 comes back as it
  // was with one block more, r2 is gone with its blocks.
  indexerd::Store &store = st.store();
  ASSERT_TRUE(store.begin());
  ASSERT_TRUE(store.clear());
  indexerd::RecordingRow r;
  r.recording_id = "r1";
  r.start = 1709287200000000;
  r.base_path = "20240301/10/r1";
  ASSERT_TRUE(store.put_recording_meta(r));
  for (const char *b : {"b1", "b2"}) {
    indexerd::BlockRow row;
    row.block_id = b;
    row.start = r.start;
    row.has_stop = true;
    row.stop = r.start + 60000000;
    row.path = std::string("20240301_10/") + b;
    row.size = 10;
    ASSERT_TRUE(store.put_blocks_meta("r1", {row}));
  }
  ASSERT_TRUE(store.commit());
  EXPECT_EQ(ops(st.entries()), (std::vector<std::string>{"recording", "block", "block", "recording-removed"}))
      << "the removed recording's blocks go with it";
  st.drain();

  // A recording removed with its blocks is one removal.
  ASSERT_TRUE(store.begin());
  std::vector<indexerd::Deleted> deleted;
  for (const indexerd::RecordingRow &row : store.recordings_named("r1"))
    ASSERT_TRUE(store.delete_recording_row(row, &deleted));
  ASSERT_TRUE(store.commit());
  std::vector<OutboxEntry> e = st.entries();
  ASSERT_EQ(ops(e), (std::vector<std::string>{"recording-removed"}));
  EXPECT_EQ(e[0].body, "{\"recording_id\":\"r1\"}");
}

TEST(OutboxMessages, SubjectsAndBodies) {
  struct Case {
    const char *storage, *token;
  } cases[] = {{"disk1", "disk1"}, {"SD_card-2", "SD_card-2"}, {"a.b", "~612e62"}, {"a b", "~612062"},
               {"é", "~c3a9"}};
  for (const Case &c : cases) EXPECT_EQ(indexerd::outbox_subject_token(c.storage), c.token) << c.storage;
  for (const char *bad : {"", "a.b", "a b", "a*", "a>"}) EXPECT_FALSE(indexerd::outbox_name_ok(bad)) << bad;
  EXPECT_TRUE(indexerd::outbox_name_ok("cam_1-A"));

  EXPECT_EQ(indexerd::outbox_message("cam1", "d\"1", OutboxEntry{7, "block-removed", "{\"block_id\":\"b\"}"}),
            "{\"v\":1,\"camera\":\"cam1\",\"storage\":\"d\\\"1\",\"seq\":7,\"op\":\"block-removed\",\"block_id\":\"b\"}");
  EXPECT_EQ(indexerd::outbox_message("c", "d", OutboxEntry{1, "resync-begin", "{}"}),
            "{\"v\":1,\"camera\":\"c\",\"storage\":\"d\",\"seq\":1,\"op\":\"resync-begin\"}");
}

}  // namespace
}  // namespace rectest
