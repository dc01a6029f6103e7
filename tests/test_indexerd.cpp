// The indexer database service as a child process on the private bus, with
// the library (through its exported API) as recorder and player: what the
// methods answer after a recorder's events, retention and removal as a
// recorder sees them, a crash and a lost database, and hostile input.
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recindexer-navigation.h"
#include "recindexer.h"
#include "support/indexerd_daemon.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/time_ago.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;
using rectest::rows;
using rectest::texts;
using rectest::VariantPtr;

// Replies are compared as strings, so the expected text must come from the same GLib formatting: a
// fraction of six digits appears when tv_usec is not zero and is left out when it is. The cast is
// there because the GLib function takes a non-const pointer. The returned string is built before
// g_autofree releases the C text.
std::string iso(const GTimeVal &t) {
  g_autofree gchar *text = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return text;
}

// Moves by whole seconds and keeps tv_usec, so a base with a fraction gives the same fraction at
// each offset. Negative offsets work too and are used for starts in the past.
GTimeVal at(const GTimeVal &base, glong seconds) {
  GTimeVal t = base;
  t.tv_sec += seconds;
  return t;
}

// The player takes its times as microseconds since the epoch. Seconds are widened to 64 bits
// before the multiplication, as a 32-bit glong would overflow there.
std::string micros(const GTimeVal &t) {
  return std::to_string(static_cast<gint64>(t.tv_sec) * G_USEC_PER_SEC + t.tv_usec);
}

// Returns -1 for a file that cannot be read with stat, which the retention test uses as its sign
// that a file is gone. An existing empty file gives 0, so the two cases stay apart.
gint64 file_size(const std::string &path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? static_cast<gint64>(st.st_size) : -1;
}

// The counters are atomic so that the callback may run on another thread than the one polling
// them.
struct Stops {
  std::atomic<int> immediate{0};
  std::atomic<int> other{0};
};

// g_strcmp0 accepts a null reason, which then counts under other.
void on_stop(RecordingEntry *, const gchar *reason, gpointer data) {
  auto *stops = static_cast<Stops *>(data);
  if (g_strcmp0(reason, "immediate") == 0) stops->immediate++;
  else stops->other++;
}

// A stopped recording of 2024-03-01 10:00 to 10:01 with one closed block
// (media_bytes of media), written below mount as the library writes it;
// the block's metafile text.
std::string write_recording(rectest::ScratchDir &dir, const std::string &mount, const std::string &rec,
                            const std::string &block_id, size_t media_bytes) {
  // mount is relative to the scratch directory here, for example "disk1", because dir.write takes
  // relative names. The date and hour directories are fixed to match the start time in the
  // metafiles.
  const std::string base = mount + "/20240301/10/" + rec;
  // The group element holds a single blank, and a test that indexes this file expects an empty
  // group in the reply. The values tt, ev, ty and src all differ, so a field that ends up in the
  // wrong place shows.
  dir.write(base + "/recording.xml",
            "<Recording RecordingToken=\"" + rec + "\" ><RecordingGroup> </RecordingGroup><SourceToken>src"
            "</SourceToken><StartTime>2024-03-01T10:00:00Z</StartTime><StopTime>2024-03-01T10:01:00Z</StopTime>"
            "<Content></Content><Application>QuorCamera</Application><CustomAttributes>  <TriggerTrigger>tt"
            "</TriggerTrigger>  <TriggerName>ev</TriggerName>  <TriggerType>ty</TriggerType></CustomAttributes>"
            "</Recording>");
  // The caller gets this text back because a block's indexed size counts the metafile as well as
  // the media: 500 bytes of media give 500 plus the length of this string.
  const std::string block_xml = "<RecordingBlock RecordingBlockToken=\"" + block_id + "\" ><RecordingToken>" + rec +
                                "</RecordingToken><StartTime>2024-03-01T10:00:00Z</StartTime><StopTime>"
                                "2024-03-01T10:01:00Z</StopTime><Status>Complete</Status></RecordingBlock>";
  dir.write(base + "/20240301_10/" + block_id + ".xml", block_xml);
  // The content is filler. Its length is what the tests check.
  dir.write(base + "/20240301_10/" + block_id + ".mkv", std::string(media_bytes, 'm'));
  return block_xml;
}

// Holds one storage, disk1, and one state directory per test. A test starts the daemon first and
// then either start_library, for real recordings, or sender_.storage, when it sends the events by
// hand.
class IndexerdTest : public ::testing::Test {
 protected:
  // The mount directory has to exist before disk1 is announced as usable. The storage service
  // starts before the daemon and the library, so both find it on the bus. A failed assertion here
  // makes gtest skip the test body.
  void SetUp() override {
    mount_ = dir_.file("disk1");
    state_ = dir_.file("state");
    g_mkdir_with_parents(mount_.c_str(), 0755);
    ASSERT_TRUE(storage_.start());
  }

  // The library is cleaned up while the daemon and the storage service still run, and the storage
  // service goes last. library_ is false in tests that never initialised the library, and cleanup
  // is then left out.
  void TearDown() override {
    if (library_) {
      EXPECT_TRUE(rec_indexer_cleanup());
    }
    daemon_.kill();
    storage_.stop();
  }

  // The daemon with its state directory and extra flags.
  bool start_daemon(std::vector<std::string> extra = {}) {
    // The state directory is the same at each start, so a second start_daemon in one test opens
    // the database the first one left. Deletions still come with an interval of 0, as the
    // retention tests show, so that value does not turn retention off.
    std::vector<std::string> args{"--state-dir", state_, "--retention-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return daemon_.start(args);
  }

  // The library, with disk1 usable and its database ready.
  bool start_library() {
    g_autoptr(GError) error = nullptr;
    // The flag is set before the storage is announced, so TearDown still cleans the library up
    // when the announcement fails.
    library_ = rec_indexer_init("recindexer-indexerd-tests", &error) != FALSE;
    if (!library_) return false;
    return announce_storage();
  }

  // Reports disk1 until both the library and the daemon have it.
  bool announce_storage() {
    // The mark is taken before the announcement. Taken after it, a quick status event could
    // already lie behind the mark and the wait would miss it.
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount_);
    if (!daemon_.wait_status("Active", "disk1", mark)) return false;
    // The daemon's status says nothing about the library's own view, which follows from events it
    // receives separately. A recording begun before both conditions hold could be refused.
    return rectest::wait_for([] { return rec_indexer_database_ready("disk1") && rec_indexer_is_writable("disk1"); });
  }

  // The recording's information once the daemon has its stop time (or
  // just has it, when stop is null).
  VariantPtr indexed(const std::string &recording_id, const GTimeVal *stop) {
    // Field 2 of the reply is the stop time. A recording can be indexed before its stop event has
    // been handled, so waiting for the stop is the way to know that ingest has come that far. On a
    // timeout the last reply is returned as it is, null if there was none.
    VariantPtr info;
    rectest::wait_for([&] {
      info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", recording_id.c_str(), "disk1"));
      return info && (!stop || texts(info.get())[2] == iso(*stop));
    });
    return info;
  }

