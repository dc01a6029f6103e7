// Every system call of a metafile write failed in turn, the way SQLite's I/O
// error tests step over every call. For each exported operation that writes
// a metafile, a clean run first counts the writer's calls; then the same
// operation runs on a fresh recording once for every call N, with exactly
// the N-th call failing (EIO, then ENOSPC) or, when it is a write, writing
// only part of what it was given.
//
// Each run must either report the failure (FALSE or NULL, "Could not save
// metafile" logged, the storage service told) or, when the failed call could
// not have touched the document (the close of a directory or of the lock),
// succeed. Every earlier document stays whole, no descriptor stays open,
// nothing outside the volume is touched, and once the fault is gone the same
// operation succeeds and leaves the complete new document.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "recindexer-metafile.h"
#include "recindexer-utils.h"
#include "recindexer.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "util/metafile.h"

namespace {

using rectest::LogCapture;

constexpr char kStorage[] = "disk1";
constexpr GTimeVal kStart = {1700000000, 0};
constexpr GTimeVal kStop = {1700000090, 0};
constexpr char kSaveFailed[] = "Could not save metafile '";
constexpr char kNotify[] = "NotifyReadWriteError";

/* ---- The writer's system calls, watched and failed on demand ---- */

enum class Call { kOpen, kOpenat, kMkdirat, kUnlinkat, kRenameat, kFlock, kPoll, kWrite, kFdatasync, kClose };

const char *call_name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kOpenat:
      return "openat";
    case Call::kMkdirat:
      return "mkdirat";
    case Call::kUnlinkat:
      return "unlinkat";
    case Call::kRenameat:
      return "renameat";
    case Call::kFlock:
      return "flock";
    case Call::kPoll:
      return "poll";
    case Call::kWrite:
      return "write";
    case Call::kFdatasync:
      return "fdatasync";
    case Call::kClose:
      return "close";
  }
  return "?";
}

enum class Fault {
  kNone,        // count only
  kError,       // the N-th call fails with the error
  kShortWrite,  // the N-th call, a write, writes half of its bytes
  kTrickle,     // every write writes one byte
};

struct Seen {
  Call call;
  bool on_temporary;  // its descriptor is the temporary file's
};

// What one watched operation did.
struct Report {
  std::vector<Seen> calls;
  bool fired = false;               // the N-th call came and was dealt with
  std::set<int> held;               // descriptors opened and not closed
  std::vector<std::string> strays;  // calls that reached outside the storage path
};

// Watches the calls that the writer makes on one thread; calls of other
// threads pass unseen.
class Watch {
 public:
  static Watch &get() {
    static Watch *watch = new Watch;
    return *watch;
  }

  void arm(const std::string &storage_path, Fault fault, int error, size_t nth) {
    char resolved[PATH_MAX];
    std::lock_guard<std::mutex> lock(mutex_);
    root_ = realpath(storage_path.c_str(), resolved) ? resolved : storage_path;
    thread_ = std::this_thread::get_id();
    fault_ = fault;
    error_ = error;
    nth_ = nth;
    report_ = Report();
    temporary_fd_ = -1;
    armed_ = true;
  }

  Report disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    return std::move(report_);
  }

  // What the current call does.
  struct Turn {
    bool watched = false;
    bool fail = false;  // fail with error
    int error = 0;
    size_t limit = 0;  // for a write: at most this many bytes (0: all)
  };

  Turn next(Call call, int fd, size_t count = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    Turn turn;
    if (!armed_ || std::this_thread::get_id() != thread_) return turn;
    turn.watched = true;
    report_.calls.push_back({call, fd >= 0 && fd == temporary_fd_});
    if (call == Call::kWrite && fd != temporary_fd_)
      report_.strays.push_back("write to a descriptor not made by the writer");
    if (fault_ == Fault::kTrickle && call == Call::kWrite) turn.limit = 1;
    if (report_.calls.size() != nth_) return turn;
    if (fault_ == Fault::kError) {
      report_.fired = true;
      turn.fail = true;
      turn.error = error_;
    } else if (fault_ == Fault::kShortWrite && call == Call::kWrite && count > 1) {
      report_.fired = true;
      turn.limit = count / 2;
    }
    return turn;
  }

  void opened(int fd, bool temporary) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.held.insert(fd);
    if (temporary) temporary_fd_ = fd;
  }

  void closed(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.held.erase(fd);
    if (fd == temporary_fd_) temporary_fd_ = -1;
  }

  // A path that a call reaches must lie in the storage path or below it.
  void check_path(Call call, const std::string &path) {
    char resolved[PATH_MAX];
    const std::string real = realpath(path.c_str(), resolved) ? resolved : path;
    std::lock_guard<std::mutex> lock(mutex_);
    if (real != root_ && real.compare(0, root_.size() + 1, root_ + "/") != 0)
      report_.strays.push_back(std::string(call_name(call)) + " " + real);
  }

  // A name relative to a directory descriptor: one component, in a
  // directory at or below the storage path.
  void check_at(Call call, int dir_fd, const char *name) {
    g_autofree gchar *link = g_strdup_printf("/proc/self/fd/%d", dir_fd);
    g_autofree gchar *dir = g_file_read_link(link, nullptr);
    if (strchr(name, '/') || strcmp(name, "..") == 0 || strcmp(name, ".") == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      report_.strays.push_back(std::string(call_name(call)) + " of the name " + name);
    }
    check_path(call, dir ? dir : "<no directory>");
  }

 private:
  std::mutex mutex_;  // guards every member below
  bool armed_ = false;
  std::thread::id thread_;
  Fault fault_ = Fault::kNone;
  int error_ = 0;
  size_t nth_ = 0;
  int temporary_fd_ = -1;  // the descriptor of the file made with O_CREAT
  std::string root_;
  Report report_;
};

