// Who may do what on a system bus: both services run as their user
// recindexer on a bus configured like Debian's system bus with the
// project's policy files; peers run as a recorder application (group
// recindexer-recorder), a control user (group recindexer-control), an
// unprivileged user and root. One table of attempts, each refused by the
// bus or let through, and beside it the legitimate road: a recorder
// records through the library, an unprivileged user looks the recording up
// and walks it, the control user and root stop recordings, the recorder
// removes one.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/system_bus.h"
#include "support/wait.h"

namespace {

using rectest::Account;
using rectest::RunResult;
using rectest::UserProcess;

constexpr char kAccessDenied[] = "error org.freedesktop.DBus.Error.AccessDenied";
constexpr char kRecorderGroup[] = "recindexer-recorder";
constexpr char kControlGroup[] = "recindexer-control";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The machine's roles and the test's users of them, made once when missing.
struct Accounts {
  Account service, recorder, control, user, root;
  bool ready = false;
};

const Accounts &accounts() {
  static Accounts a = [] {
    Accounts made;
    const bool ok = rectest::ensure_group("recindexer") && rectest::ensure_group(kRecorderGroup) &&
                    rectest::ensure_group(kControlGroup) && rectest::ensure_user("recindexer", {}) &&
                    rectest::ensure_user("rectest-recorder", {kRecorderGroup}) &&
                    rectest::ensure_user("rectest-control", {kControlGroup}) &&
                    rectest::ensure_user("rectest-user", {});
    made.ready = ok && rectest::find_account("recindexer", &made.service) &&
                 rectest::find_account("rectest-recorder", &made.recorder) &&
                 rectest::find_account("rectest-control", &made.control) &&
                 rectest::find_account("rectest-user", &made.user) && rectest::find_account("root", &made.root);
    return made;
  }();
  return a;
}

// A signal the test's own connection (root) received.
struct Heard {
  std::string sender, interface, member;
  std::string first;  // the first argument when it is a string
};

void on_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *interface, const gchar *member,
               GVariant *parameters, gpointer data) noexcept;

