// The site indexer as a child process against a PostgreSQL server and a
// NATS JetStream server of the test's own: changes applied in order,
// duplicates skipped, a change past a gap held until the missing one comes,
// a resync asked for after the deadline and applied (what it did not restate
// goes), two indexers at once, and the indexer killed and PostgreSQL
// restarted while it applies. The site index is read back with plain SQL
// and compared with a model of the changes applied once each, in order.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/nats_cluster.h"
#include "support/pg_server.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace rectest {
namespace {

constexpr const char kSite[] = "site1";
constexpr const char kDb[] = "recindexer_site";
constexpr const char kConsumer[] = "siteindexd";

// ---- The changes and the model of the site index they make ----

struct Msg {
  std::string camera, storage;
  gint64 seq = 0;
  std::string op;
  std::string recording, block, path;
  gint64 start = 0, stop = -1, size = 0, resync = 0;  // stop -1: open (null)
};

// A storage identifier as a subject token: as it is when it is letters,
// digits, '_' and '-', else '~' and the hex of its bytes.
std::string storage_token(const std::string &storage) {
  bool plain = !storage.empty();
  for (char c : storage) plain = plain && (g_ascii_isalnum(c) || c == '_' || c == '-');
  if (plain) return storage;
  std::string out = "~";
  for (unsigned char c : storage) {
    char hex[3];
    g_snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

std::string null_or(gint64 v) { return v < 0 ? "null" : std::to_string(v); }

std::string body_of(const Msg &m) {
  if (m.op == "status")
    return "{\"v\":1,\"op\":\"status\",\"camera\":\"" + m.camera + "\",\"time_us\":" + std::to_string(m.start) +
           ",\"storages\":[{\"storage\":\"" + m.storage + "\",\"last_seq\":" + std::to_string(m.seq) +
           ",\"backlog\":" + std::to_string(m.size) + "}]}";
  std::string b = "{\"v\":1,\"camera\":\"" + m.camera + "\",\"storage\":\"" + m.storage +
                  "\",\"seq\":" + std::to_string(m.seq) + ",\"op\":\"" + m.op + "\"";
  if (m.op == "recording")
    b += ",\"recording_id\":\"" + m.recording + "\",\"start_us\":" + std::to_string(m.start) +
         ",\"stop_us\":" + null_or(m.stop) + ",\"base_path\":\"/rec/" + m.recording +
         "\",\"group_id\":null,\"source\":\"cam\",\"trigger_name\":null,\"event_name\":null,"
         "\"trigger_type\":null,\"trimmed_us\":null";
  else if (m.op == "recording-removed")
    b += ",\"recording_id\":\"" + m.recording + "\"";
  else if (m.op == "block")
    b += ",\"recording_id\":\"" + m.recording + "\",\"block_id\":\"" + m.block + "\",\"start_us\":" +
         std::to_string(m.start) + ",\"stop_us\":" + null_or(m.stop) + ",\"path\":\"" + m.path +
         "\",\"size\":" + std::to_string(m.size);
  else if (m.op == "block-removed")
    b += ",\"recording_id\":\"" + m.recording + "\",\"block_id\":\"" + m.block + "\"";
  else if (m.op == "resync-begin" || m.op == "resync-end")
    b += ",\"resync\":" + std::to_string(m.resync);
  return b + "}";
}

// The site index as it must be: each change applied once, in order.
class Model {
 public:
  using RecKey = std::tuple<std::string, std::string, std::string>;
  using BlockKey = std::tuple<std::string, std::string, std::string, std::string>;
  void apply(const Msg &m) {
    const RecKey rk{m.camera, m.storage, m.recording};
    const BlockKey bk{m.camera, m.storage, m.recording, m.block};
    const auto storage = std::make_pair(m.camera, m.storage);
    if (m.op == "recording") {
      recordings_[rk] = std::to_string(m.start) + "|" + (m.stop < 0 ? "NULL" : std::to_string(m.stop));
      seen_[storage].insert("r" + m.recording);
    } else if (m.op == "recording-removed") {
      recordings_.erase(rk);
      for (auto it = blocks_.begin(); it != blocks_.end();)
        it = std::get<0>(it->first) == m.camera && std::get<1>(it->first) == m.storage &&
                     std::get<2>(it->first) == m.recording
                 ? blocks_.erase(it)
                 : std::next(it);
    } else if (m.op == "block") {
      blocks_[bk] = std::to_string(m.start) + "|" + (m.stop < 0 ? "NULL" : std::to_string(m.stop)) + "|" + m.path +
                    "|" + std::to_string(m.size);
      seen_[storage].insert("b" + m.recording + "/" + m.block);
    } else if (m.op == "block-removed") {
      blocks_.erase(bk);
    } else if (m.op == "resync-begin") {
      seen_[storage].clear();
    } else if (m.op == "resync-end") {
      const std::set<std::string> &seen = seen_[storage];
      for (auto it = blocks_.begin(); it != blocks_.end();)
        it = std::get<0>(it->first) == m.camera && std::get<1>(it->first) == m.storage &&
                     !seen.count("b" + std::get<2>(it->first) + "/" + std::get<3>(it->first))
                 ? blocks_.erase(it)
                 : std::next(it);
      for (auto it = recordings_.begin(); it != recordings_.end();)
        it = std::get<0>(it->first) == m.camera && std::get<1>(it->first) == m.storage &&
                     !seen.count("r" + std::get<2>(it->first))
                 ? recordings_.erase(it)
                 : std::next(it);
    }
  }
  // As site_state() reads it.
  std::string text() const {
    std::string out;
    for (const auto &[k, v] : recordings_)
      out += "R|" + std::get<0>(k) + "|" + std::get<1>(k) + "|" + std::get<2>(k) + "|" + v + "\n";
    for (const auto &[k, v] : blocks_)
      out += "B|" + std::get<0>(k) + "|" + std::get<1>(k) + "|" + std::get<2>(k) + "|" + std::get<3>(k) + "|" + v +
             "\n";
    return out;
  }

 private:
  std::map<RecKey, std::string> recordings_;
  std::map<BlockKey, std::string> blocks_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> seen_;
};

// A storage's changes as a camera makes them: recordings with blocks that
// are added, closed, and some removed (replaying an old change would bring
// a removed block back or undo a close, so a double effect shows).
class Camera {
 public:
  Camera(std::string camera, std::string storage) : camera_(std::move(camera)), storage_(std::move(storage)) {}
  Msg next(const std::string &op) {
    Msg m;
    m.camera = camera_;
    m.storage = storage_;
    m.seq = ++seq_;
    m.op = op;
    return m;
  }
  // count changes of ordinary recording.
  std::vector<Msg> changes(int count) {
    std::vector<Msg> out;
    while (static_cast<int>(out.size()) < count) {
      const gint64 t = 1767225600000000 + step_ * 60000000;
      if (step_ % 20 == 0) {
        recording_ = "rec" + std::to_string(step_ / 20);
        Msg r = next("recording");
        r.recording = recording_;
        r.start = t;
        out.push_back(r);
      }
      const std::string block = "blk" + std::to_string(step_);
      Msg add = next("block");
      add.recording = recording_;
      add.block = block;
      add.start = t;
      add.path = "/rec/" + recording_ + "/" + block;
      add.size = 1;
      out.push_back(add);
      Msg close = add;
      close.seq = ++seq_;
      close.stop = t + 60000000;
      close.size = 1000 + step_;
      out.push_back(close);
      if (step_ % 3 == 2) {
        Msg gone = next("block-removed");
        gone.recording = recording_;
        gone.block = block;
        out.push_back(gone);
      }
      if (step_ % 40 == 39) {
        Msg gone = next("recording-removed");
        gone.recording = "rec" + std::to_string(step_ / 20 - 1);
        out.push_back(gone);
      }
      ++step_;
    }
    return out;
  }
  gint64 seq() const { return seq_; }

 private:
  std::string camera_, storage_, recording_;
  gint64 seq_ = 0, step_ = 0;
};

// ---- The servers, the indexers and the stream ----

class SiteIndexdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    if (!g_file_test(RECTEST_NATS_SERVER, G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "nats-server is not installed";
    std::string error;
    ASSERT_TRUE(pg_.start(&error)) << error;
    // 1. The roles and the database, as the administrator makes them.
    ASSERT_TRUE(pg_.exec(read_source("roles.sql"), nullptr, &error)) << error;
    ASSERT_TRUE(pg_.exec(std::string("CREATE DATABASE ") + kDb + " OWNER recindexer_site_writer", nullptr, &error))
        << error;
    ASSERT_TRUE(pg_.exec("ALTER ROLE recindexer_site_writer PASSWORD 'writer-secret';"
                         "ALTER ROLE recindexer_site_reader PASSWORD 'reader-secret'",
                         nullptr, &error))
        << error;
    // 2. The writer's password file, readable by the service only.
    dir_.write("pgpass", "127.0.0.1:" + std::to_string(pg_.port()) + ":" + kDb +
                             ":recindexer_site_writer:writer-secret\n");
    ASSERT_EQ(chmod(dir_.file("pgpass").c_str(), 0600), 0);
    // 3. The stream on a one-node JetStream server.
    nats_ = std::make_unique<NatsCluster>(cluster_options());
    NatsCluster &nats = *nats_;
    ASSERT_TRUE(nats.start());
    ASSERT_TRUE(nats.create_recindexer_stream(1));
    nc_ = nats.connect();
    ASSERT_NE(nc_, nullptr);
    ASSERT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
    // 4. The settings file of the indexers.
    std::string credentials;
    for (const NatsUser &u : cluster_options().users)
      if (u.name == "siteindexer") {
        dir_.write("nats.creds", "user=" + u.name + "\npassword=" + u.password + "\n");
        ASSERT_EQ(chmod(dir_.file("nats.creds").c_str(), 0600), 0);
        credentials = "\ncredentials=" + dir_.file("nats.creds");
      }
    dir_.write("siteindexd.conf", std::string("[site]\nname=") + kSite + "\n[nats]\nservers=" + nats.urls() +
                                      credentials + "\nconsumer=" + kConsumer +
                                      "\n[postgresql]\nconninfo=host=127.0.0.1 port=" + std::to_string(pg_.port()) +
                                      " dbname=" + kDb + " user=recindexer_site_writer connect_timeout=3\npassfile=" +
                                      dir_.file("pgpass") + "\n[apply]\nbatch=200\ngap_timeout=2\nack_wait=1\n"
                                      "retry_ms=50\n");
  }

  // The NATS server's users; none: no authorization.
  virtual NatsClusterOptions cluster_options() const { return NatsClusterOptions{1, {}}; }

  void TearDown() override {
    for (auto &d : daemons_) d->stop();
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  static std::string read_source(const std::string &name) {
    g_autofree gchar *text = nullptr;
    g_file_get_contents((std::string(RECTEST_SITEINDEXD_SOURCES) + "/" + name).c_str(), &text, nullptr, nullptr);
    return text ? text : "";
  }

  // Starts one more site indexer and waits until it made the schema; then
  // a trigger of the test's own keeps every watermark move.
  ChildProcess *start_indexer() {
    daemons_.push_back(std::make_unique<ChildProcess>());
    EXPECT_TRUE(daemons_.back()->start({RECTEST_SITEINDEXD, "--config", dir_.file("siteindexd.conf")}));
    EXPECT_TRUE(wait_for([&] { return sql("SELECT to_regclass('site.block_index') IS NOT NULL") == "t\n"; }));
    if (!audited_) {
      std::string error;
      EXPECT_TRUE(pg_.exec(
          "CREATE TABLE IF NOT EXISTS public.moves (storage_id int, old bigint, new bigint);"
          "GRANT INSERT ON public.moves TO recindexer_site_writer;"
          "CREATE OR REPLACE FUNCTION public.note_move() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "IF NEW.watermark <> OLD.watermark THEN INSERT INTO public.moves VALUES (NEW.id, OLD.watermark, "
          "NEW.watermark); END IF; RETURN NEW; END $$;"
          "CREATE TRIGGER note_move AFTER UPDATE ON site.storages FOR EACH ROW EXECUTE FUNCTION public.note_move()",
          nullptr, &error, kDb))
          << error;
      audited_ = true;
    }
    return daemons_.back().get();
  }

  std::string sql(const std::string &query) {
    std::string out, error;
    if (!pg_.exec(query, &out, &error, kDb)) return "error: " + error;
    return out;
  }

  // Every recording and block, as Model::text() writes them.
  std::string site_state() {
    return sql("SELECT 'R', c.name, s.storage, r.recording_id, r.start_us, r.stop_us FROM site.recordings r "
               "JOIN site.storages s ON s.id = r.storage_id JOIN site.cameras c ON c.id = s.camera_id "
               "ORDER BY 2, 3, 4") +
           sql("SELECT 'B', camera, storage, recording_id, block_id, start_us, stop_us, path, size "
               "FROM site.block_index ORDER BY 2, 3, 4, 5");
  }

  std::string watermark(const std::string &camera, const std::string &storage) {
    return sql("SELECT s.watermark FROM site.storages s JOIN site.cameras c ON c.id = s.camera_id WHERE c.name = '" +
               camera + "' AND s.storage = '" + storage + "'");
  }

  // Watermark moves that happened twice, or that skipped a change (other
  // than to a resync's begin): none when each change took effect once.
  std::string double_or_skipped_moves(const std::set<gint64> &resync_begins = {}) {
    std::string out = sql("SELECT storage_id, new, count(*) FROM public.moves GROUP BY 1, 2 HAVING count(*) > 1");
    const std::string skips = sql("SELECT old, new FROM public.moves WHERE new <> old + 1");
    for (const std::string &line : split_lines(skips)) {
      const gint64 to = g_ascii_strtoll(line.substr(line.find('|') + 1).c_str(), nullptr, 10);
      if (!resync_begins.count(to)) out += "skip " + line + "\n";
    }
    return out;
  }

  static std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
    for (gchar **l = lines; *l; ++l)
      if (**l) out.emplace_back(*l);
    return out;
  }

  // Publishes a change with the message id of its camera, storage and
  // sequence (suffix: a resend the duplicate window no longer holds) and
  // waits for the stream's acknowledgement.
  void publish(const Msg &m, const std::string &suffix = "", jsCtx *js = nullptr) {
    const std::string subject = std::string("recindexer.") + kSite + "." + m.camera + "." +
                                (m.op == "status" ? std::string("_status") : storage_token(m.storage));
    const std::string id = m.camera + "." + m.storage + "." + std::to_string(m.seq) + suffix;
    const std::string body = body_of(m);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    po.MaxWait = 5000;
    jsPubAck *ack = nullptr;
    ASSERT_EQ(js_Publish(&ack, js ? js : js_, subject.c_str(), body.data(), static_cast<int>(body.size()), &po, nullptr),
              NATS_OK)
        << nats_GetLastError(nullptr);
    jsPubAck_Destroy(ack);
  }
  void publish_all(const std::vector<Msg> &msgs, Model *model) {
    for (const Msg &m : msgs) {
      publish(m);
      if (model) model->apply(m);
    }
  }

  // The consumer's state: not delivered yet, delivered and not acknowledged,
  // delivered more than once.
  bool consumer_state(uint64_t *pending, int64_t *ack_pending, int64_t *redelivered) {
    jsConsumerInfo *ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, "RECINDEXER", kConsumer, nullptr, nullptr) != NATS_OK) return false;
    *pending = ci->NumPending;
    *ack_pending = ci->NumAckPending;
    *redelivered = ci->NumRedelivered;
    jsConsumerInfo_Destroy(ci);
    return true;
  }
  bool drained() {
    uint64_t pending = 0;
    int64_t ack_pending = 0, redelivered = 0;
    return consumer_state(&pending, &ack_pending, &redelivered) && pending == 0 && ack_pending == 0;
  }

  // The site index equals the model and the stream is consumed.
  void expect_state(const Model &model, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::string want = model.text();
    EXPECT_TRUE(wait_for([&] { return drained() && site_state() == want; }, timeout))
        << "site index:\n" << site_state() << "wanted:\n" << want;
  }

  PgServer pg_;
  std::unique_ptr<NatsCluster> nats_;
  ScratchDir dir_;
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
  std::vector<std::unique_ptr<ChildProcess>> daemons_;
  bool audited_ = false;
};

// In order, then resends of applied changes (skipped: applying them again
// would bring back removed blocks), then a change past a gap (held back
// until the missing one comes).
TEST_F(SiteIndexdTest, AppliesInOrderSkipsDuplicatesAndWaitsAtAGap) {
  start_indexer();
  Model model;
  Camera cam("cam1", "sd");
  const std::vector<Msg> first = cam.changes(60);
  publish_all(first, &model);
  expect_state(model);
  EXPECT_EQ(watermark("cam1", "sd"), std::to_string(cam.seq()) + "\n");

  // Resends of everything so far, from after the duplicate window.
  for (const Msg &m : first) publish(m, ".resent");
  expect_state(model);
  EXPECT_EQ(watermark("cam1", "sd"), std::to_string(cam.seq()) + "\n");

  // A gap: the change after the next one first.
  const std::vector<Msg> more = cam.changes(2);
  ASSERT_EQ(more.size(), 2u);
  publish(more[1]);
  uint64_t pending = 0;
  int64_t ack_pending = 0, redelivered = 0;
  // Delivered and not acknowledged: held at the gap.
  ASSERT_TRUE(wait_for(
      [&] { return consumer_state(&pending, &ack_pending, &redelivered) && pending == 0 && ack_pending == 1; }));
  EXPECT_EQ(site_state(), model.text());
  EXPECT_EQ(watermark("cam1", "sd"), std::to_string(more[0].seq - 1) + "\n");
  publish(more[0]);
  model.apply(more[0]);
  model.apply(more[1]);
  expect_state(model);
  EXPECT_EQ(watermark("cam1", "sd"), std::to_string(more[1].seq) + "\n");
  EXPECT_EQ(double_or_skipped_moves(), "");
}

// A gap that stays: the camera is asked on its control subject to resync
// the storage; the run it sends restates the storage, and what it does not
// restate goes. The change that was held back is then older than the run.
TEST_F(SiteIndexdTest, AsksForAResyncAfterTheDeadlineAndAppliesIt) {
  natsSubscription *ctl = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&ctl, nc_, (std::string("recindexer-ctl.") + kSite + ".cam1").c_str()),
            NATS_OK);
  start_indexer();
  Model model;
  Camera cam("cam1", "sd/1");
  publish_all(cam.changes(30), &model);
  expect_state(model);

