// Who may feed the indexer service and what it takes from them: forged
// events from peers that are not permitted or do not own the names they
// claim, events naming storages nobody reported, values that cannot be
// true and floods of missed events, each refused while the legitimate road
// goes on beside it; and deletions that a link swapped in during the walk
// cannot take outside the storage.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "removal.h"
#include "support/indexerd_daemon.h"
#include "support/private_bus.h"
#include "support/scratch_dir.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using rectest::IndexerdDaemon;
using rectest::rows;
using rectest::texts;
using rectest::VariantPtr;
using Pairs = std::vector<std::pair<std::string, const char *>>;

constexpr const char kTestUser[] = "recindexer-test-user";

// The unprivileged user the forgeries run as, made when missing (tests run
// as root); false when it cannot be had.
bool test_user(uid_t *uid, gid_t *gid, std::string *group) {
  if (!getpwnam(kTestUser)) {
    g_autofree gchar *command = g_strdup_printf("useradd -r -M -s /usr/sbin/nologin %s", kTestUser);
    gint status = 0;
    g_spawn_command_line_sync(command, nullptr, nullptr, &status, nullptr);
  }
  const struct passwd *pw = getpwnam(kTestUser);
  if (!pw) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  const struct group *gr = getgrgid(pw->pw_gid);
  *group = gr ? gr->gr_name : "";
  return true;
}

// Lets every user reach the private bus's socket (its directory is made 0700).
void open_bus_to_everybody() {
  const std::string address = rectest::private_bus_address();
  const std::string socket = address.substr(address.find('=') + 1);
  g_chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711);
  g_chmod(socket.c_str(), 0777);
}

// A forger process (indexerd_forger) as root or as the test user.
class Forger {
 public:
  struct Identity {
    uid_t uid;
    gid_t gid;
  };

  // Emits count events of producer with the sequence growing by step;
  // returns once the bus has routed them.
  Forger(const Identity *as, int count, const char *producer, int step, const Pairs &pairs) {
    std::vector<std::string> args{RECTEST_INDEXERD_FORGER, std::to_string(count), producer, std::to_string(step)};
    for (const auto &[key, value] : pairs)
      if (value) args.push_back(key + "=" + value);
    std::vector<gchar *> argv;
    for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    GError *error = nullptr;
    const bool spawned = g_spawn_async_with_pipes(
        nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
        [](gpointer data) {
          // Between fork and exec: plain system calls only.
          if (const auto *id = static_cast<const Identity *>(data)) {
            if (setgroups(0, nullptr) != 0 || setgid(id->gid) != 0 || setuid(id->uid) != 0) _exit(3);
          }
        },
        const_cast<Identity *>(as), &pid_, &stdin_, &stdout_, nullptr, &error);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    g_clear_error(&error);
    if (!spawned) return;
    name_ = line();
    sent_ = line() == "sent";
    EXPECT_TRUE(sent_) << "the forger did not send its events";
  }
  ~Forger() {
    if (pid_ <= 0) return;
    close(stdin_);
    close(stdout_);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
  Forger(const Forger &) = delete;
  Forger &operator=(const Forger &) = delete;

  const std::string &name() const { return name_; }

 private:
  std::string line() {
    std::string out;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
  }

  GPid pid_ = 0;
  gint stdin_ = -1, stdout_ = -1;
  std::string name_;
  bool sent_ = false;
};

// Lines of a file that contain every fragment.
size_t lines_with(const std::string &path, std::initializer_list<std::string> fragments) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (std::all_of(fragments.begin(), fragments.end(),
                    [&](const std::string &f) { return line.find(f) != std::string::npos; }))
      ++n;
  return n;
}

// Writes a recording tree below base: recording.xml and a block directory
// of blocks' three files each (b1 first); 1 + 3 * blocks files.
void write_tree(const rectest::ScratchDir &dir, const std::string &base, int blocks = 1) {
  dir.write(base + "/recording.xml", "r");
  for (int b = 1; b <= blocks; ++b)
    for (const char *ext : {".mkv", ".xml", ".temp"}) dir.write(base + "/20240301_10/b" + std::to_string(b) + ext, "m");
}