class TrustTest : public ::testing::Test {
 public:
  // Called on this thread's main context by the listener's subscription.
  void heard(Heard h) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(std::move(h));
  }

 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: it runs programs as other users";
    for (const char *program : {RECTEST_TRUST_PEER, RECTEST_INDEXERD, RECTEST_STORAGED, RECTEST_TOOL})
      if (!rectest::reachable_by_all(program)) GTEST_SKIP() << "other users cannot reach " << program;
    ASSERT_TRUE(accounts().ready) << "cannot make the users and groups";
    const Accounts &a = accounts();
    // Open to every user: the bus socket and the services' directories.
    ASSERT_EQ(g_chmod(scratch_.path().c_str(), 0755), 0);
    const std::string sd = scratch_.file("sd"), index = scratch_.file("index");
    // The storage: the services own it, recorders write to it.
    struct group *recorders = getgrnam(kRecorderGroup);
    ASSERT_NE(recorders, nullptr);
    ASSERT_EQ(g_mkdir(sd.c_str(), 0775), 0);
    ASSERT_EQ(chown(sd.c_str(), a.service.uid, recorders->gr_gid), 0);
    ASSERT_EQ(g_chmod(sd.c_str(), 02775), 0);
    ASSERT_EQ(g_mkdir(index.c_str(), 0750), 0);
    ASSERT_EQ(chown(index.c_str(), a.service.uid, a.service.gid), 0);

    ASSERT_TRUE(bus_.start(scratch_.path(), RECTEST_POLICY_DIR));
    g_autoptr(GError) error = nullptr;
    listener_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(listener_, nullptr) << error->message;
    subscription_ = g_dbus_connection_signal_subscribe(listener_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);

    ASSERT_TRUE(storaged_.start(&a.service, bus_.address(),
                                {RECTEST_STORAGED, "--volume=SD_DISK=" + sd, "--min-free=0"}));
    ASSERT_TRUE(indexerd_.start(&a.service, bus_.address(), {RECTEST_INDEXERD, "--state-dir=" + index}));
    ASSERT_TRUE(rectest::wait_for([&] { return has_owner("com.quor.Storage") && has_owner("com.quor.Indexer"); },
                                  std::chrono::seconds(20)));
  }

  void TearDown() override {
    indexerd_.stop();
    storaged_.stop();
    if (listener_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(listener_, subscription_);
      g_dbus_connection_close_sync(listener_, nullptr, nullptr);
      g_clear_object(&listener_);
    }
    // Queued signal callbacks hold no reference to this fixture past here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    bus_.stop();
  }

  bool has_owner(const char *name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        listener_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
    return owned;
  }

  // The one line a peer prints for one command.
  std::string peer(const Account &as, std::vector<std::string> args) {
    args.insert(args.begin(), RECTEST_TRUST_PEER);
    const RunResult r = rectest::run_as(&as, bus_.address(), args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "failed (" + std::to_string(r.status) + "): " + out;
  }

  RunResult tool(const Account &as, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {RECTEST_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return rectest::run_as(&as, bus_.address(), argv);
  }

  // Emits a signal as as, followed by the marker token; returns the peer's
  // answer, and in *arrived whether the signal reached this process before
  // the marker did (the bus keeps one sender's messages in order).
  std::string emit(const Account &as, const std::vector<std::string> &signal, bool *arrived) {
    const std::string token = "marker-" + std::to_string(++markers_);
    std::vector<std::string> args = {"emit", token};
    args.insert(args.end(), signal.begin(), signal.end());
    const std::string answer = peer(as, args);
    std::string sender;
    EXPECT_TRUE(rectest::run_until(nullptr, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Heard &h : heard_)
        if (h.interface == "com.quor.TrustTest" && h.first == token) sender = h.sender;
      return !sender.empty();
    })) << "the marker never came";
    std::lock_guard<std::mutex> lock(mutex_);
    *arrived = false;
    for (const Heard &h : heard_)
      if (h.sender == sender && h.interface == signal[1] && h.member == signal[2]) *arrived = true;
    return answer;
  }

  rectest::ScratchDir scratch_;
  rectest::SystemBus bus_;
  UserProcess storaged_, indexerd_;
  GDBusConnection *listener_ = nullptr;
  guint subscription_ = 0;
  int markers_ = 0;
  std::mutex mutex_;  // guards heard_
  std::vector<Heard> heard_;
};

void on_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *interface, const gchar *member,
               GVariant *parameters, gpointer data) noexcept {
  Heard h{sender ? sender : "", interface ? interface : "", member ? member : "", ""};
  if (g_variant_n_children(parameters) > 0) {
    g_autoptr(GVariant) first = g_variant_get_child_value(parameters, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) h.first = g_variant_get_string(first, nullptr);
  }
  static_cast<TrustTest *>(data)->heard(std::move(h));
}

enum class Who { kUser, kRecorder, kControl, kRoot };

const Account &account(Who who) {
  const Accounts &a = accounts();
  switch (who) {
    case Who::kUser: return a.user;
    case Who::kRecorder: return a.recorder;
    case Who::kControl: return a.control;
    case Who::kRoot: break;
  }
  return a.root;
}

const char *name(Who who) {
  switch (who) {
    case Who::kUser: return "an unprivileged user";
    case Who::kRecorder: return "a recorder";
    case Who::kControl: return "the control user";
    case Who::kRoot: break;
  }
  return "root";
}

struct Attempt {
  const char *what;
  Who who;
  std::vector<std::string> peer;  // the peer's command
  bool allowed;
};

std::vector<std::string> indexer(const char *method, const char *args) {
  return {"call", "com.quor.Indexer", "/com/quor/Indexer/Db", "com.quor.Indexer.Db", method, args};
}
std::vector<std::string> storage(const char *method, const char *args) {
  return {"call", "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", method, args};
}
// An event signal with the event service's body; what it claims to be.
std::vector<std::string> event(const char *member, const char *category, const char *event_name,
                               const char *producer) {
  return {"/com/quor/EventService", "com.quor.EventService", member,
          std::string("('") + category + "', '" + event_name + "', '', '', '" + producer +
              "', uint64 1, uint64 1, [('Category', '', '" + category + "'), ('EventName', '', '" + event_name +
              "'), ('DiskID', '', 'SD_DISK')], '')"};
}
std::vector<std::string> stop_recording() {
  return {"/com/quor/recording/RecordingControl", "com.quor.recording.RecordingControl", "StopRecording",
          "('20270101_000000_0000',)"};
}

