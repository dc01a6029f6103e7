// The index of one storage: a SQLite database in the service's state
// directory. One writer connection (used only by the writer thread) and one
// reader connection (used only by the D-Bus thread); WAL lets them run side
// by side.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"

namespace indexerd {

// An event or metafile as the store applies it: key -> text.
using Fields = std::map<std::string, std::string>;

struct RecordingRow {
  gint64 row = 0;
  std::string recording_id, base_path, group_id, source, trigger_name, event_name, trigger_type;
  Micros start = 0;
  bool has_stop = false;
  Micros stop = 0;
};

struct BlockRow {
  gint64 row = 0;
  gint64 rec = 0;
  std::string block_id, path, recording_id, recording_path, group_id;
  Micros start = 0;
  bool has_stop = false;
  Micros stop = 0;
  gint64 size = 0;
};

// What a deletion left behind, for the deletion events.
struct Deleted {
  enum class Kind { kBlock, kRecording, kGroup } kind;
  std::string recording_id, block_id, group_id;
  bool has_new_start = false;
  Micros new_start = 0;
};

// A committed change of a group's blocks, for the readers that keep the
// group's time line up to date instead of reading it all again. Every write
// of the blocks table notes its change (or a reset) while it is made.
struct BlockChange {
  enum class Kind {
    kOpened,     // a new row with a start and no stop
    kAdded,      // a new row with a start and a stop
    kClosed,     // an existing row's stop was set
    kStarted,    // an existing row's start was set
    kGone,       // a row was deleted
    kGroupReset, // the group's rows changed otherwise: read them again
    kAllReset,   // every group's
  } kind;
  std::string group;
  gint64 row = 0;
  Micros start = 0, stop = 0;
};

// A sum of block sizes, exact however many rows it counts: a 128-bit two's
// complement number in two words.
class ByteSum {
 public:
  static ByteSum of(gint64 v);
  // high * 2^32 + low, as the database's split sums give it.
  static ByteSum of_parts(gint64 high, gint64 low);
  void add(gint64 v) { add(of(v)); }
  void sub(gint64 v) { sub(of(v)); }
  void add(const ByteSum &o);
  void sub(const ByteSum &o);
  // The sum, saturated to gint64.
  gint64 saturated() const;
  bool operator==(const ByteSum &o) const { return lo_ == o.lo_ && hi_ == o.hi_; }
  bool operator!=(const ByteSum &o) const { return !(*this == o); }

 private:
  guint64 lo_ = 0, hi_ = 0;
};

class Statement;
enum class Stmt : int;  // the prepared statements, by what they do
class Outbox;

// The first error of a connection's statements since it was last taken.
struct DbFailure {
  bool failed = false;
  std::string reason;
};

class Store {
 public:
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Opens (creating) the database at db_path; when it fails its check it is
  // moved aside and made afresh (*fresh tells). nullptr when it cannot be
  // opened at all.
  static std::unique_ptr<Store> open(const std::string &db_path, bool *fresh, std::string *error);

  // ---- Writer connection ----
  bool begin();
  bool commit();
  void rollback();
  // The writer connection's last error, for a reply.
  std::string write_error() const;
  // Whether a write failed (the database could not be written) since the
  // last take; the reason of the first. A malformed event is no failure.
  bool write_failed() const { return write_failure_.failed; }
  bool take_write_failure(std::string *reason);
  // The six recording events, by "EventName"; false (with a log) for a
  // malformed event, which changes nothing.
  bool apply(const std::string &event_name, const Fields &f);
  // Forgets every row (inside a transaction).
  bool clear();
  // A recording or block found on the storage (reindex).
  bool put_recording_meta(const RecordingRow &r);
  // The blocks of one recording found on the storage, into its latest row.
  bool put_blocks_meta(const std::string &recording_id, const std::vector<BlockRow> &blocks);
  // The same into the recording row rec.
  bool put_blocks_of(gint64 rec, const std::vector<BlockRow> &blocks);
  // Reconciling a few recordings with their metafiles: the recordings
  // indexed, the blocks of one (by block identifier: its row, and whether
  // it is complete: closed, with its start and path), a recording row made
  // what its metafile says (its blocks' group too when group_changed), a
  // block row made what its metafile says, and settle_start() of a row.
  struct BlockState {
    gint64 row = 0;
    bool complete = false;
  };
  std::vector<RecordingRow> all_recordings();
  std::map<std::string, BlockState> block_states(gint64 rec);
  bool refresh_recording_meta(gint64 row, const RecordingRow &r, bool group_changed);
  bool refresh_block_meta(gint64 block_row, const BlockRow &b);
  bool settle_start_of(gint64 rec);
  // After a rebuild: a recording whose first blocks retention took starts at
  // its first remaining block, as it did before.
  bool settle_start(const std::string &recording_id);
  // The latest row of the recording and its base path; false when none.
  bool latest_base_path(const std::string &recording_id, gint64 *row, std::string *base_path);
  // Takes the source and trigger data of the recording's metafile (r) into
  // row, when the row is the recording that r starts.
  bool describe(gint64 row, const RecordingRow &r);
  std::string meta(const std::string &key);
  bool set_meta(const std::string &key, const std::string &value);
  // The oldest closed block, for retention.
  bool oldest_closed_block(BlockRow *out);
  // The bytes of every block (saturated), kept up to date as blocks are
  // added, resized and deleted: counted from the table only at open and
  // after a transaction failed.
  gint64 total_bytes();
  // The same counted from the table, for checks; false when it cannot be read.
  bool counted_bytes(gint64 *total);
  // The rows it holds, for the log.
  void counts(gint64 *recordings, gint64 *blocks);
  // Deletes a block's row; records what follows from it.
  bool delete_block_row(const BlockRow &b, std::vector<Deleted> *out);
  // The recording rows with this identifier (latest last), for removal.
  std::vector<RecordingRow> recordings_named(const std::string &recording_id);
  std::vector<BlockRow> blocks_of(gint64 rec);
  bool recording_row(gint64 row, RecordingRow *out);
  // Whether the recording row has a block left.
  bool has_blocks(gint64 rec);
  bool delete_recording_row(const RecordingRow &r, std::vector<Deleted> *out);

