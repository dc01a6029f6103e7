// recindexer-siteindexd: the site indexer. Takes the cameras' changes from
// the JetStream stream with a durable pull consumer and applies them to the
// site index in PostgreSQL, exactly once per change: each transaction moves
// the watermark of every (camera, storage) it touches, a change is
// acknowledged only after its commit, and a change at or below its
// watermark is acknowledged and skipped. A change past a gap is held (its
// redelivery put off) and tried again with the next batches, so that it
// goes in as soon as the missing one came; when the gap stays, the camera is
// asked to resync the storage.
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"
#include "sitedb.h"

#define SITE_LOG(level, fmt, ...) g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s" fmt, "", ##__VA_ARGS__)

namespace {

using siteindexd::Change;
using siteindexd::Settings;
using siteindexd::SiteDb;

constexpr const char kSummary[] =
    "Applies the cameras' changes from the JetStream stream to the site index in PostgreSQL.\n"
    "\n"
    "Settings file (--config), a GLib key file:\n"
    "  [site]        name: the site's name in the subjects recindexer.<site>.<camera>.<storage>\n"
    "  [nats]        servers (URLs, comma-separated), credentials (a .creds file, or user= and password=\n"
    "                lines; mode 0600), tls, ca, cert, key,\n"
    "                stream (default RECINDEXER), consumer (the durable's name, default recindexer-siteindexd)\n"
    "  [postgresql]  service (a libpq service name), conninfo (libpq keywords, never a password),\n"
    "                passfile (the password file, mode 0600; PGPASSFILE works too)\n"
    "  [apply]       batch (changes per transaction, default 500), gap_timeout (seconds before a\n"
    "                storage with missing changes is asked to resync, default 60; longer than ack_wait,\n"
    "                so that the changes a stopped indexer held come back first), ack_wait (seconds\n"
    "                before the stream redelivers an unacknowledged change, default 30), retry_ms\n"
    "                (how often changes held past a gap are tried again, default 250)\n"
    "Flags override the file. Passwords are never taken on the command line.";

std::atomic<bool> g_stop{false};  // set by SIGTERM/SIGINT

void on_stop_signal(int) { g_stop.store(true); }

gint64 now_ms() { return g_get_monotonic_time() / 1000; }

// A warning that may repeat: the first one, then a count at most every
// few seconds.
class Repeated {
 public:
  explicit Repeated(const char *what) : what_(what) {}
  void report(const std::string &detail) {
    const gint64 now = now_ms();
    if (last_ms_ == 0) {
      SITE_LOG(G_LOG_LEVEL_WARNING, "%s: %s", what_, detail.c_str());
      last_ms_ = now;
    } else if (++count_, now - last_ms_ >= 5000) {
      SITE_LOG(G_LOG_LEVEL_WARNING, "%s: %u times since the last report, the latest: %s", what_, count_,
               detail.c_str());
      last_ms_ = now;
      count_ = 0;
    }
  }
  // The condition is over: the next one is reported at once.
  void clear() {
    last_ms_ = 0;
    count_ = 0;
  }

 private:
  const char *what_;
  gint64 last_ms_ = 0;
  guint count_ = 0;
};

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void on_first_connect(natsConnection *, void *) noexcept {
  SITE_LOG(G_LOG_LEVEL_MESSAGE, "Connected to NATS");
}

// A storage whose next change has not come: since when, and when a resync
// was last asked for.
struct Gap {
  gint64 watermark = 0;
  gint64 since_ms = 0;
  gint64 asked_ms = 0;
};

// A message of the stream, owned, and the change it carries.
struct Held {
  natsMsg *msg = nullptr;
  Change change;
  gint64 progress_ms = 0;  // when its redelivery was last put off
};

// At most this many changes held past gaps; more are handed back to the
// stream for a later delivery.
constexpr size_t kMaxHeld = 20000;

class SiteIndexer {
 public:
  explicit SiteIndexer(Settings s) : s_(std::move(s)), db_(s_.conninfo()) {}
  ~SiteIndexer();
  bool connect_nats(std::string *error);
  void run();

 private:
  natsStatus set_credentials(std::string *error);
  bool subscribe(std::string *error);
  void drop_subscription();
  bool read_message(natsMsg *msg, Change *c);
  void handle_batch(natsMsgList *list);
  void settle(Held *h);
  void keep_held();
  void note_gap(const Change &c);
  void ask_for_resyncs();

