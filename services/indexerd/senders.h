// Who sent an event: the Unix credentials of the sending connection, asked
// of the bus once per unique name (GetConnectionCredentials) and kept until
// the name leaves the bus (NameOwnerChanged), and the owner of the storage
// service's name, watched on the same connection.
//
// The event service sends every process's events over a connection of its
// own, so a StorageStatus comes from the storage service when its sender
// runs in the process that owns com.quor.Storage.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace indexerd {

class Senders {
 public:
  // recorder_group: the group whose members may publish recording events
  // (besides root and this service's own user); it need not exist.
  explicit Senders(std::string recorder_group);
  ~Senders();
  Senders(const Senders &) = delete;
  Senders &operator=(const Senders &) = delete;

  // Connects to the system bus and starts watching it, on the calling
  // thread's default main context. False with *error set.
  bool start(std::string *error);
  void stop();

  // TRUE when sender (a unique name; NULL for an event of this process) may
  // publish recording events. A refused sender is warned of once.
  bool recorder(const char *sender);
  // TRUE when sender runs in the process that owns com.quor.Storage (or
  // owned it until a moment ago: its last reports as it leaves).
  bool storage_service(const char *sender);

  // Events refused in all, for the logs.
  guint64 refused() const;

  // Internal entry points of the C callbacks.
  void on_name_owner_changed(const char *name, const char *old_owner, const char *new_owner);
  void on_storage_owner(const char *owner);
  void sweep();

 private:
  struct Peer {
    bool pending = true;  // asked, no answer kept yet
    guint32 uid = 0, pid = 0;
    bool has_groups = false;
    std::vector<guint32> groups;  // the credentials' UnixGroupIDs
    int recorder = -1;            // may publish recording events: 1 yes, 0 no, -1 not decided yet
    bool warned = false;          // the one warning for this sender went out
    gint64 gone_at = 0;           // monotonic time it left the bus; 0 while connected
  };
  // The peer's credentials, from the cache or the bus; false when the bus
  // does not know the name (it left).
  bool lookup(const std::string &name, Peer *out);
  bool in_recorder_group(const Peer &peer);
  // Warns once per sender (true when this call was the one to warn).
  bool first_refusal(const std::string &name);
  std::string current_storage_owner(bool refresh);

  const std::string recorder_group_;  // immutable
  bool has_group_ = false;            // immutable after start()
  gid_t group_ = 0;                   // immutable after start()
  uid_t self_ = 0;                    // immutable

  GDBusConnection *bus_ = nullptr;  // reference owned; set in start()
  guint name_changes_ = 0, storage_watch_ = 0, sweep_timer_ = 0;  // main context only

  mutable std::mutex mutex_;  // guards the fields below
  std::map<std::string, Peer> peers_;  // by unique name
  std::string storage_owner_;          // unique name of com.quor.Storage's owner; empty: none
  std::string last_storage_owner_;     // its owner before it left
  gint64 storage_gone_at_ = 0;         // monotonic time the owner left
  guint64 refused_ = 0;
  gint64 lookup_failures_logged_at_ = 0;
  guint64 lookup_failures_ = 0;
};

}  // namespace indexerd
