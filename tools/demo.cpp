// recindexer demo: the whole system on one machine. A private message bus
// (unless --system), the storage and indexer services on it, then a
// recorder and a player that use the library's public API exactly as
// examples/recorder.c and examples/player.c do.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus-config.h"
#include "tool.h"

#if RECINDEXER_TOOL_GSTREAMER
#include "clip.h"
#include "gst-recorder-pipeline.h"
#endif

namespace tool {
namespace {

// Runs in the child between fork and exec. The setting survives the exec, so the kernel sends
// SIGTERM to the service when the demo dies without reaching its own cleanup.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// A child process of the demo, stopped with SIGTERM at the end.
struct Child {
  std::string name;
  // Zero means no process: stop() then does nothing, which lets cmd_demo stop its children without
  // asking which of them were started.
  GPid pid = 0;
  // The argument strings are borrowed for the length of the call. There is no PATH search, so
  // argv[0] has to be a path. The child's output and errors both go to out_fd, which stays open
  // here and remains the caller's to close.
  bool start(const std::vector<std::string> &argv, int out_fd, std::string *error) {
    std::vector<gchar *> args;
    for (const std::string &a : argv) args.push_back(const_cast<gchar *>(a.c_str()));
    args.push_back(nullptr);
    g_autoptr(GError) e = nullptr;
    // Without DO_NOT_REAP_CHILD GLib would collect the exit status itself, and the waitpid calls
    // in this struct would have no child to wait for.
    if (!g_spawn_async_with_pipes_and_fds(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, die_with_parent,
                                          nullptr, -1, out_fd, out_fd, nullptr, nullptr, 0, &pid, nullptr, nullptr,
                                          nullptr, &e)) {
      *error = e->message;
      return false;
    }
    return true;
  }
  bool alive() {
    if (pid <= 0) return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  // Asks politely first, then polls every 10 ms for up to 15 seconds so that a service can finish
  // its writes. A child that has already exited is collected by the first waitpid.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    const gint64 deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (g_get_monotonic_time() > deadline) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so this wait may block; it collects the process and leaves no
        // zombie behind.
        waitpid(pid, &status, 0);
        break;
      }
      g_usleep(10000);
    }
    g_spawn_close_pid(pid);
    // Clearing the pid makes a second stop() harmless and keeps a later signal from hitting a
    // process that was given the same number.
    pid = 0;
  }
};

// The program next to this one (build tree or installation), or on PATH.
std::string find_program(const char *name, const char *build_subdir) {
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self != nullptr) {
    g_autofree gchar *dir = g_path_get_dirname(self);
    // Tried in order: the same directory, the build tree, the installation. For a program in
    // /build/tools, the second candidate for recindexer-storaged is
    // /build/tools/../services/storaged/recindexer-storaged.
    const std::string candidates[] = {
        std::string(dir) + "/" + name,
        std::string(dir) + "/../services/" + build_subdir + "/" + name,
        std::string(dir) + "/../sbin/" + name,
    };
    for (const std::string &c : candidates)
      if (g_file_test(c.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
        // Removes the ".." steps, so the path printed and executed is the plain one.
        g_autofree gchar *canon = g_canonicalize_filename(c.c_str(), nullptr);
        return canon;
      }
  }
  g_autofree gchar *found = g_find_program_in_path(name);
  return found ? found : "";
}

// The bus daemon with conf, its address printed on a pipe; false with *error.
bool spawn_bus_daemon(const std::string &conf, const std::string &dir, Child *daemon, gint *out, std::string *error) {
  g_autofree gchar *bin = g_find_program_in_path("dbus-daemon");
  if (bin == nullptr) {
    *error = "dbus-daemon not found (apt-get install dbus-daemon)";
    return false;
  }
  const std::string a1 = "--config-file=" + conf, a2 = "--address=unix:dir=" + dir;
  const gchar *argv[] = {bin, a1.c_str(), a2.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
  g_autoptr(GError) e = nullptr;
  if (g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                               die_with_parent, nullptr, &daemon->pid, nullptr, out, nullptr, &e))
    return true;
  *error = e->message;
  return false;
}

// The first line of fd, which is closed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fd);
  return line;
}

// A bus daemon of our own in dir, the system and session bus of this process.
bool start_private_bus(const std::string &dir, Child *daemon, std::string *error) {
  const std::string conf = dir + "/bus.conf";
  if (!g_file_set_contents(conf.c_str(), kBusConfig, -1, nullptr)) {
    *error = "cannot write " + conf;
    return false;
  }
  gint out = -1;
  if (!spawn_bus_daemon(conf, dir, daemon, &out, error)) return false;
  const std::string address = read_line(out);
  if (address.empty()) {
    *error = "dbus-daemon printed no address";
    return false;
  }
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  return true;
}

// A small synthetic media file: a Matroska signature and filler.
bool write_media(const std::string &path, guint index) {
  // Sizes vary from 16384 to 24575 bytes, so that size queries are not answered by a plain
  // multiple of the block count. Index 0 gives 16384, index 1 gives 16384 + 7919 = 24303, index 2
  // gives 16384 + 7646 = 24030.
  const gsize size = 16 * 1024 + (index * 7919u) % 8192u;
  std::string data(size, '\0');
  const unsigned char magic[] = {0x1A, 0x45, 0xDF, 0xA3};
  memcpy(&data[0], magic, sizeof magic);
  // The filler begins after the four signature bytes and is shifted by the index, so neighbouring
  // blocks differ in content as well.
  for (gsize i = sizeof magic; i < size; ++i) data[i] = static_cast<char>((i * 31 + index) & 0xFF);
  // The length is passed explicitly because the data contains zero bytes. GLib writes a temporary
  // file and renames it, so a half-written file does not appear under the final name.
  return g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(size), nullptr);
}