const MetafileIo &sys() { return metafile_io_system(); }

int failed(int error) {
  errno = error;
  return -1;
}

int watched_open(const char *path, int flags, mode_t mode) {
  const Watch::Turn turn = Watch::get().next(Call::kOpen, -1);
  if (turn.watched) Watch::get().check_path(Call::kOpen, path);
  if (turn.fail) return failed(turn.error);
  const int fd = sys().open(path, flags, mode);
  if (turn.watched && fd >= 0) Watch::get().opened(fd, (flags & O_CREAT) != 0);
  return fd;
}

int watched_openat(int dir_fd, const char *name, int flags, mode_t mode) {
  const Watch::Turn turn = Watch::get().next(Call::kOpenat, dir_fd);
  if (turn.watched) Watch::get().check_at(Call::kOpenat, dir_fd, name);
  if (turn.fail) return failed(turn.error);
  const int fd = sys().openat(dir_fd, name, flags, mode);
  if (turn.watched && fd >= 0) Watch::get().opened(fd, (flags & O_CREAT) != 0);
  return fd;
}

int watched_mkdirat(int dir_fd, const char *name, mode_t mode) {
  const Watch::Turn turn = Watch::get().next(Call::kMkdirat, dir_fd);
  if (turn.watched) Watch::get().check_at(Call::kMkdirat, dir_fd, name);
  return turn.fail ? failed(turn.error) : sys().mkdirat(dir_fd, name, mode);
}

int watched_unlinkat(int dir_fd, const char *name, int flags) {
  const Watch::Turn turn = Watch::get().next(Call::kUnlinkat, dir_fd);
  if (turn.watched) Watch::get().check_at(Call::kUnlinkat, dir_fd, name);
  return turn.fail ? failed(turn.error) : sys().unlinkat(dir_fd, name, flags);
}

int watched_renameat(int old_dir_fd, const char *old_name, int new_dir_fd, const char *new_name) {
  const Watch::Turn turn = Watch::get().next(Call::kRenameat, old_dir_fd);
  if (turn.watched) {
    Watch::get().check_at(Call::kRenameat, old_dir_fd, old_name);
    Watch::get().check_at(Call::kRenameat, new_dir_fd, new_name);
  }
  return turn.fail ? failed(turn.error) : sys().renameat(old_dir_fd, old_name, new_dir_fd, new_name);
}

int watched_flock(int fd, int operation) {
  const Watch::Turn turn = Watch::get().next(Call::kFlock, fd);
  return turn.fail ? failed(turn.error) : sys().flock(fd, operation);
}

int watched_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  const Watch::Turn turn = Watch::get().next(Call::kPoll, count > 0 ? fds[0].fd : -1);
  return turn.fail ? failed(turn.error) : sys().poll(fds, count, timeout_ms);
}

ssize_t watched_write(int fd, const void *buffer, size_t count) {
  const Watch::Turn turn = Watch::get().next(Call::kWrite, fd, count);
  if (turn.fail) return failed(turn.error);
  return sys().write(fd, buffer, turn.limit ? std::min(count, turn.limit) : count);
}

int watched_fdatasync(int fd) {
  const Watch::Turn turn = Watch::get().next(Call::kFdatasync, fd);
  return turn.fail ? failed(turn.error) : sys().fdatasync(fd);
}

