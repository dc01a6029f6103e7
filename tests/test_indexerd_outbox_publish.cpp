// The outbox publisher against a real 3-node JetStream cluster: through
// the stream leader's loss, the publisher's restart and every node down
// for a while, every outbox entry ends in the stream exactly once, in
// numbers without gaps, and the outbox drains; the site's resync request
// brings a new bracketed run of the full state.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <map>
#include <set>
#include <string>

#include "outbox.h"
#include "outbox_publisher.h"
#include "support/child_process.h"
#include "support/indexerd_daemon.h"
#include "support/indexerd_recorder.h"
#include "support/nats_cluster.h"
#include "support/outbox_store.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace rectest {
namespace {

// The NATS client's threads and caches end with the test process.
class NatsLibrary : public testing::Environment {
 public:
  void TearDown() override { nats_CloseAndWait(5000); }
};
const testing::Environment *const kNats = testing::AddGlobalTestEnvironment(new NatsLibrary);

struct StreamMessage {
  std::string subject, id, op, body;
  gint64 seq = 0;
};

gint64 json_int(const std::string &body, const char *key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = body.find(k);
  return at == std::string::npos ? -1 : g_ascii_strtoll(body.c_str() + at + k.size(), nullptr, 10);
}

std::string json_op(const std::string &body) {
  const std::string k = "\"op\":\"";
  const size_t at = body.find(k);
  if (at == std::string::npos) return {};
  return body.substr(at + k.size(), body.find('"', at + k.size()) - at - k.size());
}

// Every message of the stream, read back by its stream sequence.
std::vector<StreamMessage> read_stream(NatsCluster &cluster) {
  std::vector<StreamMessage> out;
  uint64_t count = 0, last = 0;
  if (!cluster.stream_state("RECINDEXER", &count, &last)) return out;
  natsConnection *nc = cluster.connect();
  jsCtx *js = nullptr;
  if (nc == nullptr || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return out;
  for (uint64_t i = 1; i <= last; i++) {
    natsMsg *msg = nullptr;
    if (js_GetMsg(&msg, js, "RECINDEXER", i, nullptr, nullptr) != NATS_OK) continue;
    StreamMessage m;
    m.subject = natsMsg_GetSubject(msg);
    const char *id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id) m.id = id;
    const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    m.seq = json_int(body, "seq");
    m.op = json_op(body);
    m.body = body;
    out.push_back(m);
    natsMsg_Destroy(msg);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

class OutboxPublish : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.start());
    ASSERT_TRUE(cluster_.create_recindexer_stream());
    indexerd::OutboxOptions o;
    o.site = "site1";
    o.camera = "cam1";
    for (int i = 0; i < cluster_.size(); i++) o.urls.push_back(cluster_.url(i));
    o.status_interval_s = 1;
    indexerd::outbox_configure(o);
    store_ = std::make_unique<OutboxStore>(dir_.path(), "disk");
  }
  void TearDown() override {
    indexerd::outbox_publisher_stop(publisher_);
    store_.reset();
    indexerd::outbox_configure(indexerd::OutboxOptions());
  }
  void start_publisher() {
    std::string error;
    publisher_ = indexerd::outbox_publisher_start(&error);
    ASSERT_TRUE(publisher_) << error;
  }
  // A recording with blocks: one outbox entry per transaction.
  void record(int n) {
    const std::string rec = "r" + std::to_string(next_recording_++);
    ASSERT_TRUE(store_->create(rec, next_recording_ * 1000));
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(store_->block(rec, "b" + std::to_string(i), next_recording_ * 1000 + i * 10,
                                next_recording_ * 1000 + i * 10 + 10, 100 + i));
  }
  bool drained(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_for([&] { return store_->entries().empty(); }, timeout);
  }
  gint64 last_seq() {
    std::string error;
    sqlite3 *db = indexerd::outbox_open(store_->db_path(), &error);
    gint64 backlog = 0, last = 0;
    indexerd::outbox_backlog(db, &backlog, &last);
    sqlite3_close(db);
    return last;
  }

  ScratchDir dir_;
  NatsCluster cluster_{3};
  std::unique_ptr<OutboxStore> store_;
  std::shared_ptr<indexerd::OutboxPublisher> publisher_;
  int next_recording_ = 0;
};

