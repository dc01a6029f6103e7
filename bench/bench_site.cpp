// The site index on this machine: a 3-node JetStream cluster (the RECINDEXER
// stream, 3 replicas) and PostgreSQL, both started here on loopback.
//
// - Ingest: the changes that recindexer-siteindexd applies per second from
//   the stream into PostgreSQL (the messages in the stream beforehand),
//   beside a bare publish-with-acknowledgement and consume of the same
//   messages, and beside a bare batched insert of the same rows.
// - Lag: simulated cameras publish their block closes and opens at the rate
//   of 10 000 cameras recording one-minute blocks; each close is timed from
//   its publication to the moment its storage's watermark (committed with
//   the row) is seen in PostgreSQL by a poller of the bench. Beside them,
//   one real camera: recindexer-indexerd with its outbox, fed the recorder's
//   events on a private bus, one block closed a second, each close timed
//   from its event to its row in PostgreSQL.
// - Search: `recindexer site search` (the tool's own code, in this process)
//   over N blocks of 100 cameras, beside the bare SQL of the same query
//   through libpq; and PostgreSQL's bytes per block.
//
// Sizes: RECBENCH_SITE_SIZES (blocks of the search, "100000,1000000"; 10 000
// alone when unset), RECBENCH_SITE_LAG_SECONDS (the lag's steady run, 3 s
// when unset).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "floor_reporter.h"
#include "support/child_process.h"
#include "support/nats_cluster.h"
#include "support/pg_server.h"
#include "support/scratch_dir.h"
#ifdef RECBENCH_CAMERA
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#endif

namespace tool {
int cmd_site(int argc, char **argv);
}

namespace {

using rectest::ChildProcess;
using rectest::NatsCluster;
using rectest::PgServer;
using rectest::ScratchDir;

constexpr const char kDb[] = "recindexer_site";
constexpr gint64 kMinuteUs = 60 * 1000000LL;
constexpr int kIngestCameras = 100;
constexpr int kSearchCameras = 100;
constexpr int kLagCameras = 10000;

gint64 now_us() { return g_get_monotonic_time(); }

std::string read_text(const std::string &path) {
  g_autofree gchar *text = nullptr;
  g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
  return text ? text : "";
}

std::vector<gint64> sizes_from(const char *variable, gint64 fallback) {
  std::vector<gint64> sizes;
  const char *env = g_getenv(variable);
  if (env && env[0]) {
    g_auto(GStrv) pieces = g_strsplit(env, ",", -1);
    for (gchar **p = pieces; *p; ++p) {
      gint64 n = 0;
      if (g_ascii_string_to_signed(g_strstrip(*p), 10, 1, G_MAXINT64, &n, nullptr)) sizes.push_back(n);
    }
  }
  if (sizes.empty()) sizes.push_back(fallback);
  return sizes;
}

// ---- The servers, started once for the whole run ----

class Site {
 public:
  bool ok = false;
  std::string error;
  ScratchDir dir;
  PgServer pg;
  NatsCluster nats{3};
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;

  Site() { ok = start(); }
  ~Site() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }

  // As the writer (the site indexer's role) or the reader (the tool's).
  std::string conninfo(const std::string &db, bool writer = true) const {
    return "host=127.0.0.1 port=" + std::to_string(pg.port()) + " dbname=" + db + " user=" +
           (writer ? "recindexer_site_writer" : "recindexer_site_reader") + " passfile=" + dir.file("pgpass");
  }

  // The site indexer's settings for a site of its own, its durable consumer
  // named after it.
  std::string indexer_config(const std::string &name) const {
    const std::string path = dir.file(name + ".conf");
    dir.write(name + ".conf", "[site]\nname=" + name + "\n[nats]\nservers=" + nats.urls() + "\nconsumer=" + name +
                                  "\n[postgresql]\nconninfo=host=127.0.0.1 port=" + std::to_string(pg.port()) +
                                  " dbname=" + kDb + " user=recindexer_site_writer\npassfile=" + dir.file("pgpass") +
                                  "\n");
    return path;
  }

 private:
  bool start() {
    if (!PgServer::available()) return fail("PostgreSQL is not installed");
    // 1. PostgreSQL with room for the fills, and the site's roles and database.
    if (!pg.start(&error)) return false;
    for (const char *setting : {"shared_buffers = '256MB'", "maintenance_work_mem = '512MB'", "max_wal_size = '8GB'",
                                "checkpoint_timeout = '30min'"})
      if (!pg.exec(std::string("ALTER SYSTEM SET ") + setting, nullptr, &error)) return false;
    if (!pg.restart(&error)) return false;
    const std::string roles = read_text(std::string(RECBENCH_SITEINDEXD_SOURCES) + "/roles.sql");
    if (!pg.exec(roles, nullptr, &error) ||
        !pg.exec("ALTER ROLE recindexer_site_writer PASSWORD 'writer' CREATEDB;"
                 "ALTER ROLE recindexer_site_reader PASSWORD 'reader'",
                 nullptr, &error) ||
        !pg.exec(std::string("CREATE DATABASE ") + kDb + " OWNER recindexer_site_writer", nullptr, &error))
      return false;
    const std::string port = std::to_string(pg.port());
    dir.write("pgpass", "127.0.0.1:" + port + ":*:recindexer_site_writer:writer\n127.0.0.1:" + port +
                            ":*:recindexer_site_reader:reader\n");
    if (chmod(dir.file("pgpass").c_str(), 0600) != 0) return fail("cannot make the password file private");
    // 2. The cluster and its stream.
    if (!nats.start() || !nats.create_recindexer_stream(3)) return fail("the NATS cluster did not start");
    nc = nats.connect();
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = 4096;
    if (nc == nullptr || natsConnection_JetStream(&js, nc, &o) != NATS_OK) return fail("no JetStream context");
    return true;
  }
  bool fail(const std::string &why) {
    error = why;
    return false;
  }
};