// A failed close still releases the descriptor, as Linux's does.
int watched_close(int fd) {
  const Watch::Turn turn = Watch::get().next(Call::kClose, fd);
  const int result = sys().close(fd);
  if (turn.watched && result == 0) Watch::get().closed(fd);
  return turn.fail ? failed(turn.error) : result;
}

constexpr MetafileIo kWatchedIo = {watched_open,     watched_openat, watched_mkdirat, watched_unlinkat,
                                   watched_renameat, watched_flock,  watched_poll,    watched_write,
                                   watched_fdatasync, watched_close};

/* ---- The files of one recording ---- */

struct Files {
  std::map<std::string, std::string> documents;  // *.xml by path below the root
  std::set<std::string> temporaries;             // *.temp
};

void collect(const std::string &root, const std::string &relative, Files *out) {
  const std::string full = relative.empty() ? root : root + "/" + relative;
  GDir *dir = g_dir_open(full.c_str(), 0, nullptr);
  if (!dir) return;
  while (const gchar *name = g_dir_read_name(dir)) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    const std::string path = root + "/" + child;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      collect(root, child, out);
    } else if (g_str_has_suffix(name, ".xml")) {
      g_autofree gchar *text = nullptr;
      gsize length = 0;
      out->documents[child] = g_file_get_contents(path.c_str(), &text, &length, nullptr)
                                  ? std::string(text, length)
                                  : std::string("<unreadable>");
    } else {
      out->temporaries.insert(child);
    }
  }
  g_dir_close(dir);
}

Files files_below(const std::string &root) {
  Files files;
  collect(root, "", &files);
  return files;
}