  // A closed block with a media file of media_bytes.
  std::string block(RecordingEntry *entry, const GTimeVal &start, const GTimeVal &stop, size_t media_bytes) {
    // The steps follow a recorder: get an identifier, ask for the file name, write the media, then
    // set the stop time. The media must be in place before the block is closed, because its size
    // is counted at that point. EXPECT is used since gtest's ASSERT needs a function that returns
    // void, and a failed identifier gives an empty string.
    g_autofree gchar *id = rec_indexer_get_new_recording_block(entry, &start);
    EXPECT_NE(id, nullptr);
    if (!id) return "";
    g_autofree gchar *name = rec_indexer_get_recording_block_filename(entry, id);
    EXPECT_TRUE(g_file_set_contents((std::string(name) + ".mkv").c_str(), std::string(media_bytes, 'm').c_str(),
                                    static_cast<gssize>(media_bytes), nullptr));
    EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, id, &stop));
    // Kept so that a test can still name the files after the block has been deleted and the
    // library may no longer know it.
    stems_[id] = name;
    return id;
  }

  // The block's file name without extension.
  std::string block_file(const std::string &block_id) { return stems_[block_id]; }

  // A null metafile name gives an empty string: rfind then finds no slash and substr returns the
  // whole empty text.
  std::string recording_dir(RecordingEntry *entry) {
    g_autofree gchar *metafile = rec_indexer_get_recording_metafile_filename(entry);
    std::string m = metafile ? metafile : "";
    return m.substr(0, m.rfind('/'));
  }

  // Runs the player process with args, reporting disk1 until it has it;
  // its output lines.
  std::vector<std::string> run_player(const std::vector<std::string> &args) {
    // argv borrows its pointers from args, which the caller keeps alive through the spawn. The
    // list must end with a null pointer.
    std::vector<const gchar *> argv{RECTEST_INDEXERD_PLAYER};
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError *error = nullptr;
    GSubprocess *player = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    EXPECT_NE(player, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (!player) return {};
    rectest::Notifier notifier;
    std::string output;
    bool done = false;
    // g_subprocess_communicate_utf8 blocks until the player exits, so it runs on a thread of its
    // own and leaves this one free to repeat the storage announcement. The result and the done
    // flag are changed together inside update, so the waiting side cannot see one without the
    // other.
    std::thread reader([&] {
      gchar *text = nullptr;
      g_subprocess_communicate_utf8(player, nullptr, nullptr, &text, nullptr, nullptr);
      notifier.update([&] {
        output = text ? text : "";
        done = true;
      });
      g_free(text);
    });
    // The player starts at its own pace and would miss a single announcement sent before it
    // listens. Each round announces disk1 again and then waits up to 100 ms for the end, for 60 s
    // at most.
    rectest::wait_for([&] {
      sender_.storage("disk1", mount_);
      return notifier.wait_until([&] { return done; }, std::chrono::milliseconds(100));
    }, std::chrono::seconds(60));
    // The thread uses output, done and notifier by reference, so it must have ended before they
    // are read without the notifier and before this function returns.
    reader.join();
    // The exit status may be asked for only after a normal exit, hence the order of the two
    // conditions.
    EXPECT_TRUE(g_subprocess_get_if_exited(player) && g_subprocess_get_exit_status(player) == 0);
    g_object_unref(player);
    std::vector<std::string> lines;
    g_auto(GStrv) pieces = g_strsplit(output.c_str(), "\n", -1);
    // Splitting at newlines leaves an empty piece after the last one. Empty pieces are dropped so
    // that the result compares directly with a list of expected lines.
    for (gchar **p = pieces; *p; ++p)
      if (**p) lines.emplace_back(*p);
    return lines;
  }

  // Members are destroyed in reverse order, so the scratch directory, declared first, is removed
  // after the daemon and the storage service objects are gone.
  rectest::ScratchDir dir_;
  std::string mount_, state_;
  rectest::ScriptedStorageService storage_;
  rectest::EventSender sender_;
  IndexerdDaemon daemon_;
  // True once rec_indexer_init has succeeded, which means that TearDown owes a cleanup.
  bool library_ = false;
  std::map<std::string, std::string> stems_;  // block id -> file name without extension
};