Site &site() {
  static Site s;
  return s;
}

// ---- PostgreSQL helpers ----

class Pg {
 public:
  explicit Pg(const std::string &info) : conn_(PQconnectdb(info.c_str())) {
    if (PQstatus(conn_) == CONNECTION_OK) PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
  }
  ~Pg() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  PGconn *get() const { return conn_; }
  std::string error() const { return PQerrorMessage(conn_); }
  // Runs sql; false when it failed.
  bool exec(const std::string &sql) {
    PGresult *r = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  // The first value of the first row ("" when none or failed).
  std::string value(const std::string &sql, const std::vector<const char *> &params = {}) {
    PGresult *r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                               nullptr, 0);
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }

 private:
  PGconn *conn_;
};

// ---- Messages as the cameras' publishers send them ----

std::string change_body(const std::string &camera, gint64 seq, const std::string &op, const std::string &fields) {
  return "{\"v\":1,\"camera\":\"" + camera + "\",\"storage\":\"disk1\",\"seq\":" + std::to_string(seq) +
         ",\"op\":\"" + op + "\"," + fields + "}";
}

std::string recording_body(const std::string &camera, gint64 seq, gint64 start_us) {
  return change_body(camera, seq, "recording",
                     "\"recording_id\":\"rec1\",\"start_us\":" + std::to_string(start_us) +
                         ",\"stop_us\":null,\"base_path\":\"20270101/00/rec1\",\"group_id\":null,\"source\":\"video0\","
                         "\"trigger_name\":\"continuous\",\"event_name\":null,\"trigger_type\":\"continuous\","
                         "\"trimmed_us\":null");
}

// Block b of rec1: opened (stop null) or closed a minute after its start.
std::string block_body(const std::string &camera, gint64 seq, gint64 b, gint64 start_us, bool closed,
                       gint64 size = 0) {
  return change_body(camera, seq, "block",
                     "\"recording_id\":\"rec1\",\"block_id\":\"" + std::to_string(b) +
                         "\",\"start_us\":" + std::to_string(start_us) +
                         ",\"stop_us\":" + (closed ? std::to_string(start_us + kMinuteUs) : std::string("null")) +
                         ",\"path\":\"20270101/00/rec1/" + std::to_string(b) + ".mkv\",\"size\":" +
                         std::to_string(closed ? (size ? size : 7340032 + b) : 0));
}

struct Message {
  std::string camera, subject, id, body;
  gint64 seq = 0;
};

// n changes of a site's cameras, camera by camera in turn: each one's
// recording, then its blocks opened and closed one after the other.
std::vector<Message> ingest_messages(const std::string &site_name, const std::string &prefix, gint64 n,
                                     gint64 start_us) {
  std::vector<Message> out;
  out.reserve(n);
  std::vector<gint64> seq(kIngestCameras, 0);
  for (gint64 i = 0; i < n; ++i) {
    const int c = static_cast<int>(i % kIngestCameras);
    Message m;
    m.camera = prefix + "c" + std::to_string(c);
    m.seq = ++seq[c];
    if (m.seq == 1) {
      m.body = recording_body(m.camera, 1, start_us);
    } else {
      const gint64 b = (m.seq - 2) / 2;
      m.body = block_body(m.camera, m.seq, b, start_us + b * kMinuteUs, (m.seq - 2) % 2 == 1);
    }
    m.subject = "recindexer." + site_name + "." + m.camera + ".disk1";
    m.id = m.camera + ".disk1." + std::to_string(m.seq);
    out.push_back(std::move(m));
  }
  return out;
}

// Publishes one change asynchronously with its message id; false when it
// could not be handed to the client.
bool publish_async(jsCtx *js, const Message &m) {
  natsMsg *msg = nullptr;
  if (natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size())) != NATS_OK)
    return false;
  natsMsgHeader_Set(msg, "Nats-Msg-Id", m.id.c_str());
  const natsStatus st = js_PublishMsgAsync(js, &msg, nullptr);
  natsMsg_Destroy(msg);  // nullptr when the client took it
  return st == NATS_OK;
}

// Publishes every message and waits for all the stream's acknowledgements.
bool publish_all(jsCtx *js, const std::vector<Message> &messages) {
  for (const Message &m : messages)
    if (!publish_async(js, m)) return false;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  return js_PublishAsyncComplete(js, &po) == NATS_OK;
}

