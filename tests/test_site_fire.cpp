// The whole site under fire: sixteen cameras, each its own bus, storage
// service, indexer publishing its outbox and recorder through the library,
// a 3-node NATS JetStream cluster, the site indexer and PostgreSQL. Each
// run records steadily while its faults strike, waits until the site has
// caught up, and then reads the site index back with plain SQL: it must
// equal the union of the camera indexes, row for row (every recording and
// block with its times, path and size, deletions applied, nothing twice).
//
// One run per fault (ctest runs them side by side), and one with all:
//   leader       the stream's leader node killed during ingest
//   nats-down    every NATS node down while the cameras record (a few
//                seconds: longer shows nothing more, the publishers and the
//                site indexer only retry at their intervals meanwhile)
//   site-killed  the site indexer killed with SIGKILL inside a batch
//   camera-killed  a camera's indexer killed with SIGKILL while it publishes
//   pg-restart   PostgreSQL restarted during ingest
//   cut-off      a camera's network link down for the whole run, up at the
//                end (its outbox overflows into a resync meanwhile)
//   retention    retention deleting blocks on a camera while its link is down
// A link is cut at a relay between the camera's indexer and the nodes
// (support/site_camera.h): the camera keeps recording, indexing and
// running retention, as it does when its network fails, which stopping its
// indexer or its user would not show.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/nats_cluster.h"
#include "support/pg_server.h"
#include "support/scratch_dir.h"
#include "support/site_camera.h"
#include "support/wait.h"

