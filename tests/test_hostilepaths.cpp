// Storage volumes as a hostile local process or an unlucky card leaves
// them: symbolic links planted in the recording layout, identifiers that
// are not valid UTF-8 or carry control characters, and file systems that
// cannot take a write. Every case goes through the exported functions of
// the whole running library, on real files and real mounts.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recindexer-metafile.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using rectest::LogCapture;
using rectest::remove_tree;
using rectest::ScratchDir;
using Paths = std::vector<std::string>;

constexpr GTimeVal kStart = {1700000000, 250000};
constexpr GTimeVal kBlockStop = {1700000300, 0};
constexpr char kVictim[] = "untouched";

std::string take(gchar *text) {
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

std::string recording_base(const char *recording_id) { return take(create_recording_base_path(recording_id, kStart)); }
std::string block_base() { return take(create_block_base_path(nullptr, kStart)); }

void collect(const std::string &root, const std::string &relative, Paths &out) {
  const std::string full = relative.empty() ? root : root + "/" + relative;
  GDir *dir = g_dir_open(full.c_str(), 0, nullptr);
  if (!dir) return;
  while (const gchar *name = g_dir_read_name(dir)) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    out.push_back(child);
    const std::string path = root + "/" + child;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK))
      collect(root, child, out);
  }
  g_dir_close(dir);
}