// Keeps swapping root/swapped for a link to outside (the rename dance:
// the directory goes aside, a link takes its name, the directory comes
// back) from the moment it is made until it goes.
class Swapper {
 public:
  Swapper(const std::string &target, const std::string &outside)
      : target_(target), hold_(target + ".hold"), outside_(outside), start_(2), thread_([this] { run(); }) {
    start_.arrive_and_wait();
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    start_.arrive_and_wait();
    while (!stop_) {
      if (g_rename(target_.c_str(), hold_.c_str()) != 0) continue;
      // A failed link only makes this round a no-op.
      const int linked = symlink(outside_.c_str(), target_.c_str());
      (void)linked;
      // The link stays a moment, as long as the directory did.
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      g_unlink(target_.c_str());
      g_rename(hold_.c_str(), target_.c_str());
    }
  }
  const std::string target_, hold_, outside_;
  rectest::Barrier start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_user(&user_.uid, &user_.gid, &user_group_)) GTEST_SKIP() << "no user " << kTestUser;
    open_bus_to_everybody();
    mount_ = dir_.file("disk1");
    state_ = dir_.file("state");
    log_ = dir_.file("indexerd.log");
    g_mkdir_with_parents(mount_.c_str(), 0755);
    ASSERT_TRUE(storage_.start());
  }

  void TearDown() override {
    daemon_.kill();
    storage_.stop();
  }

  // The daemon, its log in log_, with disk1 reported and indexed from its
  // metafiles.
  bool start_daemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--state-dir", state_, "--retention-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The child's standard error is the log file.
    fflush(stderr);
    const int saved = dup(2);
    const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(log, 2);
    const bool spawned = daemon_.spawn(args);
    dup2(saved, 2);
    close(saved);
    close(log);
    if (!spawned || !daemon_.wait_up()) return false;
    const size_t mark = daemon_.event_count();
    sender_.storage("disk1", mount_);
    return daemon_.wait_status("Active", "disk1", mark);
  }

  // A stopped recording of one closed block (media_bytes of media) that
  // starts at 10:0minute, written below disk1 as the library writes it.
  void write_recording(const std::string &rec, int minute, size_t media_bytes) {
    const std::string t0 = "2024-03-01T10:0" + std::to_string(minute) + ":00Z";
    const std::string t1 = "2024-03-01T10:0" + std::to_string(minute) + ":30Z";
    const std::string base = "disk1/20240301/10/" + rec;
    dir_.write(base + "/recording.xml",
               "<Recording RecordingToken=\"" + rec + "\" ><RecordingGroup> </RecordingGroup><SourceToken>src"
               "</SourceToken><StartTime>" + t0 + "</StartTime><StopTime>" + t1 + "</StopTime><Content></Content>"
               "<Application>QuorCamera</Application><CustomAttributes></CustomAttributes></Recording>");
    const std::string block = rec + "_b";
    dir_.write(base + "/20240301_10/" + block + ".xml",
               "<RecordingBlock RecordingBlockToken=\"" + block + "\" ><RecordingToken>" + rec +
                   "</RecordingToken><StartTime>" + t0 + "</StartTime><StopTime>" + t1 +
                   "</StopTime><Status>Complete</Status></RecordingBlock>");
    dir_.write(base + "/20240301_10/" + block + ".mkv", std::string(media_bytes, 'm'));
  }
  std::string media(const std::string &rec) { return "disk1/20240301/10/" + rec + "/20240301_10/" + rec + "_b.mkv"; }

  std::vector<std::vector<std::string>> blocks(const std::string &rec) {
    return rows(daemon_.call("GetRecordingBlocksInformationByRange",
                             g_variant_new("(ssss)", rec.c_str(), "disk1", "2024-03-01T00:00:00Z",
                                           "2024-03-02T00:00:00Z")));
  }
  std::vector<std::string> info(const std::string &rec) {
    VariantPtr reply = daemon_.call("GetRecordingInformation", g_variant_new("(ss)", rec.c_str(), "disk1"));
    return reply ? texts(reply.get()) : std::vector<std::string>();
  }

  // The legitimate road: a recording created by this process (root) on
  // disk1 is indexed. Also shows that every event sent before it was
  // handled (the service takes them in order).
  bool legitimate_recording_indexed(const std::string &rec) {
    sender_.send({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", rec.c_str()},
                  {"DiskID", "disk1"}, {"RecordingGroupId", ""}, {"Source", " "}, {"TriggerName", "e"},
                  {"TriggerTrigger", "t"}, {"TriggerType", "y"},
                  {"RecordingPath", ("20240301/11/" + rec).c_str()}, {"StartTime", "2024-03-01T11:00:00Z"}});
    return rectest::wait_for([&] { return !info(rec).empty(); });
  }

  size_t paused_since(size_t mark) {
    auto events = daemon_.events();
    return static_cast<size_t>(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(mark), events.end(),
                                             [](const rectest::PublishedEvent &e) {
                                               return e.name == "Status" && e.status == "Paused";
                                             }));
  }

  rectest::ScratchDir dir_;
  std::string mount_, state_, log_;
  Forger::Identity user_{0, 0};
  std::string user_group_;
  rectest::ScriptedStorageService storage_;
  rectest::EventSender sender_;
  IndexerdDaemon daemon_;
};