  // The next change is lost; one after it comes.
  cam.changes(1);
  Msg held = cam.next("block");
  held.recording = "rec0";
  held.block = "late";
  held.start = 1767225600000000;
  held.path = "/rec/rec0/late";
  publish(held);
  natsMsg *request = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&request, ctl, 10000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(request), natsMsg_GetDataLength(request)),
            "{\"v\":1,\"op\":\"resync\",\"storage\":\"sd/1\"}");
  natsMsg_Destroy(request);
  natsSubscription_Destroy(ctl);

  // The resync: rec0 with its first block only, and one new recording.
  Msg begin = cam.next("resync-begin");
  begin.resync = begin.seq;
  Msg rec0 = cam.next("recording");
  rec0.recording = "rec0";
  rec0.start = 1767225600000000;
  Msg blk0 = cam.next("block");
  blk0.recording = "rec0";
  blk0.block = "blk0";
  blk0.start = 1767225600000000;
  blk0.stop = blk0.start + 60000000;
  blk0.path = "/rec/rec0/blk0";
  blk0.size = 1000;
  Msg fresh = cam.next("recording");
  fresh.recording = "fresh";
  fresh.start = 1767300000000000;
  Msg end = cam.next("resync-end");
  end.resync = begin.seq;
  publish_all({begin, rec0, blk0, fresh, end}, &model);
  expect_state(model);
  EXPECT_NE(site_state().find("R|cam1|sd/1|fresh|"), std::string::npos);
  EXPECT_EQ(site_state().find("late"), std::string::npos);
  EXPECT_EQ(watermark("cam1", "sd/1"), std::to_string(end.seq) + "\n");
  EXPECT_EQ(double_or_skipped_moves({begin.seq}), "");
}

