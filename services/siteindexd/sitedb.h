// The site index in PostgreSQL, as the site indexer writes it: the schema
// at start, then batches of changes, each batch one transaction that moves
// the watermarks of the storages it touches.
#pragma once

#include <glib.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

namespace siteindexd {

// One message from the stream and what applying it did.
struct Change {
  enum Outcome {
    kPending,    // not applied yet (or its transaction failed)
    kApplied,    // applied and committed
    kDuplicate,  // at or below the watermark: applied before
    kGap,        // past the next one: held back until the missing ones came
    kInvalid,    // not a change this camera may make, or malformed
  };
  std::string camera;  // from the subject: what the camera may speak for
  bool status = false;  // a status message, not a change
  std::string body;
  gint64 published_us = 0;  // when the stream stored it
  std::string order_key;    // storage token of the subject: batches lock in its order
  guint64 stream_seq = 0;
  gint64 order_seq = 0;     // the sequence number of its message id
  guint64 deliveries = 1;   // how often the stream delivered it

  Outcome outcome = kPending;
  std::string storage;  // as the change names it
  gint64 seq = 0, watermark = 0;
};

class SiteDb {
 public:
  explicit SiteDb(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~SiteDb();
  SiteDb(const SiteDb &) = delete;
  SiteDb &operator=(const SiteDb &) = delete;

  // Connects, applies the schema (once per process) and makes the block
  // partitions of this month and the next. false with *error.
  bool connect(std::string *error);
  bool connected() const;
  void disconnect();

  // Applies the changes in their order in one transaction and commits.
  // A change that the database cannot take (malformed) makes the batch go
  // again one change per transaction, the bad one kInvalid. false when
  // the database failed: every outcome that was not committed is kPending.
  bool apply(const std::vector<Change *> &batch, std::string *error);

  // Makes the partitions of this month and the next; false with *error.
  bool prepare_partitions(std::string *error);

 private:
  enum Result { kOk, kBadChange, kFailed };
  bool send_change(const Change *c);
  Result take_result(Change *c, const PGresult *res, std::string *error);
  Result exec_pipelined(const std::vector<Change *> &batch, std::string *error);
  Result run_batch(const std::vector<Change *> &batch, std::string *error);
  bool exec_simple(const char *sql, std::string *error);

  const std::string conninfo_;
  PGconn *conn_ = nullptr;
  bool schema_applied_ = false;
};

}  // namespace siteindexd
