// nats-server nodes of one test. Each node gets a configuration file of its
// own (written here), a JetStream store directory and a log file below the
// scratch directory; the ports are chosen once, so a restarted node takes its
// old place in the cluster. Readiness is the server's own /healthz on its
// monitoring port, and leaders are asked through the JetStream API.
#include "support/nats_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/wait.h"

namespace rectest {
namespace {

constexpr char kServer[] = "nats-server";
constexpr char kAccount[] = "SITE";

// A free TCP port on loopback: bound to port 0 and released. The ports of
// one cluster are held together until all are known, so they differ.
std::vector<int> free_ports(size_t count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (size_t i = 0; i < count; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ports.push_back(0);
    } else {
      ports.push_back(ntohs(addr.sin_port));
    }
    fds.push_back(fd);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return ports;
}

std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string subject_list(const std::vector<std::string> &subjects) {
  std::string out = "[";
  for (size_t i = 0; i < subjects.size(); i++) out += (i ? ", " : "") + quoted(subjects[i]);
  return out + "]";
}

// A JetStream context whose API calls wait 1 s at most, so that a question
// to a lost leader is asked again soon.
natsStatus jetstream(jsCtx **js, natsConnection *nc) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = 1000;
  return natsConnection_JetStream(js, nc, &o);
}

// In the child before exec: dies with the test, writes its output (a bad
// configuration's complaint too) to its log file.
void child_setup(gpointer log_path) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = open(static_cast<const char *>(log_path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
}

}  // namespace

NatsUser nats_camera_user(const std::string &site, const std::string &camera, const std::string &password) {
  NatsUser u;
  u.name = camera;
  u.password = password;
  // Its own subjects, and what a JetStream publish with acknowledgement and
  // the publisher's stream check need: the stream's info and reply inboxes.
  u.publish = {"recindexer." + site + "." + camera + ".>", "$JS.API.INFO", "$JS.API.STREAM.INFO.RECINDEXER"};
  u.subscribe = {"_INBOX.>", "recindexer-ctl." + site + "." + camera};
  return u;
}

NatsUser nats_site_indexer_user(const std::string &site, const std::string &password) {
  NatsUser u;
  u.name = "siteindexer";
  u.password = password;
  // Consumers on the stream (the JetStream API, acknowledgements, flow
  // control) and resync requests to the site's cameras.
  u.publish = {"$JS.API.>", "$JS.ACK.RECINDEXER.>", "$JS.FC.>", "recindexer-ctl." + site + ".>", "_INBOX.>"};
  u.subscribe = {"_INBOX.>", "recindexer." + site + ".>", "recindexer-deliver.>", "$JS.FC.>"};
  return u;
}

NatsCluster::NatsCluster(int nodes) : NatsCluster(NatsClusterOptions{nodes, {}}) {}

NatsCluster::NatsCluster(const NatsClusterOptions &options) : options_(options) {
  if (!options_.users.empty()) {
    g_autofree gchar *password = g_uuid_string_random();
    admin_ = NatsUser{"admin", password, {}, {}};
  }
  for (int i = 0; i < options_.nodes; i++) nodes_.push_back(Node{"n" + std::to_string(i)});
  if (options_.tls) certificates_made_ = make_certificates();
  allocate_ports();
  for (int i = 0; i < size(); i++) write_config(i);
}

NatsCluster::~NatsCluster() {
  for (int i = 0; i < size(); i++) kill_node(i);
}

void NatsCluster::allocate_ports() {
  std::vector<int> ports = free_ports(nodes_.size() * 3);
  for (size_t i = 0; i < nodes_.size(); i++) {
    nodes_[i].client_port = ports[i * 3];
    nodes_[i].cluster_port = ports[i * 3 + 1];
    nodes_[i].monitor_port = ports[i * 3 + 2];
  }
}

// A CA and a server certificate for 127.0.0.1 (EC keys: quick to make).
bool NatsCluster::make_certificates() {
  dir_.write("san.cnf", "subjectAltName=IP:127.0.0.1\n");
  const std::string ec = "ec:" + dir_.file("ec.pem");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "ecparam", "-name", "prime256v1", "-out", dir_.file("ec.pem")},
      {"openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", dir_.file("ca.key"), "-out",
       dir_.file("ca.pem"), "-days", "2", "-subj", "/CN=recindexer-test-ca"},
      {"openssl", "req", "-newkey", ec, "-nodes", "-keyout", dir_.file("server.key"), "-out",
       dir_.file("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir_.file("server.csr"), "-CA", dir_.file("ca.pem"), "-CAkey",
       dir_.file("ca.key"), "-CAcreateserial", "-out", dir_.file("server.pem"), "-days", "2", "-extfile",
       dir_.file("san.cnf")},
  };
  for (const auto &step : steps) {
    std::vector<gchar *> argv;
    for (const std::string &a : step) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    const GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                       G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return false;
  }
  return true;
}