// Empty when text is one well-formed XML document, else why not.
std::string parse_problem(const std::string &text) {
  const GMarkupParser parser = {};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  const bool ok = g_markup_parse_context_parse(context, text.data(), static_cast<gssize>(text.size()), &error) &&
                  g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  if (ok) return "";
  return error ? error->message : "not XML";
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  if (from.empty() || from == to) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

/* ---- The operations under test ---- */

// One recording made for one run; its identifier is the run's own.
struct Subject {
  explicit Subject(std::string identifier) : id(std::move(identifier)) {}
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;
  std::string id;
  RecordingEntry *entry = nullptr;  // owned
  std::string block;                // the block made, when there is one
  ~Subject() {
    if (entry) g_object_unref(entry);
  }
};

bool nothing(Subject &) { return true; }

bool create_recording(Subject &s) {
  s.entry = rec_indexer_new_recording(s.id.c_str(), kStorage, &kStart);
  return s.entry != nullptr;
}

bool create_group_member(Subject &s) {
  s.entry = rec_indexer_new_recording_with_group(("group-" + s.id).c_str(), s.id.c_str(), kStorage, &kStart);
  return s.entry != nullptr;
}

bool create_block(Subject &s) {
  g_autofree gchar *block = rec_indexer_get_new_recording_block(s.entry, &kStart);
  if (block) s.block = block;
  return block != nullptr;
}

bool create_recording_and_block(Subject &s) { return create_recording(s) && create_block(s); }

bool create_recording_with_source(Subject &s) {
  // The source is kept in memory only; the move below writes it.
  return create_recording(s) && rec_indexer_add_source(s.entry, "camera-1");
}

// The directory of a recording's files below the storage path.
std::string base_dir(const std::string &id) {
  g_autofree gchar *dir = create_recording_base_path(id.c_str(), kStart);
  return dir;
}

bool write_direct(Subject &s, const char *state) {
  const std::string text = "<Document Token=\"" + s.id + "\">" + state + "</Document>";
  return metafile_write_file(kStorage, base_dir(s.id).c_str(), "direct", text.data(), text.size(), TRUE);
}

struct Operation {
  const char *name;
  // FALSE or NULL tells of a failed write; false where the call returns
  // TRUE whatever the write gave (the move to a storage).
  bool result_tells;
  bool (*prepare)(Subject &);  // what comes before, without faults
  bool (*run)(Subject &);      // the call under test; true on success
  const char *event;           // the event that announces its success, or none
};

void PrintTo(const Operation &op, std::ostream *out) { *out << op.name; }

const Operation kOperations[] = {
    {"CreateRecording", true, nothing, create_recording, nullptr},
    {"CreateGroupMember", true, nothing, create_group_member, nullptr},
    {"CreateBlock", true, create_recording, create_block, "NewRecordingBlock"},
    {"SetBlockStopTime", true, create_recording_and_block,
     [](Subject &s) { return rec_indexer_set_recording_block_stop_time(s.entry, s.block.c_str(), &kStop) == TRUE; },
     "FinishedRecordingBlock"},
    {"SetRecordingStopTime", true, create_recording,
     [](Subject &s) { return rec_indexer_set_recording_stop_time(s.entry, &kStop) == TRUE; }, "FinishedRecording"},
    {"AddVideoStream", true, create_recording,
     [](Subject &s) {
       return rec_indexer_add_video_stream_properties(s.entry, "H264", 1920, 1080, 30000, 1001) == TRUE;
     },
     "AddRecordingStream"},
    {"AddAudioStream", true, create_recording,
     [](Subject &s) { return rec_indexer_add_audio_stream_properties(s.entry, "AAC", 64000, 48000) == TRUE; },
     "AddRecordingStream"},
    {"MoveToStorage", false, create_recording_with_source,
     [](Subject &s) { return rec_indexer_add_storage(s.entry, kStorage) == TRUE; }, nullptr},
    {"WriteFile", true, [](Subject &s) { return write_direct(s, "old"); },
     [](Subject &s) { return write_direct(s, "new"); }, nullptr},
};

/* ---- The test ---- */

class IoErrors : public ::testing::TestWithParam<Operation> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.started());
    ASSERT_EQ(g_mkdir(scratch_.file("vol").c_str(), 0755), 0);
    ASSERT_TRUE(f_.add_ready_storage(kStorage, scratch_.file("vol")));
    g_autofree gchar *path = rec_indexer_get_mount_path(kStorage);
    ASSERT_NE(path, nullptr);
    storage_path_ = path;
    metafile_set_io_for_testing(&kWatchedIo);
  }
  void TearDown() override { metafile_set_io_for_testing(nullptr); }

  // Where a recording's files lie.
  std::string root_of(const std::string &id) const { return storage_path_ + "/" + base_dir(id); }

  // The clean run: the calls it makes and the files it leaves.
  void reference() {
    const Operation &op = GetParam();
    Subject s{std::string("io-") + op.name + "-ref"};
    ASSERT_TRUE(op.prepare(s));
    Watch::get().arm(storage_path_, Fault::kNone, 0, 0);
    const bool ok = op.run(s);
    const Report report = Watch::get().disarm();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(report.held.empty());
    EXPECT_TRUE(report.strays.empty()) << report.strays.front();
    calls_ = report.calls;
    ref_id_ = s.id;
    succeeded_.push_back(s.id);
    ref_block_ = s.block;
    ref_files_ = files_below(root_of(s.id));
    ASSERT_FALSE(ref_files_.documents.empty());
    EXPECT_TRUE(ref_files_.temporaries.empty());
    for (const auto &[name, text] : ref_files_.documents) EXPECT_EQ(parse_problem(text), "") << name;
    // The seam sees every kind of call that the writer makes.
    for (Call call : {Call::kOpen, Call::kFlock, Call::kMkdirat, Call::kOpenat, Call::kUnlinkat, Call::kPoll,
                      Call::kWrite, Call::kFdatasync, Call::kClose, Call::kRenameat}) {
      EXPECT_TRUE(std::any_of(calls_.begin(), calls_.end(), [&](const Seen &seen) { return seen.call == call; }))
          << call_name(call);
    }
  }

  // The files that a clean run on s leaves: the reference's, with the
  // identifiers of s.
  Files expected_for(const Subject &s) const {
    Files out;
    for (const auto &[name, text] : ref_files_.documents) {
      out.documents[replace_all(name, ref_block_, s.block)] =
          replace_all(replace_all(text, ref_id_, s.id), ref_block_, s.block);
    }
    return out;
  }

  // One run with fault at call nth; label names it in failure messages.
  void run_once(Fault fault, int error, size_t nth, const std::string &label) {
    const Operation &op = GetParam();
    SCOPED_TRACE(label);
    Subject s{std::string("io-") + op.name + "-" + label};
    ASSERT_TRUE(op.prepare(s));
    const std::string root = root_of(s.id);
    const Files before = files_below(root);
    // A failed call that cannot have touched the document: the close of a
    // directory's or the lock's descriptor.
    const bool harmless =
        fault == Fault::kError && calls_[nth - 1].call == Call::kClose && !calls_[nth - 1].on_temporary;
    const bool must_fail = fault == Fault::kError && !harmless;

    bool ok;
    Report report;
    {
      LogCapture cap;
      Watch::get().arm(storage_path_, fault, error, nth);
      ok = op.run(s);
      report = Watch::get().disarm();
      const size_t messages = cap.count_containing(G_LOG_LEVEL_INFO, kSaveFailed + root + "/");
      EXPECT_EQ(messages, must_fail ? 1u : 0u) << cap.dump();
      EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
    }
    if (fault != Fault::kTrickle) {
      EXPECT_TRUE(report.fired) << "the call never came";
    }
    EXPECT_TRUE(report.held.empty()) << report.held.size() << " descriptors left open";
    for (const std::string &stray : report.strays) ADD_FAILURE() << "outside the storage path: " << stray;

    if (must_fail) {
      EXPECT_EQ(ok, !op.result_tells) << (op.result_tells ? "a failed write reported as success" : "");
      // Every document is as it was; a left-over temporary file may stay.
      EXPECT_EQ(files_below(root).documents, before.documents);
      ++notified_;
      if (!f_.storage().wait_for_calls(kNotify, notified_)) {
        ADD_FAILURE() << "the storage service was not told";
        notified_ = f_.storage().calls(kNotify).size();
      }
      // The fault is gone: the same call succeeds.
      ok = op.run(s);
    }
    EXPECT_TRUE(ok);
    succeeded_.push_back(s.id);
    const Files after = files_below(root);
    const Files expected = expected_for(s);
    EXPECT_EQ(after.documents, expected.documents);
    for (const auto &[name, text] : after.documents) {
      EXPECT_EQ(parse_problem(text), "") << name;
      // The document just written left no temporary file of its own.
      if (before.documents.count(name) == 0 || before.documents.at(name) != text) {
        const std::string temporary = name.substr(0, name.size() - 4) + ".temp";
        EXPECT_EQ(after.temporaries.count(temporary), 0u) << temporary;
      }
    }
  }

  rectest::ScratchDir scratch_;
  rectest::LibraryFixture f_;
  std::string storage_path_;
  std::vector<Seen> calls_;
  std::string ref_id_;
  std::string ref_block_;
  Files ref_files_;
  size_t notified_ = 0;  // NotifyReadWriteError calls expected so far
  std::vector<std::string> succeeded_;  // recordings whose call succeeded in the end, once each
  rectest::EventCollector events_;
};

