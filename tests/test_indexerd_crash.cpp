// The indexer database service killed with SIGKILL over and over while a
// recorder goes on through the library: at random points of its start, of
// its reconciliation from the metafiles and of its ingest of the recording
// events. Every time it must come back up, own its bus name and find its
// database usable; at checkpoints, and at the end after live ingest, the
// index it answers must be exactly what the metafiles on the storage say.
//
// The run stops after kKills kills or kTimeBound, whichever comes first.
// RECTEST_SEED=N repeats a run's random choices (the seed is printed).
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recindexer.h"
#include "support/indexerd_daemon.h"
#include "support/indexerd_metafiles.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/texts.h"
#include "support/time_ago.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using rectest::IndexerdDaemon;

#if defined(__SANITIZE_ADDRESS__)
// Every process runs a few times slower under the sanitizers, and each
// restart reconciles every recording made so far.
constexpr int kKills = 250;
constexpr auto kTimeBound = 60s;
#else
constexpr int kKills = 500;
constexpr auto kTimeBound = 45s;
#endif
// Fewer kills than this within the time bound make the run fail.
constexpr int kMinKills = 100;
constexpr int kStepsPerLife = 3;      // recorder steps allowed per life of the daemon
constexpr int kCheckpointEvery = 100;  // kills between full comparisons
constexpr int kDatabaseCheckEvery = 10;  // kills between checks of a copy of the database
constexpr auto kUpTimeout = 30s;       // a daemon that is not up by then failed to come back

const char *const kStorage = "disk1";
const char *const kGroup = "crash-group";

// A recorder on a thread of its own: recordings with a source, trigger data
// and a video stream, of one to four blocks, two in three of them in one
// group, one step (the library calls that go together) at a time and only
// as many steps as it has been allowed.
class Recorder {
 public:
  Recorder(guint32 seed, const GTimeVal &base) : random_(seed), time_(base) {}
  ~Recorder() { stop(); }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void allow(int steps) {
    notifier_.update([&] { budget_ += steps; });
  }
  // Takes back what was allowed and waits until no step runs.
  void quiesce() {
    notifier_.update([&] { budget_ = 0; });
    while (!notifier_.wait_until([&] { return !busy_; }, 1s)) {
    }
  }
  void stop() {
    notifier_.update([&] { quit_ = true; });
    if (thread_.joinable()) thread_.join();
  }

  // One step on the calling thread, while the thread is quiesced or stopped.
  void step() {
    if (!entry_) return new_recording();
    if (!described_) return add_stream();
    if (!open_block_.empty()) return close_block();
    if (blocks_left_ > 0) return open_block();
    close_recording();
  }
  // Steps until no recording is open; the identifier of the last one.
  std::string finish() {
    while (entry_) step();
    return ids_.empty() ? std::string() : ids_.back();
  }
  // A new recording, not yet described.
  void begin() {
    finish();
    new_recording();
  }
  // Describes the recording begun last and leaves it open with a closed
  // block and an open one; its identifier.
  std::string leave_open() {
    if (!described_) add_stream();
    blocks_left_ = 2;
    open_block();
    close_block();
    open_block();
    return ids_.back();
  }
  GTimeVal last_stop() const { return last_stop_; }

  const std::vector<std::string> &recording_ids() const { return ids_; }
  size_t blocks() const { return blocks_; }
  int steps() const { return steps_; }

 private:
  void run() {
    while (true) {
      bool go = false;
      while (!notifier_.wait_until([&] { return budget_ > 0 || quit_; }, 1s)) {
      }
      notifier_.update([&] {
        if (quit_) return;
        budget_--;
        busy_ = true;
        go = true;
      });
      if (!go) return;
      step();
      notifier_.update([&] { busy_ = false; });
    }
  }

  void new_recording() {
    ++steps_;
    const bool grouped = ids_.size() % 3 != 2;
    entry_ = rec_indexer_new_recording_with_group(grouped ? kGroup : nullptr, nullptr, kStorage, &time_);
    ASSERT_NE(entry_, nullptr) << "recording " << ids_.size();
    const std::string n = std::to_string(ids_.size());
    EXPECT_TRUE(rec_indexer_add_source(entry_, ("camera-" + n).c_str()));
    EXPECT_TRUE(rec_indexer_add_trigger_data(entry_, "motion", ("trigger-" + n).c_str(), "continuous"));
    g_autofree gchar *id = nullptr;
    g_object_get(entry_, "recording_id", &id, nullptr);
    ids_.emplace_back(id ? id : "");
    blocks_left_ = std::uniform_int_distribution<int>(1, 4)(random_);
    described_ = false;
  }