  const Settings s_;
  SiteDb db_;
  natsOptions *opts_ = nullptr;
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
  natsSubscription *sub_ = nullptr;
  std::map<std::pair<std::string, std::string>, Gap> gaps_;  // (camera, storage)
  // Changes past a gap by (camera, storage, seq); they own their message.
  std::map<std::tuple<std::string, std::string, gint64>, Held> held_;
  gint64 retried_ms_ = 0;  // when the held changes were last tried
  gint64 partitions_ms_ = 0;  // when the partitions ahead were last made
  Repeated db_down_{"Cannot write the site index"};
  Repeated stream_down_{"Cannot consume the stream"};
  Repeated refused_{"Refused a message"};
};

SiteIndexer::~SiteIndexer() {
  // What this indexer held goes back to the stream for the others now.
  for (auto &[key, h] : held_) {
    natsMsg_Nak(h.msg, nullptr);
    natsMsg_Destroy(h.msg);
  }
  held_.clear();
  drop_subscription();
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
  natsOptions_Destroy(opts_);
}

// The credentials file: a .creds file (a user JWT and its seed), or the
// lines user= and password=.
natsStatus SiteIndexer::set_credentials(std::string *error) {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(s_.nats_credentials.c_str(), &text, nullptr, nullptr)) {
    *error = "cannot read " + s_.nats_credentials;
    return NATS_ERR;
  }
  if (strstr(text, "-----BEGIN NATS USER JWT-----") != nullptr)
    return natsOptions_SetUserCredentialsFromFiles(opts_, s_.nats_credentials.c_str(), nullptr);
  std::string user, password;
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  for (gchar **l = lines; *l; ++l) {
    g_strstrip(*l);
    if (g_str_has_prefix(*l, "user=")) user = *l + 5;
    if (g_str_has_prefix(*l, "password=")) password = *l + 9;
  }
  if (user.empty()) {
    *error = s_.nats_credentials + " is neither a .creds file nor user= and password= lines";
    return NATS_ERR;
  }
  return natsOptions_SetUserInfo(opts_, user.c_str(), password.c_str());
}

bool SiteIndexer::connect_nats(std::string *error) {
  std::vector<const char *> servers;
  for (const std::string &u : s_.nats_servers) servers.push_back(u.c_str());
  // 1. Options: every server, reconnecting forever, credentials and TLS.
  natsStatus st = natsOptions_Create(&opts_);
  if (st == NATS_OK) st = natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size()));
  if (st == NATS_OK) st = natsOptions_SetName(opts_, "recindexer-siteindexd");
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts_, -1);
  if (st == NATS_OK) st = natsOptions_SetReconnectWait(opts_, 500);
  // With a callback the connect returns at once when no server answers
  // yet (without one it would block until one does), so that a stop is
  // still heard.
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts_, true, on_first_connect, nullptr);
  if (st == NATS_OK && !s_.nats_credentials.empty()) st = set_credentials(error);
  if (st == NATS_OK && (s_.nats_tls || !s_.nats_ca.empty() || !s_.nats_cert.empty()))
    st = natsOptions_SetSecure(opts_, true);
  if (st == NATS_OK && !s_.nats_ca.empty()) st = natsOptions_LoadCATrustedCertificates(opts_, s_.nats_ca.c_str());
  if (st == NATS_OK && !s_.nats_cert.empty())
    st = natsOptions_LoadCertificatesChain(opts_, s_.nats_cert.c_str(), s_.nats_key.c_str());
  // 2. The connection (it keeps trying when no server is up yet).
  if (st == NATS_OK) st = natsConnection_Connect(&nc_, opts_);
  if (st == NATS_NOT_YET_CONNECTED) st = NATS_OK;
  if (st == NATS_OK) st = natsConnection_JetStream(&js_, nc_, nullptr);
  if (st != NATS_OK && error->empty())
    *error = std::string("NATS: ") + natsStatus_GetText(st) + " " + nats_GetLastError(nullptr);
  return st == NATS_OK;
}