std::string NatsCluster::accounts_text() const {
  if (options_.users.empty()) return {};
  std::string users;
  std::vector<NatsUser> all = options_.users;
  all.push_back(admin_);
  for (const NatsUser &u : all) {
    users += "      { user: " + quoted(u.name) + ", password: " + quoted(u.password);
    if (!u.publish.empty() || !u.subscribe.empty()) {
      users += ", permissions: {";
      if (!u.publish.empty()) users += " publish: { allow: " + subject_list(u.publish) + " }";
      if (!u.publish.empty() && !u.subscribe.empty()) users += ",";
      if (!u.subscribe.empty()) users += " subscribe: { allow: " + subject_list(u.subscribe) + " }";
      users += " }";
    }
    users += " }\n";
  }
  return std::string("accounts {\n  ") + kAccount + ": {\n    jetstream: enabled\n    users: [\n" + users +
         "    ]\n  }\n}\n";
}

std::string NatsCluster::config_text(int node) const {
  const Node &n = nodes_[node];
  std::string c;
  c += "server_name: " + n.name + "\n";
  c += "listen: \"127.0.0.1:" + std::to_string(n.client_port) + "\"\n";
  c += "http: \"127.0.0.1:" + std::to_string(n.monitor_port) + "\"\n";
  if (options_.tls)
    c += "tls {\n  cert_file: " + quoted(dir_.file("server.pem")) + "\n  key_file: " + quoted(dir_.file("server.key")) +
         "\n  ca_file: " + quoted(dir_.file("ca.pem")) + "\n}\n";
  c += "jetstream {\n  store_dir: " + quoted(dir_.file(n.name + "-store")) +
       "\n  max_memory_store: 64MB\n  max_file_store: 1GB\n}\n";
  if (size() > 1) {
    c += "cluster {\n  name: recindexer-test\n  listen: \"127.0.0.1:" + std::to_string(n.cluster_port) + "\"\n";
    c += "  routes: [\n";
    for (const Node &other : nodes_)
      if (other.name != n.name) c += "    \"nats-route://127.0.0.1:" + std::to_string(other.cluster_port) + "\"\n";
    c += "  ]\n";
    if (!options_.advertise) c += "  no_advertise: true\n";
    c += "}\n";
  }
  c += accounts_text();
  return c;
}

void NatsCluster::write_config(int node) const { dir_.write(nodes_[node].name + ".conf", config_text(node)); }

std::string NatsCluster::url(int node) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_[node].client_port);
}

std::string NatsCluster::urls() const {
  std::string out;
  for (int i = 0; i < size(); i++) out += (i ? "," : "") + url(i);
  return out;
}