  // The library writes the trigger data into the metafile with the next
  // rewrite: here the stream's, as when a recorder's encoder starts a while
  // after the recording.
  void add_stream() {
    ++steps_;
    EXPECT_TRUE(rec_indexer_add_video_stream_properties(entry_, "h264", 1920, 1080, 30000, 1001));
    described_ = true;
  }

  void open_block() {
    ++steps_;
    g_autofree gchar *id = rec_indexer_get_new_recording_block(entry_, &time_);
    ASSERT_NE(id, nullptr);
    g_autofree gchar *stem = rec_indexer_get_recording_block_filename(entry_, id);
    ASSERT_NE(stem, nullptr);
    const std::string media(std::uniform_int_distribution<size_t>(1, 4000)(random_), 'm');
    EXPECT_TRUE(g_file_set_contents((std::string(stem) + ".mkv").c_str(), media.data(),
                                    static_cast<gssize>(media.size()), nullptr));
    open_block_ = id;
    ++blocks_;
  }

  void close_block() {
    ++steps_;
    GTimeVal stop = time_;
    stop.tv_sec += 10;
    EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry_, open_block_.c_str(), &stop));
    time_ = stop;
    open_block_.clear();
    blocks_left_--;
  }

  void close_recording() {
    ++steps_;
    EXPECT_TRUE(rec_indexer_set_recording_stop_time(entry_, &time_));
    last_stop_ = time_;
    g_clear_object(&entry_);
    // Recording identifiers are made from the start time to the second.
    time_.tv_sec += 30;
  }

  rectest::Notifier notifier_;
  int budget_ = 0;     // guarded by notifier_
  bool busy_ = false;  // guarded by notifier_
  bool quit_ = false;  // guarded by notifier_
  std::thread thread_;

  // The stepping thread only (the recorder thread, or the caller once it is stopped).
  std::mt19937 random_;
  GTimeVal time_;
  RecordingEntry *entry_ = nullptr;
  std::string open_block_;
  bool described_ = false;  // the stream properties were added
  int blocks_left_ = 0;
  std::vector<std::string> ids_;
  GTimeVal last_stop_{};
  size_t blocks_ = 0;
  int steps_ = 0;
};

// Empty when a copy of the database (with its write-ahead log) opens and
// passes PRAGMA quick_check, as the service's next start would find it.
std::string database_problem(const std::string &db, const std::string &copy) {
  for (const char *suffix : {"", "-wal", "-shm"}) g_remove((copy + suffix).c_str());
  for (const char *suffix : {"", "-wal"}) {
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((db + suffix).c_str(), &contents, &length, nullptr)) {
      if (*suffix == '\0') return "the database is missing";
      continue;
    }
    const bool written = g_file_set_contents((copy + suffix).c_str(), contents, static_cast<gssize>(length), nullptr);
    g_free(contents);
    if (!written) return "cannot copy the database";
  }
  sqlite3 *handle = nullptr;
  std::string problem;
  if (sqlite3_open_v2(copy.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    problem = std::string("it does not open: ") + sqlite3_errmsg(handle);
  } else {
    sqlite3_stmt *check = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
      problem = std::string("it cannot be checked: ") + sqlite3_errmsg(handle);
    } else {
      const bool row = sqlite3_step(check) == SQLITE_ROW;
      const unsigned char *answer = row ? sqlite3_column_text(check, 0) : nullptr;
      const std::string text = answer ? reinterpret_cast<const char *>(answer) : sqlite3_errmsg(handle);
      if (text != "ok") problem = "quick_check: " + text;
    }
    sqlite3_finalize(check);
  }
  sqlite3_close(handle);
  return problem;
}

guint32 seed_of_run() {
  const char *text = g_getenv("RECTEST_SEED");
  if (text && *text) return static_cast<guint32>(g_ascii_strtoull(text, nullptr, 10));
  return std::random_device{}();
}

class IndexerdCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file(kStorage);
    state_ = dir_.file("state");
    g_mkdir_with_parents(mount_.c_str(), 0755);
    ASSERT_TRUE(storage_.start());
    args_ = {"--state-dir", state_, "--retention-interval", "0"};
  }

  void TearDown() override {
    if (library_) {
      EXPECT_TRUE(rec_indexer_cleanup());
    }
    daemon_.kill();
    storage_.stop();
    for (const rectest::LogRecord &r : refusals_.records()) {
      if (r.level != G_LOG_LEVEL_WARNING && r.level != G_LOG_LEVEL_CRITICAL) continue;
      EXPECT_TRUE(r.level == G_LOG_LEVEL_WARNING && r.message.find("Refused the indexer Status events of ") == 0)
          << r.message;
    }
  }

  // A service killed before its name was its own, or after its name went,
  // still has status events on the way: the library refuses them, once per
  // sender. Nothing else may be warned of. First, so it outlives the rest.
  rectest::LogCapture refusals_;

  // The differences between the index and the metafiles (the recorder's
  // recordings all among them), with up to 20 of them in *report.
  size_t differences(const Recorder &recorder, std::string *report) {
    std::vector<std::string> unreadable;
    const std::vector<rectest::MetafileRecording> metafiles = rectest::read_metafiles(mount_, &unreadable);
    std::vector<std::string> out;
    for (const std::string &path : unreadable) out.push_back("unreadable metafile " + path);
    std::set<std::string> on_disk;
    size_t blocks = 0;
    for (const auto &r : metafiles) {
      on_disk.insert(r.id);
      blocks += r.blocks.size();
    }
    const std::set<std::string> made(recorder.recording_ids().begin(), recorder.recording_ids().end());
    if (on_disk != made) out.push_back("the metafiles are not those of the recorder's recordings");
    if (blocks != recorder.blocks()) out.push_back("the metafiles are not those of the recorder's blocks");
    for (std::string &d : rectest::index_differences(daemon_, kStorage, metafiles)) out.push_back(std::move(d));
    for (size_t i = 0; i < out.size() && i < 20; ++i) *report += out[i] + "\n";
    return out.size();
  }

  // The daemon answers for the recording, so the storage is open in it.
  bool storage_open(const std::string &recording_id, std::chrono::milliseconds timeout = kUpTimeout) {
    return rectest::wait_for(
        [&] {
          return daemon_.call("GetRecordingInformation", g_variant_new("(ss)", recording_id.c_str(), kStorage)) !=
                 nullptr;
        },
        timeout);
  }

  // Files in the state directory other than the storage's database and
  // recording path (temporary files left by killed writes pile up there).
  std::string unexpected_state_files() {
    const std::string id = kStorage;
    const std::set<std::string> expected = {id + ".db", id + ".db-wal", id + ".db-shm", id + ".path"};
    std::string out;
    if (GDir *d = g_dir_open(state_.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(d))
        if (!expected.count(name)) out += std::string(out.empty() ? "" : " ") + name;
      g_dir_close(d);
    }
    return out;
  }

  // Every event the library has sent is routed by the bus, so none of them
  // reaches a daemon started from now on: a marker sent after them on the
  // process's one event connection has come back.
  void events_routed() {
    const std::string n = std::to_string(++markers_);
    sender_.send({{"Category", "RecordingIndexer"}, {"EventName", "CrashTestMarker"}, {"RecordingId", n.c_str()}});
    ASSERT_TRUE(daemon_.wait_event("CrashTestMarker", n)) << "marker " << n;
  }

  // The daemon answers the recording's stop time: every event sent before
  // its end has been ingested.
  bool stopped_in_index(const std::string &recording_id, const GTimeVal &stop) {
    std::string answered;
    const bool ok = rectest::wait_for(
        [&] {
          rectest::VariantPtr info =
              daemon_.call("GetRecordingInformation", g_variant_new("(ss)", recording_id.c_str(), kStorage));
          answered = info ? rectest::texts(info.get())[2] : "none";
          return answered == rectest::iso(stop);
        },
        kUpTimeout);
    if (!ok) ADD_FAILURE() << recording_id << " stops at " << rectest::iso(stop) << ", answered " << answered;
    return ok;
  }

  rectest::ScratchDir dir_;
  std::string mount_, state_;
  std::vector<std::string> args_;
  rectest::ScriptedStorageService storage_;
  rectest::EventSender sender_;
  IndexerdDaemon daemon_;
  bool library_ = false;
  int markers_ = 0;
};

