// The volume manager's storage questions as threads that keep asking see
// them: answered without the manager's lock from a snapshot that each
// thread holds, they must still follow every recorded report at once, never
// answer for another manager, and never touch a snapshot that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "storage/volumemanager-private.h"
#include "support/storage_fixture.h"
#include "support/wait.h"

namespace {

using rectest::StorageFixture;
using rectest::StorageReport;

// What the four questions answer for one storage.
struct Answers {
  bool useable;
  bool writable;
  bool database_ready;
  std::string path;  // "<none>" without one

  bool operator==(const Answers &o) const {
    return useable == o.useable && writable == o.writable && database_ready == o.database_ready && path == o.path;
  }
};

std::ostream &operator<<(std::ostream &out, const Answers &a) {
  return out << "{useable " << a.useable << ", writable " << a.writable << ", database " << a.database_ready
             << ", path " << a.path << "}";
}

Answers ask(VolumeManager *manager, const char *storage_id) {
  gchar *path = volume_manager_get_path(manager, storage_id);
  Answers a{volume_manager_is_useable(manager, storage_id) != FALSE,
            volume_manager_is_writable(manager, storage_id) != FALSE,
            volume_manager_database_ready(manager, storage_id) != FALSE, path ? path : "<none>"};
  g_free(path);
  return a;
}

// A thread that keeps its snapshot between questions and asks only when
// told to, once, without waiting for anything.
class Asker {
 public:
  Asker() : thread_([this] { run(); }) {}
  ~Asker() {
    notifier_.update([&] { quit_ = true; });
    thread_.join();
  }

  // Runs question on the asker's thread and gives its result back.
  Answers ask(const std::function<Answers()> &question) {
    int asked = 0;
    notifier_.update([&] {
      question_ = question;
      asked = ++requests_;
    });
    EXPECT_TRUE(notifier_.wait_until([&] { return answered_ == asked; }));
    Answers out;
    notifier_.update([&] { out = answer_; });
    return out;
  }

 private:
  void run() {
    int done = 0;
    for (;;) {
      std::function<Answers()> question;
      if (!notifier_.wait_until([&] { return quit_ || requests_ > done; }, std::chrono::minutes(1))) return;
      bool quit = false;
      notifier_.update([&] {
        quit = quit_;
        question = question_;
      });
      if (quit) return;
      const Answers a = question();
      notifier_.update([&] {
        answer_ = a;
        answered_ = ++done;
      });
    }
  }

  rectest::Notifier notifier_;
  std::function<Answers()> question_;  // guarded by notifier_
  Answers answer_{};                   // guarded by notifier_
  int requests_ = 0;                   // guarded by notifier_
  int answered_ = 0;                   // guarded by notifier_
  bool quit_ = false;                  // guarded by notifier_
  std::thread thread_;
};

StorageReport report_of(const char *mount_point, void (*change)(StorageReport &) = nullptr) {
  StorageReport r;
  r.mount_point = mount_point;
  if (change) change(r);
  return r;
}

// A thread that asked before a report and asks again once the report's
// signal has gone out gets the new answers at its first question: its own
// snapshot does not outlive the change. (The fixture's sync() would add a
// storage, which publishes answers of its own, so the steps wait for the
// signals instead.)
TEST(VolumeAnswers, AThreadThatAskedBeforeAChangeSeesItAtOnce) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  f.take_emitted();
  Asker asker;
  VolumeManager *manager = f.manager();
  auto disk1 = [&] { return ask(manager, "disk1"); };
  ASSERT_EQ(asker.ask(disk1), (Answers{true, true, false, "/mnt/disk1"}));

  auto storage = [&](void (*change)(StorageReport &), const char *mount_point = "/mnt/moved") {
    return [&f, change, mount_point] { f.publisher().storage(report_of(mount_point, change)); };
  };
  struct Step {
    const char *name;
    std::function<void()> change;
    Answers expected;
  };
  const Step steps[] = {
      {"full", storage([](StorageReport &r) { r.full = "Yes"; }, "/mnt/disk1"), {true, false, false, "/mnt/disk1"}},
      {"no longer full, moved", storage(nullptr), {true, true, false, "/mnt/moved"}},
      {"database ready", [&] { f.publisher().indexer("Active", "disk1"); }, {true, true, true, "/mnt/moved"}},
      {"removed", storage([](StorageReport &r) { r.removed = "Yes"; }), {false, true, true, "/mnt/moved"}},
      {"read-only, back", storage([](StorageReport &r) { r.read_only = "Yes"; }), {true, false, true, "/mnt/moved"}},
      {"database gone", [&] { f.publisher().indexer("Active", ""); }, {true, false, false, "/mnt/moved"}},
      {"leaving, released", storage([](StorageReport &r) { r.available = "Exiting"; }),
       {false, false, false, "<none>"}},
  };
  for (const Step &step : steps) {
    step.change();
    ASSERT_TRUE(f.wait_for_emitted(1)) << step.name;
    EXPECT_EQ(asker.ask(disk1), step.expected) << step.name;
    // The thread that saw the signal agrees.
    EXPECT_EQ(ask(manager, "disk1"), step.expected) << step.name;
    ASSERT_TRUE(f.sync());
    f.take_emitted();
  }
}