TEST_P(IoErrors, EveryFailedCallIsReportedAndLeavesTheDocumentsWhole) {
  ASSERT_NO_FATAL_FAILURE(reference());
  f_.storage().clear_calls();
  for (const auto &[error, error_name] : {std::make_pair(EIO, "eio"), std::make_pair(ENOSPC, "enospc")}) {
    for (size_t n = 1; n <= calls_.size(); ++n) {
      run_once(Fault::kError, error, n,
               std::string(error_name) + "-" + std::to_string(n) + "-" + call_name(calls_[n - 1].call));
      if (HasFatalFailure()) return;
    }
  }
  for (size_t n = 1; n <= calls_.size(); ++n) {
    if (calls_[n - 1].call != Call::kWrite) continue;
    run_once(Fault::kShortWrite, 0, n, "short-" + std::to_string(n));
  }
  run_once(Fault::kTrickle, 0, 0, "trickle");
  // Each failure was told once, and nothing else was.
  ASSERT_TRUE(f_.sync());
  EXPECT_EQ(f_.storage().calls(kNotify).size(), notified_);
  for (const auto &call : f_.storage().calls(kNotify)) EXPECT_EQ(call.storage_id, kStorage);
  // Success was announced once for each recording, failures never.
  if (const char *event = GetParam().event) {
    std::map<std::string, size_t> announced;
    size_t total = 0;
    auto tally = [&] {
      announced.clear();
      total = 0;
      for (const EvsvcEvent *e : events_.wait_for(events_.count())) {
        if (rectest::event_value(e, "EventName") != event) continue;
        ++announced[rectest::event_value(e, "RecordingId")];
        ++total;
      }
      return total >= succeeded_.size();
    };
    EXPECT_TRUE(rectest::wait_for(tally)) << total << " of " << succeeded_.size() << " " << event;
    EXPECT_EQ(total, succeeded_.size());
    for (const std::string &id : succeeded_) EXPECT_EQ(announced[id], 1u) << id;
  }
  // Nothing was made beside the volume.
  GDir *dir = g_dir_open(scratch_.path().c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name(dir)) names.push_back(name);
  g_dir_close(dir);
  EXPECT_EQ(names, std::vector<std::string>{"vol"});
}

INSTANTIATE_TEST_SUITE_P(Operations, IoErrors, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