  // ---- Reader connection ----
  bool recording(const std::string &recording_id, RecordingRow *out);
  bool group_first(const std::string &group_id, RecordingRow *out);
  bool has_group(const std::string &group_id);
  // The span of the group's members here: their earliest remaining start,
  // their latest stop, and whether one of them is still open. False when
  // the group has no member here.
  bool group_span(const std::string &group_id, Micros *start, Micros *stop, bool *open);
  // Blocks of the recording overlapping [from, to], by start.
  std::vector<BlockRow> blocks_in_range(gint64 rec, Micros from, Micros to);
  // Up to limit blocks of the group ending after t, by start.
  std::vector<BlockRow> group_blocks_after(const std::string &group_id, Micros t, guint limit);

  // A group's blocks with a start, by start: row, start, whether closed, stop.
  struct LineBlock {
    gint64 row;
    Micros start;
    bool closed;
    Micros stop;
  };
  // Reads them in one snapshot of the database; *seen: the last change the
  // snapshot holds, for changes_since().
  std::vector<LineBlock> group_line_blocks(const std::string &group_id, guint64 *seen);
  // The changes committed after seen (appended to out), and the last one in
  // *seen. False when some of them are no longer kept: read the groups again.
  bool changes_since(guint64 *seen, std::vector<BlockChange> *out);
  // Tells stores apart, also one opened again at the same address.
  guint64 id() const { return id_; }

  // Whether a read failed (the database could not be read) since the last
  // take; the reason of the first.
  bool take_read_failure(std::string *reason);

  // Bumped on every commit; readers cache by it.
  guint64 generation() const { return generation_.load(); }

 private:
  Store() = default;
  bool prepare_all(std::string *error);
  Statement &stmt(Stmt which);
  gint64 find_or_stub_recording(const std::string &recording_id, const std::string &storage_id);
  // One handler per event (apply's table); false for a malformed event.
  bool create_recording(const Fields &f);
  bool started_recording(const Fields &f);
  bool add_recording_stream(const Fields &f);
  bool finished_recording(const Fields &f);
  bool new_recording_block(const Fields &f);
  bool finished_recording_block(const Fields &f);
  gint64 start_row(const char *id, Micros start, const char *disk);
  void note_block_length(Micros length);
  Micros max_block();
  // Notes a change of the blocks table in the open transaction.
  void note_change(BlockChange::Kind kind, const std::string &group, gint64 row = 0, Micros start = 0, Micros stop = 0);
  bool count_bytes(ByteSum *out);

  // Writer thread only, within one transaction: the recording row the last
  // block event resolved to (with its group once read), and the last block
  // row such an event wrote, so that the events of one block cost no
  // look-ups of what the one before just wrote. Forgotten at every begin,
  // commit and rollback, and by every write other than a block event's.
  struct RecentRecording {
    std::string recording_id;
    gint64 row = 0;  // 0: none
    bool has_group = false;
    std::string group;
  };
  struct RecentBlock {
    gint64 rec = 0;  // 0: none
    std::string block_id;
    gint64 row = 0;
    bool has_start = false;
    Micros start = 0;
    std::string group;  // the row's group
    gint64 size = 0;    // the row's size
  };
  RecentRecording recent_;
  RecentBlock recent_block_;
  void forget_recent() {
    recent_.row = 0;
    recent_block_.rec = 0;
  }
  const std::string &group_of_row(gint64 rec);
  bool recent_block(gint64 rec, const char *block_id, gint64 *row, bool *has_start, Micros *start, std::string *group,
                    gint64 *size) const;

  sqlite3 *wdb_ = nullptr;  // writer thread only
  sqlite3 *rdb_ = nullptr;  // D-Bus thread only
  // Every statement, indexed by Stmt; immutable after open, each statement
  // used only by its connection's thread.
  std::vector<std::unique_ptr<Statement>> statements_;
  DbFailure write_failure_;  // writer thread only
  ByteSum bytes_;             // writer thread only: the sizes of every block, while bytes_known_
  bool bytes_known_ = false;  // writer thread only; false once a transaction failed
  DbFailure read_failure_;   // D-Bus thread only
  std::atomic<guint64> generation_{0};
  std::atomic<Micros> max_block_{0};  // longest closed block; bounds overlap queries
  guint64 id_ = 0;                     // immutable after open
  std::vector<BlockChange> pending_;   // writer thread only: the open transaction's changes
  // Held across COMMIT and a reader's start of a snapshot, so that a
  // snapshot and the journal agree on which changes it holds.
  std::mutex journal_mutex_;  // guards journal_ and journal_end_
  std::deque<BlockChange> journal_;  // the latest committed changes; the last is number journal_end_
  guint64 journal_end_ = 0;
  std::unique_ptr<Outbox> outbox_;  // writer thread only; nullptr when the outbox is off
};

}  // namespace indexerd