// Two site indexers on the same durable consumer, for fail-over: each
// change takes effect once.
TEST_F(SiteIndexdTest, TwoIndexersAtOnceApplyEachChangeOnce) {
  start_indexer();
  start_indexer();
  Model model;
  std::vector<Camera> cams;
  for (int c = 0; c < 4; ++c)
    for (const char *st : {"a", "b"}) cams.emplace_back("cam" + std::to_string(c), st);
  for (int round = 0; round < 6; ++round)
    for (Camera &cam : cams) publish_all(cam.changes(25), &model);
  expect_state(model);
  EXPECT_EQ(double_or_skipped_moves(), "");
}

// Faults while the indexer applies: the indexer killed inside a batch (its
// transaction open, part of the batch applied), PostgreSQL restarted or
// shut down at once.
// After each, the site index is exact.
TEST_F(SiteIndexdTest, ExactAfterFaultsWhileApplying) {
  const struct {
    const char *name;
    int fault;  // 0: SIGKILL the indexer, 1: restart PostgreSQL, 2: PostgreSQL's immediate shutdown
  } kFaults[] = {{"indexer killed", 0}, {"PostgreSQL restarted", 1}, {"PostgreSQL shut down at once", 2}};
  ChildProcess *indexer = start_indexer();
  Model model;
  std::vector<Camera> cams = {{"cam1", "a"}, {"cam2", "a"}};
  for (Camera &cam : cams) publish_all(cam.changes(10), &model);
  expect_state(model);
  for (const auto &f : kFaults) {
    SCOPED_TRACE(f.name);
    std::string error;
    if (f.fault == 0) {
      // Caught in a batch: cam2's watermark row locked by the test, so the
      // batch that applied cam1's changes waits in its transaction.
      // Closed on every way out, a failed assertion's too.
      std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(pg_.conninfo(kDb).c_str()), PQfinish);
      PGresult *res = PQexec(holder.get(),
                             "BEGIN; SELECT 1 FROM site.storages s JOIN site.cameras c ON c.id = s.camera_id "
                             "WHERE c.name = 'cam2' FOR UPDATE");
      const bool locked = PQresultStatus(res) == PGRES_TUPLES_OK;
      PQclear(res);
      ASSERT_TRUE(locked) << PQerrorMessage(holder.get());
      for (Camera &cam : cams) publish_all(cam.changes(150), &model);
      EXPECT_TRUE(wait_for([&] {
        return sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'recindexer-siteindexd' "
                   "AND wait_event_type = 'Lock' AND xact_start IS NOT NULL") == "1\n";
      }));
      kill(indexer->pid(), SIGKILL);
      indexer->stop();
      PQclear(PQexec(holder.get(), "ROLLBACK"));
      holder.reset();
      ASSERT_TRUE(indexer->start({RECTEST_SITEINDEXD, "--config", dir_.file("siteindexd.conf")}));
    } else {
      // In the middle of the run: some of the new changes are applied.
      const std::string before = sql("SELECT coalesce(sum(watermark), 0) FROM site.storages");
      for (int round = 0; round < 4; ++round)
        for (Camera &cam : cams) publish_all(cam.changes(150), &model);
      ASSERT_TRUE(wait_for([&] { return sql("SELECT coalesce(sum(watermark), 0) FROM site.storages") != before; }));
      if (f.fault == 1) {
        ASSERT_TRUE(pg_.restart(&error)) << error;
      } else {
        ASSERT_TRUE(pg_.crash());
        ASSERT_TRUE(pg_.start(&error)) << error;
      }
    }
    for (Camera &cam : cams) publish_all(cam.changes(50), &model);
    expect_state(model, std::chrono::seconds(60));
    EXPECT_EQ(double_or_skipped_moves(), "");
  }
}

