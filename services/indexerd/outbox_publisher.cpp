// The outbox publisher's thread. Each round it takes a batch from every
// storage's outbox, publishes it asynchronously with the message id
// "<camera>.<storage>.<seq>", waits for the stream's acknowledgements and
// removes the acknowledged front of the batch; what was not acknowledged is
// sent again later (the stream's duplicate window drops what it already
// holds). The NATS client reconnects by itself, forever; the thread waits on
// the outboxes' wake-up with a deadline and backs off after failures, so an
// outage costs neither a busy loop nor a flood of logs.
//
// Lock order: state_mutex_ and closed_mutex_ are each taken alone (the
// client's callbacks take them on the client's threads); the outbox
// registry's lock is taken only inside outbox.cpp.
#include "outbox_publisher.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common.h"

#ifdef RECINDEXER_HAVE_NATS
#include <nats/nats.h>
#endif

namespace indexerd {

bool outbox_creds_file_ok(const std::string &path, std::string *error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return *error = path + ": " + g_strerror(errno), false;
  if (!S_ISREG(st.st_mode)) return *error = path + " is not a regular file", false;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return *error = path + " may be read by others than its owner (chmod 600 it)", false;
  return true;
}

#ifndef RECINDEXER_HAVE_NATS

class OutboxPublisher {};
bool outbox_publisher_available() { return false; }
std::shared_ptr<OutboxPublisher> outbox_publisher_start(std::string *error) {
  *error = "this build has no NATS support";
  return nullptr;
}
void outbox_publisher_stop(std::shared_ptr<OutboxPublisher> &publisher) { publisher.reset(); }
void outbox_publisher_release_library() {}

#else

namespace {

constexpr size_t kBatch = 256;
constexpr int64_t kAckWaitMs = 5000;      // per message
constexpr int kReconnectWaitMs = 2000;     // between two attempts to reach a server
constexpr int64_t kCompleteWaitMs = 10000;  // per batch
constexpr gint64 kBackoffMin = 500 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kBackoffMax = 10 * G_TIME_SPAN_SECOND;

// The message id "<camera>.<storage>.<seq>" of a published message; empty
// when it has none.
std::string msg_id_of(natsMsg *msg) {
  const char *id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK || id == nullptr) return std::string();
  return id;
}

std::string msg_id(const std::string &camera, const std::string &storage_id, gint64 seq) {
  return camera + "." + storage_id + "." + std::to_string(seq);
}

// The text of a JSON string member "key": "..." of a small object; false
// when it has none. Enough for the control requests the site sends.
bool json_string_member(const std::string &json, const char *key, std::string *out) {
  const std::string k = std::string("\"") + key + "\"";
  size_t at = json.find(k);
  if (at == std::string::npos) return false;
  at = json.find(':', at + k.size());
  if (at == std::string::npos) return false;
  at = json.find('"', at);
  if (at == std::string::npos) return false;
  out->clear();
  for (size_t i = at + 1; i < json.size(); i++) {
    char c = json[i];
    if (c == '"') return true;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= json.size()) return false;
    switch (json[i]) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'u': {
        if (i + 4 >= json.size()) return false;
        const gunichar u = static_cast<gunichar>(strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
        char buf[8];
        out->append(buf, static_cast<size_t>(g_unichar_to_utf8(u, buf)));
        i += 4;
        break;
      }
      default: *out += json[i];
    }
  }
  return false;
}

// user= and password= lines of a plain credentials file.
bool read_user_password(const std::string &path, std::string *user, std::string *password, std::string *error) {
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return *error = "cannot read " + path, false;
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  for (gchar **l = lines; *l; ++l) {
    gchar *line = g_strstrip(*l);
    if (g_str_has_prefix(line, "user=")) *user = line + 5;
    if (g_str_has_prefix(line, "password=")) *password = line + 9;
  }
  if (user->empty()) return *error = path + " has no user= line", false;
  return true;
}

}  // namespace

class OutboxPublisher {
 public:
  explicit OutboxPublisher(OutboxOptions options) : o_(std::move(options)) {}
  ~OutboxPublisher() { stop(); }

  bool start(std::string *error);
  void stop();

  // Client callbacks (the client's threads).
  void on_ack(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae);
  void on_control(natsMsg *msg);
  void on_connection(bool up);
  void on_closed();