// Follows one recording of three blocks through each query method, then has a second process ask
// the same things through the library. In seconds after t0 the blocks are [0, 60), [60, 120) and
// [150, 210), so 180 s are recorded in a span of 210 s.
TEST_F(IndexerdTest, RecorderRoadIsAnsweredAsTheMetafilesSay) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_library());

  GTimeVal t0;
  g_get_current_time(&t0);
  t0.tv_sec -= 3600;
  // A quarter of a second makes sure the fraction survives the metafiles, the events and the
  // database. With zero, a lost fraction would go unnoticed.
  t0.tv_usec = 250000;
  RecordingEntry *rec = rec_indexer_new_recording_with_group("g1", nullptr, "disk1", &t0);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec_indexer_add_source(rec, "camera-1"));
  ASSERT_TRUE(rec_indexer_add_trigger_data(rec, "motion", "trigger-a", "continuous"));
  ASSERT_TRUE(rec_indexer_add_video_stream_properties(rec, "h264", 1920, 1080, 30000, 1001));
  // Three blocks with a 30 s gap before the last.
  const std::string b0 = block(rec, t0, at(t0, 60), 1000);
  const std::string b1 = block(rec, at(t0, 60), at(t0, 120), 3000);
  const std::string b2 = block(rec, at(t0, 150), at(t0, 210), 5000);
  const GTimeVal stop = at(t0, 210);
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(rec, &stop));
  g_autofree gchar *rec_id_text = nullptr;
  g_object_get(rec, "recording_id", &rec_id_text, nullptr);
  const std::string rec_id = rec_id_text ? rec_id_text : "";
  ASSERT_FALSE(rec_id.empty());

  // Waiting for the stop time also covers the block events, which the recorder sent before it.
  VariantPtr info = indexed(rec_id, &stop);
  ASSERT_TRUE(info);
  // The service reports paths relative to the mount, so the mount and the slash after it are cut
  // off.
  const std::string base = recording_dir(rec).substr(mount_.size() + 1);
  // The trigger fields come back in another order than they were given:
  // rec_indexer_add_trigger_data took "motion", "trigger-a", "continuous", and the reply has
  // "trigger-a", "motion", then the source and last "continuous".
  EXPECT_EQ(texts(info.get()), (std::vector<std::string>{"disk1", iso(t0), iso(stop), base, rec_id, "g1",
                                                         "trigger-a", "motion", "camera-1", "continuous"}));
  // The disk argument is empty, so the group is looked up without naming a storage.
  VariantPtr group = daemon_.call("GetRecordingGroupInformation", g_variant_new("(ss)", "g1", ""));
  ASSERT_TRUE(group);
  EXPECT_EQ(texts(group.get())[4], rec_id);

  // Every block with its times, path and the size of its two files.
  auto all = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                               g_variant_new("(ssss)", rec_id.c_str(), "disk1", iso(t0).c_str(), iso(stop).c_str())));
  ASSERT_EQ(all.size(), 3u);
  const std::string ids[] = {b0, b1, b2};
  const GTimeVal starts[] = {t0, at(t0, 60), at(t0, 150)}, stops[] = {at(t0, 60), at(t0, 120), at(t0, 210)};
  for (size_t i = 0; i < 3; ++i) {
    const GTimeVal &s = starts[i], &e = stops[i];
    const std::string stem = block_file(ids[i]);
    // A block's path is relative to its recording's directory and has no extension. Mount, slash,
    // base and slash are cut from the full stem, which leaves the hour directory and the block
    // name.
    const std::string path = stem.substr(mount_.size() + 1 + base.size() + 1);
    const gint64 size = file_size(stem + ".mkv") + file_size(stem + ".xml");
    EXPECT_EQ(all[i], (std::vector<std::string>{"disk1", iso(s), iso(e), path, ids[i], std::to_string(size), rec_id}));
  }
  // A short range finds only the block it lies in.
  auto one = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                               g_variant_new("(ssss)", rec_id.c_str(), "disk1", iso(at(t0, 90)).c_str(),
                                             iso(at(t0, 100)).c_str())));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][4], b1);
  // Group blocks that end after a time, in order, limited to the count asked.
  auto after = rows(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                                 g_variant_new("(sssu)", "g1", "disk1", iso(at(t0, 60)).c_str(), 20u)));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0][1], b1);
  EXPECT_EQ(after[0][3], rec_id);
  EXPECT_EQ(after[0][4], base);
  EXPECT_EQ(after[1][1], b2);
  // All three blocks stop after t0, so the single row comes from the limit alone.
  EXPECT_EQ(rows(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                              g_variant_new("(sssu)", "g1", "disk1", iso(t0).c_str(), 1u)))
                .size(),
            1u);

  // The relative line counts recorded time: a time in the gap maps to the
  // gap's start, and back into the block that holds it.
  VariantPtr rel = daemon_.call("GetRecordingGroupRelativeTimeFromUTC",
                                g_variant_new("(ssss)", "g1", "", iso(at(t0, 130)).c_str(), iso(at(t0, 180)).c_str()));
  ASSERT_TRUE(rel);
  gint64 fs, ts;
  gint32 fu, tu;
  g_variant_get(rel.get(), "(xixi)", &fs, &fu, &ts, &tu);
  EXPECT_EQ(fs, 120);
  EXPECT_EQ(fu, 0);
  EXPECT_EQ(ts, 150);
  EXPECT_EQ(tu, 0);
  // The first two blocks supply 120 of the 130 recorded seconds. The other 10 fall in the block
  // that starts at 150 s, which gives 160. The pair -1, -1 means no end time and comes back as an
  // empty string.
  VariantPtr utc = daemon_.call("GetRecordingGroupUTCFromRelativeTime",
                                g_variant_new("(ssxixi)", "g1", "", G_GINT64_CONSTANT(130), 0, G_GINT64_CONSTANT(-1), -1));
  ASSERT_TRUE(utc);
  EXPECT_EQ(texts(utc.get()), (std::vector<std::string>{iso(at(t0, 160)), ""}));
  // From 30 to 90 s covers half of each of the first two blocks, so the estimate is half of the
  // two sizes together. The tolerance of one byte allows for rounding.
  VariantPtr size = daemon_.call("GetRecordingEstimatedSizeByRange",
                                 g_variant_new("(ssss)", "disk1", rec_id.c_str(), iso(at(t0, 30)).c_str(),
                                               iso(at(t0, 90)).c_str()));
  ASSERT_TRUE(size);
  gint64 bytes = 0;
  g_variant_get(size.get(), "(x)", &bytes);
  const gint64 s0 = std::stoll(all[0][5]), s1 = std::stoll(all[1][5]);
  EXPECT_NEAR(static_cast<double>(bytes), (s0 + s1) / 2.0, 1.0);

  // A player process walks the group, converts and sizes through the library.
  const std::vector<std::string> out = run_player(
      {"g1", "disk1", rec_id, micros(at(t0, 70)), micros(at(t0, 60)), micros(at(t0, 200)), micros(at(t0, 90))});
  EXPECT_EQ(out, (std::vector<std::string>{"ready 1", "first " + b1 + " 10000000", "next " + b2, "relative 60 170",
                                           "utc " + iso(at(t0, 60)) + " " + iso(at(t0, 200)),
                                           "size " + std::to_string(static_cast<gint64>(s1 / 2.0 + 0.5)),
                                           "done"}));
  g_object_unref(rec);

  // A clean stop says Paused.
  const size_t mark = daemon_.event_count();
  // An exit status of 0 tells an orderly end from a crash. The mark was taken first because the
  // Paused event is sent while the daemon is stopping.
  EXPECT_EQ(daemon_.terminate(), 0);
  EXPECT_TRUE(daemon_.wait_status("Paused", "", mark));
}