TEST_F(OutboxPublish, EveryEntryReachesTheStreamOnceThroughLeaderLossRestartsAndAClusterOutage) {
  start_publisher();
  record(20);
  ASSERT_TRUE(drained());

  // The stream's leader dies while entries are being published.
  const int leader = cluster_.stream_leader("RECINDEXER");
  ASSERT_GE(leader, 0);
  record(10);
  cluster_.kill_node(leader);
  record(20);
  ASSERT_TRUE(cluster_.start_node(leader));
  ASSERT_TRUE(drained());

  // The indexer restarts while it publishes (entries handed out but not
  // acknowledged are sent again).
  record(30);
  indexerd::outbox_publisher_stop(publisher_);
  record(5);
  start_publisher();
  ASSERT_TRUE(drained());

  // Every node down: the changes wait in the outbox and go when the
  // cluster is back.
  cluster_.stop_all();
  record(25);
  EXPECT_FALSE(store_->entries().empty());
  ASSERT_TRUE(cluster_.start_all());
  ASSERT_TRUE(drained());

  // The site asks for a resync: a new bracketed run of the full state.
  {
    natsConnection *nc = cluster_.connect();
    ASSERT_NE(nc, nullptr);
    const std::string body = "{\"v\":1,\"op\":\"resync\",\"storage\":\"disk\"}";
    const gint64 before = last_seq();
    ASSERT_TRUE(wait_for(
        [&] {
          natsConnection_Publish(nc, "recindexer-ctl.site1.cam1", body.data(), static_cast<int>(body.size()));
          natsConnection_Flush(nc);
          return wait_for([&] { return last_seq() > before; }, std::chrono::seconds(1));
        },
        std::chrono::seconds(20)));
    natsConnection_Destroy(nc);
  }
  ASSERT_TRUE(drained());
  indexerd::outbox_publisher_stop(publisher_);

  const gint64 last = last_seq();
  std::map<gint64, int> seen;  // seq -> copies in the stream
  std::set<std::string> ids;
  int runs = 0, statuses = 0;
  for (const StreamMessage &m : read_stream(cluster_)) {
    if (m.subject == "recindexer.site1.cam1._status") {
      ++statuses;
      continue;
    }
    ASSERT_EQ(m.subject, "recindexer.site1.cam1.disk");
    EXPECT_EQ(m.id, "cam1.disk." + std::to_string(m.seq));
    ids.insert(m.id);
    ++seen[m.seq];
    if (m.op == "resync-begin") ++runs;
  }
  ASSERT_EQ(static_cast<gint64>(seen.size()), last) << "every entry, from 1 to the last, in the stream";
  EXPECT_EQ(seen.begin()->first, 1);
  EXPECT_EQ(seen.rbegin()->first, last);
  for (const auto &[seq, copies] : seen) EXPECT_EQ(copies, 1) << "entry " << seq;
  EXPECT_EQ(static_cast<gint64>(ids.size()), last);
  EXPECT_EQ(runs, 2) << "the first state and the one the site asked for";
  EXPECT_GT(statuses, 0);
}