// The sum of the watermarks of the cameras named prefix...: how many of
// their changes were applied.
gint64 applied(Pg &pg, const std::string &prefix) {
  const std::string like = prefix + "%";
  return g_ascii_strtoll(pg.value("SELECT coalesce(sum(s.watermark), 0) FROM site.storages s JOIN site.cameras c "
                                  "ON c.id = s.camera_id WHERE c.name LIKE $1",
                                  {like.c_str()})
                             .c_str(),
                         nullptr, 10);
}

int g_round = 0;  // names each run's site, cameras and consumers apart

// ---- Ingest ----

// The site indexer started on a stream that holds n changes, timed from its
// first commit until every change is in PostgreSQL.
void BM_SiteIngest(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  const gint64 n = state.range(0);
  Pg pg(s.conninfo(kDb));
  if (!pg.ok()) return state.SkipWithError(pg.error().c_str());
  for (auto _ : state) {
    const std::string name = "ingest" + std::to_string(++g_round);
    const auto messages = ingest_messages(name, name, n, (g_get_real_time() / kMinuteUs) * kMinuteUs);
    if (!publish_all(s.js, messages)) return state.SkipWithError("publishing failed");
    const std::string config = s.indexer_config(name);
    ChildProcess indexer;
    const gint64 t0 = now_us();
    gint64 first_us = 0, first_done = 0;  // when the first changes were seen applied, and how many
    if (!indexer.start({RECBENCH_SITEINDEXD, "--config", config})) return state.SkipWithError("no site indexer");
    const gint64 deadline = t0 + 300 * 1000000LL;
    // Until the site indexer made the schema, the watermarks read as none.
    gint64 done = 0;
    while ((done = applied(pg, name)) < n && now_us() < deadline) {
      if (done > 0 && first_us == 0) {
        first_us = now_us();
        first_done = done;
      }
      g_usleep(1000);
    }
    const gint64 t1 = now_us();
    indexer.stop();
    if (t1 >= deadline || first_us == 0) return state.SkipWithError("the site indexer did not apply every change");
    // The rate from its first commit on, as the time of all n changes: its
    // start-up (the schema, the consumer) is no part of it.
    state.SetIterationTime((t1 - first_us) / 1e6 * static_cast<double>(n) / static_cast<double>(n - first_done));
    state.counters["startup_ms"] = (first_us - t0) / 1000.0;
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// Floor: the same messages published with the stream's acknowledgement,
// then consumed by a durable pull consumer, each one acknowledged.
void BM_SiteIngestFloorStream(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  const gint64 n = state.range(0);
  for (auto _ : state) {
    const std::string name = "floor" + std::to_string(++g_round);
    const auto messages = ingest_messages(name, name, n, (g_get_real_time() / kMinuteUs) * kMinuteUs);
    const gint64 t0 = now_us();
    if (!publish_all(s.js, messages)) return state.SkipWithError("publishing failed");
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = "RECINDEXER";
    so.ManualAck = true;
    natsSubscription *sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const std::string filter = "recindexer." + name + ".>";
    if (js_PullSubscribe(&sub, s.js, filter.c_str(), name.c_str(), nullptr, &so, &jerr) != NATS_OK)
      return state.SkipWithError("no pull subscription");
    gint64 got = 0;
    while (got < n) {
      natsMsgList list = {nullptr, 0};
      const natsStatus st = natsSubscription_Fetch(&list, sub, 500, 5000, &jerr);
      for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
      got += list.Count;
      natsMsgList_Destroy(&list);
      if (st != NATS_OK && st != NATS_TIMEOUT) break;
      if (st == NATS_TIMEOUT && list.Count == 0) break;
    }
    natsConnection_Flush(s.nc);
    const gint64 t1 = now_us();
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    if (got < n) return state.SkipWithError("not every message came back");
    state.SetIterationTime((t1 - t0) / 1e6);
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// Reads the results of a pipeline up to its sync; false when one failed.
bool drain_pipeline(PGconn *conn) {
  bool ok = true;
  for (;;) {
    PGresult *r = PQgetResult(conn);
    if (r == nullptr) {
      if (PQstatus(conn) != CONNECTION_OK) return false;
      continue;
    }
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) return ok;
    if (st == PGRES_FATAL_ERROR || st == PGRES_PIPELINE_ABORTED) ok = false;
  }
}

// Floor: the rows of the same changes (the recordings, the blocks as they
// open and close) upserted into the site's tables, 500 per transaction as
// the site indexer's batches, pipelined.
void BM_SiteIngestFloorInsert(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  const gint64 n = state.range(0);
  Pg pg(s.conninfo(kDb));
  if (!pg.ok()) return state.SkipWithError(pg.error().c_str());
  const std::string schema = read_text(std::string(RECBENCH_SITEINDEXD_SOURCES) + "/schema.sql");
  if (!pg.exec(schema)) return state.SkipWithError("cannot apply the schema");
  PGresult *r1 = PQprepare(pg.get(), "rec",
                           "INSERT INTO site.recordings AS r (storage_id, recording_id, start_us, base_path, source, "
                           "trigger_name, trigger_type, seen_seq) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                           "ON CONFLICT (storage_id, recording_id) DO UPDATE SET start_us = EXCLUDED.start_us, "
                           "base_path = EXCLUDED.base_path, seen_seq = EXCLUDED.seen_seq",
                           8, nullptr);
  PGresult *r2 = PQprepare(pg.get(), "blk",
                           "INSERT INTO site.blocks AS b (storage_id, recording_id, block_id, start_us, stop_us, path, "
                           "size, seen_seq) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                           "ON CONFLICT (storage_id, recording_id, block_id, start_us) DO UPDATE SET "
                           "stop_us = EXCLUDED.stop_us, path = EXCLUDED.path, size = EXCLUDED.size, "
                           "seen_seq = EXCLUDED.seen_seq",
                           8, nullptr);
  const bool prepared = PQresultStatus(r1) == PGRES_COMMAND_OK && PQresultStatus(r2) == PGRES_COMMAND_OK;
  PQclear(r1);
  PQclear(r2);
  if (!prepared) return state.SkipWithError(pg.error().c_str());
  for (auto _ : state) {
    // 1. The cameras' storages (untimed), and the rows of the changes.
    const std::string name = "insert" + std::to_string(++g_round);
    const gint64 start_us = (g_get_real_time() / kMinuteUs) * kMinuteUs;
    const std::string start = std::to_string(start_us);
    pg.value("SELECT site.block_partition($1::bigint)", {start.c_str()});
    std::vector<std::string> storage_ids;
    for (int c = 0; c < kIngestCameras; ++c) {
      const std::string camera = name + "c" + std::to_string(c);
      pg.exec("INSERT INTO site.cameras (name) VALUES ('" + camera + "')");
      storage_ids.push_back(pg.value("INSERT INTO site.storages (camera_id, storage) SELECT id, 'disk1' FROM "
                                     "site.cameras WHERE name = '" + camera + "' RETURNING id"));
    }
    struct Row {
      bool recording;
      std::vector<std::string> v;
    };
    std::vector<Row> rows;
    rows.reserve(n);
    std::vector<gint64> seq(kIngestCameras, 0);
    for (gint64 i = 0; i < n; ++i) {
      const int c = static_cast<int>(i % kIngestCameras);
      const gint64 q = ++seq[c];
      if (q == 1) {
        rows.push_back({true, {storage_ids[c], "rec1", start, "20270101/00/rec1", "video0", "continuous", "continuous",
                               "1"}});
      } else {
        const gint64 b = (q - 2) / 2;
        const bool closed = (q - 2) % 2 == 1;
        const gint64 bs = start_us + b * kMinuteUs;
        rows.push_back({false,
                        {storage_ids[c], "rec1", std::to_string(b), std::to_string(bs),
                         closed ? std::to_string(bs + kMinuteUs) : std::string(),
                         "20270101/00/rec1/" + std::to_string(b) + ".mkv", std::to_string(closed ? 7340032 + b : 0),
                         std::to_string(q)}});
      }
    }
    // 2. The batches.
    const gint64 t0 = now_us();
    bool ok = PQenterPipelineMode(pg.get()) == 1;
    for (gint64 i = 0; ok && i < n; i += 500) {
      PQsendQueryParams(pg.get(), "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
      for (gint64 j = i; j < std::min<gint64>(n, i + 500); ++j) {
        const Row &row = rows[j];
        const char *values[8];
        for (int k = 0; k < 8; ++k) values[k] = row.v[k].empty() ? nullptr : row.v[k].c_str();
        PQsendQueryPrepared(pg.get(), row.recording ? "rec" : "blk", 8, values, nullptr, nullptr, 0);
      }
      PQsendQueryParams(pg.get(), "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
      PQpipelineSync(pg.get());
      ok = drain_pipeline(pg.get());
    }
    PQexitPipelineMode(pg.get());
    const gint64 t1 = now_us();
    if (!ok) return state.SkipWithError(("the inserts failed: " + pg.error()).c_str());
    state.SetIterationTime((t1 - t0) / 1e6);
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SiteIngest)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SiteIngestFloorStream)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SiteIngestFloorInsert)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Lag ----

std::vector<double> g_lags_ms;  // every block close timed, over the runs
std::vector<double> g_camera_lags_ms;  // the real camera's closes, over the runs
gint64 g_lag_missing = 0;       // closes not seen in PostgreSQL by the end

gint64 lag_seconds() {
  const char *env = g_getenv("RECBENCH_SITE_LAG_SECONDS");
  gint64 n = 3;
  if (env && env[0]) g_ascii_string_to_signed(env, 10, 1, 3600, &n, nullptr);
  return n;
}

// 10 000 cameras, each closing a one-minute block and opening the next
// once a minute, spread evenly: a close and an open every 6 ms. The
// cameras announce themselves first (a recording each, untimed).
void BM_SiteLag(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    const std::string name = "lag" + std::to_string(++g_round);
    const std::string config = s.indexer_config(name);
    ChildProcess indexer;
    if (!indexer.start({RECBENCH_SITEINDEXD, "--config", config})) return state.SkipWithError("no site indexer");
    // 1. The cameras and their recordings, applied.
    const gint64 start_us = (g_get_real_time() / kMinuteUs) * kMinuteUs;
    std::vector<Message> hello;
    for (int c = 0; c < kLagCameras; ++c) {
      Message m;
      m.camera = name + "c" + std::to_string(c);
      m.seq = 1;
      m.subject = "recindexer." + name + "." + m.camera + ".disk1";
      m.id = m.camera + ".disk1.1";
      m.body = recording_body(m.camera, 1, start_us);
      hello.push_back(std::move(m));
    }
    if (!publish_all(s.js, hello)) return state.SkipWithError("publishing failed");
    Pg pg(s.conninfo(kDb));
    const gint64 ready_deadline = now_us() + 120 * 1000000LL;
    while (applied(pg, name) < kLagCameras && now_us() < ready_deadline) {
      g_usleep(5000);
    }
    if (now_us() >= ready_deadline) return state.SkipWithError("the cameras were not applied");
#ifdef RECBENCH_CAMERA
    // The real camera: its indexer with the outbox, and its recording.
    const std::string real = name + "real";
    ScratchDir camera_dir;
    g_mkdir_with_parents(camera_dir.file("rec").c_str(), 0755);
    rectest::EventSender sender;
    rectest::IndexerdDaemon camera_indexer;
    if (!camera_indexer.start({"--state-dir", camera_dir.file("state"), "--storage", "disk1=" + camera_dir.file("rec"),
                       "--site", name, "--camera", real, "--nats-url", s.nats.urls()}))
      return state.SkipWithError("the camera's indexer did not start");
    auto utc = [](gint64 seconds) {
      g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(1798761600 + seconds);
      g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
      return std::string(text);
    };
    auto open_block = [&](gint64 k) {
      const std::string id = "b" + std::to_string(k), st = utc(k * 60), path = "20270101_00/" + id;
      sender.send({{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "r1"},
                   {"RecordingBlockId", id.c_str()}, {"DiskID", "disk1"}, {"StartTime", st.c_str()},
                   {"RecordingBlockPath", path.c_str()}});
    };
    auto close_block = [&](gint64 k) {
      const std::string id = "b" + std::to_string(k), sp = utc(k * 60 + 60);
      sender.send({{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                   {"RecordingId", "r1"}, {"RecordingBlockId", id.c_str()}, {"StopTime", sp.c_str()},
                   {"FileSize", "7340032"}});
    };
    const std::string st0 = utc(0);
    sender.send({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "r1"},
                 {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", "video0"}, {"TriggerName", "e"},
                 {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", "20270101/00/r1"},
                 {"StartTime", st0.c_str()}});
    open_block(0);
    const std::string real_like = real;
    const gint64 camera_deadline = now_us() + 60 * 1000000LL;
    while (pg.value("SELECT count(*) FROM site.block_index WHERE camera = $1", {real_like.c_str()}) != "1" &&
           now_us() < camera_deadline)
      g_usleep(5000);
    if (now_us() >= camera_deadline) return state.SkipWithError("the camera's changes did not reach the site");
    std::map<std::string, gint64> camera_pending;  // block id: when its close was sent
    std::vector<double> camera_lags;
#endif
    // 2. The closes in flight: per camera, the close's seq and when it was
    //    published. The poller sees each storage's watermark.
    struct Close {
      gint64 seq, published_us;
    };
    std::mutex mu;  // guards pending, lags
    std::map<std::string, std::vector<Close>> pending;
    std::vector<double> lags;
    std::atomic<bool> publishing{true};
    std::thread poller([&] {
      Pg watch(s.conninfo(kDb));
      const std::string like = name + "%";
      gint64 done_us = 0;
      for (;;) {
        const bool last = !publishing.load();
        PGresult *r = PQexecParams(watch.get(),
                                   "SELECT c.name, s.watermark FROM site.storages s JOIN site.cameras c ON "
                                   "c.id = s.camera_id WHERE s.last_applied_at > now() - interval '5 seconds' "
                                   "AND c.name LIKE $1",
                                   1, nullptr, std::vector<const char *>{like.c_str()}.data(), nullptr, nullptr, 0);
        const gint64 seen_us = now_us();
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
          std::lock_guard<std::mutex> lock(mu);
          for (int i = 0; i < PQntuples(r); ++i) {
            auto it = pending.find(PQgetvalue(r, i, 0));
            if (it == pending.end()) continue;
            const gint64 w = g_ascii_strtoll(PQgetvalue(r, i, 1), nullptr, 10);
            auto &v = it->second;
            auto end = std::remove_if(v.begin(), v.end(), [&](const Close &c) {
              if (c.seq > w) return false;
              lags.push_back((seen_us - c.published_us) / 1000.0);
              return true;
            });
            v.erase(end, v.end());
            if (v.empty()) pending.erase(it);
          }
        }
        PQclear(r);
#ifdef RECBENCH_CAMERA
        r = PQexecParams(watch.get(), "SELECT block_id FROM site.block_index WHERE camera = $1 AND stop_us IS NOT NULL",
                         1, nullptr, std::vector<const char *>{real_like.c_str()}.data(), nullptr, nullptr, 0);
        const gint64 camera_seen_us = now_us();
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
          std::lock_guard<std::mutex> lock(mu);
          for (int i = 0; i < PQntuples(r); ++i) {
            auto it = camera_pending.find(PQgetvalue(r, i, 0));
            if (it == camera_pending.end()) continue;
            camera_lags.push_back((camera_seen_us - it->second) / 1000.0);
            camera_pending.erase(it);
          }
        }
        PQclear(r);
#endif
        if (last) {
          // After the last publication: until every close was seen, 10 s at most.
          if (done_us == 0) done_us = seen_us;
          std::lock_guard<std::mutex> lock(mu);
          bool all = pending.empty();
#ifdef RECBENCH_CAMERA
          all = all && camera_pending.empty();
#endif
          if (all || seen_us - done_us > 10 * 1000000LL) break;
        }
        g_usleep(5000);
      }
    });
    // 3. The steady run.
    const gint64 seconds = lag_seconds();
    const gint64 period_us = 60 * 1000000LL / kLagCameras;  // one camera's minute, spread
    const gint64 t0 = now_us();
    const gint64 total = seconds * 1000000LL / period_us;
    std::vector<gint64> next_seq(kLagCameras, 2);
    for (gint64 i = 0; i < total; ++i) {
      const gint64 due = t0 + i * period_us;
      const gint64 wait = due - now_us();
      if (wait > 0) g_usleep(wait);
      const int c = static_cast<int>(i % kLagCameras);
      const std::string camera = name + "c" + std::to_string(c);
      const gint64 round = i / kLagCameras;
      Message close, open;
      close.camera = open.camera = camera;
      close.subject = open.subject = "recindexer." + name + "." + camera + ".disk1";
      // The first block opened when the camera announced itself: seq 2 is
      // the first close, then each open and close.
      close.seq = next_seq[c]++;
      open.seq = next_seq[c]++;
      close.id = camera + ".disk1." + std::to_string(close.seq);
      open.id = camera + ".disk1." + std::to_string(open.seq);
      close.body = block_body(camera, close.seq, round, start_us + round * kMinuteUs, true);
      open.body = block_body(camera, open.seq, round + 1, start_us + (round + 1) * kMinuteUs, false);
      {
        std::lock_guard<std::mutex> lock(mu);
        pending[camera].push_back({close.seq, now_us()});
      }
      publish_async(s.js, close);
      publish_async(s.js, open);
#ifdef RECBENCH_CAMERA
      // The real camera closes a block a second (its minutes pressed into seconds).
      if (i % (1000000 / period_us) == 0) {
        const gint64 k = i / (1000000 / period_us);
        {
          std::lock_guard<std::mutex> lock(mu);
          camera_pending["b" + std::to_string(k)] = now_us();
        }
        close_block(k);
        open_block(k + 1);
      }
#endif
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    js_PublishAsyncComplete(s.js, &po);
    const gint64 t1 = now_us();
    publishing.store(false);
    poller.join();
    indexer.stop();
#ifdef RECBENCH_CAMERA
    camera_indexer.terminate();
#endif
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto &[cam, v] : pending) g_lag_missing += static_cast<gint64>(v.size());
#ifdef RECBENCH_CAMERA
      g_lag_missing += static_cast<gint64>(camera_pending.size());
      g_camera_lags_ms.insert(g_camera_lags_ms.end(), camera_lags.begin(), camera_lags.end());
      std::sort(camera_lags.begin(), camera_lags.end());
      if (!camera_lags.empty()) state.counters["camera_p50_ms"] = camera_lags[camera_lags.size() / 2];
#endif
      g_lags_ms.insert(g_lags_ms.end(), lags.begin(), lags.end());
      std::sort(lags.begin(), lags.end());
      if (!lags.empty()) {
        state.counters["p50_ms"] = lags[lags.size() / 2];
        state.counters["p99_ms"] = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
        state.counters["closes"] = static_cast<double>(lags.size());
      }
    }
    state.SetIterationTime((t1 - t0) / 1e6);
  }
}

BENCHMARK(BM_SiteLag)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Search ----

// A database filled for n blocks: 100 cameras side by side, each with one
// recording of n / 100 consecutive one-minute blocks from the same start.
struct SearchDb {
  std::string name;
  gint64 blocks = 0;
  gint64 start_us = 0, per_camera = 0;
  double bytes_per_block = 0;
};

constexpr gint64 kSearchStartUs = 1798761600LL * 1000000;  // 2027-01-01T00:00:00Z

bool fill_search_db(gint64 n, SearchDb *out, std::string *error) {
  Site &s = site();
  out->name = "search_" + std::to_string(n);
  out->blocks = n;
  out->start_us = kSearchStartUs;
  out->per_camera = std::max<gint64>(1, n / kSearchCameras);
  if (!s.pg.exec("DROP DATABASE IF EXISTS " + out->name, nullptr, error) ||
      !s.pg.exec("CREATE DATABASE " + out->name + " OWNER recindexer_site_writer", nullptr, error))
    return false;
  Pg pg(s.conninfo(out->name));
  if (!pg.ok()) return *error = pg.error(), false;
  // 1. The schema as the site indexer applies it, its block indexes dropped
  //    for the copy and made again after it by the same schema.
  const std::string schema = read_text(std::string(RECBENCH_SITEINDEXD_SOURCES) + "/schema.sql");
  if (!pg.exec("SET client_min_messages = warning") || !pg.exec(schema) ||
      !pg.exec("DROP INDEX site.blocks_span; DROP INDEX site.blocks_seen"))
    return *error = "cannot apply the schema: " + pg.error(), false;
  const gint64 end_us = out->start_us + out->per_camera * kMinuteUs;
  for (gint64 m = out->start_us; m < end_us + 31 * 24 * 3600 * 1000000LL; m += 28 * 24 * 3600 * 1000000LL)
    pg.value("SELECT site.block_partition($1::bigint)", {std::to_string(std::min(m, end_us)).c_str()});
  pg.value("SELECT site.block_partition($1::bigint)", {std::to_string(end_us).c_str()});
  // 2. The cameras, storages and recordings.
  if (!pg.exec("INSERT INTO site.cameras (name) SELECT 'cam' || i FROM generate_series(0, " +
               std::to_string(kSearchCameras - 1) + ") i;"
               "INSERT INTO site.storages (camera_id, storage, watermark) SELECT id, 'disk1', 1 FROM site.cameras;"
               "INSERT INTO site.recordings (storage_id, recording_id, start_us, stop_us, base_path, source, "
               "seen_seq) SELECT id, 'rec1', " + std::to_string(out->start_us) + ", " + std::to_string(end_us) +
               ", 'rec1', 'video0', 1 FROM site.storages"))
    return *error = "cannot make the cameras: " + pg.error(), false;
  // 3. The blocks, by COPY, camera by camera in time order.
  PGresult *r = PQexec(pg.get(), "COPY site.blocks (storage_id, recording_id, block_id, start_us, stop_us, path, "
                                 "size, seen_seq) FROM STDIN");
  const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!copying) return *error = "cannot copy: " + pg.error(), false;
  std::string chunk;
  for (gint64 b = 0; b < out->per_camera; ++b) {
    const std::string start = std::to_string(out->start_us + b * kMinuteUs);
    const std::string stop = std::to_string(out->start_us + (b + 1) * kMinuteUs);
    for (int c = 1; c <= kSearchCameras; ++c) {
      chunk += std::to_string(c) + "\trec1\t" + std::to_string(b) + "\t" + start + "\t" + stop + "\trec1/" +
               std::to_string(b / 60) + "/" + std::to_string(b) + ".mkv\t" + std::to_string(7340032 + b % 4096) +
               "\t1\n";
    }
    if (chunk.size() > (1 << 20) || b + 1 == out->per_camera) {
      if (PQputCopyData(pg.get(), chunk.data(), static_cast<int>(chunk.size())) != 1)
        return *error = "copy failed: " + pg.error(), false;
      chunk.clear();
    }
  }
  if (PQputCopyEnd(pg.get(), nullptr) != 1) return *error = "copy failed: " + pg.error(), false;
  r = PQgetResult(pg.get());
  const bool copied = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  while ((r = PQgetResult(pg.get())) != nullptr) PQclear(r);
  if (!copied) return *error = "copy failed: " + pg.error(), false;
  // 4. The indexes again (the schema's own), the statistics, and the size.
  if (!pg.exec(schema) || !pg.exec("VACUUM ANALYZE"))
    return *error = "cannot index: " + pg.error(), false;
  const std::string bytes = pg.value(
      "SELECT sum(pg_total_relation_size(relid)) FROM pg_partition_tree('site.blocks') WHERE isleaf");
  out->bytes_per_block = g_ascii_strtod(bytes.c_str(), nullptr) / static_cast<double>(n);
  return true;
}

std::map<gint64, SearchDb> g_search_dbs;  // filled in this run, by blocks

const SearchDb *search_db(gint64 n, std::string *error) {
  std::map<gint64, SearchDb> &dbs = g_search_dbs;
  auto it = dbs.find(n);
  if (it != dbs.end()) return &it->second;
  SearchDb db;
  if (!fill_search_db(n, &db, error)) return nullptr;
  return &(dbs[n] = db);
}

std::string iso(gint64 us) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(us / 1000000);
  g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
  return text;
}