TEST_F(IndexerdTest, RetentionAndRemovalReachTheRecorder) {
  // Each block is 1000 bytes of media and its metafile (under 300 bytes):
  // two fit, three do not.
  ASSERT_TRUE(start_daemon({"--max-bytes", "3000"}));
  ASSERT_TRUE(start_library());
  GTimeVal t0 = rectest::whole_seconds_ago(7200);

  RecordingEntry *a = rec_indexer_new_recording(nullptr, "disk1", &t0);
  ASSERT_NE(a, nullptr);
  Stops stops_a;
  ASSERT_NE(rec_indexer_add_recording_entry_stop_recording_callback(a, on_stop, &stops_a, nullptr), 0u);
  ASSERT_TRUE(rec_indexer_add_trigger_data(a, "motion", "t", "type"));
  g_autofree gchar *a_id = nullptr;
  g_object_get(a, "recording_id", &a_id, nullptr);
  const std::string a0 = block(a, t0, at(t0, 60), 1000);
  const std::string a1 = block(a, at(t0, 60), at(t0, 120), 1000);
  const GTimeVal a_stop = at(t0, 120);
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(a, &a_stop));
  ASSERT_TRUE(indexed(a_id, &a_stop));

  RecordingEntry *b = rec_indexer_new_recording_with_group("g2", nullptr, "disk1", &a_stop);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(rec_indexer_add_trigger_data(b, "motion", "t", "type"));
  g_autofree gchar *b_id = nullptr;
  g_object_get(b, "recording_id", &b_id, nullptr);
  const std::string b0 = block(b, at(t0, 120), at(t0, 180), 1000);
  // The third closed block takes the oldest away; the stopped recording
  // without blocks goes with it, and its recorder is told to stop.
  const std::string b1 = block(b, at(t0, 180), at(t0, 240), 1000);
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", a0));
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", a1));
  ASSERT_TRUE(daemon_.wait_event("DeletedRecording", a_id));
  for (const auto &e : daemon_.events()) {
    if (e.name != "DeletedRecordingBlock") continue;
    if (e.block_id == a0) {
      EXPECT_EQ(e.new_start, iso(at(t0, 60)));
    }
    if (e.block_id == a1) {
      EXPECT_FALSE(e.has_new_start);
    }
  }
  EXPECT_TRUE(rectest::wait_for([&] { return stops_a.immediate.load() == 1; }));
  EXPECT_EQ(file_size(block_file(a0) + ".mkv"), -1);
  EXPECT_EQ(file_size(block_file(a0) + ".xml"), -1);
  EXPECT_FALSE(g_file_test(recording_dir(a).c_str(), G_FILE_TEST_EXISTS));
  std::string error_name;
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", a_id, ""), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  // The recording that is still written keeps both its blocks.
  EXPECT_GT(file_size(block_file(b0) + ".mkv"), 0);
  EXPECT_GT(file_size(block_file(b1) + ".mkv"), 0);

  // The next closed block trims the written recording: in the index its
  // start moves to its next block (a group member is not cached by the
  // library, so only the index tells).
  const size_t before_b2 = daemon_.event_count();
  block(b, at(t0, 240), at(t0, 300), 1000);
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", b0, before_b2));
  VariantPtr b_info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", b_id, ""));
  ASSERT_TRUE(b_info);
  EXPECT_EQ(texts(b_info.get())[1], iso(at(t0, 180)));
  // So it does after a rebuild from the metafiles, which still say t0 + 120.
  ASSERT_EQ(daemon_.terminate(), 0);
  ASSERT_TRUE(start_daemon({"--max-bytes", "3000", "--reindex", "disk1"}));
  ASSERT_TRUE(rectest::wait_for([&] {
    b_info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", b_id, ""));
    return b_info != nullptr;
  }));
  EXPECT_EQ(texts(b_info.get())[1], iso(at(t0, 180)));

  // Removal through the library: rows, files and directory go, the
  // deletion events follow, and the empty group goes too.
  const std::string b_dir = recording_dir(b);
  ASSERT_TRUE(g_file_test(b_dir.c_str(), G_FILE_TEST_IS_DIR));
  g_autoptr(GError) error = nullptr;
  // The library's proxy follows the restarted service once its main
  // context has run.
  ASSERT_TRUE(rectest::run_until(nullptr, [&] {
    g_clear_error(&error);
    return rec_indexer_recording_remove(b_id, &error) != FALSE;
  })) << (error ? error->message : "");
  EXPECT_TRUE(daemon_.wait_event("DeletedRecording", b_id));
  EXPECT_TRUE(daemon_.wait_event("DeletedRecordingGroup", "g2"));
  EXPECT_FALSE(g_file_test(b_dir.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", b_id, "disk1"), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  EXPECT_FALSE(rec_indexer_recording_remove(b_id, &error));
  // The identity file and the storage's root stay.
  EXPECT_TRUE(g_file_test((mount_ + "/.recindexer-identity").c_str(), G_FILE_TEST_IS_REGULAR));
  g_object_unref(a);
  g_object_unref(b);
}

// Breaks the daemon or its database in three ways and compares the same ten blocks after each. The
// metafiles are what carries the recording over, since the library goes on writing them while no
// daemon runs.
TEST_F(IndexerdTest, KilledDuringIngestOrWithoutItsDatabaseLosesNothing) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_library());
  GTimeVal t0;
  g_get_current_time(&t0);
  t0.tv_sec -= 3600;
  RecordingEntry *rec = rec_indexer_new_recording(nullptr, "disk1", &t0);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec_indexer_add_trigger_data(rec, "motion", "t", "type"));
  g_autofree gchar *id = nullptr;
  g_object_get(rec, "recording_id", &id, nullptr);
  std::vector<std::string> blocks;
  // Each block lasts 10 s and has its own media size, from 100 to 109 bytes over both loops, so
  // rows that swap sizes or times are noticed.
  for (int i = 0; i < 5; ++i) blocks.push_back(block(rec, at(t0, 10 * i), at(t0, 10 * i + 10), 100 + i));
  // Killed while the events are on their way; more come while it is down.
  daemon_.kill();
  for (int i = 5; i < 10; ++i) blocks.push_back(block(rec, at(t0, 10 * i), at(t0, 10 * i + 10), 100 + i));
  const GTimeVal stop = at(t0, 100);
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(rec, &stop));

  // Compares identifier, start, stop and size of each block with what was recorded. An ASSERT
  // inside the lambda returns from the lambda and not from the test, so the later stages still run
  // after a failure.
  auto check = [&] {
    ASSERT_TRUE(indexed(id, &stop));
    auto all = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                 g_variant_new("(ssss)", id, "disk1", iso(t0).c_str(), iso(stop).c_str())));
    ASSERT_EQ(all.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(all[i][4], blocks[i]);
      EXPECT_EQ(all[i][1], iso(at(t0, 10 * static_cast<glong>(i))));
      EXPECT_EQ(all[i][2], iso(at(t0, 10 * static_cast<glong>(i) + 10)));
      const std::string stem = block_file(blocks[i]);
      EXPECT_EQ(all[i][5], std::to_string(file_size(stem + ".mkv") + file_size(stem + ".xml")));
    }
  };
  // The restart finds the storage again and reconciles it from its metafiles.
  ASSERT_TRUE(start_daemon());
  check();
  // A lost database is rebuilt.
  ASSERT_EQ(daemon_.terminate(), 0);
  // The daemon is stopped first so that no process has the database open. SQLite's write-ahead log
  // and shared-memory file go with it, as they belong to the database that is being removed.
  for (const char *suffix : {".db", ".db-wal", ".db-shm"}) g_remove((state_ + "/disk1" + suffix).c_str());
  ASSERT_TRUE(start_daemon());
  check();
  // So is one that is not a database.
  ASSERT_EQ(daemon_.terminate(), 0);
  // 8192 bytes of the same letter do not have SQLite's file header, so opening this as a database
  // has to fail. The companion files are removed so that this file alone decides the outcome.
  ASSERT_TRUE(g_file_set_contents((state_ + "/disk1.db").c_str(), std::string(8192, 'x').c_str(), 8192, nullptr));
  for (const char *suffix : {".db-wal", ".db-shm"}) g_remove((state_ + "/disk1" + suffix).c_str());
  ASSERT_TRUE(start_daemon());
  check();
  g_object_unref(rec);
}

// The same disk identifier first stands for one volume, then for another, then for the first
// again. The identity file in the volume's root tells them apart.
TEST_F(IndexerdTest, ForeignVolumeIsIndexedAfreshFromItsMetafiles) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_library());
  GTimeVal t0;
  g_get_current_time(&t0);
  t0.tv_sec -= 3600;
  RecordingEntry *rec = rec_indexer_new_recording(nullptr, "disk1", &t0);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec_indexer_add_trigger_data(rec, "motion", "t", "type"));
  g_autofree gchar *id = nullptr;
  g_object_get(rec, "recording_id", &id, nullptr);
  const std::string b0 = block(rec, t0, at(t0, 10), 100);
  const GTimeVal stop = at(t0, 10);
  ASSERT_TRUE(rec_indexer_set_recording_stop_time(rec, &stop));
  ASSERT_TRUE(indexed(id, &stop));
  ASSERT_EQ(daemon_.terminate(), 0);

  // Another card in the slot, with its own identity and recordings: the
  // old rows must not answer for it, and its identity stays.
  const std::string other = dir_.file("disk1-other");
  dir_.write("disk1-other/.recindexer-identity", "another-card\n");
  const std::string foreign = "20240301_100000_AAAA_020000ABCDEF";
  write_recording(dir_, "disk1-other", foreign, "20240301_100000_BBBB", 100);
  ASSERT_TRUE(start_daemon());
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", other);
  // Polls for the foreign recording first, since the status could be Active for the old volume
  // before the change is handled. The status is checked afterwards from the mark taken before the
  // announcement.
  ASSERT_TRUE(rectest::wait_for([&] {
    return daemon_.call("GetRecordingInformation", g_variant_new("(ss)", foreign.c_str(), "disk1")) != nullptr;
  }));
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  std::string error_name;
  // A row left over from the first volume would answer here, because both the disk identifier and
  // the recording identifier are the same as before.
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", id, "disk1"), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  EXPECT_EQ(dir_.read("disk1-other/.recindexer-identity"), "another-card\n");

  // The first card back: indexed afresh from its metafiles.
  const size_t back = daemon_.event_count();
  sender_.storage("disk1", mount_);
  // The wait starts at its own mark, since the earlier Active event for the other volume would
  // otherwise satisfy it at once.
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", back));
  EXPECT_TRUE(indexed(id, &stop));
  g_object_unref(rec);
}