// The durable consumer, made or brought to these settings, and a pull
// subscription bound to it.
bool SiteIndexer::subscribe(std::string *error) {
  const std::string filter = s_.filter();
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = s_.consumer.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckWait = s_.ack_wait_ms * 1000000;
  cc.MaxDeliver = -1;
  // Changes held back at a gap count here too: room for long gaps.
  cc.MaxAckPending = 65536;
  cc.FilterSubject = filter.c_str();
  jsConsumerInfo *ci = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_AddConsumer(&ci, js_, s_.stream.c_str(), &cc, nullptr, &jerr);
  if (st != NATS_OK && jerr != JSStreamNotFoundErr) {
    jerr = static_cast<jsErrCode>(0);
    st = js_UpdateConsumer(&ci, js_, s_.stream.c_str(), &cc, nullptr, &jerr);
  }
  jsConsumerInfo_Destroy(ci);
  if (st == NATS_OK) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = s_.stream.c_str();
    so.Consumer = s_.consumer.c_str();
    so.ManualAck = true;
    st = js_PullSubscribe(&sub_, js_, filter.c_str(), s_.consumer.c_str(), nullptr, &so, &jerr);
  }
  if (st != NATS_OK) {
    *error = jerr == JSStreamNotFoundErr ? "no stream " + s_.stream
                                         : std::string(natsStatus_GetText(st)) + " " + nats_GetLastError(nullptr);
    sub_ = nullptr;
    return false;
  }
  return true;
}

void SiteIndexer::drop_subscription() {
  if (sub_ == nullptr) return;
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
  sub_ = nullptr;
}

// The change a message carries: its camera from the subject (what the
// camera's credentials allow it to publish on), the rest from the body.
bool SiteIndexer::read_message(natsMsg *msg, Change *c) {
  const char *subject = natsMsg_GetSubject(msg);
  g_auto(GStrv) parts = g_strsplit(subject, ".", 5);
  if (g_strv_length(parts) != 4 || strcmp(parts[0], "recindexer") != 0 || s_.site != parts[1] ||
      !siteindexd::valid_name(parts[2]) || parts[3][0] == '\0') {
    refused_.report(std::string("not a subject of this site: ") + subject);
    return false;
  }
  c->camera = parts[2];
  c->order_key = parts[3];
  // The sequence number in the message id orders a batch; the body's is
  // the one that counts.
  const char *id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    const char *dot = strrchr(id, '.');
    if (dot != nullptr) c->order_seq = g_ascii_strtoll(dot + 1, nullptr, 10);
  }
  c->status = strcmp(parts[3], "_status") == 0;
  c->body.assign(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  jsMsgMetaData *meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    c->published_us = meta->Timestamp / 1000;
    c->stream_seq = meta->Sequence.Stream;
    c->deliveries = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  return true;
}

// After the transaction: acknowledged when it is done with (applied, seen
// before, or refused for good), held past a gap, handed back for a later
// delivery when the database failed or too many are held. Takes the message.
void SiteIndexer::settle(Held *h) {
  const Change &c = h->change;
  switch (c.outcome) {
    case Change::kApplied:
    case Change::kDuplicate:
      natsMsg_Ack(h->msg, nullptr);
      break;
    case Change::kInvalid:
      refused_.report("a malformed change or status on " + std::string(natsMsg_GetSubject(h->msg)));
      natsMsg_Term(h->msg, nullptr);
      break;
    case Change::kGap:
      if (held_.size() < kMaxHeld) {
        const auto key = std::make_tuple(c.camera, c.storage, c.seq);
        auto it = held_.find(key);
        // A redelivery of one held already: the newer delivery stays.
        if (it != held_.end()) natsMsg_Destroy(it->second.msg);
        Held &kept = held_[key];
        kept = std::move(*h);
        kept.progress_ms = now_ms();
        h->msg = nullptr;
        return;
      }
      [[fallthrough]];
    case Change::kPending: {
      // Doubling with each delivery up to 10 s: a long outage does not
      // turn into a stream of redeliveries.
      const guint64 shift = std::min<guint64>(c.deliveries > 0 ? c.deliveries - 1 : 0, 6);
      natsMsg_NakWithDelay(h->msg, std::min<gint64>(s_.retry_ms << shift, std::max<gint64>(s_.retry_ms, 10000)),
                           nullptr);
      break;
    }
  }
  natsMsg_Destroy(h->msg);
  h->msg = nullptr;
}

