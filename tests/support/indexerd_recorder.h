// Recording events sent by hand as the library sends them, for tests of the
// indexer service that need exact times, storages and identifiers; and a
// watch that tells when the bus has delivered what was sent.
#pragma once

#include <glib.h>

#include <string>

#include "evsvc.h"
#include "support/indexerd_daemon.h"
#include "support/wait.h"

namespace rectest {

// 2024-03-01T10:00:00Z plus seconds, as the service answers it.
std::string utc(gint64 seconds);

class HandRecorder {
 public:
  explicit HandRecorder(EventSender &sender) : sender_(sender) {}

  // CreateRecording of recording id (base path "20240301/10/<id>") on disk,
  // in group (empty: none), starting at utc(start).
  void create(const std::string &id, const std::string &disk, const std::string &group, gint64 start);
  // A block of the recording from utc(start) to utc(stop) (block path
  // "20240301_10/<block>"); stop < 0 leaves it open.
  void block(const std::string &id, const std::string &disk, const std::string &block, gint64 start,
             gint64 stop, gint64 size = 1000);
  void finish(const std::string &id, const std::string &disk, gint64 stop);

 private:
  EventSender &sender_;
};

// Sees the FinishedRecording events on the bus: once one has come here, the
// bus has handed it (and everything sent before it by the same sender) to
// every subscriber, the indexer service included.
class FinishedWatch {
 public:
  FinishedWatch();
  ~FinishedWatch();
  FinishedWatch(const FinishedWatch &) = delete;
  FinishedWatch &operator=(const FinishedWatch &) = delete;
  bool wait(const std::string &recording_id, std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  static void on_event(EvsvcEvent *event, gpointer self) noexcept;
  EvsvcConsumer *consumer_;
  Notifier notifier_;
  std::vector<std::string> seen_;  // guarded by notifier_
};

// Writes the metafiles of a stopped recording with one closed block below
// recording_path, as the library writes them: recording.xml in
// 20240301/10/<id>, the block's .xml and .mkv (media_bytes) in 20240301_10/.
// start and stop are seconds after 2024-03-01T10:00:00Z; group may be empty.
void write_metafiles(const std::string &recording_path, const std::string &id, const std::string &block,
                     const std::string &group, gint64 start, gint64 stop, size_t media_bytes = 100);

}  // namespace rectest