// Sends one valid recording, a row of malformed events and then a valid stop, and after that a
// table of bad method calls. Rows, files and further answers are all checked against the state the
// valid events alone would leave.
TEST_F(IndexerdTest, HostileCallsAndEventsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(start_daemon());
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  // This file lies beside the mount and not below it. If a path with .. in it were followed for a
  // deletion, its content would show it.
  dir_.write("outside/canary", "keep");
  const std::string huge(100000, 'x');
  const std::string start = "2024-03-01T10:00:00Z";

  using Pairs = std::vector<std::pair<std::string, const char *>>;
  // The pairs hold borrowed pointers, so the strings behind them, such as huge and start, must
  // live until the events are sent. With each other field valid, a refusal comes down to the one
  // that was changed.
  auto create = [&](const char *id, const char *path, const char *time, const char *disk = "disk1") {
    return Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", id},
                 {"DiskID", disk},          {"RecordingGroupId", ""},         {"Source", " "},
                 {"TriggerName", "e"},      {"TriggerTrigger", "t"},          {"TriggerType", "y"},
                 {"RecordingPath", path},   {"StartTime", time}};
  };
  // The block belongs to the valid recording, so the refusal has to come from the block's own
  // fields and not from an unknown recording.
  auto new_block = [&](const char *block_id, const char *path, const char *time) {
    return Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "sentinel"},
                 {"RecordingBlockId", block_id}, {"DiskID", "disk1"}, {"StartTime", time},
                 {"RecordingBlockPath", path}};
  };
  auto finish_block = [&](const char *block_id, const char *size, const char *time) {
    return Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                 {"RecordingId", "sentinel"}, {"RecordingBlockId", block_id}, {"StopTime", time},
                 {"FileSize", size}};
  };
  sender_.send(create("sentinel", "20240301/10/sentinel", start.c_str()));
  // The cases differ in how they leave the mount. In "20240301/../../outside" the first .. cancels
  // the date and the second steps out of disk1, which ends at the directory holding the canary
  // even though the path begins like a normal one.
  const Pairs hostile[] = {
      create("../x", "20240301/10/x", start.c_str()),
      create("evil-up", "../../outside", start.c_str()),
      create("evil-abs", "/tmp", start.c_str()),
      create("evil-dots", "20240301/../../outside", start.c_str()),
      create("evil-time", "20240301/10/evil-time", "yesterday"),
      create("evil-disk", "20240301/10/evil-disk", start.c_str(), "../disk1"),
      create(huge.c_str(), "20240301/10/h", start.c_str()),
      create("evil-huge-path", huge.c_str(), start.c_str()),
      create("evil-nul", "20240301/10/evil\x01", start.c_str()),
      create("evil-missing", "20240301/10/evil-missing", nullptr),
      new_block("b-up", "../../../outside/b-up", start.c_str()),
      new_block("b/slash", "20240301_10/b/slash", start.c_str()),
      new_block("b-other", "20240301_10/not-b-other", start.c_str()),
      new_block("b-time", "20240301_10/b-time", "2024-13-45T99:99:99Z"),
      finish_block("b-size", "-5", start.c_str()),
      finish_block("b-size2", "12abc", start.c_str()),
      finish_block("b-size3", "99999999999999999999999", start.c_str()),
  };
  for (const Pairs &p : hostile) sender_.send(p);
  // The last event shows that ingest went on past them all.
  const char *stop = "2024-03-01T10:05:00Z";
  sender_.send({{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                {"RecordingId", "sentinel"}, {"StopTime", stop}});
  // Messages from one sender arrive in order on the bus, so once this stop time can be read, the
  // events sent before it have been handled as well.
  ASSERT_TRUE(rectest::wait_for([&] {
    VariantPtr info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "sentinel", "disk1"));
    return info && texts(info.get())[2] == stop;
  }));
  // The range spans the whole day, so a row from one of the block events would appear here
  // whatever start it had been given.
  EXPECT_TRUE(rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                g_variant_new("(ssss)", "sentinel", "disk1", "2024-03-01T00:00:00Z",
                                              "2024-03-02T00:00:00Z")))
                  .empty());

  struct BadCall {
    const char *method;
    GVariant *parameters;
    const char *error;
  };
  const std::string up = "../x";
  // Three kinds of refusal are told apart. The service's own InvalidArgs is for a value of bad
  // form, NotFound is for a well-formed name without a row, and the D-Bus InvalidArgs is for a
  // wrong signature. The evil names answer NotFound, which also proves that their events left no
  // row.
  BadCall calls[] = {
      {"GetRecordingInformation", g_variant_new("(ss)", "../x", ""), "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingInformation", g_variant_new("(ss)", "a/b", ""), "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingInformation", g_variant_new("(ss)", huge.c_str(), ""), "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingInformation", g_variant_new("(ss)", "sentinel", "../disk1"), "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-up", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-abs", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-dots", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-time", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-huge-path", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "evil-nul", ""), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(ss)", "sentinel", "disk2"), "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingInformation", g_variant_new("(i)", 5), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetRecordingBlocksInformationByRange", g_variant_new("(ssss)", "sentinel", "disk1", "garbage", stop),
       "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingBlocksInformationByRange", g_variant_new("(ssss)", "sentinel", "disk1", stop, start.c_str()),
       "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingGroupBlocksInformationAfterTime", g_variant_new("(sssu)", "g", "", "", 20u),
       "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingGroupBlocksInformationAfterTime", g_variant_new("(sssi)", "g", "", stop, 20),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetRecordingGroupRelativeTimeFromUTC", g_variant_new("(ssss)", "g", "", "bad", ""),
       "com.quor.Indexer.Error.InvalidArgs"},
      {"GetRecordingGroupUTCFromRelativeTime",
       g_variant_new("(ssxixi)", "nogroup", "", G_GINT64_CONSTANT(0), 0, G_GINT64_CONSTANT(0), 0),
       "com.quor.Indexer.Error.NotFound"},
      {"GetRecordingEstimatedSizeByRange", g_variant_new("(ssss)", "disk1", "sentinel", start.c_str(), "x"),
       "com.quor.Indexer.Error.InvalidArgs"},
      {"RemoveRecording", g_variant_new("(s)", "../../outside"), "com.quor.Indexer.Error.InvalidArgs"},
      {"RemoveRecording", g_variant_new("(s)", ""), "com.quor.Indexer.Error.InvalidArgs"},
      {"RemoveRecording", g_variant_new("(s)", "evil-up"), "com.quor.Indexer.Error.NotFound"},
  };
  for (BadCall &c : calls) {
    std::string name, message;
    // The parameters are printed before the call, because a D-Bus call takes over a floating
    // variant and it may be gone afterwards.
    g_autofree gchar *printed = g_variant_print(c.parameters, FALSE);
    EXPECT_FALSE(daemon_.call(c.method, c.parameters, &name, &message)) << c.method << printed;
    EXPECT_EQ(name, c.error) << c.method << printed << ": " << message;
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(dir_.read("outside/canary"), "keep");
  // Still answering, with the rows it had.
  EXPECT_TRUE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "sentinel", "")));
}