// The tool's site commands as the read-only role, its password from a
// password file: a time search, a recording's blocks, sizes, and the
// cameras' status with the backlog they reported.
TEST_F(SiteIndexdTest, SiteCommandsAnswerAsTheReader) {
  start_indexer();
  Model model;
  Camera cam("cam1", "sd");
  const std::vector<Msg> changes = cam.changes(12);
  publish_all(changes, &model);
  Msg status;
  status.camera = "cam1";
  status.storage = "sd";
  status.op = "status";
  status.seq = cam.seq() + 5;  // five more on the camera, in its outbox
  status.size = 5;
  status.start = 1767225600000000;
  publish(status);
  expect_state(model);
  ASSERT_TRUE(wait_for([&] { return sql("SELECT count(*) FROM site.camera_status") == "1\n"; }));

  dir_.write("reader.pgpass", "127.0.0.1:" + std::to_string(pg_.port()) + ":" + kDb +
                                  ":recindexer_site_reader:reader-secret\n");
  ASSERT_EQ(chmod(dir_.file("reader.pgpass").c_str(), 0600), 0);
  dir_.write("reader.conf", "[postgresql]\nconninfo=host=127.0.0.1 port=" + std::to_string(pg_.port()) +
                                " dbname=" + kDb + " user=recindexer_site_reader\npassfile=" +
                                dir_.file("reader.pgpass") + "\n");
  auto site = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {RECTEST_TOOL, "site"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--config");
    argv.push_back(dir_.file("reader.conf"));
    return run_program(argv);
  };
  // Blocks blk0 (closed, 1000 bytes) and blk1 (1001 bytes): blk2 is removed.
  RunResult r = site({"search", "2026-01-01T00:00:30Z", "2026-01-01T00:01:30Z", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n {\"camera\": \"cam1\", \"storage\": \"sd\", \"recording\": \"rec0\", \"block\": \"blk0\", "
            "\"start\": \"2026-01-01T00:00:00Z\", \"stop\": \"2026-01-01T00:01:00Z\", \"path\": \"/rec/rec0/blk0\", "
            "\"size\": 1000},\n {\"camera\": \"cam1\", \"storage\": \"sd\", \"recording\": \"rec0\", \"block\": "
            "\"blk1\", \"start\": \"2026-01-01T00:01:00Z\", \"stop\": \"2026-01-01T00:02:00Z\", \"path\": "
            "\"/rec/rec0/blk1\", \"size\": 1001}\n]\n");
  r = site({"search", "2026-01-01T00:00:30Z", "2026-01-01T00:01:30Z", "--camera", "cam9", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  r = site({"show", "rec0", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"block\": \"blk3\""), std::string::npos);
  EXPECT_EQ(r.out.find("\"block\": \"blk2\""), std::string::npos);
  EXPECT_EQ(site({"show", "nothing"}).status, 1);
  r = site({"size", "--json"});
  EXPECT_EQ(r.out, "[\n {\"camera\": \"cam1\", \"storage\": \"sd\", \"recordings\": 1, \"blocks\": " +
                       sql("SELECT count(*) FROM site.blocks").substr(0, 1) + ", \"bytes\": " +
                       split_lines(sql("SELECT sum(size) FROM site.blocks"))[0] + "}\n]\n");
  r = site({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"unapplied\": 5, \"backlog\": 5, \"status_time\": \"2026-01-01T00:00:00Z\""),
            std::string::npos)
      << r.out;
  // A range that ends before it starts is a usage error; a password in
  // the connection settings is refused.
  EXPECT_EQ(site({"search", "2026-01-02", "2026-01-01"}).status, 2);
  r = run_program({RECTEST_TOOL, "site", "ls", "--service", "x' password='y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("password"), std::string::npos) << r.err;
}

// Settings that would leak a password or cannot name the subjects stop the
// start (exit status 2); with no server to reach, the indexer still stops at
// once when told to.
TEST(SiteIndexdStart, RefusesUnsafeSettingsAndStopsWhileNoServerAnswers) {
  ScratchDir dir;
  dir.write("private", "127.0.0.1:5432:*:w:secret\n");
  dir.write("loose", "127.0.0.1:5432:*:w:secret\n");
  ASSERT_EQ(chmod(dir.file("private").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir.file("loose").c_str(), 0644), 0);
  const std::string good = "[site]\nname=site1\n[nats]\nservers=nats://127.0.0.1:1\n[postgresql]\n"
                           "conninfo=host=127.0.0.1 port=1 dbname=x user=w connect_timeout=1\npassfile=" +
                           dir.file("private") + "\n";
  const struct {
    const char *name;
    std::string settings;
  } kRefused[] = {
      {"password in the connection string",
       "[site]\nname=site1\n[nats]\nservers=nats://127.0.0.1:1\n[postgresql]\nconninfo=host=h password=p\n"},
      {"password file others may read",
       "[site]\nname=site1\n[nats]\nservers=nats://127.0.0.1:1\n[postgresql]\npassfile=" + dir.file("loose") +
           "\n"},
      {"NATS credentials others may read",
       "[site]\nname=site1\n[nats]\nservers=nats://127.0.0.1:1\ncredentials=" + dir.file("loose") + "\n"},
      {"user and password in a NATS URL",
       "[site]\nname=site1\n[nats]\nservers=nats://127.0.0.1:1,nats://u:p@127.0.0.1:2\n"},
      {"site name that is no subject token", "[site]\nname=site.1\n[nats]\nservers=nats://127.0.0.1:1\n"},
      {"no server", "[site]\nname=site1\n"},
  };
  for (const auto &c : kRefused) {
    dir.write("refused.conf", c.settings);
    const RunResult r = run_program({RECTEST_SITEINDEXD, "--config", dir.file("refused.conf")});
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
  }
  const RunResult flag = run_program({RECTEST_SITEINDEXD, "--site", "site1", "--nats", "nats://127.0.0.1:1",
                                      "--pg-conninfo", "host=h password=p"});
  EXPECT_EQ(flag.status, 2) << flag.err;

  dir.write("good.conf", good);
  // A password in the environment is refused too, by the indexer and the tool.
  g_setenv("PGPASSWORD", "secret", TRUE);
  const RunResult env = run_program({RECTEST_SITEINDEXD, "--config", dir.file("good.conf")});
  const RunResult tool = run_program({RECTEST_TOOL, "site", "ls", "--config", dir.file("good.conf")});
  g_unsetenv("PGPASSWORD");
  EXPECT_EQ(env.status, 2) << env.err;
  EXPECT_NE(env.err.find("PGPASSWORD"), std::string::npos) << env.err;
  EXPECT_EQ(tool.status, 1) << tool.err;
  EXPECT_NE(tool.err.find("PGPASSWORD"), std::string::npos) << tool.err;
  ChildProcess indexer;
  ASSERT_TRUE(indexer.start({RECTEST_SITEINDEXD, "--config", dir.file("good.conf")}));
  // Once it handles SIGTERM (then it retries both servers): stopped within
  // the deadline, exit status 0.
  ASSERT_TRUE(wait_for([&] {
    g_autofree gchar *status = nullptr;
    if (!g_file_get_contents(("/proc/" + std::to_string(indexer.pid()) + "/status").c_str(), &status, nullptr,
                             nullptr))
      return false;
    const char *caught = strstr(status, "SigCgt:");
    return caught != nullptr && (g_ascii_strtoull(caught + 7, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  }));
  EXPECT_EQ(indexer.stop(std::chrono::seconds(5)), 0);
}

// A site with NATS users: each camera may publish on its own subjects
// only, the site indexer consumes as its own user (from a credentials
// file), and a change whose body speaks for another camera than its subject
// is refused.
class SecuredSiteIndexdTest : public SiteIndexdTest {
 protected:
  NatsClusterOptions cluster_options() const override {
    return NatsClusterOptions{1, {nats_camera_user(kSite, "cam1", "cam1-secret"),
                                  nats_site_indexer_user(kSite, "indexer-secret")}};
  }
};

TEST_F(SecuredSiteIndexdTest, TakesEachCameraOnlyForItself) {
  start_indexer();
  natsOptions *opts = nullptr;
  natsConnection *cam_nc = nullptr;
  jsCtx *cam_js = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  natsOptions_SetURL(opts, nats_->urls().c_str());
  natsOptions_SetUserInfo(opts, "cam1", "cam1-secret");
  ASSERT_EQ(natsConnection_Connect(&cam_nc, opts), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&cam_js, cam_nc, nullptr), NATS_OK);

  Model model;
  Camera cam("cam1", "sd");
  for (const Msg &m : cam.changes(10)) {
    publish(m, "", cam_js);
    model.apply(m);
  }
  // On another camera's subject: the server refuses it.
  Camera other("cam2", "sd");
  const Msg forged = other.changes(1)[0];
  const std::string body = body_of(forged);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 1000;
  jsPubAck *ack = nullptr;
  EXPECT_NE(js_Publish(&ack, cam_js, "recindexer.site1.cam2.sd", body.data(), static_cast<int>(body.size()), &po,
                       nullptr),
            NATS_OK);
  jsPubAck_Destroy(ack);
  // On its own subject, speaking for cam2: the site indexer refuses it.
  Msg claim = forged;
  claim.camera = "cam2";
  const std::string claim_body = body_of(claim);
  ASSERT_EQ(js_Publish(&ack, cam_js, "recindexer.site1.cam1.sd", claim_body.data(),
                       static_cast<int>(claim_body.size()), &po, nullptr),
            NATS_OK);
  jsPubAck_Destroy(ack);
  expect_state(model);
  EXPECT_EQ(sql("SELECT name FROM site.cameras ORDER BY 1"), "cam1\n");
  EXPECT_EQ(watermark("cam1", "sd"), std::to_string(cam.seq()) + "\n");
  jsCtx_Destroy(cam_js);
  natsConnection_Destroy(cam_nc);
  natsOptions_Destroy(opts);
}

}  // namespace
}  // namespace rectest