namespace rectest {
namespace {

constexpr const char kSite[] = "site1";
constexpr const char kDb[] = "recindexer_site";
constexpr int kCameras = 16;
constexpr int kKilledCamera = 3;     // its indexer is killed
constexpr int kRetentionCamera = 14;  // retention while its link is down
constexpr int kCutCamera = 15;       // cut off for the whole run
constexpr int kBlockBytes = 4096;    // the recorder's media files (the index counts a bit more)

#if defined(__SANITIZE_ADDRESS__)
// Every process runs a few times slower under the sanitizers.
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif

enum Fault : unsigned {
  kLeader = 1,
  kNatsDown = 2,
  kSiteKilled = 4,
  kCameraKilled = 8,
  kPgRestart = 16,
  kCutOff = 32,
  kRetention = 64,
  kAll = 127,
};

struct FireCase {
  const char *name;
  unsigned faults;
};

const FireCase kCases[] = {
    {"leader", kLeader},          {"nats_down", kNatsDown}, {"site_killed", kSiteKilled},
    {"camera_killed", kCameraKilled}, {"pg_restart", kPgRestart}, {"cut_off", kCutOff},
    {"retention", kRetention},    {"all", kAll},
};

std::string camera_name(int i) { return std::string("cam") + (i < 10 ? "0" : "") + std::to_string(i); }

class SiteFireTest : public testing::TestWithParam<FireCase> {
 protected:
  void SetUp() override {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    if (!g_file_test(RECTEST_NATS_SERVER, G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "nats-server is not installed";
    faults_ = GetParam().faults;
    start_postgres();
    // The cluster does not tell clients of the other nodes: a relayed
    // camera reaches the nodes through its relay only.
    NatsClusterOptions options;
    options.nodes = 3;
    options.advertise = false;
    nats_ = std::make_unique<NatsCluster>(options);
    ASSERT_TRUE(nats_->start());
    ASSERT_TRUE(nats_->create_recindexer_stream(3));
    write_site_config();
    ASSERT_TRUE(site_.start({RECTEST_SITEINDEXD, "--config", dir_.file("siteindexd.conf")}, {},
                            dir_.file("siteindexd.log")));
    ASSERT_TRUE(wait_for([&] { return sql("SELECT to_regclass('site.block_index') IS NOT NULL") == "t"; },
                         std::chrono::seconds(30 * kSlow)))
        << sql("SELECT 1") << dir_.read("siteindexd.log");
  }

  void TearDown() override {
    cameras_.clear();
    site_.stop();
    if (conn_) PQfinish(conn_);
  }

  void start_postgres() {
    std::string error;
    ASSERT_TRUE(pg_.start(&error)) << error;
    g_autofree gchar *roles = nullptr;
    ASSERT_TRUE(g_file_get_contents(RECTEST_SITEINDEXD_SOURCES "/roles.sql", &roles, nullptr, nullptr));
    ASSERT_TRUE(pg_.exec(roles, nullptr, &error)) << error;
    ASSERT_TRUE(pg_.exec(std::string("CREATE DATABASE ") + kDb + " OWNER recindexer_site_writer", nullptr, &error))
        << error;
    ASSERT_TRUE(pg_.exec("ALTER ROLE recindexer_site_writer PASSWORD 'writer-secret'", nullptr, &error)) << error;
    dir_.write("pgpass", "127.0.0.1:" + std::to_string(pg_.port()) + ":" + kDb +
                             ":recindexer_site_writer:writer-secret\n");
    ASSERT_EQ(chmod(dir_.file("pgpass").c_str(), 0600), 0);
  }

  void write_site_config() {
    dir_.write("siteindexd.conf", std::string("[site]\nname=") + kSite + "\n[nats]\nservers=" + nats_->urls() +
                                      "\n[postgresql]\nconninfo=host=127.0.0.1 port=" + std::to_string(pg_.port()) +
                                      " dbname=" + kDb +
                                      " user=recindexer_site_writer connect_timeout=3\npassfile=" +
                                      dir_.file("pgpass") + "\n[apply]\nbatch=200\ngap_timeout=5\nack_wait=2\n"
                                      "retry_ms=100\n");
    ASSERT_EQ(chmod(dir_.file("siteindexd.conf").c_str(), 0600), 0);
  }

  // The cameras, each up with its storage open; the relayed ones are the
  // cut-off and the retention camera when the run has their faults.
  void start_cameras() {
    std::vector<int> ports;
    for (int n = 0; n < nats_->size(); ++n) ports.push_back(nats_->client_port(n));
    for (int i = 0; i < kCameras; ++i) {
      SiteCameraOptions o;
      o.name = camera_name(i);
      o.site = kSite;
      o.nats_urls = nats_->urls();
      o.nats_ports = ports;
      if (i == kCutCamera && (faults_ & kCutOff)) {
        o.relayed = true;
        o.indexer_args = {"--outbox-max", "10"};
      }
      if (i == kRetentionCamera && (faults_ & kRetention)) {
        o.relayed = true;
        // Retention keeps three or four blocks, after each closed one.
        o.indexer_args = {"--max-bytes", std::to_string(4 * kBlockBytes), "--retention-interval", "0"};
      }
      const std::string dir = dir_.file(o.name);
      g_mkdir_with_parents(dir.c_str(), 0755);
      cameras_.push_back(std::make_unique<SiteCamera>(dir, o));
    }
    if (faults_ & kCutOff) cameras_[kCutCamera]->set_link(false);
    for (auto &cam : cameras_) {
      std::string error;
      ASSERT_TRUE(cam->start(&error)) << error;
    }
  }

  void start_recorders(int recordings, int blocks, int period_ms) {
    for (auto &cam : cameras_) ASSERT_TRUE(cam->start_recorder(RECTEST_SITE_RECORDER, recordings, blocks, period_ms));
  }
  bool recorders_done() {
    bool all = true;
    for (auto &cam : cameras_) {
      bool ok = true;
      if (!cam->recorder_done(&ok)) {
        all = false;
      } else {
        EXPECT_TRUE(ok) << cam->name() << "'s recorder failed";
      }
    }
    return all;
  }

  // ---- The site index, through libpq ----

  // The rows of a query, one a line, columns split by '|' (NULL as such);
  // "error: ..." when it fails (PostgreSQL may be restarting).
  std::string sql(const std::string &query) {
    // A connection that PostgreSQL's restart broke shows at its next query.
    std::string out = sql_once(query);
    return out.rfind("error: ", 0) == 0 && PQstatus(conn_) != CONNECTION_OK ? sql_once(query) : out;
  }
  std::string sql_once(const std::string &query) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      if (conn_) PQfinish(conn_);
      conn_ = PQconnectdb(pg_.conninfo(kDb).c_str());
      if (PQstatus(conn_) != CONNECTION_OK) return std::string("error: ") + PQerrorMessage(conn_);
    }
    PGresult *res = PQexec(conn_, query.c_str());
    std::string out;
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      out = std::string("error: ") + PQerrorMessage(conn_);
    } else {
      for (int r = 0; r < PQntuples(res); ++r) {
        if (r) out += "\n";
        for (int c = 0; c < PQnfields(res); ++c)
          out += std::string(c ? "|" : "") + (PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
      }
    }
    PQclear(res);
    return out;
  }