 private:
  struct Storage {
    OutboxPlace place;
    sqlite3 *db = nullptr;  // publisher thread only
  };
  bool make_options(natsOptions **opts, std::string *error);
  void main();
  void sync_storages();
  // Publishes one batch of a storage; false when something failed.
  bool publish_batch(const std::string &id, Storage &s, bool *sent);
  void publish_status();
  void take_resync_requests();
  void ensure_stream();
  // The connection, the stream's context and the control subscription;
  // false with *error when the connection cannot be made or was closed.
  bool connect(std::string *error);
  void disconnect();
  std::string subject(const std::string &storage_id) const {
    return "recindexer." + o_.site + "." + o_.camera + "." + outbox_subject_token(storage_id);
  }

  const OutboxOptions o_;  // immutable
  natsConnection *nc_ = nullptr;  // set in start, destroyed in stop
  jsCtx *js_ = nullptr;
  natsSubscription *control_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};

  std::mutex state_mutex_;  // guards acked_, refusal_, resync_requests_
  // Message ids of the batch being sent: whole ids, since the storages
  // number their entries each on their own.
  std::set<std::string> acked_;
  std::string refusal_;     // the first error of the batch being sent
  std::set<std::string> resync_requests_;

  // The client's callbacks of a connection end with its closed callback:
  // a connection is destroyed only after it, so none comes later.
  std::mutex closed_mutex_;  // guards closed_
  std::condition_variable closed_cond_;
  bool closed_ = false;

  // Publisher thread only.
  std::map<std::string, Storage> storages_;
  bool stream_checked_ = false;
  gint64 next_status_ = 0;
  gint64 next_connect_ = 0;  // monotonic time of the next new connection
};

namespace {

void ack_cb(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) noexcept {
  static_cast<OutboxPublisher *>(closure)->on_ack(msg, pa, pae);
}

void control_cb(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) noexcept {
  static_cast<OutboxPublisher *>(closure)->on_control(msg);
}

void disconnected_cb(natsConnection *, void *closure) noexcept {
  static_cast<OutboxPublisher *>(closure)->on_connection(false);
}

void reconnected_cb(natsConnection *, void *closure) noexcept {
  static_cast<OutboxPublisher *>(closure)->on_connection(true);
}

void closed_cb(natsConnection *, void *closure) noexcept { static_cast<OutboxPublisher *>(closure)->on_closed(); }

}  // namespace

void OutboxPublisher::on_ack(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae) {
  std::string id = msg_id_of(msg);
  if (pa != nullptr && !id.empty()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    acked_.insert(std::move(id));
  } else if (pae != nullptr) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (refusal_.empty()) refusal_ = pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
  }
  natsMsg_Destroy(msg);
}