// The three strings are borrowed, not copied. They point into the storage identifiers of cmd_demo,
// which must therefore be settled before a Recording is made and outlive it.
struct Recording {
  Recording(const char *l, const char *s, const char *g) : label(l), storage(s), group(g) {}
  const char *label;
  const char *storage;
  const char *group;  // or nullptr
  // Holds a reference from open_recording to close_recording and is null outside that span.
  RecordingEntry *entry = nullptr;
  std::string id;
  gulong stop_handler = 0;
  std::atomic<int> stops{0};
  std::string reason;  // written by the stop callback before stops counts it
  // Counts blocks closed without an error, and serves as the index that varies the next media
  // file.
  guint blocks = 0;
};

// Takes a copy of the text, with an empty string for a null reason. The atomic increment comes
// last and publishes it: a reader that has seen stops above zero may read reason.
void on_stop(RecordingEntry *, const gchar *reason, gpointer data) noexcept {
  auto *r = static_cast<Recording *>(data);
  r->reason = reason ? reason : "";
  r->stops++;
}

// The recorder's calls for a new recording, as examples/recorder.c makes them.
bool open_recording(Recording *r, const GTimeVal &start) {
  r->entry = r->group ? rec_indexer_new_recording_with_group(r->group, nullptr, r->storage, &start)
                      : rec_indexer_new_recording(nullptr, r->storage, &start);
  // Nothing has been registered at this point, so the caller can give up without cleaning up;
  // close_recording skips a null entry.
  if (r->entry == nullptr) return false;
  g_autofree gchar *id = nullptr;
  g_object_get(r->entry, "recording_id", &id, nullptr);
  // The identifier is read back from the object. It is the key for the stop request, the index
  // queries and the search in the disk scans.
  r->id = id;
  rec_indexer_add_source(r->entry, "demo-camera-1");
  rec_indexer_add_trigger_data(r->entry, "Demo", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(r->entry, "H.264", 1920, 1080, 30000, 1001);
  rec_indexer_add_audio_stream_properties(r->entry, "AAC", 64000, 48000);
  // The library keeps the address of r as callback data, so the Recording must stay where it is
  // until close_recording removes the handler by the number saved here.
  r->stop_handler = rec_indexer_add_recording_entry_stop_recording_callback(r->entry, on_stop, r, nullptr);
  return true;
}

// One block: a new block, its media file under the library's name, closed.
bool write_block(Recording *r, const GTimeVal &start, const GTimeVal &stop) {
  // The steps depend on each other: the block identifier yields the file name, the media file is
  // written under it, and the stop time comes last. verify_storage reports a complete block
  // without its media file, so the file has to exist before the block is closed.
  g_autofree gchar *block = rec_indexer_get_new_recording_block(r->entry, &start);
  if (block == nullptr) return false;
  g_autofree gchar *name = rec_indexer_get_recording_block_filename(r->entry, block);
  if (name == nullptr) return false;
  if (!write_media(std::string(name) + ".mkv", r->blocks)) return false;
  if (!rec_indexer_set_recording_block_stop_time(r->entry, block, &stop)) return false;
  // Reached only when each step worked; a failed block is not counted.
  r->blocks++;
  return true;
}

// Accepts a recording that never opened or is already closed, so the caller can loop over its
// recordings after a partial failure. The handler is removed while the entry is still referenced,
// and the reference is given up last.
void close_recording(Recording *r, const GTimeVal &stop) {
  if (r->entry == nullptr) return;
  rec_indexer_set_recording_stop_time(r->entry, &stop);
  rec_indexer_remove_recording_entry_stop_recording_callback(r->entry, r->stop_handler);
  g_object_unref(r->entry);
  r->entry = nullptr;
}

void progress(guint done, guint total, bool tty) {
  const int width = 40;
  // Widened to 64 bits before the multiplication so that it cannot wrap. With 90 of 360 blocks
  // done, 90 * 40 / 360 fills 10 of the 40 places; a total of zero shows a full bar.
  const int filled = total ? static_cast<int>(static_cast<guint64>(done) * width / total) : width;
  // In a pipe or log file the carriage return would not redraw the line, so there just the
  // finished bar is printed.
  if (!tty && done != total) return;
  // The precision cuts the row of hash signs to the filled part, and the empty string padded to
  // the remaining width keeps the closing bracket in place.
  printf("%s  blocks [%.*s%*s] %u/%u", tty ? "\r" : "", filled, "########################################",
         width - filled, "", done, total);
  if (done == total) printf("\n");
  // A terminal is normally line buffered, and the bar has no newline until it is full; without the
  // flush it would not be seen moving.
  fflush(stdout);
}

void print_tree(const std::string &dir, const std::string &indent, int depth);

// One name of a directory tree: a directory with its own tree, or a file with its size.
void print_tree_entry(const std::string &dir, const std::string &name, const std::string &indent, bool last,
                      int depth) {
  const std::string p = dir + "/" + name;
  GStatBuf st;
  g_stat(p.c_str(), &st);
  if (S_ISDIR(st.st_mode)) {
    printf("%s%s %s/\n", indent.c_str(), last ? "└──" : "├──", name.c_str());
    print_tree(p, indent + (last ? "    " : "│   "), depth + 1);
  } else {
    printf("%s%s %s (%s)\n", indent.c_str(), last ? "└──" : "├──", name.c_str(),
           human_size(static_cast<guint64>(st.st_size)).c_str());
  }
}

std::vector<std::string> sorted_names(const std::string &dir) {
  std::vector<std::string> names;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *n = g_dir_read_name(d)) names.push_back(n);
    g_dir_close(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory's tree: every name at the top, the first four below it.
void print_tree(const std::string &dir, const std::string &indent, int depth) {
  const std::vector<std::string> names = sorted_names(dir);
  const size_t shown = depth == 0 ? names.size() : std::min<size_t>(names.size(), 4);
  for (size_t i = 0; i < shown; ++i) print_tree_entry(dir, names[i], indent, i + 1 == names.size(), depth);
  if (shown < names.size())
    printf("%s└── … %zu more\n", indent.c_str(), names.size() - shown);
}

std::string hhmm(const GTimeVal &t) {
  if (!valid(t)) return "-";
  g_autoptr(GDateTime) dt = g_date_time_new_from_unix_local(t.tv_sec);
  g_autofree gchar *s = g_date_time_format(dt, "%H:%M:%S");
  return s;
}

// ---- The demo's steps ----

struct DemoOptions {
  gint blocks = 120;
  gboolean system_bus = FALSE;
  gchar *keep = nullptr;  // owned, as are the two programs
  gchar *storaged = nullptr;
  gchar *indexerd = nullptr;
  DemoOptions() = default;
  DemoOptions(const DemoOptions &) = delete;
  DemoOptions &operator=(const DemoOptions &) = delete;
  ~DemoOptions() {
    g_free(keep);
    g_free(storaged);
    g_free(indexerd);
  }
};

// What the steps share: the options, where the files live, the services,
// the recordings, and the problems met on the way.
struct Demo {
  DemoOptions opt;
  bool tty = false;
  guint n = 0;         // blocks per recording
  guint trim = 0;      // the oldest blocks that retention removes
  gint64 max_age = 0;  // the indexer's retention age, in seconds
  std::string work, index;
  gchar *bus_dir = nullptr;  // owned
  // Two storages: ours on the private bus, or the first two (or one) that
  // the storage service on the system bus offers.
  std::string sd_id = "SD_DISK", nas_id = "NAS", sd, nas;
  Child bus, storaged, indexerd;
  bool have_storage = false, have_indexer = false;
  bool library = false;  // started by this process
  Recording plain{"plain", nullptr, nullptr}, member1{"group member 1", nullptr, "DemoGroup"},
      member2{"group member 2", nullptr, "DemoGroup"}, live{"live", nullptr, nullptr};
  Recording *const recordings[3] = {&plain, &member1, &member2};
  GTimeVal t0{0, 0};  // the recordings' start
  int rc = kOk;
  std::vector<std::string> problems;

  Demo() = default;
  Demo(const Demo &) = delete;
  Demo &operator=(const Demo &) = delete;
  ~Demo() { g_free(bus_dir); }

  // Reports a problem; the demo goes on where it can and ends with a list.
  int fail(const std::string &what) {
    g_printerr("recindexer demo: %s\n", what.c_str());
    problems.push_back(what);
    rc = kFailed;
    return kFailed;
  }
  // The start of the recordings' minute.
  GTimeVal at(guint minute) const {
    GTimeVal t = t0;
    t.tv_sec += static_cast<glong>(minute) * 60;
    return t;
  }
};

bool parse_demo_options(DemoOptions *o, int *argc, char ***argv, int *status) {
  GOptionEntry entries[] = {
      {"blocks", 'n', 0, G_OPTION_ARG_INT, &o->blocks, "Blocks per recording, one minute each (default 120, at least 4)",
       "N"},
      {"system", 0, 0, G_OPTION_ARG_NONE, &o->system_bus,
       "Use the running system bus and the services already on it instead of a private bus", nullptr},
      {"keep", 'k', 0, G_OPTION_ARG_FILENAME, &o->keep,
       "Leave the storages and the index in DIR for the other commands", "DIR"},
      {"storaged", 0, 0, G_OPTION_ARG_FILENAME, &o->storaged, "The storage service program", "PATH"},
      {"indexerd", 0, 0, G_OPTION_ARG_FILENAME, &o->indexerd, "The indexer service program", "PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_options("demo", nullptr,
                     "Runs the whole system on this machine: a private message bus, the storage and\n"
                     "indexer services, a recorder that writes a plain recording and a two-member\n"
                     "recording group on two storages (an hour of one-minute blocks in seconds), and\n"
                     "a player that looks them up, walks them, converts and sizes ranges. Retention\n"
                     "and a StopRecording request are shown too; it ends with a summary and a verify.",
                     entries, argc, argv, status))
    return false;
  if (*argc > 1 || o->blocks < 4 || o->blocks > 100000) {
    g_printerr("recindexer demo: --blocks wants 4 to 100000, and there are no arguments\n");
    *status = kUsage;
    return false;
  }
  return true;
}

// --keep's directory, or a new temporary one.
int make_work_dir(Demo *d) {
  if (d->opt.keep == nullptr) {
    g_autofree gchar *tmp = g_dir_make_tmp("recindexer-demo-XXXXXX", nullptr);
    if (tmp == nullptr) return kFailed;
    d->work = tmp;
    return kOk;
  }
  g_autofree gchar *canon = g_canonicalize_filename(d->opt.keep, nullptr);
  d->work = canon;
  if (g_mkdir_with_parents(d->work.c_str(), 0755) == 0) return kOk;
  g_printerr("recindexer demo: cannot make %s\n", d->work.c_str());
  return kFailed;
}

// The sizes of the run, and where everything lives.
int set_up(Demo *d) {
  d->tty = isatty(STDOUT_FILENO);
  d->n = static_cast<guint>(d->opt.blocks);
  // The hour lies just behind us: it starts n + 5 minutes ago. Retention
  // keeps blocks younger than max_age, which trims the oldest tenth.
  d->trim = std::max(1u, d->n / 10);
  d->max_age = static_cast<gint64>(d->n + 5 - d->trim) * 60 - 30;
  if (make_work_dir(d) != kOk) return kFailed;
  d->sd = d->work + "/storage/SD_DISK";
  d->nas = d->work + "/storage/NAS";
  d->index = d->work + "/index";
  for (const std::string &dir : {d->sd, d->nas, d->index, d->work + "/logs"}) g_mkdir_with_parents(dir.c_str(), 0755);
  printf("== recindexer demo: %u one-minute blocks per recording, files in %s\n", d->n, d->work.c_str());
  return kOk;
}

int start_bus(Demo *d) {
  std::string error;
  d->bus_dir = g_dir_make_tmp("recindexer-bus-XXXXXX", nullptr);
  if (d->bus_dir == nullptr || !start_private_bus(d->bus_dir, &d->bus, &error))
    return d->fail("no private bus: " + error);
  printf("== private message bus at %s\n", g_getenv("DBUS_SYSTEM_BUS_ADDRESS"));
  return kOk;
}

// One service on the private bus; argv[0] is empty when its program was
// not found.
int start_service(Demo *d, Child *child, const std::vector<std::string> &argv, int log_fd, const std::string &missing,
                  const std::string &started) {
  std::string error;
  if (argv[0].empty()) return d->fail(missing);
  if (!child->start(argv, log_fd, &error)) return d->fail("cannot start " + argv[0] + ": " + error);
  printf("%s\n", started.c_str());
  return kOk;
}

// The storage and indexer services, their output in logs/services.log.
int start_services(Demo *d) {
  const std::string storaged = d->opt.storaged ? d->opt.storaged : find_program("recindexer-storaged", "storaged");
  const std::string indexerd = d->opt.indexerd ? d->opt.indexerd : find_program("recindexer-indexerd", "indexerd");
  const int log_fd = open((d->work + "/logs/services.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int storage = start_service(
      d, &d->storaged, {storaged, "--volume=SD_DISK=" + d->sd, "--volume=NAS=" + d->nas, "--interval=1"}, log_fd,
      "recindexer-storaged not found (build services/storaged, or give --storaged PATH)",
      "== storage service: " + storaged + " (SD_DISK, NAS)");
  const int indexer = start_service(
      d, &d->indexerd,
      {indexerd, "--state-dir=" + d->index, "--max-age=" + std::to_string(d->max_age), "--retention-interval=1"},
      log_fd,
      "recindexer-indexerd not found (build services/indexerd, or give --indexerd PATH); the player's steps need it",
      "== indexer service: " + indexerd + " (index in " + d->index + ")");
  if (log_fd >= 0) close(log_fd);
  return std::max(storage, indexer);
}

// The services on the bus: ours, or the system's.
int wait_for_services(Demo *d) {
  const bool want_indexer = d->indexerd.pid > 0 || d->opt.system_bus;
  d->have_storage = iterate_until([] { return name_has_owner("com.quor.Storage"); }, 10000);
  d->have_indexer = d->have_storage && iterate_until([] { return name_has_owner("com.quor.Indexer"); },
                                                     want_indexer ? 10000 : 0);
  const std::string see = " (see " + d->work + "/logs/services.log)";
  if (!d->have_storage) return d->fail("the storage service did not appear on the bus" + see);
  if (!d->have_indexer && want_indexer) return d->fail("the indexer service did not appear on the bus" + see);
  return kOk;
}

// On the system bus, the storages come from its storage service.
int choose_system_storages(Demo *d) {
  if (!d->opt.system_bus || !d->have_storage) return kOk;
  std::vector<StorageInfo> offered, usable;
  std::string error;
  list_storages(&offered, &error);
  for (const StorageInfo &s : offered)
    if (g_ascii_strcasecmp(s.available.c_str(), "Yes") == 0) usable.push_back(s);
  if (usable.empty()) return d->fail("the storage service offers no available storage");
  const StorageInfo &second = usable.size() > 1 ? usable[1] : usable[0];
  d->sd_id = usable[0].id;
  d->sd = usable[0].path;
  d->nas_id = second.id;
  d->nas = second.path;
  return kOk;
}

// The recordings' storages, and their start on a whole minute.
void plan_recordings(Demo *d) {
  d->plain.storage = d->member1.storage = d->live.storage = d->sd_id.c_str();
  d->member2.storage = d->nas_id.c_str();
  g_get_current_time(&d->t0);
  d->t0.tv_sec = (d->t0.tv_sec / 60 - static_cast<glong>(d->n) - 5) * 60;
  d->t0.tv_usec = 0;
}

// The library, once the storage service is there, and both storages writable.
int start_library(Demo *d) {
  if (!d->have_storage) return kFailed;
  g_autoptr(GError) e = nullptr;
  d->library = rec_indexer_init("recindexer-demo", &e) != FALSE;
  if (!d->library) return d->fail(std::string("the library did not start: ") + (e ? e->message : ""));
  if (!iterate_until([d] { return rec_indexer_is_writable(d->sd_id.c_str()) && rec_indexer_is_writable(d->nas_id.c_str()); },
                     10000))
    return d->fail("the storages did not become writable");
  return kOk;
}

bool open_recordings(Demo *d) {
  for (Recording *r : d->recordings) {
    if (!open_recording(r, d->t0)) return false;
    printf("  %-15s %s on %s\n", r->label, r->id.c_str(), r->storage);
  }
  return true;
}

// Minute by minute, a block of each recording.
bool write_blocks(Demo *d) {
  bool ok = true;
  for (guint i = 0; ok && i < d->n; ++i) {
    for (Recording *r : d->recordings) ok = ok && write_block(r, d->at(i), d->at(i + 1));
    progress((i + 1) * 3, d->n * 3, d->tty);
    g_main_context_iteration(nullptr, FALSE);
  }
  return ok;
}

// The recorder: the plain recording and the group's two members, closed.
int run_recorder(Demo *d) {
  printf("\n== recorder: a plain recording on %s and the group DemoGroup on %s and %s\n", d->sd_id.c_str(),
         d->sd_id.c_str(), d->nas_id.c_str());
  bool ok = open_recordings(d);
  const gint64 started = g_get_monotonic_time();
  ok = ok && write_blocks(d);
  const double seconds = static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
  for (Recording *r : d->recordings) close_recording(r, d->at(d->n));
  if (!ok) return d->fail("the recorder could not write its blocks");
  printf("  %u blocks in %.2f s (%.0f blocks/s), each a media file and a metafile\n", d->n * 3, seconds,
         d->n * 3 / (seconds > 0 ? seconds : 1));
  return kOk;
}

// Blocks of the live recording from minute on until its stop callback ran
// (or a deadline); the minute after its last block.
guint record_until_stopped(Demo *d, guint minute) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (d->live.stops == 0 && g_get_monotonic_time() < deadline) {
    write_block(&d->live, d->at(minute), d->at(minute + 1));
    ++minute;
    g_main_context_iteration(nullptr, FALSE);
  }
  return minute;
}

// A running recording, stopped by a StopRecording request on the bus.
int run_stop_request(Demo *d) {
  Recording *live = &d->live;
  if (!open_recording(live, d->at(d->n))) return kOk;
  printf("\n== a running recording %s; `recindexer stop` asks its recorder to stop\n", live->id.c_str());
  write_block(live, d->at(d->n), d->at(d->n + 1));
  std::string error;
  const int sent = send_stop_recording(live->id.c_str(), &error) ? kOk : d->fail("StopRecording not sent: " + error);
  const guint minute = record_until_stopped(d, d->n + 1);
  const bool stopped = live->stops > 0;
  if (stopped)
    printf("  the recorder's stop callback ran (reason \"%s\") after %u blocks; recording closed\n",
           live->reason.c_str(), live->blocks);
  const int status = stopped ? sent : d->fail("the StopRecording request did not reach the recorder");
  close_recording(live, d->at(minute));
  return status;
}

// The bytes of the plain recording on its storage; otherwise when it is not there.
guint64 plain_bytes(const Demo &d, guint64 otherwise) {
  for (const DiskRecording &r : scan_storage(d.sd).recordings)
    if (r.id == d.plain.id) return r.bytes();
  return otherwise;
}

// Waits until the index sizes the whole plain recording at expect bytes.
bool index_size_is(const Demo &d, guint64 expect, guint timeout_ms) {
  const GTimeVal from = d.at(0), to = d.at(d.n);
  gint64 size = -1;
  return iterate_until(
      [&] {
        return rec_indexer_get_recording_estimated_size_by_range(d.sd_id.c_str(), d.plain.id.c_str(), &from, &to,
                                                                 &size) &&
               size == static_cast<gint64>(expect);
      },
      timeout_ms);
}

// The index follows the events: Sync returns once the indexer has applied
// every one it received; the wait covers events still on their way to it.
int wait_until_indexed(Demo *d, guint64 *expect) {
  std::string error;
  const int synced = indexer_sync(&error) ? kOk : d->fail(error);
  *expect = plain_bytes(*d, 0);
  if (!index_size_is(*d, *expect, 20000)) return d->fail("the indexer did not index every block in time");
  return synced;
}

size_t blocks_left(const Recording &r, const std::string &path) {
  for (const DiskRecording &d : scan_storage(path).recordings)
    if (d.id == r.id) return d.blocks.size();
  return size_t{0};
}

bool each_trimmed(const Demo &d) {
  return blocks_left(d.plain, d.sd) < d.n && blocks_left(d.member1, d.sd) < d.n && blocks_left(d.member2, d.nas) < d.n;
}

// Retention: the indexer deletes the blocks older than its maximum age.
// (A system's own indexer keeps its own retention settings.)
int show_retention(Demo *d) {
  const bool ours = !d->opt.system_bus;
  const bool trimmed = ours && iterate_until([d] { return each_trimmed(*d); }, 15000);
  const size_t left = blocks_left(d->plain, d->sd) + blocks_left(d->member1, d->sd) + blocks_left(d->member2, d->nas);
  printf("  retention (blocks older than %" G_GINT64_FORMAT " s): the indexer trimmed the %zu oldest blocks\n",
         d->max_age, static_cast<size_t>(3 * d->n) - left);
  if (!trimmed && ours) return d->fail("retention did not trim the oldest blocks");
  return kOk;
}

// The index follows the deletions too.
int follow_retention(Demo *d, guint64 expect) {
  std::string error;
  const int synced = indexer_sync(&error) ? kOk : d->fail(error);
  index_size_is(*d, plain_bytes(*d, expect), 10000);
  return synced;
}

// The iterator from mid: its first block (in_block microseconds into it) and
// the count of blocks from there to the end.
guint walk_from(RecordingEntry *rec, GTimeVal mid, std::string *first, gint32 *in_block) {
  RecordingEntryBlockIter *it = rec_indexer_recording_block_iter_new_by_absolute_time(rec, &mid);
  g_autofree gchar *start = rec_indexer_recording_block_iter_block_id(rec, it, in_block);
  guint walked = start ? 1 : 0;
  while (start && !rec_indexer_recording_block_iter_is_last(rec, it)) {
    rec_indexer_recording_block_iter_next(rec, it);
    g_autofree gchar *b = rec_indexer_recording_block_iter_block_id(rec, it, nullptr);
    if (b == nullptr) break;
    ++walked;
  }
  rec_indexer_recording_block_iter_free(rec, it);
  *first = start ? start : "-";
  return walked;
}

int walk_plain_recording(Demo *d) {
  g_autoptr(RecordingEntry) rec = rec_indexer_get_recording(d->plain.id.c_str(), nullptr);
  if (rec == nullptr) return d->fail("the player could not look the plain recording up");
  GTimeVal mid = d->at(d->n / 2);
  mid.tv_sec += 30;
  std::string first;
  gint32 in_block = 0;
  const guint walked = walk_from(rec, mid, &first, &in_block);
  const guint expect = d->n - d->n / 2;
  printf("  plain recording: from %s the iterator starts in block %s (%d s in) and walks %u blocks to the end\n",
         hhmm(mid).c_str(), first.c_str(), in_block / 1000000, walked);
  if (walked != expect)
    return d->fail("the player walked " + std::to_string(walked) + " blocks, expected " + std::to_string(expect));
  return kOk;
}

// A range of the group in UTC to its time line and back.
int convert_group_range(Demo *d) {
  g_autoptr(RecordingEntry) group = rec_indexer_get_recording_group("DemoGroup", nullptr);
  if (group == nullptr) return d->fail("the player could not look the group up");
  GTimeVal rf, rt, uf, ut;
  g_autoptr(GError) e = nullptr;
  // A range in the part that retention kept.
  const GTimeVal a = d->at(std::max(d->trim + 1, d->n - d->n / 4 - 1)), b = d->at(d->n - 1);
  if (!rec_indexer_recording_entry_convert_range_from_utc(group, a, b, &rf, &rt, &e) ||
      !rec_indexer_recording_entry_convert_range_to_utc(group, rf, rt, &uf, &ut, &e))
    return d->fail(std::string("the group's range did not convert: ") + (e ? e->message : ""));
  printf("  group DemoGroup: %s..%s UTC is %ld..%ld s on its time line, and back %s..%s\n", hhmm(a).c_str(),
         hhmm(b).c_str(), static_cast<long>(rf.tv_sec), static_cast<long>(rt.tv_sec), hhmm(uf).c_str(),
         hhmm(ut).c_str());
  if (to_us(uf) != to_us(a) || to_us(ut) != to_us(b)) return d->fail("the group's range did not convert back");
  return kOk;
}

int size_last_half(Demo *d) {
  const GTimeVal from = d->at(d->n - d->n / 2), to = d->at(d->n);
  gint64 half = -1;
  if (!rec_indexer_get_recording_estimated_size_by_range(d->sd_id.c_str(), d->plain.id.c_str(), &from, &to, &half))
    return d->fail("the indexer did not answer the size of a range");
  printf("  size of the plain recording's last %u minutes: %s\n", d->n / 2,
         human_size(static_cast<guint64>(half)).c_str());
  return kOk;
}

// ---- Real video ----

#if RECINDEXER_TOOL_GSTREAMER

constexpr int kVideoFps = 10;
constexpr int kVideoBlockSeconds = 2;

// One recording made by the example's GStreamer pipeline.
struct VideoTake {
  std::string id;
  GTimeVal start{-1, -1}, stop{-1, -1};  // of its first and last block
  guint blocks = 0;
};

void on_video_block(const VideoBlockInfo *block, gpointer data) noexcept {
  auto *take = static_cast<VideoTake *>(data);
  if (!valid(take->start)) take->start = block->start;
  take->stop = block->stop;
  take->blocks++;
}

// blocks of 160x120 H.264 through the pipeline, as fast as it encodes: the
// blocks' times run from now on. false with *error.
bool record_video(const char *storage, const char *group, int blocks, VideoTake *take, std::string *error) {
  VideoRecorderOptions o{};
  o.num_buffers = blocks * kVideoBlockSeconds * kVideoFps;
  o.width = 160;
  o.height = 120;
  o.framerate = kVideoFps;
  o.keyframe_seconds = 1;
  o.fragment_seconds = kVideoBlockSeconds;
  o.storage_id = storage;
  o.group_id = group;
  o.on_block = on_video_block;
  o.on_block_data = take;
  g_autoptr(GError) e = nullptr;
  VideoRecorder *recorder = video_recorder_new(&o, &e);
  const bool ok = recorder != nullptr && video_recorder_run(recorder, &e);
  if (recorder != nullptr) {
    g_autofree gchar *id = video_recorder_dup_recording_id(recorder);
    take->id = id ? id : "";
    video_recorder_free(recorder);
  }
  if (!ok) *error = e ? e->message : "the pipeline failed";
  return ok && take->blocks > 0;
}

std::string clock_time(const GTimeVal &t) {
  g_autoptr(GDateTime) dt = g_date_time_new_from_unix_local(t.tv_sec);
  g_autofree gchar *s = g_date_time_format(dt, "%H:%M:%S");
  return std::string(s) + "." + std::to_string(t.tv_usec / 100000);
}

// The middle half of first..last.
void middle(const GTimeVal &first, const GTimeVal &last, GTimeVal *from, GTimeVal *to) {
  const gint64 a = to_us(first), b = to_us(last);
  *from = from_us(a + (b - a) / 4);
  *to = from_us(b - (b - a) / 4);
}

// Exports from..to of entry once the index lists every block there; says
// how long the clip is.
int export_clip(Demo *d, RecordingEntry *entry, const std::string &what, const GTimeVal &from, const GTimeVal &to,
                const std::string &out) {
  ClipPlan plan;
  iterate_until([&] {
    plan = plan_clip(entry, from, to);
    return !plan.blocks.empty() && plan.gaps.empty();
  }, 10000);
  ClipOutcome outcome;
  std::string error;
  if (!write_clip(entry, plan, from, to, out, &outcome, &error)) return d->fail("the clip of " + what + ": " + error);
  std::vector<std::string> storages;
  for (const IndexedBlock &b : outcome.used)
    for (const std::string &s : {d->sd_id, d->nas_id})
      if (g_str_has_prefix(b.filename.c_str(), (s == d->sd_id ? d->sd : d->nas).c_str()) &&
          std::find(storages.begin(), storages.end(), s) == storages.end())
        storages.push_back(s);
  std::string on;
  for (const std::string &s : storages) on += (on.empty() ? "" : " and ") + s;
  GStatBuf st;
  const guint64 bytes = g_stat(out.c_str(), &st) == 0 ? static_cast<guint64>(st.st_size) : 0;
  const double seconds = static_cast<double>(outcome.duration_ns) / 1e9;
  printf("  clip of %s, %s .. %s: %.1f s, %" G_GUINT64_FORMAT " frames from %zu blocks on %s, %s\n", what.c_str(),
         clock_time(from).c_str(), clock_time(to).c_str(), seconds, outcome.frames, outcome.used.size(),
         on.c_str(), human_size(bytes).c_str());
  // From the key frame at or before the start: at most a key-frame interval more.
  const double range = static_cast<double>(to_us(to) - to_us(from)) / 1e6;
  if (seconds < range - 0.2 || seconds > range + 1.2) {
    g_autofree gchar *why = g_strdup_printf("the clip of %s lasts %.1f s, not about %.1f s", what.c_str(), seconds, range);
    return d->fail(why);
  }
  return kOk;
}

// A plain recording and a group whose second member, on the other storage,
// follows the first; a clip from the middle of each.
int run_video(Demo *d) {
  if (!d->have_indexer) return kOk;
  printf("\n== video: real H.264 (160x120, %d frames/s, %d s blocks) from the GStreamer recorder pipeline\n",
         kVideoFps, kVideoBlockSeconds);
  gst_init(nullptr, nullptr);
  VideoTake plain, first, second;
  std::string error;
  if (!record_video(d->sd_id.c_str(), nullptr, 3, &plain, &error)) {
    printf("  skipped: %s\n", error.c_str());
    return kOk;
  }
  printf("  plain recording %s on %s: %u blocks\n", plain.id.c_str(), d->sd_id.c_str(), plain.blocks);
  if (!record_video(d->sd_id.c_str(), "DemoVideo", 1, &first, &error))
    return d->fail("the group's first video member: " + error);
  // The second member begins where the first one's block ends.
  iterate_until([&] { return g_get_real_time() > to_us(first.stop); }, 10000);
  if (!record_video(d->nas_id.c_str(), "DemoVideo", 1, &second, &error))
    return d->fail("the group's second video member: " + error);
  printf("  group DemoVideo: %s on %s, then %s on %s\n", first.id.c_str(), d->sd_id.c_str(), second.id.c_str(),
         d->nas_id.c_str());
  std::string e;
  if (!indexer_sync(&e)) return d->fail(e);
  const std::string clips = d->work + "/clips";
  g_mkdir_with_parents(clips.c_str(), 0755);
  g_autoptr(RecordingEntry) rec = rec_indexer_get_recording(plain.id.c_str(), nullptr);
  g_autoptr(RecordingEntry) group = rec_indexer_get_recording_group("DemoVideo", nullptr);
  if (rec == nullptr || group == nullptr) return d->fail("the player could not look the video recordings up");
  GTimeVal from, to;
  middle(plain.start, plain.stop, &from, &to);
  const int a = export_clip(d, rec, "the plain recording", from, to, clips + "/plain.mkv");
  middle(first.start, second.stop, &from, &to);
  const int b = export_clip(d, group, "the group", from, to, clips + "/group.mkv");
  return std::max(a, b);
}

#else

int run_video(Demo *) {
  printf("\n== video: skipped, this recindexer was built without GStreamer\n");
  return kOk;
}

#endif

// The player: it looks the recordings up once the index has them, walks,
// converts and sizes; each step runs whatever the one before found.
int run_player(Demo *d) {
  if (!d->have_indexer) {
    printf("\n== player: skipped, no indexer service\n");
    return kOk;
  }
  printf("\n== player\n");
  guint64 expect = 0;
  const int indexed = wait_until_indexed(d, &expect);
  // A braced list runs its steps in order.
  return std::max({indexed, show_retention(d), follow_retention(d, expect), walk_plain_recording(d),
                   convert_group_range(d), size_last_half(d)});
}

void print_recordings(const Demo &d) {
  printf("\n== recordings\n");
  Table table({"recording", "group", "storage", "start", "stop", "blocks", "bytes"});
  for (const auto &[id, path] : {std::pair<std::string, std::string>{d.sd_id, d.sd}, {d.nas_id, d.nas}})
    for (const DiskRecording &r : scan_storage(path).recordings)
      table.add({Cell::str(r.id), Cell::optional(r.group), Cell::str(id), Cell::time(r.start), Cell::time(r.stop),
                 Cell::number(r.blocks.size()), Cell::number(r.bytes(), true)});
  fputs(table.text().c_str(), stdout);
}

void print_plain_tree(const Demo &d) {
  for (const DiskRecording &r : scan_storage(d.sd).recordings)
    if (r.id == d.plain.id) {
      printf("\n== directory tree of %s\n%s/%s/\n", r.id.c_str(), d.sd_id.c_str(), r.relative.c_str());
      print_tree(r.dir, "", 0);
    }
}

// The recordings on the storages, the library stopped first so that every
// file is closed.
void print_summary(Demo *d) {
  if (d->library) {
    library_stop();
    d->library = false;
  }
  print_recordings(*d);
  print_plain_tree(*d);
}

// The index is compared once the indexer has applied what it received.
int start_index_check(Demo *d) {
  std::string e, note;
  d->library = indexer_sync(&e, &note) && library_start(&e);
  const int status = d->library ? kOk : d->fail("verify could not compare the index: " + e);
  if (!note.empty()) printf("  note: %s\n", note.c_str());
  return status;
}

int verify_path(Demo *d, const std::string &path) {
  VerifyOptions options;
  options.check_index = d->library;
  const std::vector<Finding> findings = verify_storage(scan_storage(path), options);
  for (const Finding &f : findings)
    printf("  %-20s %s: %s\n", f.kind.c_str(), printable(f.path).c_str(), printable(f.detail).c_str());
  printf("  %s: %zu finding%s%s\n", path.c_str(), findings.size(), findings.size() == 1 ? "" : "s",
         d->library ? " (files and index)" : " (files only)");
  if (!findings.empty()) return d->fail("verify found problems on " + path);
  return kOk;
}

// Each storage's files, and the index when the indexer is there.
int verify_demo(Demo *d) {
  printf("\n== verify\n");
  int status = d->have_indexer ? start_index_check(d) : kOk;
  status = std::max(status, verify_path(d, d->sd));
  if (d->nas != d->sd) status = std::max(status, verify_path(d, d->nas));
  if (d->library) library_stop();
  return status;
}

// The services and the private bus stopped; the files kept or removed.
void clean_up(Demo *d) {
  d->indexerd.stop();
  d->storaged.stop();
  d->bus.stop();
  if (d->bus_dir != nullptr) {
    g_autofree gchar *conf = g_build_filename(d->bus_dir, "bus.conf", nullptr);
    g_unlink(conf);
    g_rmdir(d->bus_dir);
  }
  if (d->opt.keep != nullptr) {
    printf("\n== kept in %s: storages SD_DISK=%s NAS=%s, index %s\n", d->work.c_str(), d->sd.c_str(), d->nas.c_str(),
           d->index.c_str());
    printf("   try: recindexer ls --path SD_DISK=%s --path NAS=%s\n", d->sd.c_str(), d->nas.c_str());
    return;
  }
  const gchar *argv_rm[] = {"rm", "-rf", d->work.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<gchar **>(argv_rm), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr);
}

int report(const Demo &d) {
  if (d.rc == kOk) {
    printf("\n== demo done: every step worked\n");
    return kOk;
  }
  printf("\n== demo ended with %zu problem%s:\n", d.problems.size(), d.problems.size() == 1 ? "" : "s");
  for (const std::string &p : d.problems) printf("  - %s\n", p.c_str());
  return d.rc;
}

}  // namespace

// The demo: each step reports its own problems into the list the end prints;
// a step that others need ends the run early or skips them.
int cmd_demo(int argc, char **argv) {
  Demo d;
  int status = kOk;
  if (!parse_demo_options(&d.opt, &argc, &argv, &status)) return status;
  if (set_up(&d) != kOk) return kFailed;
  if (!d.opt.system_bus && start_bus(&d) != kOk) return d.rc;
  if (!d.opt.system_bus) start_services(&d);
  wait_for_services(&d);
  choose_system_storages(&d);
  plan_recordings(&d);
  if (start_library(&d) == kOk && run_recorder(&d) == kOk) {
    run_stop_request(&d);
    run_player(&d);
    run_video(&d);
  }
  print_summary(&d);
  verify_demo(&d);
  clean_up(&d);
  return report(d);
}

}  // namespace tool