// Sends the events for one group with a member on each of two disks. In seconds from the base,
// recA on disk1 has blocks [0, 60) and [60, 120), and recB on disk2 has [30, 90) and [200, 260).
TEST_F(IndexerdTest, GroupOverTwoStoragesCountsOverlapsOnce) {
  ASSERT_TRUE(start_daemon());
  const std::string mount2 = dir_.file("disk2");
  g_mkdir_with_parents(mount2.c_str(), 0755);
  size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  // A fresh mark is needed for each announcement. The status lists all active storages in one
  // string, so disk2 joins disk1 in it.
  mark = daemon_.event_count();
  sender_.storage("disk2", mount2);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1,disk2", mark));

  const gint64 base = G_GINT64_CONSTANT(1709287200);  // 2024-03-01T10:00:00Z
  auto t = [&](int s) {
    GTimeVal v{static_cast<glong>(base + s), 0};
    return iso(v);
  };
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  // The strings for time and path are locals, which is enough because the event is sent before
  // they go out of scope.
  auto member = [&](const char *id, const char *disk, int start) {
    const std::string st = t(start), path = std::string("20240301/10/") + id;
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", id},
                       {"DiskID", disk}, {"RecordingGroupId", "g"}, {"Source", " "}, {"TriggerName", "e"},
                       {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", path.c_str()},
                       {"StartTime", st.c_str()}});
  };
  auto blk = [&](const char *rec, const char *disk, const char *id, int start, int stop) {
    const std::string st = t(start), sp = t(stop), path = std::string("20240301_10/") + id;
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", rec},
                       {"RecordingBlockId", id}, {"DiskID", disk}, {"StartTime", st.c_str()},
                       {"RecordingBlockPath", path.c_str()}});
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", disk},
                       {"RecordingId", rec}, {"RecordingBlockId", id}, {"StopTime", sp.c_str()},
                       {"FileSize", "1000"}});
  };
  // The later member is sent first, so an order by arrival would give a wrong answer where the
  // test expects order by time.
  member("recB", "disk2", 30);
  member("recA", "disk1", 0);
  blk("recA", "disk1", "a0", 0, 60);
  blk("recA", "disk1", "a1", 60, 120);
  blk("recB", "disk2", "b0", 30, 90);
  blk("recB", "disk2", "b1", 200, 260);
  // Replayed events leave the same rows.
  blk("recB", "disk2", "b1", 200, 260);
  member("recA", "disk1", 0);
  const std::string stop = t(120);
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                     {"RecordingId", "recA"}, {"StopTime", stop.c_str()}});
  // recA's stop was the last event sent, so when it is visible the blocks and the repeated events
  // before it have been handled too.
  ASSERT_TRUE(rectest::wait_for([&] {
    VariantPtr a = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "recA", ""));
    return a && texts(a.get())[2] == stop;
  }));
  EXPECT_EQ(rows(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                              g_variant_new("(sssu)", "g", "", t(0).c_str(), 20u)))
                .size(),
            4u);
  // The query names disk2, yet the reply describes recA on disk1: the group is represented by its
  // earliest member, on whichever storage that lies.
  VariantPtr info = daemon_.call("GetRecordingGroupInformation", g_variant_new("(ss)", "g", "disk2"));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get())[0], "disk1");
  EXPECT_EQ(texts(info.get())[4], "recA");
  // The blocks stop at 60, 90, 120 and 260 s, all after 50. With a limit of three the members come
  // interleaved by time as a0, b0, a1, and the block on disk2 is included although the query names
  // disk1.
  auto after = rows(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                                 g_variant_new("(sssu)", "g", "disk1", t(50).c_str(), 3u)));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0][1], "a0");
  EXPECT_EQ(after[1][1], "b0");
  EXPECT_EQ(after[1][0], "disk2");
  EXPECT_EQ(after[2][1], "a1");

  // Recorded time: [0, 120) once although two members overlap, then [200, 260).
  struct Case {
    int utc;
    gint64 relative;
  };
  // Before the first block the result is 0, and after the last it stays at the total of 120 + 60 =
  // 180. In the gap, 150 gives 120. 230 is 30 s into the last stretch, so 120 + 30 = 150. Counting
  // the overlap twice would add 60 s to the later values.
  for (const Case &c : {Case{-10, 0}, Case{0, 0}, Case{100, 100}, Case{150, 120}, Case{230, 150}, Case{300, 180}}) {
    VariantPtr rel = daemon_.call("GetRecordingGroupRelativeTimeFromUTC",
                                  g_variant_new("(ssss)", "g", "", t(c.utc).c_str(), ""));
    ASSERT_TRUE(rel);
    gint64 fs, ts;
    gint32 fu, tu;
    g_variant_get(rel.get(), "(xixi)", &fs, &fu, &ts, &tu);
    EXPECT_EQ(fs, c.relative) << c.utc;
    EXPECT_EQ(fu, 0);
    EXPECT_EQ(ts, -1);  // an empty end stays empty
  }
  // The way back: 130 recorded seconds are the first 120 plus 10 more, which fall at 200 + 10 =
  // 210. The full 180 give the end of the last block, 260.
  for (const Case &c : {Case{0, 0}, Case{100, 100}, Case{210, 130}, Case{260, 180}}) {
    VariantPtr utc = daemon_.call("GetRecordingGroupUTCFromRelativeTime",
                                  g_variant_new("(ssxixi)", "g", "", c.relative, 0, c.relative, 0));
    ASSERT_TRUE(utc);
    EXPECT_EQ(texts(utc.get())[0], t(c.utc)) << c.relative;
  }
}

TEST_F(IndexerdTest, MissedRecorderEventsAreReconciledFromTheMetafiles) {
  ASSERT_TRUE(start_daemon());
  size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));

  // A recording whose events never came, as the library writes it.
  const std::string rec = "20240301_100000_1234_020000ABCDEF";
  const std::string block_id = "20240301_100000_5678";
  const std::string block_xml = write_recording(dir_, "disk1", rec, block_id, 500);
  // The recorders' producer skips two sequence numbers in the stream of one
  // of the events the service subscribes to.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  mark = daemon_.event_count();
  for (guint64 sequence : {G_GUINT64_CONSTANT(1), G_GUINT64_CONSTANT(4)}) {
    GVariant *event = g_variant_new_parsed("('Recording', 'NewRecordingBlock', '', '', %s, uint64 4242, %t, "
                                           "[('Category', '', 'Recording'), ('EventName', '', 'NewRecordingBlock'),"
                                           " ('DiskID', '', 'disk1')], '')",
                                           "LIB_INDEXER", sequence);
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                              event, nullptr));
  }
  // Reconciled while the service keeps answering: no pause.
  VariantPtr info;
  ASSERT_TRUE(rectest::wait_for([&] {
    info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", rec.c_str(), ""));
    return info != nullptr;
  }));
  for (const rectest::PublishedEvent &e : daemon_.events())
    EXPECT_FALSE(e.name == "Status" && e.status == "Paused");
  EXPECT_EQ(texts(info.get()),
            (std::vector<std::string>{"disk1", "2024-03-01T10:00:00Z", "2024-03-01T10:01:00Z", "20240301/10/" + rec,
                                      rec, "", "tt", "ev", "src", "ty"}));
  auto blocks = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                  g_variant_new("(ssss)", rec.c_str(), "disk1", "2024-03-01T10:00:00Z",
                                                "2024-03-01T10:01:00Z")));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (std::vector<std::string>{"disk1", "2024-03-01T10:00:00Z", "2024-03-01T10:01:00Z",
                                                 "20240301_10/" + block_id, block_id,
                                                 std::to_string(500 + block_xml.size()), rec}));
}