void OutboxPublisher::on_control(natsMsg *msg) {
  const std::string body(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  std::string op, storage;
  if (!json_string_member(body, "op", &op) || op != "resync" || !json_string_member(body, "storage", &storage)) {
    log_limited(G_LOG_LEVEL_WARNING, "Outbox: a control request that is no resync request was ignored");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (resync_requests_.size() < 1024) resync_requests_.insert(storage);
  }
  outbox_wake();
}

void OutboxPublisher::on_connection(bool up) {
  connected_ = up;
  if (stopping_) return;  // the close at stop() is no news
  if (up)
    log_limited(G_LOG_LEVEL_MESSAGE, "Outbox: connected to NATS again");
  else
    log_limited(G_LOG_LEVEL_MESSAGE, "Outbox: NATS connection lost; entries wait in the outboxes");
  outbox_wake();
}

void OutboxPublisher::on_closed() {
  std::lock_guard<std::mutex> lock(closed_mutex_);
  closed_ = true;
  closed_cond_.notify_all();
}

bool OutboxPublisher::make_options(natsOptions **opts, std::string *error) {
  if (natsOptions_Create(opts) != NATS_OK) return *error = "out of memory", false;
  std::vector<const char *> servers;
  for (const std::string &u : o_.urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(*opts, servers.data(), static_cast<int>(servers.size()));
  const std::string name = "recindexer-indexerd " + o_.site + "/" + o_.camera;
  if (s == NATS_OK) s = natsOptions_SetName(*opts, name.c_str());
  // Reconnect forever, at a calm pace, and keep trying a first connection
  // that fails: the site may be away for days.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(*opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(*opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(*opts, 1000, 2000);
  // With a callback the first connection is made in the background: a
  // camera whose site is away at start still indexes (without one the
  // connect call blocks until a server answers).
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(*opts, true, reconnected_cb, this);
  if (s == NATS_OK) s = natsOptions_SetTimeout(*opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(*opts, disconnected_cb, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(*opts, reconnected_cb, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(*opts, closed_cb, this);
  if (s == NATS_OK && !o_.creds_file.empty()) {
    if (!outbox_creds_file_ok(o_.creds_file, error)) return false;
    g_autofree gchar *text = nullptr;
    g_file_get_contents(o_.creds_file.c_str(), &text, nullptr, nullptr);
    if (text && strstr(text, "BEGIN NATS USER JWT")) {
      s = natsOptions_SetUserCredentialsFromFiles(*opts, o_.creds_file.c_str(), nullptr);
    } else {
      std::string user, password;
      if (!read_user_password(o_.creds_file, &user, &password, error)) return false;
      s = natsOptions_SetUserInfo(*opts, user.c_str(), password.c_str());
    }
  }
  if (s == NATS_OK && !o_.ca_file.empty()) s = natsOptions_LoadCATrustedCertificates(*opts, o_.ca_file.c_str());
  if (s == NATS_OK && !o_.cert_file.empty())
    s = natsOptions_LoadCertificatesChain(*opts, o_.cert_file.c_str(), o_.key_file.c_str());
  if (s == NATS_OK && (!o_.ca_file.empty() || !o_.cert_file.empty())) s = natsOptions_SetSecure(*opts, true);
  if (s != NATS_OK) return *error = std::string("NATS settings: ") + nats_GetLastError(nullptr), false;
  return true;
}

bool OutboxPublisher::start(std::string *error) {
  // Settings that cannot work (a credentials file that does not read) stop
  // the service; a connection that the client gave up on is made again by
  // the thread.
  natsOptions *opts = nullptr;
  const bool usable = make_options(&opts, error);
  natsOptions_Destroy(opts);
  if (!usable) return false;
  if (!connect(error)) log_limited(G_LOG_LEVEL_MESSAGE, "Outbox: %s; trying again", error->c_str());
  thread_ = std::thread([this] { main(); });
  return true;
}

bool OutboxPublisher::connect(std::string *error) {
  natsOptions *opts = nullptr;
  if (!make_options(&opts, error)) {
    natsOptions_Destroy(opts);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(closed_mutex_);
    closed_ = false;
  }
  natsStatus s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    *error = std::string("NATS: ") + natsStatus_GetText(s);
    return false;
  }
  connected_ = s == NATS_OK;
  if (!connected_) IDX_LOG(G_LOG_LEVEL_MESSAGE, "%s", "Outbox: NATS is not reachable yet; trying on");
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kAckWaitMs;
  jo.PublishAsync.MaxPending = static_cast<int64_t>(kBatch) * 2;
  jo.PublishAsync.AckHandler = ack_cb;
  jo.PublishAsync.AckHandlerClosure = this;
  const std::string control = "recindexer-ctl." + o_.site + "." + o_.camera;
  if (natsConnection_JetStream(&js_, nc_, &jo) != NATS_OK ||
      natsConnection_Subscribe(&control_, nc_, control.c_str(), control_cb, this) != NATS_OK) {
    *error = std::string("NATS: ") + nats_GetLastError(nullptr);
    return false;
  }
  return true;
}

void OutboxPublisher::disconnect() {
  // A control message being handled finishes before the subscription goes.
  if (control_ && (natsSubscription_Drain(control_) != NATS_OK ||
                   natsSubscription_WaitForDrainCompletion(control_, 2000) != NATS_OK))
    natsSubscription_Unsubscribe(control_);
  natsSubscription_Destroy(control_);
  control_ = nullptr;
  jsCtx_Destroy(js_);
  js_ = nullptr;
  if (nc_) {
    natsConnection_Close(nc_);
    std::unique_lock<std::mutex> lock(closed_mutex_);
    closed_cond_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  }
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
  connected_ = false;
}

void OutboxPublisher::stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    outbox_wake();
    thread_.join();
  }
  disconnect();
  for (auto &[id, s] : storages_) sqlite3_close(s.db);
  storages_.clear();
}

// Opens a connection to every storage with an outbox; closes those gone or
// opened again (a database made afresh is another file at the same path).
void OutboxPublisher::sync_storages() {
  const std::map<std::string, OutboxPlace> now = outbox_storages();
  for (auto it = storages_.begin(); it != storages_.end();) {
    auto found = now.find(it->first);
    if (found == now.end() || found->second.generation != it->second.place.generation) {
      sqlite3_close(it->second.db);
      it = storages_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto &[id, place] : now) {
    if (storages_.count(id)) continue;
    std::string error;
    sqlite3 *db = outbox_open(place.db_path, &error);
    if (!db) {
      log_limited(G_LOG_LEVEL_WARNING, "Outbox of storage %s cannot be opened: %s", id.c_str(), error.c_str());
      continue;
    }
    storages_[id] = Storage{place, db};
  }
}

void OutboxPublisher::take_resync_requests() {
  std::set<std::string> requests;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    requests.swap(resync_requests_);
  }
  for (const std::string &id : requests) {
    auto it = storages_.find(id);
    if (it == storages_.end()) continue;
    std::string error;
    if (outbox_request_resync(it->second.db, &error))
      IDX_LOG(G_LOG_LEVEL_MESSAGE, "Outbox: the site asked for a resync of storage %s", id.c_str());
    else
      log_limited(G_LOG_LEVEL_WARNING, "Outbox of storage %s: %s", id.c_str(), error.c_str());
  }
}

// Creates the stream when the cluster has none (a new site); a camera
// without the right to create it goes on publishing, and its messages are
// refused until the site has made it.
void OutboxPublisher::ensure_stream() {
  if (stream_checked_) return;
  jsStreamInfo *si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, "RECINDEXER", nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    stream_checked_ = true;
    return;
  }
  if (code != JSStreamNotFoundErr) return;
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char *subjects[] = {"recindexer.>"};
  cfg.Name = "RECINDEXER";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = o_.stream_replicas;
  cfg.Duplicates = static_cast<int64_t>(2) * 3600 * 1000000000;
  cfg.MaxAge = static_cast<int64_t>(7) * 24 * 3600 * 1000000000;
  cfg.MaxMsgSize = 1 << 20;
  cfg.Discard = js_DiscardOld;
  if (js_AddStream(&si, js_, &cfg, nullptr, &code) == NATS_OK) {
    IDX_LOG(G_LOG_LEVEL_MESSAGE, "Outbox: created the stream RECINDEXER with %d replicas", o_.stream_replicas);
    jsStreamInfo_Destroy(si);
    stream_checked_ = true;
  } else {
    log_limited(G_LOG_LEVEL_WARNING, "Outbox: the stream RECINDEXER is missing and could not be created: %s",
                nats_GetLastError(nullptr));
  }
}

bool OutboxPublisher::publish_batch(const std::string &id, Storage &st, bool *sent) {
  *sent = false;
  std::vector<OutboxEntry> entries;
  std::string error;
  if (!outbox_take(st.db, kBatch, &entries, &error)) {
    log_limited(G_LOG_LEVEL_WARNING, "Outbox of storage %s: %s", id.c_str(), error.c_str());
    return false;
  }
  if (entries.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    acked_.clear();
    refusal_.clear();
  }
  const std::string subj = subject(id);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kAckWaitMs;
  size_t published = 0;
  for (const OutboxEntry &e : entries) {
    const std::string body = outbox_message(o_.camera, id, e);
    const std::string mid = msg_id(o_.camera, id, e.seq);
    natsMsg *msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subj.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", mid.c_str());
    if (s == NATS_OK) s = js_PublishMsgAsync(js_, &msg, &po);
    natsMsg_Destroy(msg);  // nullptr once the client took it
    if (s != NATS_OK) break;
    ++published;
  }
  jsPubOptions done;
  jsPubOptions_Init(&done);
  done.MaxWait = kCompleteWaitMs;
  if (js_PublishAsyncComplete(js_, &done) != NATS_OK) {
    // What is still pending is dropped here and sent again next round.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
  }
  gint64 upto = 0;
  size_t acked = 0;
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    refusal = refusal_.empty() ? "no acknowledgement in time" : refusal_;
    for (const OutboxEntry &e : entries) {
      if (!acked_.count(msg_id(o_.camera, id, e.seq))) break;
      upto = e.seq;
      ++acked;
    }
  }
  if (upto > 0 && !outbox_remove_upto(st.db, upto, &error))
    log_limited(G_LOG_LEVEL_WARNING, "Outbox of storage %s: %s", id.c_str(), error.c_str());
  *sent = acked > 0;
  if (acked < entries.size()) {
    // Expected while the cluster elects a leader or is away; the entries
    // stay and go again, so this is no warning.
    log_limited(G_LOG_LEVEL_INFO,
                "Outbox of storage %s: the stream acknowledged %zu of %zu entries (%zu sent): %s; the rest is sent"
                " again",
                id.c_str(), acked, entries.size(), published, refusal.c_str());
    return false;
  }
  return true;
}