TEST_F(TrustTest, EachAttemptIsRefusedOrAllowedByTheBusPolicy) {
  const char *const id = "('20270101_000000_FFFF',)";
  const Attempt calls[] = {
      // The indexer: removal and rebuilds for recorders and root only.
      {"RemoveRecording", Who::kUser, indexer("RemoveRecording", id), false},
      {"RemoveRecording without an interface", Who::kUser,
       {"call", "com.quor.Indexer", "/com/quor/Indexer/Db", "-", "RemoveRecording", id}, false},
      {"Reindex", Who::kUser, indexer("Reindex", "('SD_DISK',)"), false},
      {"RemoveRecording", Who::kControl, indexer("RemoveRecording", id), false},
      {"RemoveRecording", Who::kRecorder, indexer("RemoveRecording", id), true},
      {"Reindex", Who::kRecorder, indexer("Reindex", "('SD_DISK',)"), true},
      {"RemoveRecording", Who::kRoot, indexer("RemoveRecording", id), true},
      // Look-ups stay open.
      {"GetRecordingInformation", Who::kUser, indexer("GetRecordingInformation", "('20270101_000000_FFFF', '')"),
       true},
      {"GetRecordingGroupBlocksInformationAfterTime", Who::kUser,
       indexer("GetRecordingGroupBlocksInformationAfterTime", "('G', '', '2027-01-01T00:00:00Z', uint32 4)"), true},
      {"Sync", Who::kUser, indexer("Sync", "()"), true},
      // The storage service: set-ups for recorders and root, ejects for root.
      {"Setup", Who::kUser, storage("Setup", "('SD_DISK', 'forger', '.')"), false},
      {"Release", Who::kUser, storage("Release", "('SD_DISK', 'forger', '.')"), false},
      {"NotifyReadWriteError", Who::kUser, storage("NotifyReadWriteError", "('SD_DISK',)"), false},
      {"Eject", Who::kUser, storage("Eject", "('SD_DISK',)"), false},
      {"Setup", Who::kRecorder, storage("Setup", "('SD_DISK', 'trust-table', '.')"), true},
      {"Release", Who::kRecorder, storage("Release", "('SD_DISK', 'trust-table', '.')"), true},
      {"Eject", Who::kRecorder, storage("Eject", "('SD_DISK',)"), false},
      {"Eject of an unknown storage", Who::kRoot, storage("Eject", "('NO_SUCH_DISK',)"), true},
      {"ListStorages", Who::kUser, storage("ListStorages", "()"), true},
      // Names.
      {"owning com.quor.Indexer", Who::kUser, {"own", "com.quor.Indexer"}, false},
      {"owning com.quor.Storage", Who::kUser, {"own", "com.quor.Storage"}, false},
      {"owning RecordingControl", Who::kUser, {"own", "com.quor.recording.RecordingControl"}, false},
      {"owning RecordingControl", Who::kRecorder, {"own", "com.quor.recording.RecordingControl"}, false},
      {"owning RecordingControl", Who::kControl, {"own", "com.quor.recording.RecordingControl"}, true},
      {"owning RecordingControl", Who::kRoot, {"own", "com.quor.recording.RecordingControl"}, true},
  };
  for (const Attempt &a : calls) {
    SCOPED_TRACE(std::string(a.what) + " by " + name(a.who));
    const std::string answer = peer(account(a.who), a.peer);
    if (a.allowed) {
      EXPECT_FALSE(has(answer, kAccessDenied) || has(answer, "failed")) << answer;
    } else {
      EXPECT_EQ(answer, kAccessDenied);
    }
  }

  // Signals: the bus drops a refused one without an answer; nobody receives it.
  const Attempt signals[] = {
      {"a StorageStatus event", Who::kUser, event("Event", "Storage", "StorageStatus", "recindexer-storaged"), false},
      {"a recording event", Who::kUser, event("Event", "Recording", "RecordingStopped", "LIB_INDEXER"), false},
      {"a broadcast event", Who::kUser, event("EventBroadcast", "Storage", "DiskRemoved", "stsvc"), false},
      {"StopRecording", Who::kUser, stop_recording(), false},
      {"StopRecording", Who::kRecorder, stop_recording(), false},
      {"a recording event", Who::kRecorder, event("Event", "Recording", "RecordingStopped", "LIB_INDEXER"), true},
      {"StopRecording", Who::kControl, stop_recording(), true},
      {"a broadcast event", Who::kRoot, event("EventBroadcast", "Storage", "DiskRemoved", "stsvc"), true},
  };
  for (const Attempt &a : signals) {
    SCOPED_TRACE(std::string(a.what) + " by " + name(a.who));
    bool arrived = false;
    const std::string answer = emit(account(a.who), a.peer, &arrived);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(arrived, a.allowed);
  }
}