TEST_F(IndexerdCrashTest, KilledAtRandomPointsItsIndexIsWhatTheMetafilesSay) {
  const guint32 seed = seed_of_run();
  std::printf("indexerd crash: seed %u (RECTEST_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  std::mt19937 random(seed);

  // The first life: the storage is announced and opened, and the library
  // can write on it. A temporary file of an earlier run's killed write of
  // the recording path waits in the state directory.
  dir_.write("state/" + std::string(kStorage) + ".path.Xy12Z9", "/elsewhere\n");
  ASSERT_TRUE(daemon_.start(args_));
  g_autoptr(GError) error = nullptr;
  library_ = rec_indexer_init("recindexer-indexerd-crash", &error) != FALSE;
  ASSERT_TRUE(library_) << (error ? error->message : "");
  const size_t mark = daemon_.event_count();
  sender_.storage(kStorage, mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", kStorage, mark));
  ASSERT_TRUE(rectest::wait_for([] { return rec_indexer_database_ready(kStorage) && rec_indexer_is_writable(kStorage); }));

  GTimeVal base = rectest::whole_seconds_ago(30 * 24 * 3600);
  Recorder recorder(seed, base);
  recorder.step();  // the first recording, by which the tests see the storage open
  ASSERT_FALSE(recorder.recording_ids().empty());
  const std::string first = recorder.recording_ids().front();
  ASSERT_TRUE(storage_open(first));
  daemon_.kill();
  recorder.start();

  // Where a kill lands: right after the spawn (anywhere in the start), once
  // the daemon owns its name (reconciling, then ingesting), or once it
  // answers for the storage (ingesting).
  enum Moment { kAfterSpawn, kOnceUp, kOnceOpen, kMoments };
  const char *const moment_names[] = {"after the spawn", "once up", "once the storage is open"};
  int kills_at[kMoments] = {};
  std::uniform_int_distribution<int> moment(0, kMoments - 1);
  // Delays from a few microseconds to 32 ms, evenly spread over their magnitudes.
  std::uniform_int_distribution<int> magnitude(2, 15);
  const std::string db = state_ + "/" + kStorage + ".db";
  const std::string copy = dir_.file("copy.db");
  int checkpoints = 0;

  const auto began = std::chrono::steady_clock::now();
  int kills = 0;
  while (kills < kKills && std::chrono::steady_clock::now() - began < kTimeBound) {
    ASSERT_TRUE(daemon_.spawn(args_));
    recorder.allow(kStepsPerLife);
    const auto at = static_cast<Moment>(moment(random));
    if (at != kAfterSpawn) {
      ASSERT_TRUE(daemon_.wait_up(kUpTimeout)) << "the daemon did not come back up after kill " << kills;
    }
    if (at == kOnceOpen) {
      ASSERT_TRUE(storage_open(first)) << "the storage did not come back after kill " << kills;
    }
    const int delay_us = std::uniform_int_distribution<int>(0, (1 << magnitude(random)) - 1)(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));  // the fault's moment, not a wait
    daemon_.kill();
    ++kills;
    ++kills_at[at];

    ASSERT_FALSE(g_file_test((db + ".corrupt").c_str(), G_FILE_TEST_EXISTS))
        << "a start found the database damaged, before kill " << kills;
    const std::string litter = unexpected_state_files();
    ASSERT_EQ(litter, "") << "after kill " << kills;
    if (kills % kDatabaseCheckEvery == 0) {
      const std::string problem = database_problem(db, copy);
      ASSERT_EQ(problem, "") << "the database after kill " << kills;
    }
    if (kills % kCheckpointEvery == 0) {
      // Nothing is written, nor on its way, while the daemon comes up: once
      // it answers for the storage, its index is the metafiles'.
      recorder.quiesce();
      events_routed();
      ASSERT_TRUE(daemon_.start(args_)) << "after kill " << kills;
      ASSERT_TRUE(storage_open(first)) << "after kill " << kills;
      std::string report;
      ASSERT_EQ(differences(recorder, &report), 0u) << "after kill " << kills << ":\n" << report;
      // So it is once the recording in progress has ended live.
      const std::string ended = recorder.finish();
      ASSERT_TRUE(stopped_in_index(ended, recorder.last_stop())) << "after kill " << kills;
      ASSERT_EQ(differences(recorder, &report), 0u) << "after kill " << kills << " and live ingest:\n" << report;
      ++checkpoints;
      daemon_.kill();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  recorder.stop();

  // While the daemon is down a recording begins: only its metafile tells of
  // it, still without its trigger data, which the library writes with the
  // next rewrite. The rest of its life reaches the index by its events.
  recorder.begin();
  events_routed();
  ASSERT_TRUE(daemon_.start(args_));
  ASSERT_TRUE(storage_open(first));
  const std::string last = recorder.leave_open();
  ASSERT_TRUE(rectest::wait_for(
      [&] {
        return rectest::rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                          g_variant_new("(ssss)", last.c_str(), kStorage, "1970-01-01T00:00:00Z",
                                                        "2100-01-01T00:00:00Z")))
                   .size() == 2;
      },
      kUpTimeout));
  std::string report;
  EXPECT_EQ(differences(recorder, &report), 0u) << report;
  EXPECT_EQ(database_problem(db, copy), "");

  std::printf("indexerd crash: %d kills in %.1f s (%d %s, %d %s, %d %s), %d checkpoints; %zu recordings, %zu blocks,"
              " %d recorder steps\n",
              kills, seconds, kills_at[kAfterSpawn], moment_names[kAfterSpawn], kills_at[kOnceUp],
              moment_names[kOnceUp], kills_at[kOnceOpen], moment_names[kOnceOpen], checkpoints,
              recorder.recording_ids().size(), recorder.blocks(), recorder.steps());
  if (kills < kKills) {
    EXPECT_GE(kills, kMinKills) << "the time bound came first";
  }
}

}  // namespace