// The searched range: five minutes in the middle of the cameras' time.
void search_range(const SearchDb &db, gint64 *from_us, gint64 *to_us) {
  *from_us = db.start_us + (db.per_camera / 2) * kMinuteUs;
  *to_us = *from_us + 5 * kMinuteUs;
}

// Stdout to /dev/null while the tool prints its table.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// `recindexer site search FROM TO --json` as a user runs it: its
// connection as the reader, the query, the table printed.
void BM_LayerSiteSearch(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  std::string error;
  const SearchDb *db = search_db(state.range(0), &error);
  if (db == nullptr) return state.SkipWithError(error.c_str());
  gint64 from_us, to_us;
  search_range(*db, &from_us, &to_us);
  const std::string conf = "search-" + db->name + ".conf";
  s.dir.write(conf, "[postgresql]\nconninfo=host=127.0.0.1 port=" + std::to_string(s.pg.port()) + " dbname=" +
                        db->name + " user=recindexer_site_reader\npassfile=" + s.dir.file("pgpass") + "\n");
  const std::string path = s.dir.file(conf), from = iso(from_us), to = iso(to_us);
  for (auto _ : state) {
    std::vector<std::string> args = {"site", "search", "--json", "--config", path, from, to};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc;
    {
      QuietStdout quiet;
      rc = tool::cmd_site(static_cast<int>(args.size()), argv.data());
    }
    if (rc != 0) return state.SkipWithError("recindexer site search failed");
  }
  state.counters["blocks"] = static_cast<double>(db->blocks);
}