bool NatsCluster::start_node(int node) {
  if (running(node)) return true;
  const std::string conf = dir_.file(nodes_[node].name + ".conf");
  std::vector<gchar *> argv = {const_cast<gchar *>(kServer), const_cast<gchar *>("-c"),
                               const_cast<gchar *>(conf.c_str()), nullptr};
  g_autoptr(GError) error = nullptr;
  GPid pid = 0;
  const std::string log = dir_.file(nodes_[node].name + ".log");
  const GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, child_setup, const_cast<char *>(log.c_str()), &pid,
                     &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", kServer, error->message);
    return false;
  }
  nodes_[node].pid = pid;
  return true;
}

void NatsCluster::reap(int node, int signal) {
  Node &n = nodes_[node];
  if (n.pid <= 0) return;
  kill(n.pid, signal);
  int status = 0;
  if (!wait_for([&] { return waitpid(n.pid, &status, WNOHANG) == n.pid; }, std::chrono::seconds(20))) {
    kill(n.pid, SIGKILL);
    waitpid(n.pid, &status, 0);
  }
  g_spawn_close_pid(n.pid);
  n.pid = 0;
}

void NatsCluster::stop_node(int node) { reap(node, SIGTERM); }
void NatsCluster::kill_node(int node) { reap(node, SIGKILL); }

void NatsCluster::stop_all() {
  for (int i = 0; i < size(); i++) stop_node(i);
}

bool NatsCluster::start(std::chrono::milliseconds timeout) {
  // A port chosen free may be taken by another test before the node binds
  // it: the first start then tries again on other ports, with fresh stores.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (start_all(timeout)) return true;
    bool exited = false;
    for (int i = 0; i < size(); i++) exited |= !running(i);
    if (!exited) return false;
    for (int i = 0; i < size(); i++) {
      kill_node(i);
      remove_tree(dir_.file(nodes_[i].name + "-store"));
    }
    allocate_ports();
    for (int i = 0; i < size(); i++) write_config(i);
  }
  return false;
}

bool NatsCluster::start_all(std::chrono::milliseconds timeout) {
  for (int i = 0; i < size(); i++)
    if (!start_node(i)) return false;
  return wait_ready(timeout);
}

bool NatsCluster::node_healthy(int node) const {
  int status = 0;
  std::string body = http_get_loopback(nodes_[node].monitor_port, "/healthz", &status);
  return status == 200 && body.find("\"ok\"") != std::string::npos;
}

bool NatsCluster::wait_ready(std::chrono::milliseconds timeout) {
  bool exited = false;
  bool ready = wait_for(
      [&] {
        for (int i = 0; i < size(); i++) {
          if (!running(i)) continue;
          if (waitpid(nodes_[i].pid, nullptr, WNOHANG) == nodes_[i].pid) {
            // A node that ended by itself (a bad configuration, a taken
            // port) will not become healthy: its log says why.
            std::fprintf(stderr, "%s ended; its log:\n%s\n", nodes_[i].name.c_str(),
                         dir_.read(nodes_[i].name + ".log").c_str());
            g_spawn_close_pid(nodes_[i].pid);
            nodes_[i].pid = 0;
            exited = true;
            return true;
          }
          if (!node_healthy(i)) return false;
        }
        return true;
      },
      timeout);
  return ready && !exited;
}

int NatsCluster::node_named(const std::string &name) const {
  for (int i = 0; i < size(); i++)
    if (nodes_[i].name == name) return i;
  return -1;
}

natsConnection *NatsCluster::connect(std::chrono::milliseconds timeout) const {
  natsConnection *nc = nullptr;
  wait_for(
      [&] {
        natsOptions *opts = nullptr;
        if (natsOptions_Create(&opts) != NATS_OK) return false;
        std::vector<std::string> servers;
        for (int i = 0; i < size(); i++)
          if (running(i)) servers.push_back(url(i));
        std::vector<const char *> list;
        for (const std::string &s : servers) list.push_back(s.c_str());
        natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
        natsOptions_SetTimeout(opts, 1000);
        natsOptions_SetAllowReconnect(opts, false);
        if (!admin_.name.empty()) natsOptions_SetUserInfo(opts, admin_.name.c_str(), admin_.password.c_str());
        if (options_.tls) {
          natsOptions_SetSecure(opts, true);
          natsOptions_LoadCATrustedCertificates(opts, ca_file().c_str());
        }
        natsStatus s = list.empty() ? NATS_NO_SERVER : natsConnection_Connect(&nc, opts);
        natsOptions_Destroy(opts);
        if (s != NATS_OK) nc = nullptr;
        return s == NATS_OK;
      },
      timeout);
  return nc;
}