// The held changes' redelivery put off, well before the stream's wait ends.
void SiteIndexer::keep_held() {
  const gint64 now = now_ms();
  for (auto &[key, h] : held_)
    if (now - h.progress_ms >= s_.ack_wait_ms / 3) {
      natsMsg_InProgress(h.msg, nullptr);
      h.progress_ms = now;
    }
}

void SiteIndexer::note_gap(const Change &c) {
  if (c.status) return;
  const auto key = std::make_pair(c.camera, c.storage);
  if (c.outcome == Change::kApplied) {
    gaps_.erase(key);
    return;
  }
  if (c.outcome != Change::kGap) return;
  auto it = gaps_.find(key);
  if (it == gaps_.end() || it->second.watermark != c.watermark) {
    Gap &g = gaps_[key];
    g.watermark = c.watermark;
    g.since_ms = now_ms();
  }
}

// A storage whose gap outlived the deadline: the camera is asked, on its
// control subject, to publish the storage's state again.
void SiteIndexer::ask_for_resyncs() {
  const gint64 now = now_ms();
  for (auto &[key, gap] : gaps_) {
    if (now - gap.since_ms < s_.gap_timeout_ms || (gap.asked_ms != 0 && now - gap.asked_ms < s_.gap_timeout_ms))
      continue;
    const std::string subject = "recindexer-ctl." + s_.site + "." + key.first;
    const std::string body = "{\"v\":1,\"op\":\"resync\",\"storage\":" + json_string(key.second) + "}";
    if (natsConnection_Publish(nc_, subject.c_str(), body.data(), static_cast<int>(body.size())) == NATS_OK) {
      SITE_LOG(G_LOG_LEVEL_MESSAGE, "Camera %s, storage %s: the changes after %" G_GINT64_FORMAT
               " did not come; asked for a resync", key.first.c_str(), key.second.c_str(), gap.watermark);
      gap.asked_ms = now;
    }
  }
}