// Floor: the same query through libpq, the same connection settings, every
// value read.
void BM_BareSiteSearch(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) return state.SkipWithError(s.error.c_str());
  std::string error;
  const SearchDb *db = search_db(state.range(0), &error);
  if (db == nullptr) return state.SkipWithError(error.c_str());
  gint64 from_us, to_us;
  search_range(*db, &from_us, &to_us);
  const std::string f = std::to_string(from_us), t = std::to_string(to_us);
  const std::string info = s.conninfo(db->name, false);
  gint64 rows = 0;
  for (auto _ : state) {
    PGconn *conn = PQconnectdb(info.c_str());
    const char *params[3] = {f.c_str(), t.c_str(), nullptr};
    PGresult *r = PQexecParams(conn,
                               "SELECT camera, storage, recording_id, block_id, start_us, stop_us, path, size FROM "
                               "site.block_index WHERE site.block_span(start_us, stop_us) && "
                               "int8range($1::bigint, $2::bigint) AND start_us < $2::bigint AND "
                               "($3::text IS NULL OR camera = $3) "
                               "ORDER BY start_us, camera, storage, recording_id, block_id",
                               3, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      PQfinish(conn);
      return state.SkipWithError("the query failed");
    }
    size_t bytes = 0;
    rows = PQntuples(r);
    for (int i = 0; i < rows; ++i)
      for (int c = 0; c < 8; ++c) bytes += strlen(PQgetvalue(r, i, c));
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
    PQfinish(conn);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes_per_block"] = db->bytes_per_block;
}

