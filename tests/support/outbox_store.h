// A storage's database with its outbox, opened in the test process as the
// indexer's writer would, fed with recording events, and the outbox read
// back through a connection of its own.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "outbox.h"
#include "store.h"

namespace rectest {

class OutboxStore {
 public:
  // Opens (creating) <dir>/<storage>.db; the outbox settings must be made
  // first (indexerd::outbox_configure).
  OutboxStore(const std::string &dir, const std::string &storage);
  ~OutboxStore();

  indexerd::Store &store() { return *store_; }
  const std::string &db_path() const { return db_path_; }
  void reopen();
  void close();

  // One transaction each: a recording created, a block opened and closed,
  // a block removed (as retention does); false when the commit failed.
  bool create(const std::string &recording, gint64 start_s);
  bool block(const std::string &recording, const std::string &block, gint64 start_s, gint64 stop_s, gint64 size);
  bool remove_block(const std::string &recording, const std::string &block);

  // The entries in the outbox, by seq (a connection of the test's own).
  std::vector<indexerd::OutboxEntry> entries() const;
  // Takes and removes everything (what an acknowledged publisher does).
  std::vector<indexerd::OutboxEntry> drain();

 private:
  std::string db_path_;
  std::unique_ptr<indexerd::Store> store_;
};

// Run SQL on its own connection to a database; false on an error.
bool sql_exec(const std::string &db_path, const std::string &sql);

}  // namespace rectest
