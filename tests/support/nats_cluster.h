// A NATS JetStream cluster for one test: nats-server nodes on loopback, on
// free ports, with their configuration and stores in a scratch directory.
// Nodes can be stopped, killed and started again on the same ports and
// stores; the helpers wait on the cluster's own health with deadlines.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

typedef struct __natsConnection natsConnection;

namespace rectest {

// A user of a secured cluster and what it may publish and subscribe to.
struct NatsUser {
  std::string name;
  std::string password;
  std::vector<std::string> publish;    // allowed subjects; empty: everything
  std::vector<std::string> subscribe;  // allowed subjects; empty: everything
};

// The users of the site's account. A camera publishes its own changes and
// status and hears its control subject; the site indexer consumes the stream
// and asks cameras for resyncs.
NatsUser nats_camera_user(const std::string &site, const std::string &camera, const std::string &password);
NatsUser nats_site_indexer_user(const std::string &site, const std::string &password);

struct NatsClusterOptions {
  int nodes = 3;
  // Empty: no authorization. Otherwise one account "SITE" with JetStream,
  // these users and an administrator (admin_user()) that the helpers use.
  std::vector<NatsUser> users;
  // Clients connect with TLS only: a CA and a server certificate for
  // 127.0.0.1 are made with openssl in the scratch directory.
  bool tls = false;
  // The nodes tell clients of each other's URLs (a client may then reach a
  // node it was not given); false for a test that relays a client's link.
  bool advertise = true;
};

class NatsCluster {
 public:
  explicit NatsCluster(int nodes = 3);
  explicit NatsCluster(const NatsClusterOptions &options);
  ~NatsCluster();
  NatsCluster(const NatsCluster &) = delete;
  NatsCluster &operator=(const NatsCluster &) = delete;

  // Starts every node and waits until the cluster is ready (on other free
  // ports when a node could not bind its own).
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every running node answers healthy (for a cluster: it knows a meta
  // leader, and the streams it holds are current).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int size() const { return static_cast<int>(nodes_.size()); }
  bool running(int node) const { return nodes_[node].pid > 0; }
  // Client URLs of every node, comma-separated, for a client's server list.
  std::string urls() const;
  std::string url(int node) const;
  int client_port(int node) const { return nodes_[node].client_port; }
  const std::string &name(int node) const { return nodes_[node].name; }
  // The directory of the test's files (configurations, stores, logs).
  const ScratchDir &dir() const { return dir_; }

  // SIGTERM and reap; SIGKILL and reap; start again (same ports and store).
  void stop_node(int node);
  void kill_node(int node);
  bool start_node(int node);
  void stop_all();
  bool start_all(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The node that leads stream, once one does; -1 at the deadline.
  int stream_leader(const std::string &stream, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The node that leads the JetStream meta group; -1 at the deadline.
  int meta_leader(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Creates the RECINDEXER stream: subjects recindexer.>, file storage,
  // replicas (0: one per node, at most 3), duplicate window 2 h.
  bool create_recindexer_stream(int replicas = 0);
  // Messages and last sequence of a stream; false when it cannot be asked.
  bool stream_state(const std::string &stream, uint64_t *messages, uint64_t *last_seq = nullptr);

  // The CA that signed the servers' certificate (TLS only; empty otherwise).
  std::string ca_file() const { return options_.tls ? dir_.file("ca.pem") : std::string(); }
  // False when the certificates could not be made (no openssl).
  bool certificates_made() const { return certificates_made_; }

  // The administrator of a secured cluster (empty name when not secured).
  const NatsUser &admin_user() const { return admin_; }
  // A connection to the running nodes as the administrator, trying until
  // the deadline; nullptr then. The caller destroys it.
  natsConnection *connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Node {
    std::string name;
    int client_port = 0;
    int cluster_port = 0;
    int monitor_port = 0;
    GPid pid = 0;
  };
  void allocate_ports();
  void write_config(int node) const;
  std::string config_text(int node) const;
  std::string accounts_text() const;
  bool make_certificates();
  bool node_healthy(int node) const;
  int node_named(const std::string &name) const;
  void reap(int node, int signal);

  ScratchDir dir_;
  NatsClusterOptions options_;
  NatsUser admin_;
  std::vector<Node> nodes_;
  bool certificates_made_ = false;
};

// The body of an HTTP GET on loopback (the nodes' monitoring port); empty
// when it fails. *status gets the HTTP status.
std::string http_get_loopback(int port, const std::string &path, int *status = nullptr);

}  // namespace rectest
