// Missed recorder events: the indexer service reads again only the
// recordings the missed events could be about, and of those only the
// blocks it does not have complete; it keeps answering meanwhile, publishes
// no pause and rebuilds nothing, and its index is again what the metafiles
// say, as a rebuild would make it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "evsvc.h"
#include "support/indexerd_daemon.h"
#include "support/indexerd_metafiles.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

constexpr const char kStopped[] = "20240301_100000_1111_020000ABCDEF";
constexpr const char kRunning[] = "20240301_100000_2222_020000ABCDEF";
constexpr int kBlocks = 300;  // of each recording before the events below

// 2024-03-01T10:00:00Z plus second (within the hour).
std::string at(int second) {
  char text[32];
  g_snprintf(text, sizeof text, "2024-03-01T10:%02d:%02dZ", second / 60, second % 60);
  return text;
}

std::string block_id(int i) {
  char text[16];
  g_snprintf(text, sizeof text, "b%04d", i);
  return text;
}

using Keys = std::vector<std::pair<std::string, std::string>>;

class MissedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.file("disk1");
    daemon_.log_to(dir_.file("daemon.log"));
  }

  std::string rec_dir(const std::string &rec) { return "disk1/20240301/10/" + rec; }

  void write_recording(const std::string &rec, bool stopped) {
    dir_.write(rec_dir(rec) + "/recording.xml",
               "<Recording RecordingToken=\"" + rec + "\" ><RecordingGroup> </RecordingGroup><SourceToken>src"
               "</SourceToken><StartTime>" + at(0) + "</StartTime>" +
                   (stopped ? "<StopTime>" + at(kBlocks) + "</StopTime>" : std::string()) +
                   "<Content></Content><Application>QuorCamera</Application><CustomAttributes>  <TriggerTrigger>tt"
                   "</TriggerTrigger>  <TriggerName>ev</TriggerName>  <TriggerType>ty</TriggerType>"
                   "</CustomAttributes></Recording>");
  }

  // Block i of rec, one second long, as the library writes it; its size
  // once closed (media file and metafile), else 0.
  gint64 write_block(const std::string &rec, int i, bool closed) {
    const std::string id = block_id(i);
    const std::string xml = "<RecordingBlock RecordingBlockToken=\"" + id + "\" ><RecordingToken>" + rec +
                            "</RecordingToken><StartTime>" + at(i) + "</StartTime>" +
                            (closed ? "<StopTime>" + at(i + 1) + "</StopTime><Status>Complete</Status>"
                                    : "<Status>Recording</Status>") +
                            "</RecordingBlock>";
    const std::string stem = rec_dir(rec) + "/20240301_10/" + id;
    dir_.write(stem + ".xml", xml);
    if (!closed) return 0;
    const std::string media(100, 'm');
    dir_.write(stem + ".mkv", media);
    return static_cast<gint64>(media.size() + xml.size());
  }

  // A recording event as the recorders' producer sends it, numbered seq in
  // the stream of its name.
  void emit(GDBusConnection *bus, const char *name, guint64 seq, const Keys &keys) {
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sss)"));
    g_variant_builder_add(&entries, "(sss)", "Category", "", "Recording");
    g_variant_builder_add(&entries, "(sss)", "EventName", "", name);
    g_variant_builder_add(&entries, "(sss)", "DiskID", "", "disk1");
    for (const auto &[key, value] : keys) g_variant_builder_add(&entries, "(sss)", key.c_str(), "", value.c_str());
    GVariant *body = g_variant_new("(ssssstta(sss)s)", "Recording", name, "", "", "LIB_INDEXER",
                                   G_GUINT64_CONSTANT(4242), seq, &entries, "");
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                              body, nullptr));
  }

  void new_block(GDBusConnection *bus, guint64 seq, int i) {
    emit(bus, "NewRecordingBlock", seq,
         {{"RecordingId", kRunning}, {"RecordingBlockId", block_id(i)}, {"StartTime", at(i)},
          {"RecordingBlockPath", "20240301_10/" + block_id(i)}});
  }

  void finished_block(GDBusConnection *bus, guint64 seq, int i, gint64 size) {
    emit(bus, "FinishedRecordingBlock", seq,
         {{"RecordingId", kRunning}, {"RecordingBlockId", block_id(i)}, {"StopTime", at(i + 1)},
          {"FileSize", std::to_string(size)}});
  }

  size_t log_lines_with(const std::string &text) {
    std::ifstream in(dir_.file("daemon.log"));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> differences() {
    return rectest::index_differences(daemon_, "disk1", rectest::read_metafiles(mount_));
  }

  rectest::ScratchDir dir_;
  std::string mount_;
  rectest::IndexerdDaemon daemon_;
};

TEST_F(MissedEventsTest, OneMissedBlockIsReconciledWithoutAPauseOrARebuild) {
  write_recording(kStopped, true);
  write_recording(kRunning, false);
  for (int i = 0; i < kBlocks; ++i) {
    write_block(kStopped, i, true);
    write_block(kRunning, i, true);
  }
  ASSERT_TRUE(daemon_.start({"--state-dir", dir_.file("state"), "--storage", "disk1=" + mount_,
                             "--retention-interval", "0"}));
  ASSERT_TRUE(daemon_.wait_status("Active", "disk1"));
  ASSERT_EQ(differences(), std::vector<std::string>{});
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const size_t mark = daemon_.event_count();

  // The running recording's next block comes and closes; the one after it
  // too, but its NewRecordingBlock is missed (number 2 of its stream); the
  // next block's event shows the gap.
  write_block(kRunning, kBlocks, false);
  new_block(bus, 1, kBlocks);
  finished_block(bus, 1, kBlocks, write_block(kRunning, kBlocks, true));
  const gint64 size = write_block(kRunning, kBlocks + 1, true);
  finished_block(bus, 2, kBlocks + 1, size);
  write_block(kRunning, kBlocks + 2, false);
  new_block(bus, 3, kBlocks + 2);
  ASSERT_TRUE(g_dbus_connection_flush_sync(bus, nullptr, nullptr));

  // Answers meanwhile, and the whole index again.
  EXPECT_TRUE(daemon_.call("GetRecordingInformation", g_variant_new("(ss)", kStopped, "disk1")));
  std::vector<std::string> left;
  EXPECT_TRUE(rectest::wait_for([&] {
    left = differences();
    return left.empty();
  })) << testing::PrintToString(left);

  const std::vector<rectest::PublishedEvent> events = daemon_.events();
  for (size_t i = mark; i < events.size(); ++i)
    EXPECT_FALSE(events[i].name == "Status" && events[i].status == "Paused") << "a pause at event " << i;
  EXPECT_EQ(log_lines_with("index rebuilt from"), 1u);  // at the start only
  EXPECT_EQ(log_lines_with("reconciled with their metafiles after missed events"), 1u);
}

}  // namespace