void SiteIndexer::handle_batch(natsMsgList *list) {
  // 1. The messages fetched, taken from the list.
  std::vector<Held> work;
  for (int i = 0; list != nullptr && i < list->Count; ++i) {
    Held h;
    h.msg = list->Msgs[i];
    list->Msgs[i] = nullptr;
    if (!read_message(h.msg, &h.change)) {
      natsMsg_Term(h.msg, nullptr);
      natsMsg_Destroy(h.msg);
      continue;
    }
    work.push_back(std::move(h));
  }
  // 2. The held ones, every retry_ms, or at once when the batch has
  //    changes of their storage.
  const gint64 now = now_ms();
  const bool retry = now - retried_ms_ >= s_.retry_ms;
  if (retry) retried_ms_ = now;
  std::set<std::pair<std::string, std::string>> touched;
  for (const Held &h : work) touched.emplace(h.change.camera, h.change.order_key);
  for (auto it = held_.begin(); it != held_.end();) {
    if (retry || touched.count({it->second.change.camera, it->second.change.order_key})) {
      work.push_back(std::move(it->second));
      work.back().change.outcome = Change::kPending;
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  if (work.empty()) return;
  // 3. One transaction, in the order that keeps two indexers from
  //    deadlocking: by camera and storage, then by sequence number.
  std::vector<Change *> batch;
  for (Held &h : work) batch.push_back(&h.change);
  std::stable_sort(batch.begin(), batch.end(), [](const Change *x, const Change *y) {
    return std::tie(x->camera, x->order_key, x->order_seq, x->stream_seq) <
           std::tie(y->camera, y->order_key, y->order_seq, y->stream_seq);
  });
  std::string error;
  if (db_.apply(batch, &error)) {
    db_down_.clear();
  } else {
    db_down_.report(error);
  }
  // 4. Acknowledgements after the commit, and the gaps seen.
  for (Held &h : work) {
    note_gap(h.change);
    settle(&h);
  }
}

void SiteIndexer::run() {
  while (!g_stop.load()) {
    std::string error;
    // 1. The database, then the subscription; each retried until it is there.
    if (!db_.connected() && !db_.connect(&error)) {
      db_down_.report(error);
      g_usleep(500 * 1000);
      continue;
    }
    if (sub_ == nullptr && natsConnection_Status(nc_) != NATS_CONN_STATUS_CONNECTED) {
      stream_down_.report("no NATS server reachable yet");
      g_usleep(500 * 1000);
      continue;
    }
    if (sub_ == nullptr && !subscribe(&error)) {
      stream_down_.report(error);
      g_usleep(500 * 1000);
      continue;
    }
    // 2. The partitions ahead, hourly.
    if (now_ms() - partitions_ms_ > 3600 * 1000) {
      if (db_.prepare_partitions(&error))
        partitions_ms_ = now_ms();
      else
        db_down_.report(error);
    }
    // 3. A batch.
    natsMsgList list = {nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const gint64 wait_ms = held_.empty() ? 500 : std::min<gint64>(500, s_.retry_ms);
    natsStatus st = natsSubscription_Fetch(&list, sub_, s_.batch, wait_ms, &jerr);
    if (st == NATS_OK) {
      stream_down_.clear();
      handle_batch(&list);
    } else if (st == NATS_TIMEOUT) {
      if (!held_.empty()) handle_batch(nullptr);
    } else {
      stream_down_.report(std::string(natsStatus_GetText(st)) + " " + nats_GetLastError(nullptr));
      if (st == NATS_INVALID_SUBSCRIPTION || st == NATS_CONNECTION_CLOSED || jerr == JSConsumerNotFoundErr)
        drop_subscription();
      g_usleep(200 * 1000);
    }
    natsMsgList_Destroy(&list);
    keep_held();
    ask_for_resyncs();
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_autofree gchar *config = nullptr, *site = nullptr, *servers = nullptr, *service = nullptr,
                   *conninfo = nullptr, *passfile = nullptr, *consumer = nullptr;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &config, "Settings key file (see below)", "FILE"},
      {"site", 0, 0, G_OPTION_ARG_STRING, &site, "The site's name", "NAME"},
      {"nats", 0, 0, G_OPTION_ARG_STRING, &servers, "NATS server URLs, comma-separated", "URLS"},
      {"consumer", 0, 0, G_OPTION_ARG_STRING, &consumer, "The durable consumer's name", "NAME"},
      {"pg-service", 0, 0, G_OPTION_ARG_STRING, &service, "A libpq service name", "NAME"},
      {"pg-conninfo", 0, 0, G_OPTION_ARG_STRING, &conninfo, "libpq connection keywords (no password)", "TEXT"},
      {"pg-passfile", 0, 0, G_OPTION_ARG_FILENAME, &passfile, "The PostgreSQL password file (mode 0600)", "FILE"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) ctx = g_option_context_new("- the site indexer");
  g_option_context_set_summary(ctx, kSummary);
  g_option_context_add_main_entries(ctx, entries, nullptr);
  g_autoptr(GError) gerror = nullptr;
  if (!g_option_context_parse(ctx, &argc, &argv, &gerror)) {
    fprintf(stderr, "%s\n", gerror->message);
    return 2;
  }
  if (version) {
    printf("recindexer-siteindexd %s\n", RECINDEXER_VERSION);
    return 0;
  }
  // 1. The settings: the file, then the flags.
  Settings s;
  std::string error;
  if (config != nullptr && !siteindexd::load_settings(config, &s, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (site) s.site = site;
  if (servers) {
    s.nats_servers.clear();
    g_auto(GStrv) parts = g_strsplit(servers, ",", -1);
    for (gchar **p = parts; *p; ++p)
      if (**p) s.nats_servers.emplace_back(*p);
  }
  if (consumer) s.consumer = consumer;
  if (service) s.pg_service = service;
  if (conninfo) s.pg_conninfo = conninfo;
  if (passfile) s.pg_passfile = passfile;
  if (!siteindexd::check_settings(s, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // 2. Stop on SIGTERM and SIGINT, at the end of the batch in hand.
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // 3. Run until told to stop.
  int rc = 0;
  {
    SiteIndexer indexer(s);
    if (!indexer.connect_nats(&error)) {
      fprintf(stderr, "%s\n", error.c_str());
      rc = 1;
    } else {
      SITE_LOG(G_LOG_LEVEL_MESSAGE, "Site %s: applying the stream's changes to the site index", s.site.c_str());
      indexer.run();
    }
  }
  nats_Close();
  return rc;
}