// Three starts on the same volume show what a plain start, a reindex and an age limit each do with
// recordings that no event announced. The storage comes from a flag or the configuration file and
// not from an event.
TEST_F(IndexerdTest, ReindexFlagAndConfiguredRetention) {
  const std::string storage = "--storage=disk1=" + mount_;
  ASSERT_TRUE(start_daemon({storage}));
  // The first run has to finish with the empty volume, so that the next start finds a database
  // that is complete and was closed in order.
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1"));
  ASSERT_EQ(daemon_.terminate(), 0);

  // Files that came while the service was stopped cleanly: only a reindex
  // finds them.
  const std::string rec = "20240301_100000_4321_020000ABCDEF";
  write_recording(dir_, "disk1", rec, "20240301_100000_8765", 300);
  write_recording(dir_, "disk1", rec + "X", "20240301_100000_8766", 300);
  ASSERT_TRUE(start_daemon({storage}));
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1"));
  std::string error_name;
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", rec.c_str(), ""), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  ASSERT_EQ(daemon_.terminate(), 0);
  ASSERT_TRUE(start_daemon({storage, "--reindex", "disk1"}));
  ASSERT_TRUE(rectest::wait_for(
      [&] { return daemon_.call("GetRecordingInformation", g_variant_new("(ss)", rec.c_str(), "")) != nullptr; }));
  ASSERT_EQ(daemon_.terminate(), 0);

  // Retention for disk1 from the configuration file: the 2024 blocks are
  // older than an hour, so they and their stopped recordings go.
  dir_.write("indexer.conf", "[indexer]\nretention_interval=0\n[storage:disk1]\npath=" + mount_ +
                                 "\n[retention:disk1]\nmax_age=3600\n[retention:disk2]\nmax_age=1\n");
  // The daemon object collects events over its restarts, so the mark limits the waits to this last
  // run.
  const size_t mark = daemon_.event_count();
  ASSERT_TRUE(start_daemon({"--config", dir_.file("indexer.conf")}));
  EXPECT_TRUE(daemon_.wait_event("DeletedRecordingBlock", "20240301_100000_8765", mark));
  EXPECT_TRUE(daemon_.wait_event("DeletedRecording", rec, mark));
  EXPECT_TRUE(daemon_.wait_event("DeletedRecording", rec + "X", mark));
  // With both recordings gone the hour and date directories are empty and are removed as well. The
  // clearing stops at the volume's root, where the identity file stays.
  EXPECT_FALSE(dir_.exists("disk1/20240301/10/" + rec));
  EXPECT_FALSE(dir_.exists("disk1/20240301"));
  EXPECT_TRUE(dir_.exists("disk1/.recindexer-identity"));

  // Bad flags and files are refused at start.
  for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
           {"--max-bytes", "lots"}, {"--storage", "disk1"}, {"--config", dir_.file("missing.conf")}, {"--nonsense"}}) {
    std::vector<std::string> argv{RECTEST_INDEXERD};
    argv.insert(argv.end(), bad.begin(), bad.end());
    std::vector<const char *> args;
    for (const auto &a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(args.data()), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                             nullptr, nullptr, nullptr, &status, nullptr));
    // g_spawn_sync gives the raw wait status, so the exit code can be read only after WIFEXITED
    // has ruled out an end by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad[0];
  }
}

// Covers a running recording whose only block is deleted before another has begun. There is no
// next block to take the new start from, so the deleted block's stop is used.
TEST_F(IndexerdTest, TrimmedRunningRecordingStartsWhereItsDeletedBlockStopped) {
  ASSERT_TRUE(start_daemon({"--max-bytes", "100"}));
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "run"},
                     {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"},
                     {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", "20240301/10/run"},
                     {"StartTime", "2024-03-01T10:00:00Z"}});
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "run"},
                     {"RecordingBlockId", "b0"}, {"DiskID", "disk1"}, {"StartTime", "2024-03-01T10:00:00Z"},
                     {"RecordingBlockPath", "20240301_10/b0"}});
  // Over the limit at once, before the next block's event has come.
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                     {"RecordingId", "run"}, {"RecordingBlockId", "b0"}, {"StopTime", "2024-03-01T10:01:00Z"},
                     {"FileSize", "1000"}});
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", "b0"));
  // Unlike a stopped recording that loses its last block, this one stays in the index, so the
  // event must carry a start: 10:01, where the deleted block ended.
  for (const auto &e : daemon_.events()) {
    if (e.name != "DeletedRecordingBlock") continue;
    EXPECT_TRUE(e.has_new_start);
    EXPECT_EQ(e.new_start, "2024-03-01T10:01:00Z");
  }
  VariantPtr info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "run", ""));
  ASSERT_TRUE(info);
  EXPECT_EQ(texts(info.get())[1], "2024-03-01T10:01:00Z");
}

TEST_F(IndexerdTest, IdentifierSeenAgainWithAnotherStartIsKeptApart) {
  ASSERT_TRUE(start_daemon());
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  // The same local-time identifier twice, an hour apart (the autumn change
  // of time), each with a block.
  auto recording = [&](const char *start, const char *block_id, const char *stop) {
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "dup"},
                       {"DiskID", "disk1"}, {"RecordingGroupId", "gdup"}, {"Source", " "}, {"TriggerName", "e"},
                       {"TriggerTrigger", "t"}, {"TriggerType", "y"}, {"RecordingPath", "20241027/02/dup"},
                       {"StartTime", start}});
    const std::string path = std::string("20241027_02/") + block_id;
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "dup"},
                       {"RecordingBlockId", block_id}, {"DiskID", "disk1"}, {"StartTime", start},
                       {"RecordingBlockPath", path.c_str()}});
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                       {"RecordingId", "dup"}, {"RecordingBlockId", block_id}, {"StopTime", stop},
                       {"FileSize", "10"}});
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", "disk1"},
                       {"RecordingId", "dup"}, {"StopTime", stop}});
  };
  recording("2024-10-27T00:30:00Z", "first", "2024-10-27T00:40:00Z");
  recording("2024-10-27T01:30:00Z", "second", "2024-10-27T01:40:00Z");
  ASSERT_TRUE(rectest::wait_for([&] {
    VariantPtr info = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "dup", ""));
    return info && texts(info.get())[2] == "2024-10-27T01:40:00Z";
  }));
  // The first keeps its start, stop and block; the second is a recording of
  // its own, and the group spans both.
  VariantPtr first = daemon_.call("GetRecordingGroupInformation", g_variant_new("(ss)", "gdup", ""));
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(first.get())[1], "2024-10-27T00:30:00Z");
  EXPECT_EQ(texts(first.get())[2], "2024-10-27T01:40:00Z");
  auto blocks = rows(daemon_.call("GetRecordingGroupBlocksInformationAfterTime",
                                  g_variant_new("(sssu)", "gdup", "", "2024-10-27T00:00:00Z", 20u)));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0][1], "first");
  EXPECT_EQ(blocks[0][6], "2024-10-27T00:40:00Z");
  EXPECT_EQ(blocks[1][1], "second");
  auto latest = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                  g_variant_new("(ssss)", "dup", "disk1", "2024-10-27T00:00:00Z",
                                                "2024-10-27T02:00:00Z")));
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0][4], "second");
}