void search_sizes(benchmark::internal::Benchmark *b) {
  for (gint64 n : sizes_from("RECBENCH_SITE_SIZES", 10000)) b->Arg(n);
}

BENCHMARK(BM_LayerSiteSearch)->Apply(search_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSiteSearch)->Apply(search_sizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
#ifdef RECBENCH_CAMERA
  // The camera's event bus.
  if (!rectest::private_bus_start()) return 1;
#endif
  recbench::FloorRatioReporter reporter;
  reporter.set_layer_goal(1.3);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ingest: the site indexer's rate over the slower floor's (its time over
  // the indexer's), at least 0.7.
  for (const char *n : {"10000"}) {
    const std::string path = std::string("BM_SiteIngest/") + n + "/iterations:1/manual_time";
    const double vs_stream = reporter.ratio(path, std::string("BM_SiteIngestFloorStream/") + n +
                                                      "/iterations:1/manual_time");
    const double vs_insert = reporter.ratio(path, std::string("BM_SiteIngestFloorInsert/") + n +
                                                      "/iterations:1/manual_time");
    if (vs_stream > 0 && vs_insert > 0) {
      recbench::print_result("site ingest rate / bare stream rate", recbench::format(1 / vs_stream), "-", "-");
      recbench::print_result("site ingest rate / bare insert rate", recbench::format(1 / vs_insert), "-", "-");
      const double slower = 1 / std::min(vs_stream, vs_insert);
      recbench::print_result("site ingest rate / slower floor's", recbench::format(slower), ">= 0.70",
                             slower >= 0.7);
    }
  }
  // Lag: every close of every run.
  if (!g_lags_ms.empty()) {
    std::sort(g_lags_ms.begin(), g_lags_ms.end());
    const double p50 = g_lags_ms[g_lags_ms.size() / 2];
    const double p99 = g_lags_ms[std::min(g_lags_ms.size() - 1, g_lags_ms.size() * 99 / 100)];
    recbench::print_result("site lag p50 ms (block close to row, 10 000 cameras)", recbench::format(p50, 1), "-",
                           "-");
    recbench::print_result("site lag p99 ms (block close to row, 10 000 cameras)", recbench::format(p99, 1),
                           "< 1000", p99 < 1000 && g_lag_missing == 0);
  }
  if (!g_camera_lags_ms.empty()) {
    auto &v = g_camera_lags_ms;
    std::sort(v.begin(), v.end());
    recbench::print_result("site lag p50 ms (a real camera's close through its outbox)",
                           recbench::format(v[v.size() / 2], 1), "-", "-");
    recbench::print_result("site lag p99 ms (a real camera's close through its outbox)",
                           recbench::format(v[std::min(v.size() - 1, v.size() * 99 / 100)], 1), "< 1000",
                           v[std::min(v.size() - 1, v.size() * 99 / 100)] < 1000);
  }
  // Search: flat in the blocks (the largest size over the smallest), and
  // the bytes per block.
  const auto sizes = sizes_from("RECBENCH_SITE_SIZES", 10000);
  for (const auto &[n, db] : g_search_dbs)
    recbench::print_result("site PostgreSQL bytes per block at " + std::to_string(n),
                           recbench::format(db.bytes_per_block, 0), "-", "-");
  if (sizes.size() > 1) {
    const gint64 lo = *std::min_element(sizes.begin(), sizes.end()), hi = *std::max_element(sizes.begin(), sizes.end());
    const double flat = reporter.ratio("BM_LayerSiteSearch/" + std::to_string(hi),
                                       "BM_LayerSiteSearch/" + std::to_string(lo));
    if (flat > 0)
      recbench::print_result("site search at " + std::to_string(hi) + " / at " + std::to_string(lo),
                             recbench::format(flat), "<= 1.30", flat <= 1.3);
  }
  benchmark::Shutdown();
  return 0;
}