TEST_F(TrustTest, RecorderRecordsAUserLooksUpAndControlAndRootStop) {
  const Accounts &a = accounts();
  UserProcess recorder;
  ASSERT_TRUE(recorder.start(&a.recorder, bus_.address(), {RECTEST_TRUST_PEER, "record", "SD_DISK", "2"}));
  std::string line;
  ASSERT_TRUE(recorder.read_line(&line)) << "the recorder said nothing";
  ASSERT_TRUE(g_str_has_prefix(line.c_str(), "recording ")) << line;
  const std::string first = line.substr(strlen("recording "));
  ASSERT_NE(first, "failed");

  // An unprivileged user looks it up once it is indexed, and walks it.
  const std::string lookup = "('" + first + "', '')";
  std::string found;
  EXPECT_TRUE(rectest::wait_for([&] {
    found = peer(a.user, indexer("GetRecordingInformation", lookup.c_str()));
    return g_str_has_prefix(found.c_str(), "ok ");
  }, std::chrono::seconds(20))) << found;
  const std::string range = "('" + first + "', '', '2000-01-01T00:00:00Z', '2100-01-01T00:00:00Z')";
  std::string walked;
  EXPECT_TRUE(rectest::wait_for([&] {
    walked = peer(a.user, indexer("GetRecordingBlocksInformationByRange", range.c_str()));
    return has(walked, first + "/") || (has(walked, first) && !has(walked, "[]"));
  }, std::chrono::seconds(20))) << walked;

  const RunResult shown = tool(a.user, {"show", first});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  // Nobody else may stop it; the control user may.
  EXPECT_NE(tool(a.user, {"stop", first}).status, 0);
  const RunResult by_control = tool(a.control, {"stop", first});
  EXPECT_EQ(by_control.status, 0) << by_control.out;
  ASSERT_TRUE(recorder.read_line(&line));
  EXPECT_EQ(line, "stopped normal");

  // And root stops the next one.
  ASSERT_TRUE(recorder.read_line(&line));
  ASSERT_TRUE(g_str_has_prefix(line.c_str(), "recording ")) << line;
  const std::string second = line.substr(strlen("recording "));
  const RunResult by_root = tool(a.root, {"stop", second});
  EXPECT_EQ(by_root.status, 0) << by_root.out;
  ASSERT_TRUE(recorder.read_line(&line));
  EXPECT_EQ(line, "stopped normal");
  const RunResult end = recorder.finish();
  EXPECT_EQ(end.status, 0) << end.out;

  // The recorder removes the first; the index forgets it.
  const std::string remove = "('" + first + "',)";
  EXPECT_EQ(peer(a.recorder, indexer("RemoveRecording", remove.c_str())), "ok");
  EXPECT_TRUE(has(peer(a.user, indexer("GetRecordingInformation", lookup.c_str())), "error ")) << first;
}

}  // namespace