  // The site's rows as SiteCamera::read_index() writes a camera's; false
  // when the site cannot be read.
  bool site_rows(IndexRows *rows) {
    rows->clear();
    const std::string recordings =
        sql("SELECT 'R', c.name, s.storage, r.recording_id, r.start_us, r.stop_us FROM site.recordings r "
            "JOIN site.storages s ON s.id = r.storage_id JOIN site.cameras c ON c.id = s.camera_id");
    const std::string blocks =
        sql("SELECT 'B', camera, storage, recording_id, block_id, start_us, stop_us, path, size "
            "FROM site.block_index");
    for (const std::string *text : {&recordings, &blocks}) {
      if (text->rfind("error: ", 0) == 0) return false;
      g_auto(GStrv) lines = g_strsplit(text->c_str(), "\n", -1);
      for (gchar **l = lines; *l; ++l)
        if (**l) rows->emplace_back(*l);
    }
    std::sort(rows->begin(), rows->end());
    return true;
  }

  bool camera_rows(IndexRows *rows) {
    rows->clear();
    for (auto &cam : cameras_) {
      IndexRows one;
      if (!cam->read_index(&one)) return false;
      rows->insert(rows->end(), one.begin(), one.end());
    }
    std::sort(rows->begin(), rows->end());
    return true;
  }

  int site_blocks(const std::string &camera = "") {
    const std::string n = sql("SELECT count(*) FROM site.block_index" +
                              (camera.empty() ? std::string() : " WHERE camera = '" + camera + "'"));
    return n.rfind("error: ", 0) == 0 ? -1 : atoi(n.c_str());
  }
  int camera_blocks() {
    IndexRows rows;
    camera_rows(&rows);
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const std::string &r) { return r[0] == 'B'; }));
  }

  // The rows only one side has, for the failure message.
  static std::string difference(const IndexRows &site, const IndexRows &cams) {
    std::string out;
    IndexRows only;
    std::set_difference(cams.begin(), cams.end(), site.begin(), site.end(), std::back_inserter(only));
    for (const std::string &r : only) out += "  camera only: " + r + "\n";
    only.clear();
    std::set_difference(site.begin(), site.end(), cams.begin(), cams.end(), std::back_inserter(only));
    for (const std::string &r : only) out += "  site only:   " + r + "\n";
    return out;
  }

  // ---- The faults ----

  // The site indexer killed inside a batch: every camera's watermark row
  // is locked by the test, so the transaction that applies the next change
  // of any camera still recording waits with the batch's earlier changes
  // applied and uncommitted.
  void kill_site_indexer_in_a_batch() {
    // Closed on every way out, a failed assertion's too.
    std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(pg_.conninfo(kDb).c_str()), PQfinish);
    PGresult *res = PQexec(holder.get(), "BEGIN; SELECT 1 FROM site.storages FOR UPDATE");
    const bool locked = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    ASSERT_TRUE(locked) << PQerrorMessage(holder.get());
    EXPECT_TRUE(wait_for(
        [&] {
          return sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'recindexer-siteindexd' "
                     "AND wait_event_type = 'Lock' AND xact_start IS NOT NULL") != "0";
        },
        std::chrono::seconds(20 * kSlow)))
        << sql("SELECT string_agg(concat_ws(':', application_name, state, wait_event_type, wait_event,"
               " left(query, 60)), E'\\n') FROM pg_stat_activity");
    site_.stop(SIGKILL);
    PQclear(PQexec(holder.get(), "ROLLBACK"));
    holder.reset();
    ASSERT_TRUE(site_.start({RECTEST_SITEINDEXD, "--config", dir_.file("siteindexd.conf")}, {},
                            dir_.file("siteindexd.log")));
  }

  // A camera's indexer killed while it has published part of its changes.
  void kill_camera_indexer() {
    SiteCamera &cam = *cameras_[kKilledCamera];
    EXPECT_TRUE(wait_for([&] { return site_blocks(cam.name()) > 0; }, std::chrono::seconds(30 * kSlow)));
    cam.kill_indexer();
    ASSERT_TRUE(cam.start_indexer());
  }

  // The stream's leader killed; started again once the site has taken
  // more changes from the other two.
  void kill_stream_leader() {
    const int leader = nats_->stream_leader("RECINDEXER");
    ASSERT_GE(leader, 0);
    const int before = site_blocks();
    nats_->kill_node(leader);
    EXPECT_TRUE(wait_for([&] { return site_blocks() > before || recorders_done(); },
                         std::chrono::seconds(30 * kSlow)));
    ASSERT_TRUE(nats_->start_node(leader));
  }

  // Every node down while the cameras go on recording: until they have
  // indexed a block each more (or are done), a few seconds.
  void take_nats_down() {
    const int before = camera_blocks();
    nats_->stop_all();
    EXPECT_TRUE(wait_for([&] { return camera_blocks() >= before + kCameras || recorders_done(); },
                         std::chrono::seconds(30 * kSlow)));
    ASSERT_TRUE(nats_->start_all());
  }

  PgServer pg_;
  std::unique_ptr<NatsCluster> nats_;
  ScratchDir dir_;
  Spawned site_;
  PGconn *conn_ = nullptr;
  std::vector<std::unique_ptr<SiteCamera>> cameras_;
  unsigned faults_ = 0;
};

