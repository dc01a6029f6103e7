// The outbox of a storage's database: every change the writer commits to
// the recordings and blocks is appended, in the same transaction, as a
// numbered entry (one per recording or block touched, with its state after
// the transaction), for the publisher to send to the site and remove once
// the site's stream has acknowledged it. Off unless configured.
//
// Tables (in the storage's database, kept across restarts and layout
// rebuilds):
//   outbox(seq, op, body)  entries in sequence order; op "recording",
//                          "recording-removed", "block", "block-removed",
//                          "resync-begin"/"resync-end" around a full state,
//                          or "resync", a marker not yet expanded
//   outbox_state           next_seq; sent_upto: the highest number ever
//                          handed to the network (entries up to it are never
//                          renumbered); run_end: the end of the resync run
//                          being sent; resync_due: the database was opened
//                          without the outbox since, so it owes a resync
// The writer connection notes what a statement touched through temporary
// triggers; stage() turns the notes into entries just before COMMIT.
#pragma once

#include <glib.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace indexerd {

struct OutboxOptions {
  std::string site;    // empty: no outbox
  std::string camera;  // this camera's name at the site
  std::vector<std::string> urls;  // NATS servers
  std::string creds_file;  // NATS .creds, or user= / password= lines
  std::string ca_file, cert_file, key_file;  // TLS, when set
  gint64 max_entries = 100000;  // past this, the entries become one resync
  guint status_interval_s = 30;
  int stream_replicas = 3;  // when the publisher creates the stream
  bool enabled() const { return !site.empty(); }
};

// The flags of the outbox, for the option parser.
GOptionGroup *outbox_option_group();
// The settings from the [outbox] group of the configuration file (when
// config_path is set) and the flags, checked; false with *error set.
bool outbox_settings(const char *config_path, OutboxOptions *options, std::string *error);

// Process-wide settings, set once before any store opens.
void outbox_configure(const OutboxOptions &options);
const OutboxOptions &outbox_options();

// A name at the site: [A-Za-z0-9_-]+.
bool outbox_name_ok(const std::string &name);
// The subject token of a storage id: itself, or "~" and the hex of its bytes
// when it has other characters.
std::string outbox_subject_token(const std::string &storage_id);
// A JSON string literal.
std::string json_quote(const std::string &text);

class Outbox {
 public:
  // The outbox of the database at db_path on the writer connection wdb:
  // makes its tables and triggers. nullptr when the outbox is off, or (with
  // *error set) when it cannot be made.
  static std::unique_ptr<Outbox> attach(sqlite3 *wdb, const std::string &db_path, std::string *error);
  ~Outbox();
  Outbox(const Outbox &) = delete;
  Outbox &operator=(const Outbox &) = delete;

  // Inside the writer's transaction, just before COMMIT: appends what the
  // transaction changed; false when it could not (the caller rolls back).
  bool stage();
  // After COMMIT: wakes the publisher.
  void committed();

 private:
  Outbox(sqlite3 *wdb, std::string storage_id) : wdb_(wdb), storage_id_(std::move(storage_id)) {}
  sqlite3 *wdb_;  // the writer connection, writer thread only
  std::string storage_id_;
  guint64 generation_ = 0;  // its registration; immutable after attach
};

// ---- The publisher's side, on a connection of its own ----

struct OutboxEntry {
  gint64 seq = 0;
  std::string op;
  std::string body;  // a JSON object of the op's own keys
};

// Opens a connection to a storage's database for the publisher.
sqlite3 *outbox_open(const std::string &db_path, std::string *error);
// Takes up to limit entries from the front, expanding a resync marker found
// there into the storage's full state first; stops before a later marker.
// Marks them as handed to the network in the same transaction, and notes
// the highest number beside the database (outbox_seq_note()).
bool outbox_take(sqlite3 *db, size_t limit, std::vector<OutboxEntry> *out, std::string *error);
// Removes the entries up to seq (acknowledged by the stream).
bool outbox_remove_upto(sqlite3 *db, gint64 seq, std::string *error);
// Replaces the entries not yet handed out by one resync marker.
bool outbox_request_resync(sqlite3 *db, std::string *error);
// Entries waiting, and the last number given.
bool outbox_backlog(sqlite3 *db, gint64 *backlog, gint64 *last_seq);
// The highest number handed to the network, noted beside the database
// (db_path + ".outbox-seq") before it is: a database made afresh numbers on
// from there. 0 when there is no note.
gint64 outbox_seq_note(const std::string &db_path);
bool outbox_write_seq_note(const std::string &db_path, gint64 seq);
// The message body of an entry.
std::string outbox_message(const std::string &camera, const std::string &storage_id, const OutboxEntry &e);

// Where a storage's outbox is; a new generation for each store opened.
struct OutboxPlace {
  std::string db_path;
  guint64 generation = 0;
};
// The storages with an outbox in this process, by storage id.
std::map<std::string, OutboxPlace> outbox_storages();
// Waits until a commit added entries or a storage came or went since
// *change (updated), or until timeout.
void outbox_wait(guint64 *change, std::chrono::milliseconds timeout);
// Wakes outbox_wait() (the publisher's stop, a control request).
void outbox_wake();

}  // namespace indexerd