// Every name below root, relative to it and sorted; links are not entered.
Paths tree(const std::string &root) {
  Paths out;
  collect(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A mount below the scratch directory, detached when it goes.
class Mount {
 public:
  Mount() = default;
  ~Mount() {
    if (!path_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;

  // A tmpfs of size bytes; errno tells why not.
  bool tmpfs(const std::string &path, gsize size, bool read_only = false) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0) return false;
    path_ = path;
    return true;
  }

  // The ext2 image through a loop device, set up by mount(8) so that the
  // device goes with the mount.
  bool ext2_image(const std::string &image, const std::string &path) {
    if (!run({"mount", "-t", "ext2", "-o", "loop", image, path})) return false;
    path_ = path;
    return true;
  }

  // Runs a program found in PATH or in the system directories; true when it
  // exits with 0.
  static bool run(const std::vector<std::string> &args) {
    g_autofree gchar *program = g_find_program_in_path(args[0].c_str());
    for (const char *dir : {"/usr/sbin/", "/sbin/"}) {
      const std::string candidate = dir + args[0];
      if (!program && g_file_test(candidate.c_str(), G_FILE_TEST_IS_EXECUTABLE)) program = g_strdup(candidate.c_str());
    }
    if (!program) return false;
    std::vector<gchar *> argv{program};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<gchar *>(args[i].c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    return g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status,
                        nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
  }

 private:
  std::string path_;
};

class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_EQ(g_mkdir(volume().c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir(outside().c_str(), 0755), 0);
    scratch_.write("outside/victim", kVictim);
    ASSERT_TRUE(f_.add_ready_storage("disk1", volume()));
    ASSERT_EQ(take(rec_indexer_get_mount_path("disk1")), volume());
  }
  void TearDown() override {
    for (RecordingEntry *entry : entries_) g_object_unref(entry);
  }

  RecordingEntry *keep(RecordingEntry *entry) {
    if (entry) entries_.push_back(entry);
    return entry;
  }
  std::string volume() const { return scratch_.file("vol"); }
  std::string outside() const { return scratch_.file("outside"); }
  std::string in_volume(const std::string &relative) const { return volume() + "/" + relative; }

  // Nothing outside the volume was created, replaced or written.
  void expect_outside_untouched() {
    EXPECT_EQ(tree(outside()), Paths{"victim"});
    EXPECT_EQ(scratch_.read("outside/victim"), kVictim);
  }

  // Makes the directories leading to relative (not relative itself) and
  // puts a symbolic link to target there.
  void plant_link(const std::string &relative, const std::string &target) {
    const std::string path = in_volume(relative);
    g_autofree gchar *parent = g_path_get_dirname(path.c_str());
    ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << relative << ": " << g_strerror(errno);
  }

  ScratchDir scratch_;
  rectest::LibraryFixture f_;
  std::vector<RecordingEntry *> entries_;
};

TEST_F(HostilePaths, LinkAtAnyLevelOfTheLayoutIsRefused) {
  const std::string recording = recording_base("REC");  // date/hour/REC
  const std::string date = recording.substr(0, recording.find('/'));
  const std::string hour = recording.substr(0, recording.rfind('/'));
  const std::string block_dir = recording + "/" + block_base();
  const std::string dir_target = outside();
  const std::string file_target = outside() + "/victim";
  const std::string dangling = outside() + "/created";
  struct Case {
    std::string link;    // where the link is planted
    std::string target;  // what it points at
    std::string dir;     // the write's relative directory and base name
    const char *base;
  };
  const Case cases[] = {
      {date, dir_target, block_dir, "BLK"},
      {hour, dir_target, block_dir, "BLK"},
      {recording, dir_target, block_dir, "BLK"},
      {block_dir, dir_target, block_dir, "BLK"},
      {block_dir, dangling, block_dir, "BLK"},
      {block_dir + "/BLK.xml", file_target, block_dir, "BLK"},
      {block_dir + "/BLK.temp", file_target, block_dir, "BLK"},
      {block_dir + "/BLK.temp", dangling, block_dir, "BLK"},
      {recording + "/recording.xml", file_target, recording, "recording"},
      {recording + "/recording.temp", file_target, recording, "recording"},
      {recording, dir_target, recording, "recording"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    plant_link(c.link, c.target);
    LogCapture cap;
    EXPECT_FALSE(metafile_write_file("disk1", c.dir.c_str(), c.base, "<doc/>", 6, TRUE));
    const std::string target = in_volume(c.dir + "/" + c.base + ".xml");
    EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Refusing to write metafile '" + target + "': '" + in_volume(c.link) +
                                                 "' is a symbolic link"),
              1u)
        << cap.dump();
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile"), 0u) << cap.dump();
    // The link is left as it was, and nothing went through it.
    EXPECT_TRUE(is_link(in_volume(c.link)));
    expect_outside_untouched();
    // The next case starts from an empty volume.
    remove_tree(in_volume(date));
    ASSERT_EQ(tree(volume()), Paths{});
  }
}

// A temporary file name that is a hard link to a file elsewhere is
// replaced by a fresh file, not written through.
TEST_F(HostilePaths, HardLinkedTemporaryIsReplacedNotWritten) {
  ASSERT_EQ(g_mkdir(in_volume("rec").c_str(), 0755), 0);
  ASSERT_EQ(link((outside() + "/victim").c_str(), in_volume("rec/meta.temp").c_str()), 0) << g_strerror(errno);
  EXPECT_TRUE(metafile_write_file("disk1", "rec", "meta", "<doc/>", 6, TRUE));
  EXPECT_EQ(scratch_.read("vol/rec/meta.xml"), "<doc/>");
  EXPECT_EQ(tree(volume()), (Paths{"rec", "rec/meta.xml"}));
  expect_outside_untouched();
}

// The recorder's own calls meet the links: a linked date directory stops
// the recording before it exists, a linked temporary file stops a block's
// close, and a linked media file is not measured through the link.
TEST_F(HostilePaths, RecorderCallsMeetingLinksFailWithoutWritingOutside) {
  const std::string date = recording_base("rec-a").substr(0, 8);
  plant_link(date, outside());
  {
    LogCapture cap;
    EXPECT_EQ(keep(rec_indexer_new_recording("rec-a", "disk1", &kStart)), nullptr);
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "is a symbolic link"), 1u) << cap.dump();
  }
  expect_outside_untouched();
  ASSERT_EQ(g_unlink(in_volume(date).c_str()), 0);

  rectest::EventCollector events;
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-b", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  const std::string block_dir = recording_base("rec-b") + "/" + block_base();
  g_autofree gchar *closed = rec_indexer_get_new_recording_block(entry, &kStart);
  g_autofree gchar *failing = rec_indexer_get_new_recording_block(entry, &kBlockStop);
  ASSERT_NE(closed, nullptr);
  ASSERT_NE(failing, nullptr);

  plant_link(block_dir + "/" + closed + ".mkv", outside() + "/victim");
  EXPECT_TRUE(rec_indexer_set_recording_block_stop_time(entry, closed, &kBlockStop));
  const auto got = events.wait_for(3);  // two new blocks, one closed
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(rectest::event_value(got[2], "EventName"), "FinishedRecordingBlock");
  EXPECT_EQ(rectest::event_value(got[2], "RecordingBlockId"), closed);
  EXPECT_EQ(rectest::event_value(got[2], "FileSize"), "0");

  plant_link(block_dir + "/" + failing + ".temp", outside() + "/victim");
  const GTimeVal later = {kBlockStop.tv_sec + 60, 0};
  {
    LogCapture cap;
    EXPECT_FALSE(rec_indexer_set_recording_block_stop_time(entry, failing, &later));
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "is a symbolic link"), 1u) << cap.dump();
  }
  expect_outside_untouched();
  EXPECT_EQ(scratch_.read("vol/" + block_dir + "/" + failing + ".xml").find("<StopTime>"), std::string::npos);
}