TEST_P(SiteFireTest, SiteIndexEqualsTheCameras) {
  const auto deadline = std::chrono::seconds(90 * kSlow);
  start_cameras();
  if (HasFatalFailure()) return;
  // 1. Recording: a block on every camera every 400 ms, longer with every
  // fault at once, and where the site indexer must be caught inside a batch
  // however long the first blocks take to arrive.
  start_recorders(faults_ == kAll || faults_ == kSiteKilled ? 3 : 2, 8, 400);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for([&] { return site_blocks() >= kCameras; }, std::chrono::seconds(60 * kSlow)))
      << dir_.read("siteindexd.log");

  // 2. The retention camera's link goes once the site has blocks of it
  // that retention will delete.
  if (faults_ & kRetention) {
    EXPECT_TRUE(wait_for([&] { return site_blocks(camera_name(kRetentionCamera)) >= 2; },
                         std::chrono::seconds(30 * kSlow)));
    cameras_[kRetentionCamera]->set_link(false);
  }
  // 3. The faults, during ingest; the site indexer's first, while every
  // camera still records.
  if (faults_ & kSiteKilled) kill_site_indexer_in_a_batch();
  if (faults_ & kNatsDown) take_nats_down();
  if (faults_ & kCameraKilled) kill_camera_indexer();
  if (faults_ & kLeader) kill_stream_leader();
  if (faults_ & kPgRestart) {
    std::string error;
    ASSERT_TRUE(pg_.restart(&error)) << error;
  }
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for([&] { return recorders_done(); }, std::chrono::seconds(60 * kSlow)));

  // 4. While the links are down, the site has nothing of the cut-off
  // camera, and blocks of the retention camera that retention deleted.
  if (faults_ & kCutOff) {
    EXPECT_EQ(site_blocks(camera_name(kCutCamera)), 0);
  }
  if (faults_ & kRetention) {
    SiteCamera &cam = *cameras_[kRetentionCamera];
    IndexRows on_camera, on_site;
    ASSERT_TRUE(wait_for([&] {
      cam.read_index(&on_camera);
      return std::count_if(on_camera.begin(), on_camera.end(), [](const std::string &r) { return r[0] == 'B'; }) <= 4;
    }));
    site_rows(&on_site);
    std::sort(on_camera.begin(), on_camera.end());
    const std::string prefix = "B|" + cam.name() + "|";
    EXPECT_TRUE(std::any_of(on_site.begin(), on_site.end(), [&](const std::string &r) {
      return r.rfind(prefix, 0) == 0 && !std::binary_search(on_camera.begin(), on_camera.end(), r);
    })) << "no deletion was left for the site to hear of";
  }
  for (auto &cam : cameras_) cam->set_link(true);

  // 5. Caught up: the site index is the union of the camera indexes.
  IndexRows site, cams;
  const bool same = wait_for(
      [&] { return site_rows(&site) && camera_rows(&cams) && !cams.empty() && site == cams; }, deadline);
  EXPECT_TRUE(same) << "the site index differs from the cameras' (" << site.size() << " rows, the cameras "
                    << cams.size() << "):\n"
                    << difference(site, cams) << "site indexer:\n"
                    << dir_.read("siteindexd.log");
  int written = 0;
  for (const std::string &r : cams) written += r[0] == 'B';
  EXPECT_GE(written, (kCameras - 1) * 8) << "too few blocks indexed";
  EXPECT_TRUE(site_.running() && !site_.exited()) << "the site indexer stopped:\n" << dir_.read("siteindexd.log");
  for (auto &cam : cameras_) {
    int status = 0;
    EXPECT_FALSE(cam->indexer().exited(&status)) << cam->name() << "'s indexer ended, wait status " << status << ":\n"
                                                 << cam->log_tail();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SiteFireTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FireCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rectest