// Checks that the size of a block without a stop is read from the media file at each query. No
// event carries a size in this test.
TEST_F(IndexerdTest, OpenBlockCountsItsMediaFileAsItIsNow) {
  ASSERT_TRUE(start_daemon());
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  GTimeVal now;
  g_get_current_time(&now);
  now.tv_usec = 0;
  // later lies an hour ahead, so the range from start to later holds the open block completely,
  // however long the test takes.
  const std::string start = iso(at(now, -60)), half = iso(at(now, -30)), later = iso(at(now, 3600));
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "StartedRecording"}, {"RecordingId", "live"},
                     {"DiskID", "disk1"}, {"RecordingPath", "20240301/10/live"}, {"StartTime", start.c_str()}});
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "live"},
                     {"RecordingBlockId", "open"}, {"DiskID", "disk1"}, {"StartTime", start.c_str()},
                     {"RecordingBlockPath", "20240301_10/open"}});
  dir_.write("disk1/20240301/10/live/20240301_10/open.mkv", std::string(6000, 'm'));
  // Gives -1 when the call fails, which keeps a recording that is not indexed yet apart from a
  // real size of 0 while the wait below polls.
  auto size = [&](const std::string &from, const std::string &to) -> gint64 {
    VariantPtr reply = daemon_.call("GetRecordingEstimatedSizeByRange",
                                    g_variant_new("(ssss)", "disk1", "live", from.c_str(), to.c_str()));
    gint64 bytes = -1;
    if (reply) g_variant_get(reply.get(), "(x)", &bytes);
    return bytes;
  };
  ASSERT_TRUE(rectest::wait_for([&] { return size(start, later) == 6000; }));
  // 30 s of the time recorded so far (60 s and what has passed since): pro rata.
  const gint64 part = size(start, half);
  // The clock is read after the reply, so elapsed is at least what the daemon saw and the lower
  // bound holds on a slow machine. Without delay the share is 6000 x 30 / 60 = 3000, the upper
  // bound; one second later it is about 2950. The 1 allows for rounding down.
  const double elapsed = static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC - static_cast<double>(now.tv_sec);
  EXPECT_LE(part, 3000);
  EXPECT_GE(part, static_cast<gint64>(6000.0 * 30.0 / (60.0 + elapsed)) - 1);
  // The file grows without any event, so an answer of 9000 cannot come from a stored size.
  dir_.write("disk1/20240301/10/live/20240301_10/open.mkv", std::string(9000, 'm'));
  EXPECT_EQ(size(start, later), 9000);
}

// Sets a free-space goal that no disk can meet, which makes retention delete as much as it is
// allowed to. What remains shows where it has to stop.
TEST_F(IndexerdTest, FreeSpaceRetentionNeverTakesAnOpenBlock) {
  // Never enough free space: every closed block goes, the open one stays.
  ASSERT_TRUE(start_daemon({"--min-free", "9000000000000000000"}));
  const size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "StartedRecording"}, {"RecordingId", "r"},
                     {"DiskID", "disk1"}, {"RecordingPath", "20240301/10/r"}, {"StartTime", "2024-03-01T10:00:00Z"}});
  for (const char *id : {"c0", "c1", "open"}) {
    const std::string path = std::string("20240301_10/") + id;
    const char *start = std::string(id) == "c0" ? "2024-03-01T10:00:00Z"
                        : std::string(id) == "c1" ? "2024-03-01T10:01:00Z" : "2024-03-01T10:02:00Z";
    // The media file is there before its block is announced, so its later absence or presence
    // shows what retention did.
    dir_.write(std::string("disk1/20240301/10/r/20240301_10/") + id + ".mkv", "media");
    sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "r"},
                       {"RecordingBlockId", id}, {"DiskID", "disk1"}, {"StartTime", start},
                       {"RecordingBlockPath", path.c_str()}});
  }
  // The closing events for c0 and c1 come after the third block was announced, so the open block
  // is already in the index when retention first has something to delete.
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                     {"RecordingId", "r"}, {"RecordingBlockId", "c0"}, {"StopTime", "2024-03-01T10:01:00Z"},
                     {"FileSize", "10"}});
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
                     {"RecordingId", "r"}, {"RecordingBlockId", "c1"}, {"StopTime", "2024-03-01T10:02:00Z"},
                     {"FileSize", "10"}});
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", "c0"));
  ASSERT_TRUE(daemon_.wait_event("DeletedRecordingBlock", "c1"));
  // A block without a stop time is still found by a range that begins before it starts.
  auto left = rows(daemon_.call("GetRecordingBlocksInformationByRange",
                                g_variant_new("(ssss)", "r", "disk1", "2024-03-01T10:00:00Z", "2024-03-01T11:00:00Z")));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][4], "open");
  EXPECT_TRUE(dir_.exists("disk1/20240301/10/r/20240301_10/open.mkv"));
  EXPECT_FALSE(dir_.exists("disk1/20240301/10/r/20240301_10/c0.mkv"));
  // A timeout of 0 looks at the events received so far without waiting. The recording is still
  // running and has a block, so it must not have been deleted with the others.
  EXPECT_FALSE(daemon_.wait_event("DeletedRecording", "r", 0, std::chrono::milliseconds(0)));
}

// A storage that leaves takes its answers with it but keeps its database, and both are checked
// with a recording that is known from an event alone.
TEST_F(IndexerdTest, StorageThatLeavesLeavesTheStatusList) {
  ASSERT_TRUE(start_daemon());
  size_t mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  using Pairs = std::vector<std::pair<std::string, const char *>>;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "StartedRecording"}, {"RecordingId", "r"},
                     {"DiskID", "disk1"}, {"RecordingPath", "20240301/10/r"}, {"StartTime", "2024-03-01T10:00:00Z"}});
  ASSERT_TRUE(rectest::wait_for(
      [&] { return daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "r", "")) != nullptr; }));
  mark = daemon_.event_count();
  sender_.storage("disk1", mount_, "Exiting");
  // The daemon itself stays Active with an empty list. This differs from Paused, which it reports
  // when it stops or reconciles.
  ASSERT_TRUE(daemon_.wait_status("Active", "", mark));
  std::string error_name;
  EXPECT_FALSE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "r", ""), &error_name));
  EXPECT_EQ(error_name, "com.quor.Indexer.Error.NotFound");
  // Back again: its index is still there.
  mark = daemon_.event_count();
  sender_.storage("disk1", mount_);
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1", mark));
  // No metafile was written for this recording and its event is not sent again, so the answer can
  // come only from the rows kept from before.
  EXPECT_TRUE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", "r", "disk1")));
}

}  // namespace