int NatsCluster::stream_leader(const std::string &stream, std::chrono::milliseconds timeout) {
  int leader = -1;
  wait_for(
      [&] {
        natsConnection *nc = connect(std::chrono::seconds(2));
        if (nc == nullptr) return false;
        jsCtx *js = nullptr;
        jsStreamInfo *si = nullptr;
        if (jetstream(&js, nc) == NATS_OK &&
            js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si->Cluster != nullptr &&
            si->Cluster->Leader != nullptr) {
          leader = node_named(si->Cluster->Leader);
          if (leader >= 0 && !running(leader)) leader = -1;
        }
        if (si) jsStreamInfo_Destroy(si);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return leader >= 0;
      },
      timeout);
  return leader;
}

int NatsCluster::meta_leader(std::chrono::milliseconds timeout) {
  int leader = -1;
  wait_for(
      [&] {
        for (int i = 0; i < size() && leader < 0; i++) {
          if (!running(i)) continue;
          std::string body = http_get_loopback(nodes_[i].monitor_port, "/jsz");
          const std::string key = "\"leader\": \"";
          size_t at = body.find(key);
          if (at == std::string::npos) continue;
          size_t end = body.find('"', at + key.size());
          int n = node_named(body.substr(at + key.size(), end - at - key.size()));
          if (n >= 0 && running(n)) leader = n;
        }
        return leader >= 0;
      },
      timeout);
  return leader;
}

bool NatsCluster::create_recindexer_stream(int replicas) {
  natsConnection *nc = connect();
  if (nc == nullptr) return false;
  jsCtx *js = nullptr;
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char *subjects[] = {"recindexer.>"};
  cfg.Name = "RECINDEXER";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas > 0 ? replicas : (size() < 3 ? size() : 3);
  cfg.Duplicates = static_cast<int64_t>(2) * 3600 * 1000000000;
  cfg.MaxAge = static_cast<int64_t>(7) * 24 * 3600 * 1000000000;
  cfg.MaxMsgSize = 1 << 20;
  cfg.Discard = js_DiscardOld;
  bool ok = false;
  // The meta leader can still be settling after start-up: retry briefly.
  wait_for(
      [&] {
        jsStreamInfo *si = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        if (js == nullptr && jetstream(&js, nc) != NATS_OK) return false;
        ok = js_AddStream(&si, js, &cfg, nullptr, &code) == NATS_OK;
        if (si) jsStreamInfo_Destroy(si);
        return ok;
      },
      std::chrono::seconds(15));
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

bool NatsCluster::stream_state(const std::string &stream, uint64_t *messages, uint64_t *last_seq) {
  natsConnection *nc = connect();
  if (nc == nullptr) return false;
  jsCtx *js = nullptr;
  jsStreamInfo *si = nullptr;
  bool ok = jetstream(&js, nc) == NATS_OK &&
            js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK;
  if (ok) {
    *messages = si->State.Msgs;
    if (last_seq) *last_seq = si->State.LastSeq;
  }
  if (si) jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

std::string http_get_loopback(int port, const std::string &path, int *status) {
  if (status) *status = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  int code = 0;
  if (std::sscanf(response.c_str(), "HTTP/%*s %d", &code) != 1) return {};
  if (status) *status = code;
  size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

}  // namespace rectest