// The indexer service itself, as a camera of a secured site: it refuses
// unsafe settings, publishes with its own credentials, and after a SIGKILL
// goes on where it was, numbers without gaps and nothing twice.
TEST(OutboxDaemon, CameraPublishesItsIndexWithItsOwnCredentialsAcrossAKill) {
  NatsClusterOptions options;
  options.nodes = 1;
  options.users = {nats_camera_user("site1", "camA", "secret-a"), nats_site_indexer_user("site1", "secret-s")};
  NatsCluster cluster(options);
  ASSERT_TRUE(cluster.start());
  ASSERT_TRUE(cluster.create_recindexer_stream());
  ScratchDir dir;
  dir.write("creds", "user=camA\npassword=secret-a\n");
  dir.write("loose", "user=camA\npassword=secret-a\n");
  ASSERT_EQ(g_chmod(dir.file("creds").c_str(), 0600), 0);
  ASSERT_EQ(g_chmod(dir.file("loose").c_str(), 0640), 0);
  g_mkdir_with_parents(dir.file("rec").c_str(), 0755);
  const std::vector<std::string> base = {"--state-dir", dir.file("state"), "--storage", "disk1=" + dir.file("rec"),
                                         "--nats-url", cluster.url(0)};

  // Refused at start: a credentials file others may read, names that do
  // not fit a subject, a site without servers.
  const std::vector<std::vector<std::string>> refused = {
      {"--site", "site1", "--camera", "camA", "--nats-creds", dir.file("loose")},
      {"--site", "site.1", "--camera", "camA"},
      {"--site", "site1", "--camera", "cam>"},
      {"--site", "site1"},
  };
  for (const auto &extra : refused) {
    std::vector<std::string> argv = {RECTEST_INDEXERD};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2) << extra.back() << ": " << r.err;
  }

  std::vector<std::string> args = base;
  for (const char *a : {"--site", "site1", "--camera", "camA", "--nats-status-interval", "1"}) args.push_back(a);
  args.push_back("--nats-creds");
  args.push_back(dir.file("creds"));
  EventSender sender;
  HandRecorder recorder(sender);
  IndexerdDaemon daemon;
  ASSERT_TRUE(daemon.start(args));
  recorder.create("r1", "disk1", "", 0);
  for (int i = 0; i < 5; i++) recorder.block("r1", "disk1", "b" + std::to_string(i), i * 60, i * 60 + 60, 10 + i);
  // Waits for a message holding every one of these texts.
  const auto in_stream = [&](const std::vector<std::string> &texts) {
    return wait_for(
        [&] {
          for (const StreamMessage &m : read_stream(cluster)) {
            bool all = true;
            for (const std::string &t : texts) all = all && m.body.find(t) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(in_stream({"\"op\":\"block\"", "\"block_id\":\"b4\"", "\"size\":14"}));
  daemon.kill();
  ASSERT_TRUE(daemon.start(args));
  for (int i = 5; i < 8; i++) recorder.block("r1", "disk1", "b" + std::to_string(i), i * 60, i * 60 + 60, 10 + i);
  recorder.finish("r1", "disk1", 480);
  ASSERT_TRUE(in_stream({"\"op\":\"block\"", "\"block_id\":\"b7\"", "\"size\":17"}));
  ASSERT_TRUE(in_stream({"\"op\":\"recording\"", "\"stop_us\":1709287680000000"}));
  EXPECT_EQ(daemon.terminate(), 0);

  std::map<gint64, int> seen;
  bool status = false;
  for (const StreamMessage &m : read_stream(cluster)) {
    if (m.subject == "recindexer.site1.camA._status") {
      status = true;
      continue;
    }
    EXPECT_EQ(m.subject, "recindexer.site1.camA.disk1");
    EXPECT_EQ(m.id, "camA.disk1." + std::to_string(m.seq));
    ++seen[m.seq];
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.begin()->first, 1);
  EXPECT_EQ(static_cast<gint64>(seen.size()), seen.rbegin()->first) << "no gaps";
  for (const auto &[seq, copies] : seen) EXPECT_EQ(copies, 1) << "entry " << seq;
  EXPECT_TRUE(status);
}

// Over TLS: the indexer checks the servers with the site's CA.
TEST(OutboxDaemon, PublishesOverTls) {
  NatsClusterOptions options;
  options.nodes = 1;
  options.tls = true;
  NatsCluster cluster(options);
  ASSERT_TRUE(cluster.certificates_made()) << "openssl could not make the certificates";
  ASSERT_TRUE(cluster.start());
  ASSERT_TRUE(cluster.create_recindexer_stream());
  ScratchDir dir;
  g_mkdir_with_parents(dir.file("rec").c_str(), 0755);
  EventSender sender;
  HandRecorder recorder(sender);
  IndexerdDaemon daemon;
  ASSERT_TRUE(daemon.start({"--state-dir", dir.file("state"), "--storage", "disk1=" + dir.file("rec"), "--site",
                            "site1", "--camera", "camT", "--nats-url", "tls://127.0.0.1:" +
                            std::to_string(cluster.client_port(0)), "--nats-ca", cluster.ca_file()}));
  recorder.create("r1", "disk1", "", 0);
  EXPECT_TRUE(wait_for(
      [&] {
        for (const StreamMessage &m : read_stream(cluster))
          if (m.subject == "recindexer.site1.camT.disk1" && m.op == "recording") return true;
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace rectest