// A manager taken down while a thread holds its snapshot answers nothing
// any more, and a later manager, even one made where a freed one was and
// after as many changes, is not answered from the old manager's snapshot.
TEST(VolumeAnswers, AnotherOrADisposedManagerIsNeverAnsweredFromAnOldSnapshot) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  Asker asker;
  VolumeManager *old_manager = VOLUME_MANAGER(g_object_ref(f.manager()));
  const Answers listed{true, true, false, "/mnt/disk1"};
  const Answers unlisted{false, false, false, "<none>"};
  ASSERT_EQ(asker.ask([&] { return ask(old_manager, "disk1"); }), listed);

  // The fixture takes the manager down and lets its reference go; ours
  // keeps the manager alive after its shutdown.
  f.drop_manager();
  EXPECT_EQ(asker.ask([&] { return ask(old_manager, "disk1"); }), unlisted) << "shut down";
  g_object_unref(old_manager);

  // Each round's manager goes through the same changes as the one before,
  // on another storage, then is asked about the last round's.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string mine = "disk" + std::to_string(round + 2);
    const std::string before = "disk" + std::to_string(round + 1);
    f.make_manager();
    VolumeManager *manager = f.manager();
    ASSERT_TRUE(f.add_ready_storage(mine, "/mnt/disk1"));
    EXPECT_EQ(asker.ask([&] { return ask(manager, before.c_str()); }), unlisted);
    EXPECT_EQ(asker.ask([&] { return ask(manager, mine.c_str()); }), listed);
    f.drop_manager();
  }
}

// Threads ask without pause, and some come and go, while reports change
// the storages and add and release one: every answer is one that a
// report made (under ASan, no snapshot is read after it is freed; under
// LSan, a thread's snapshot goes with the thread), and once the last
// report is recorded every thread answers it.
TEST(VolumeAnswers, AnswersStayWholeWhileReportsChangeThem) {
  StorageFixture f;
  ASSERT_TRUE(f.add_ready_storage("disk1", "/mnt/disk1"));
  VolumeManager *manager = f.manager();
  constexpr int kAskers = 6;
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> questions{0};

  auto asking = [&](bool short_lived) {
    do {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        // disk1 is only ever full or not, at /mnt/disk1; disk2 comes and
        // goes, at /mnt/disk2. (Each question may see a later report than
        // the one before it, so the answers are checked one by one.)
        const Answers one = ask(manager, "disk1");
        const Answers two = ask(manager, "disk2");
        const bool one_ok = one.useable && !one.database_ready && one.path == "/mnt/disk1";
        const bool two_ok = !two.database_ready && (two.path == "/mnt/disk2" || two.path == "<none>");
        if (!one_ok || !two_ok) bad++;
        questions += 2;
      }
    } while (!short_lived && !stop.load());
  };
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) askers.emplace_back(asking, false);

  std::vector<std::thread> passing;
  for (int round = 0; round < kRounds; ++round) {
    passing.emplace_back(asking, true);
    f.publisher().storage(report_of("/mnt/disk1", round % 2 ? nullptr : +[](StorageReport &r) { r.full = "Yes"; }));
    StorageReport two = report_of("/mnt/disk2");
    two.disk_id = "disk2";
    if (round % 4 == 3) two.available = "No";
    if (round % 4 == 2) two.locked = "Yes";
    f.publisher().storage(two);
  }
  ASSERT_TRUE(f.sync());
  for (std::thread &t : passing) t.join();
  stop = true;
  for (std::thread &t : askers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << questions.load() << " answers";

  // The last reports: disk1 not full (the last round is odd), disk2
  // leaving, released once a set-up still under way completes.
  ASSERT_TRUE(rectest::wait_for([&] { return ask(manager, "disk2") == Answers{false, false, false, "<none>"}; }));
  Asker asker;
  EXPECT_EQ(asker.ask([&] { return ask(manager, "disk1"); }), (Answers{true, true, false, "/mnt/disk1"}));
  EXPECT_EQ(asker.ask([&] { return ask(manager, "disk2"); }), (Answers{false, false, false, "<none>"}));
}

}  // namespace