// The media file name handed to the recorder lies in the checked block
// directory: a block directory or a media file replaced by a link after the
// block was made gives no name.
TEST_F(HostilePaths, MediaFileNameIsNotGivenThroughALink) {
  RecordingEntry *entry = keep(rec_indexer_new_recording("rec-m", "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &kStart);
  ASSERT_NE(block, nullptr);
  const std::string block_dir = recording_base("rec-m") + "/" + block_base();
  const std::string name = in_volume(block_dir + "/" + block);
  const std::string media = name + ".mkv";
  EXPECT_EQ(take(rec_indexer_get_recording_block_filename(entry, block)), name);

  plant_link(block_dir + "/" + block + ".mkv", outside() + "/victim");
  {
    LogCapture cap;
    EXPECT_EQ(rec_indexer_get_recording_block_filename(entry, block), nullptr);
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "it is a symbolic link"), 1u) << cap.dump();
  }
  ASSERT_EQ(g_unlink(media.c_str()), 0);

  const std::string moved = outside() + "/moved";
  ASSERT_EQ(g_rename(in_volume(block_dir).c_str(), moved.c_str()), 0);
  plant_link(block_dir, moved);
  {
    LogCapture cap;
    EXPECT_EQ(rec_indexer_get_recording_block_filename(entry, block), nullptr);
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "cannot be reached safely"), 1u) << cap.dump();
  }
}