void OutboxPublisher::publish_status() {
  const gint64 now = g_get_monotonic_time();
  if (now < next_status_) return;
  next_status_ = now + static_cast<gint64>(o_.status_interval_s) * G_TIME_SPAN_SECOND;
  std::string body = "{\"v\":1,\"op\":\"status\",\"camera\":" + json_quote(o_.camera) +
                     ",\"time_us\":" + std::to_string(g_get_real_time()) + ",\"storages\":[";
  bool first = true;
  for (auto &[id, st] : storages_) {
    gint64 backlog = 0, last = 0;
    if (!outbox_backlog(st.db, &backlog, &last)) continue;
    body += std::string(first ? "" : ",") + "{\"storage\":" + json_quote(id) + ",\"last_seq\":" +
            std::to_string(last) + ",\"backlog\":" + std::to_string(backlog) + "}";
    first = false;
  }
  body += "]}";
  const std::string subj = "recindexer." + o_.site + "." + o_.camera + "._status";
  natsConnection_Publish(nc_, subj.c_str(), body.data(), static_cast<int>(body.size()));
}

void OutboxPublisher::main() {
  guint64 change = 0;
  gint64 backoff = 0;
  while (!stopping_) {
    sync_storages();
    take_resync_requests();
    // The client gives a connection up for good in some failures (a server
    // that closes the link before it says who it is, at the first connect):
    // a new one, at the reconnect pace.
    if ((!nc_ || natsConnection_IsClosed(nc_)) && g_get_monotonic_time() >= next_connect_) {
      next_connect_ = g_get_monotonic_time() + kReconnectWaitMs * G_TIME_SPAN_MILLISECOND;
      disconnect();
      std::string error;
      if (!connect(&error)) log_limited(G_LOG_LEVEL_MESSAGE, "Outbox: %s; trying again", error.c_str());
    }
    bool failed = false, progress = false;
    if (nc_ && !natsConnection_IsClosed(nc_) &&
        (connected_ || natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED)) {
      connected_ = true;
      ensure_stream();
      for (auto &[id, st] : storages_) {
        if (stopping_) break;
        bool sent = false;
        failed |= !publish_batch(id, st, &sent);
        progress |= sent;
      }
      publish_status();
    }
    if (stopping_) break;
    if (failed) {
      // Calm retries while the stream does not answer.
      backoff = backoff == 0 ? kBackoffMin : std::min(backoff * 2, kBackoffMax);
      outbox_wait(&change, std::chrono::milliseconds(backoff / G_TIME_SPAN_MILLISECOND));
      continue;
    }
    backoff = 0;
    if (progress) continue;  // more may wait behind the batch
    const gint64 to_status = std::max<gint64>(next_status_ - g_get_monotonic_time(), 0);
    const gint64 wait_ms = std::min<gint64>(to_status / G_TIME_SPAN_MILLISECOND + 1, 1000);
    outbox_wait(&change, std::chrono::milliseconds(wait_ms));
  }
}

bool outbox_publisher_available() { return true; }

std::shared_ptr<OutboxPublisher> outbox_publisher_start(std::string *error) {
  auto publisher = std::make_shared<OutboxPublisher>(outbox_options());
  if (!publisher->start(error)) {
    publisher->stop();
    return nullptr;
  }
  return publisher;
}

void outbox_publisher_stop(std::shared_ptr<OutboxPublisher> &publisher) {
  if (publisher) publisher->stop();
  publisher.reset();
}

void outbox_publisher_release_library() { nats_CloseAndWait(5000); }

#endif  // RECINDEXER_HAVE_NATS

}  // namespace indexerd