Pairs block_finished(const char *rec, const char *block, const char *stop, const char *size) {
  return {{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", "disk1"},
          {"RecordingId", rec},      {"RecordingBlockId", block},           {"StopTime", stop},
          {"FileSize", size}};
}

Pairs storage_status(const char *disk, const char *mount) {
  return {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskMountPoint", mount}, {"DiskID", disk},
          {"DiskAvailable", "Yes"}, {"DiskRemoved", "No"}, {"DiskFull", "No"}, {"DiskLocked", "No"},
          {"DiskReadOnly", "No"}, {"DiskStorageDisk", "Yes"}};
}

TEST_F(TrustTest, ForgedEventsAreRefusedBesideTheLegitimateRoad) {
  write_recording("rec1", 0, 1000);
  write_recording("rec2", 1, 1000);
  ASSERT_TRUE(start_daemon({"--max-bytes", "1000000", "--gap-rebuild-interval", "2"}));
  ASSERT_EQ(blocks("rec1").size(), 1u);
  const std::string evil = dir_.file("evil");
  g_mkdir_with_parents(evil.c_str(), 0777);

  struct Row {
    const char *name;
    bool unprivileged;  // as the test user, else as root
    int count, step;
    const char *producer;
    Pairs pairs;
    const char *warning;  // refused with one warning naming the forger; null: no sender warning
    std::function<void(const std::string &row, size_t mark)> check;
  };
  const std::string huge = std::to_string(G_GINT64_CONSTANT(1) << 62);
  auto nothing_deleted = [&](const std::string &row) {
    for (const char *rec : {"rec1", "rec2"}) EXPECT_TRUE(dir_.exists(media(rec))) << row << ": " << rec;
  };
  const Row table[] = {
      {"blocks from an unprivileged user", true, 2, 1, "LIB_INDEXER",
       block_finished("rec1", "forged", "9999-12-31T00:00:00Z", huge.c_str()), "Recording events from",
       [&](const std::string &row, size_t) {
         EXPECT_EQ(blocks("rec1").size(), 1u) << row;
         nothing_deleted(row);
       }},
      {"plausible blocks from an unprivileged user", true, 3, 1, "LIB_INDEXER",
       {{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", "rec1"},
        {"RecordingBlockId", "forged%n"}, {"DiskID", "disk1"}, {"StartTime", "2024-03-01T10:00:10Z"},
        {"RecordingBlockPath", "20240301_10/forged%n"}},
       "Recording events from",
       [&](const std::string &row, size_t) { EXPECT_EQ(blocks("rec1").size(), 1u) << row; }},
      {"a storage report from a root process that does not own com.quor.Storage", false, 3, 1, "storaged",
       storage_status("disk1", evil.c_str()), "Storage reports from",
       [&](const std::string &row, size_t) {
         EXPECT_FALSE(g_file_test((evil + "/.recindexer-identity").c_str(), G_FILE_TEST_EXISTS)) << row;
         EXPECT_FALSE(info("rec1").empty()) << row;
       }},
      {"a storage report from an unprivileged user", true, 3, 1, "storaged", storage_status("disk9", evil.c_str()),
       "Storage reports from",
       [&](const std::string &row, size_t) {
         EXPECT_FALSE(g_file_test((evil + "/.recindexer-identity").c_str(), G_FILE_TEST_EXISTS)) << row;
         EXPECT_FALSE(g_file_test((state_ + "/disk9.db").c_str(), G_FILE_TEST_EXISTS)) << row;
       }},
      {"a flood of missed events under the recorders' producer name", true, 600, 2, "LIB_INDEXER",
       {{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}}, "Recording events from",
       [&](const std::string &row, size_t mark) {
         // The forger's gaps are refused with its events: no reconciliation, no pause.
         EXPECT_EQ(paused_since(mark), 0u) << row;
         EXPECT_TRUE(daemon_.wait_status("Active", "disk1", mark)) << row;
       }},
      {"recording events naming made-up storages", false, 3000, 1, "LIB_INDEXER",
       {{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "made-up-%n"},
        {"DiskID", "made-up-%n"}, {"StartTime", "2024-03-01T10:00:00Z"}, {"RecordingPath", "20240301/10/x%n"}},
       nullptr,
       [&](const std::string &row, size_t) {
         // Dropped, counted and told of without a flood.
         const size_t told = lines_with(log_, {"Events for storages that were never reported were dropped"});
         EXPECT_GE(told, 1u) << row;
         EXPECT_LE(told, 2u) << row;
         EXPECT_FALSE(g_file_test((state_ + "/made-up-1.db").c_str(), G_FILE_TEST_EXISTS)) << row;
       }},
  };
  int n = 0;
  for (const Row &row : table) {
    const size_t mark = daemon_.event_count();
    std::string name;
    {
      Forger forger(row.unprivileged ? &user_ : nullptr, row.count, row.producer, row.step, row.pairs);
      name = forger.name();
      ASSERT_FALSE(name.empty()) << row.name;
      // The legitimate road beside it, while the forger is still connected.
      const std::string legit = "legit" + std::to_string(++n);
      EXPECT_TRUE(legitimate_recording_indexed(legit)) << row.name;
      const size_t before = daemon_.event_count();
      sender_.storage("disk1", mount_);
      EXPECT_TRUE(daemon_.wait_status("Active", "disk1", before)) << row.name;
    }
    if (row.warning) {
      EXPECT_EQ(lines_with(log_, {row.warning, name + " "}), 1u) << row.name;
    }
    row.check(row.name, mark);
  }
  nothing_deleted("at the end");
}

TEST_F(TrustTest, RecorderGroupMembersAreIndexed) {
  ASSERT_FALSE(user_group_.empty());
  ASSERT_TRUE(start_daemon({"--recorder-group", user_group_}));
  Forger forger(&user_, 1, "LIB_INDEXER", 1,
                {{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", "grouped"},
                 {"DiskID", "disk1"}, {"StartTime", "2024-03-01T10:00:00Z"}, {"RecordingPath", "20240301/10/grouped"}});
  EXPECT_TRUE(rectest::wait_for([&] { return !info("grouped").empty(); }));
  EXPECT_EQ(lines_with(log_, {"refused"}), 0u);
}

TEST_F(TrustTest, ValuesThatCannotBeTrueAreRefused) {
  write_recording("rec1", 0, 1000);
  write_recording("rec2", 1, 1000);
  write_recording("rec3", 2, 1000);
  ASSERT_TRUE(start_daemon({"--max-bytes", "1000000"}));
  const std::vector<std::string> rec2 = info("rec2");
  ASSERT_FALSE(rec2.empty());
  const std::string huge = std::to_string(G_GINT64_CONSTANT(1) << 62);
  const Pairs impossible[] = {
      block_finished("rec1", "rec1_b", "9999-12-31T00:00:00Z", huge.c_str()),
      block_finished("rec2", "fake", "9999-12-31T00:00:00Z", huge.c_str()),
      {{"Category", "Recording"}, {"EventName", "StartedRecording"}, {"RecordingId", "before-epoch"},
       {"DiskID", "disk1"}, {"StartTime", "1960-01-01T00:00:00Z"}, {"RecordingPath", "20240301/10/before-epoch"}},
      {{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"RecordingId", "rec2"}, {"DiskID", "disk1"},
       {"StopTime", "2024-03-01T09:00:00Z"}},
  };
  for (const Pairs &p : impossible) sender_.send(p);
  ASSERT_TRUE(legitimate_recording_indexed("legit"));
  for (const char *rec : {"rec1", "rec2", "rec3"}) {
    EXPECT_TRUE(dir_.exists(media(rec))) << rec;
    ASSERT_EQ(blocks(rec).size(), 1u) << rec;
    EXPECT_NE(blocks(rec)[0][5], huge) << rec;
  }
  EXPECT_TRUE(info("before-epoch").empty());
  EXPECT_EQ(info("rec2"), rec2);
  const size_t told = lines_with(log_, {"Events with values that cannot be true were dropped"});
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, 2u);
}


// The service's own road to the walk below: RemoveRecording while its
// directories are being swapped for links.
TEST_F(TrustTest, RemoveRecordingUnderASwappedLinkTouchesNothingOutside) {
  ASSERT_TRUE(start_daemon());
  const char *const swapped[] = {"/20240301_10", ""};  // below the recording directory: its block directory, itself
  for (int round = 0; round < 20; ++round) {
    const std::string rec = "rec" + std::to_string(round);
    const std::string base = "20240301/10/" + rec;
    // Many files, so that the walk takes a while.
    write_tree(dir_, "disk1/" + base, 20);
    write_tree(dir_, "outside/" + base, 20);
    sender_.send({{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", rec.c_str()},
                  {"DiskID", "disk1"}, {"StartTime", "2024-03-01T10:00:00Z"}, {"RecordingPath", base.c_str()}});
    ASSERT_TRUE(rectest::wait_for([&] { return !info(rec).empty(); })) << rec;
    {
      const std::string piece = base + swapped[round % 2];
      Swapper swapper(mount_ + "/" + piece, dir_.file("outside/" + piece));
      std::string error;
      EXPECT_TRUE(daemon_.call("RemoveRecording", g_variant_new("(s)", rec.c_str()), &error)) << rec << ": " << error;
    }
    ASSERT_EQ(rectest::list_files(dir_.file("outside/" + base)).size(), 61u) << rec;
  }
}

TEST(RemovalTest, LinkSwappedInDuringTheWalkTouchesNothingOutside) {
  rectest::ScratchDir dir;
  const std::string root = dir.file("storage");
  struct Row {
    const char *name;
    const char *swapped;  // the directory below root that a thread keeps swapping for a link
    bool blocks;          // retention's block deletion, else the recording's removal
  };
  const Row table[] = {
      {"block directory, recording removed", "20240301/10/rec/20240301_10", false},
      {"recording directory, recording removed", "20240301/10/rec", false},
      {"hour directory, recording removed", "20240301/10", false},
      {"block directory, block deleted", "20240301/10/rec/20240301_10", true},
  };
  for (const Row &row : table) {
    // The same names outside the storage, where the link points.
    const std::string outside = dir.file(std::string("outside/") + row.swapped);
    for (int round = 0; round < 50; ++round) {
      write_tree(dir, "storage/20240301/10/rec", 4);
      write_tree(dir, "outside/20240301/10/rec", 4);
      {
        Swapper swapper(root + "/" + row.swapped, outside);
        if (row.blocks)
          indexerd::remove_files_below(root, "20240301/10/rec/20240301_10/b1", {".mkv", ".xml", ".temp"});
        else
          indexerd::remove_tree_below(root, "20240301/10/rec", 2);
      }
      const std::vector<std::string> left = rectest::list_files(dir.file("outside"));
      ASSERT_EQ(left.size(), 13u) << row.name << ", round " << round;
      rectest::remove_tree(root);
    }
  }
}

TEST(RemovalTest, OnlyPlainPathsBelowTheRootAreRemoved) {
  rectest::ScratchDir dir;
  const std::string root = dir.file("storage");
  write_tree(dir, "outside/rec");
  write_tree(dir, "storage/20240301/10/rec");
  g_mkdir_with_parents((root + "/20240301/11").c_str(), 0755);
  EXPECT_EQ(symlink(dir.file("outside/rec").c_str(), (root + "/20240301/11/linked").c_str()), 0);
  struct Row {
    const char *relative;
    indexerd::Removal expected;
  };
  const Row table[] = {
      {"../outside/rec", indexerd::Removal::kNotBelow},
      {"/tmp", indexerd::Removal::kNotBelow},
      {"", indexerd::Removal::kNotBelow},
      {"20240301/11/linked", indexerd::Removal::kNotBelow},
      {"20240301/11/missing", indexerd::Removal::kMissing},
      {"20240301/10/rec", indexerd::Removal::kRemoved},
  };
  for (const Row &row : table)
    EXPECT_EQ(indexerd::remove_tree_below(root, row.relative, 2), row.expected) << row.relative;
  EXPECT_EQ(rectest::list_files(dir.file("outside")).size(), 4u);
  // The hour and day directories went with the recording, the root stayed.
  EXPECT_FALSE(g_file_test((root + "/20240301/10").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((root + "/20240301/11/linked").c_str(), G_FILE_TEST_IS_SYMLINK));
}

}  // namespace