TEST_F(HostilePaths, IdentifiersThatAreNotCleanUtf8AreRefused) {
  const std::string ids[] = {
      "\xff\xfe",         // never UTF-8
      "rec\xc3(",         // a lead byte without its continuation
      "rec\xc3",          // cut off at the end
      "\xc0\xaf",         // an overlong '/'
      "rec\xed\xa0\x80",  // an encoded surrogate
      "rec\tid",          // ASCII control characters
      "rec\nid",
      "rec\x1b[0m",
      "rec\x7f",
      "rec\xc2\x85",  // a C1 control character (NEL)
  };
  for (const std::string &id : ids) {
    g_autofree gchar *shown = g_strescape(id.c_str(), nullptr);
    SCOPED_TRACE(shown);
    LogCapture cap;
    EXPECT_EQ(keep(rec_indexer_new_recording(id.c_str(), "disk1", &kStart)), nullptr);
    EXPECT_EQ(keep(rec_indexer_new_recording_with_group("g1", id.c_str(), "disk1", &kStart)), nullptr);
    EXPECT_EQ(take(create_recording_base_path(id.c_str(), kStart)), "<none>");
    EXPECT_FALSE(metafile_write_file("disk1", "rec", id.c_str(), "<doc/>", 6, FALSE));
    EXPECT_FALSE(metafile_write_file("disk1", id.c_str(), "meta", "<doc/>", 6, FALSE));
    EXPECT_FALSE(metafile_write_file("disk1", ("rec/" + id).c_str(), "meta", "<doc/>", 6, FALSE));
    EXPECT_EQ(rec_indexer_get_recording(id.c_str(), nullptr), nullptr);
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
  }
  EXPECT_EQ(tree(volume()), Paths{});
  EXPECT_EQ(f_.indexer().calls().size(), 0u);

  // Text beyond ASCII is fine as long as it is clean UTF-8.
  const char kCamera[] = "cam\xc3\xa9ra-\xe6\x97\xa5";
  RecordingEntry *entry = keep(rec_indexer_new_recording(kCamera, "disk1", &kStart));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(g_file_test(in_volume(recording_base(kCamera) + "/recording.xml").c_str(), G_FILE_TEST_IS_REGULAR));
}

// A write that the file system cannot take ends in FALSE, never in TRUE.
TEST_F(HostilePaths, ReadOnlyOrFullFileSystemFailsTheWrite) {
  struct Case {
    const char *name;
    bool read_only;
    gsize size;  // of the tmpfs
    gsize document;
  };
  constexpr Case cases[] = {
      {"read-only", true, 64 << 10, 6},
      {"full", false, 64 << 10, 256 << 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.file(c.name);
    ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
    Mount mount;
    if (!mount.tmpfs(path, c.size, c.read_only)) GTEST_SKIP() << "cannot mount a tmpfs: " << g_strerror(errno);
    const std::string disk = std::string("disk-") + c.name;
    ASSERT_TRUE(f_.add_ready_storage(disk, path));
    const std::string document(c.document, 'd');
    LogCapture cap;
    EXPECT_FALSE(metafile_write_file(disk.c_str(), "rec", "meta", document.data(), document.size(), TRUE));
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Could not save metafile '" + path + "/rec/meta.xml'"), 1u)
        << cap.dump();
    EXPECT_FALSE(g_file_test((path + "/rec/meta.xml").c_str(), G_FILE_TEST_EXISTS));
  }
}

// The volume takes the write into its cache, but the device below it cannot
// store the data (an ext2 image on a full tmpfs): only the flush before the
// rename finds out, and the write must not be reported as done.
TEST_F(HostilePaths, DataTheDeviceCannotStoreFailsTheWrite) {
  const std::string backing = scratch_.file("backing");
  const std::string path = scratch_.file("card");
  ASSERT_EQ(g_mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
  Mount backing_mount;
  if (!backing_mount.tmpfs(backing, 1 << 20)) GTEST_SKIP() << "cannot mount a tmpfs: " << g_strerror(errno);
  const std::string image = backing + "/card.img";
  scratch_.write("backing/card.img", "");
  ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);  // sparse: far more than the tmpfs holds
  if (!Mount::run({"mkfs.ext2", "-q", "-F", "-m", "0", "-N", "64", image})) GTEST_SKIP() << "mkfs.ext2 failed";
  Mount card;
  if (!card.ext2_image(image, path)) GTEST_SKIP() << "cannot mount an image through a loop device";

  ASSERT_TRUE(f_.add_ready_storage("card", path));
  const std::string document(4 << 20, 'd');
  LogCapture cap;
  EXPECT_FALSE(metafile_write_file("card", "rec", "meta", document.data(), document.size(), TRUE));
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_INFO, "Failed to flush file (" + path + "/rec/meta.temp)"), 1u)
      << cap.dump();
  EXPECT_FALSE(g_file_test((path + "/rec/meta.xml").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
