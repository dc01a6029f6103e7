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

#include "tool.h"

namespace tool {
namespace {

constexpr const char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>system</type>\n"
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_type=\"method_call\"/>\n"
    "    <allow send_type=\"signal\"/>\n"
    "    <allow send_type=\"method_return\"/>\n"
    "    <allow send_type=\"error\"/>\n"
    "    <allow receive_type=\"method_call\"/>\n"
    "    <allow receive_type=\"signal\"/>\n"
    "    <allow receive_type=\"method_return\"/>\n"
    "    <allow receive_type=\"error\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// A child process of the demo, stopped with SIGTERM at the end.
struct Child {
  std::string name;
  GPid pid = 0;
  bool start(const std::vector<std::string> &argv, int out_fd, std::string *error) {
    std::vector<gchar *> args;
    for (const std::string &a : argv) args.push_back(const_cast<gchar *>(a.c_str()));
    args.push_back(nullptr);
    g_autoptr(GError) e = nullptr;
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
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    const gint64 deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (g_get_monotonic_time() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      g_usleep(10000);
    }
    g_spawn_close_pid(pid);
    pid = 0;
  }
};

// The program next to this one (build tree or installation), or on PATH.
std::string find_program(const char *name, const char *build_subdir) {
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self != nullptr) {
    g_autofree gchar *dir = g_path_get_dirname(self);
    const std::string candidates[] = {
        std::string(dir) + "/" + name,
        std::string(dir) + "/../services/" + build_subdir + "/" + name,
        std::string(dir) + "/../sbin/" + name,
    };
    for (const std::string &c : candidates)
      if (g_file_test(c.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
        g_autofree gchar *canon = g_canonicalize_filename(c.c_str(), nullptr);
        return canon;
      }
  }
  g_autofree gchar *found = g_find_program_in_path(name);
  return found ? found : "";
}

bool start_private_bus(const std::string &dir, Child *daemon, std::string *error) {
  const std::string conf = dir + "/bus.conf";
  if (!g_file_set_contents(conf.c_str(), kBusConfig, -1, nullptr)) {
    *error = "cannot write " + conf;
    return false;
  }
  g_autofree gchar *bin = g_find_program_in_path("dbus-daemon");
  if (bin == nullptr) {
    *error = "dbus-daemon not found (apt-get install dbus-daemon)";
    return false;
  }
  const std::string a1 = "--config-file=" + conf, a2 = "--address=unix:dir=" + dir;
  const gchar *argv[] = {bin, a1.c_str(), a2.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
  gint out = -1;
  g_autoptr(GError) e = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                die_with_parent, nullptr, &daemon->pid, nullptr, &out, nullptr, &e)) {
    *error = e->message;
    return false;
  }
  std::string line;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out);
  if (line.empty()) {
    *error = "dbus-daemon printed no address";
    return false;
  }
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", line.c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), TRUE);
  return true;
}

// A small synthetic media file: a Matroska signature and filler.
bool write_media(const std::string &path, guint index) {
  const gsize size = 16 * 1024 + (index * 7919u) % 8192u;
  std::string data(size, '\0');
  const unsigned char magic[] = {0x1A, 0x45, 0xDF, 0xA3};
  memcpy(&data[0], magic, sizeof magic);
  for (gsize i = sizeof magic; i < size; ++i) data[i] = static_cast<char>((i * 31 + index) & 0xFF);
  return g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(size), nullptr);
}

struct Recording {
  Recording(const char *l, const char *s, const char *g) : label(l), storage(s), group(g) {}
  const char *label;
  const char *storage;
  const char *group;  // or nullptr
  RecordingEntry *entry = nullptr;
  std::string id;
  gulong stop_handler = 0;
  std::atomic<int> stops{0};
  std::string reason;  // written by the stop callback before stops counts it
  guint blocks = 0;
};

void on_stop(RecordingEntry *, const gchar *reason, gpointer data) noexcept {
  auto *r = static_cast<Recording *>(data);
  r->reason = reason ? reason : "";
  r->stops++;
}

// The recorder's calls for a new recording, as examples/recorder.c makes them.
bool open_recording(Recording *r, const GTimeVal &start) {
  r->entry = r->group ? rec_indexer_new_recording_with_group(r->group, nullptr, r->storage, &start)
                      : rec_indexer_new_recording(nullptr, r->storage, &start);
  if (r->entry == nullptr) return false;
  g_autofree gchar *id = nullptr;
  g_object_get(r->entry, "recording_id", &id, nullptr);
  r->id = id;
  rec_indexer_add_source(r->entry, "demo-camera-1");
  rec_indexer_add_trigger_data(r->entry, "Demo", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(r->entry, "H.264", 1920, 1080, 30000, 1001);
  rec_indexer_add_audio_stream_properties(r->entry, "AAC", 64000, 48000);
  r->stop_handler = rec_indexer_add_recording_entry_stop_recording_callback(r->entry, on_stop, r, nullptr);
  return true;
}

// One block: a new block, its media file under the library's name, closed.
bool write_block(Recording *r, const GTimeVal &start, const GTimeVal &stop) {
  g_autofree gchar *block = rec_indexer_get_new_recording_block(r->entry, &start);
  if (block == nullptr) return false;
  g_autofree gchar *name = rec_indexer_get_recording_block_filename(r->entry, block);
  if (name == nullptr) return false;
  if (!write_media(std::string(name) + ".mkv", r->blocks)) return false;
  if (!rec_indexer_set_recording_block_stop_time(r->entry, block, &stop)) return false;
  r->blocks++;
  return true;
}

void close_recording(Recording *r, const GTimeVal &stop) {
  if (r->entry == nullptr) return;
  rec_indexer_set_recording_stop_time(r->entry, &stop);
  rec_indexer_remove_recording_entry_stop_recording_callback(r->entry, r->stop_handler);
  g_object_unref(r->entry);
  r->entry = nullptr;
}

void progress(guint done, guint total, bool tty) {
  const int width = 40;
  const int filled = total ? static_cast<int>(static_cast<guint64>(done) * width / total) : width;
  if (!tty && done != total) return;
  printf("%s  blocks [%.*s%*s] %u/%u", tty ? "\r" : "", filled, "########################################",
         width - filled, "", done, total);
  if (done == total) printf("\n");
  fflush(stdout);
}

void print_tree(const std::string &dir, const std::string &indent, int depth) {
  std::vector<std::string> names;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *n = g_dir_read_name(d)) names.push_back(n);
    g_dir_close(d);
  }
  std::sort(names.begin(), names.end());
  const size_t shown = depth == 0 ? names.size() : std::min<size_t>(names.size(), 4);
  for (size_t i = 0; i < shown; ++i) {
    const bool last = i + 1 == names.size();
    const std::string p = dir + "/" + names[i];
    GStatBuf st;
    g_stat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      printf("%s%s %s/\n", indent.c_str(), last ? "└──" : "├──", names[i].c_str());
      print_tree(p, indent + (last ? "    " : "│   "), depth + 1);
    } else {
      printf("%s%s %s (%s)\n", indent.c_str(), last ? "└──" : "├──", names[i].c_str(),
             human_size(static_cast<guint64>(st.st_size)).c_str());
    }
  }
  if (shown < names.size())
    printf("%s└── … %zu more\n", indent.c_str(), names.size() - shown);
}

std::string hhmm(const GTimeVal &t) {
  if (!valid(t)) return "-";
  g_autoptr(GDateTime) dt = g_date_time_new_from_unix_local(t.tv_sec);
  g_autofree gchar *s = g_date_time_format(dt, "%H:%M:%S");
  return s;
}

}  // namespace

int cmd_demo(int argc, char **argv) {
  gint blocks = 120;
  gboolean system_bus = FALSE;
  g_autofree gchar *keep = nullptr;
  g_autofree gchar *storaged_opt = nullptr;
  g_autofree gchar *indexerd_opt = nullptr;
  GOptionEntry entries[] = {
      {"blocks", 'n', 0, G_OPTION_ARG_INT, &blocks, "Blocks per recording, one minute each (default 120, at least 4)", "N"},
      {"system", 0, 0, G_OPTION_ARG_NONE, &system_bus,
       "Use the running system bus and the services already on it instead of a private bus", nullptr},
      {"keep", 'k', 0, G_OPTION_ARG_FILENAME, &keep,
       "Leave the storages and the index in DIR for the other commands", "DIR"},
      {"storaged", 0, 0, G_OPTION_ARG_FILENAME, &storaged_opt, "The storage service program", "PATH"},
      {"indexerd", 0, 0, G_OPTION_ARG_FILENAME, &indexerd_opt, "The indexer service program", "PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("demo", nullptr,
                     "Runs the whole system on this machine: a private message bus, the storage and\n"
                     "indexer services, a recorder that writes a plain recording and a two-member\n"
                     "recording group on two storages (an hour of one-minute blocks in seconds), and\n"
                     "a player that looks them up, walks them, converts and sizes ranges. Retention\n"
                     "and a StopRecording request are shown too; it ends with a summary and a verify.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc > 1 || blocks < 4 || blocks > 100000) {
    g_printerr("recindexer demo: --blocks wants 4 to 100000, and there are no arguments\n");
    return kUsage;
  }
  const bool tty = isatty(STDOUT_FILENO);
  const guint n = static_cast<guint>(blocks);
  // The hour lies just behind us: it starts n + 5 minutes ago. Retention
  // keeps blocks younger than max_age, which trims the oldest tenth.
  const guint trim = std::max(1u, n / 10);
  const gint64 max_age = static_cast<gint64>(n + 5 - trim) * 60 - 30;

  // Where everything lives.
  std::string work;
  g_autofree gchar *bus_dir = nullptr;
  if (keep != nullptr) {
    g_autofree gchar *canon = g_canonicalize_filename(keep, nullptr);
    work = canon;
    if (g_mkdir_with_parents(work.c_str(), 0755) != 0) {
      g_printerr("recindexer demo: cannot make %s\n", work.c_str());
      return kFailed;
    }
  } else {
    g_autofree gchar *tmp = g_dir_make_tmp("recindexer-demo-XXXXXX", nullptr);
    if (tmp == nullptr) return kFailed;
    work = tmp;
  }
  // Two storages: ours on the private bus, or the first two (or one) that
  // the storage service on the system bus offers.
  std::string sd_id = "SD_DISK", nas_id = "NAS";
  std::string sd = work + "/storage/SD_DISK", nas = work + "/storage/NAS";
  const std::string index = work + "/index";
  for (const std::string &d : {sd, nas, index, work + "/logs"}) g_mkdir_with_parents(d.c_str(), 0755);
  printf("== recindexer demo: %u one-minute blocks per recording, files in %s\n", n, work.c_str());

  Child bus, storaged, indexerd;
  std::string error;
  int rc = kOk;
  std::vector<std::string> problems;
  auto fail = [&](const std::string &what) {
    g_printerr("recindexer demo: %s\n", what.c_str());
    problems.push_back(what);
    rc = kFailed;
  };

  if (!system_bus) {
    bus_dir = g_dir_make_tmp("recindexer-bus-XXXXXX", nullptr);
    if (bus_dir == nullptr || !start_private_bus(bus_dir, &bus, &error)) {
      fail("no private bus: " + error);
      return rc;
    }
    printf("== private message bus at %s\n", g_getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    const std::string storaged_bin = storaged_opt ? storaged_opt : find_program("recindexer-storaged", "storaged");
    const std::string indexerd_bin = indexerd_opt ? indexerd_opt : find_program("recindexer-indexerd", "indexerd");
    const int log_fd = open((work + "/logs/services.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (storaged_bin.empty()) {
      fail("recindexer-storaged not found (build services/storaged, or give --storaged PATH)");
    } else if (!storaged.start({storaged_bin, "--volume=SD_DISK=" + sd, "--volume=NAS=" + nas, "--interval=1"},
                               log_fd, &error)) {
      fail("cannot start " + storaged_bin + ": " + error);
    } else {
      printf("== storage service: %s (SD_DISK, NAS)\n", storaged_bin.c_str());
    }
    if (indexerd_bin.empty()) {
      fail("recindexer-indexerd not found (build services/indexerd, or give --indexerd PATH); "
           "the player's steps need it");
    } else if (!indexerd.start({indexerd_bin, "--state-dir=" + index, "--max-age=" + std::to_string(max_age),
                                "--retention-interval=1"},
                               log_fd, &error)) {
      fail("cannot start " + indexerd_bin + ": " + error);
    } else {
      printf("== indexer service: %s (index in %s)\n", indexerd_bin.c_str(), index.c_str());
    }
    if (log_fd >= 0) close(log_fd);
  }
  const bool have_storage = iterate_until([] { return name_has_owner("com.quor.Storage"); }, 10000);
  const bool have_indexer = have_storage && iterate_until([] { return name_has_owner("com.quor.Indexer"); },
                                                          indexerd.pid > 0 || system_bus ? 10000 : 0);
  if (!have_storage) fail("the storage service did not appear on the bus (see " + work + "/logs/services.log)");
  if (have_storage && !have_indexer && (indexerd.pid > 0 || system_bus))
    fail("the indexer service did not appear on the bus (see " + work + "/logs/services.log)");

  bool library = false;
  if (system_bus && have_storage) {
    std::vector<StorageInfo> offered;
    list_storages(&offered, &error);
    std::vector<StorageInfo> usable;
    for (const StorageInfo &s : offered)
      if (g_ascii_strcasecmp(s.available.c_str(), "Yes") == 0) usable.push_back(s);
    if (usable.empty()) {
      fail("the storage service offers no available storage");
    } else {
      sd_id = usable[0].id;
      sd = usable[0].path;
      nas_id = usable.size() > 1 ? usable[1].id : usable[0].id;
      nas = usable.size() > 1 ? usable[1].path : usable[0].path;
    }
  }
  Recording plain{"plain", sd_id.c_str(), nullptr}, member1{"group member 1", sd_id.c_str(), "DemoGroup"},
      member2{"group member 2", nas_id.c_str(), "DemoGroup"}, live{"live", sd_id.c_str(), nullptr};
  Recording *const recordings[] = {&plain, &member1, &member2};
  GTimeVal t0;
  g_get_current_time(&t0);
  t0.tv_sec = (t0.tv_sec / 60 - static_cast<glong>(n) - 5) * 60;
  t0.tv_usec = 0;
  const auto at = [&](guint minute) {
    GTimeVal t = t0;
    t.tv_sec += static_cast<glong>(minute) * 60;
    return t;
  };

  if (have_storage) {
    g_autoptr(GError) e = nullptr;
    library = rec_indexer_init("recindexer-demo", &e) != FALSE;
    if (!library) fail(std::string("the library did not start: ") + (e ? e->message : ""));
  }
  if (library && !iterate_until([&] { return rec_indexer_is_writable(sd_id.c_str()) && rec_indexer_is_writable(nas_id.c_str()); },
                                10000)) {
    fail("the storages did not become writable");
  } else if (library) {
    // ---- The recorder ----
    printf("\n== recorder: a plain recording on %s and the group DemoGroup on %s and %s\n", sd_id.c_str(),
           sd_id.c_str(), nas_id.c_str());
    bool ok = true;
    for (Recording *r : recordings) {
      ok = ok && open_recording(r, t0);
      if (ok) printf("  %-15s %s on %s\n", r->label, r->id.c_str(), r->storage);
    }
    const gint64 started = g_get_monotonic_time();
    for (guint i = 0; ok && i < n; ++i) {
      for (Recording *r : recordings) ok = ok && write_block(r, at(i), at(i + 1));
      progress((i + 1) * 3, n * 3, tty);
      g_main_context_iteration(nullptr, FALSE);
    }
    const double seconds = static_cast<double>(g_get_monotonic_time() - started) / G_USEC_PER_SEC;
    for (Recording *r : recordings) close_recording(r, at(n));
    if (!ok) {
      fail("the recorder could not write its blocks");
    } else {
      printf("  %u blocks in %.2f s (%.0f blocks/s), each a media file and a metafile\n", n * 3, seconds,
             n * 3 / (seconds > 0 ? seconds : 1));
    }

    // A running recording, stopped by a StopRecording request on the bus.
    if (ok && open_recording(&live, at(n))) {
      printf("\n== a running recording %s; `recindexer stop` asks its recorder to stop\n", live.id.c_str());
      guint minute = n;
      write_block(&live, at(minute), at(minute + 1));
      ++minute;
      if (!send_stop_recording(live.id.c_str(), &error)) fail("StopRecording not sent: " + error);
      const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (live.stops == 0 && g_get_monotonic_time() < deadline) {
        write_block(&live, at(minute), at(minute + 1));
        ++minute;
        g_main_context_iteration(nullptr, FALSE);
      }
      if (live.stops > 0)
        printf("  the recorder's stop callback ran (reason \"%s\") after %u blocks; recording closed\n",
               live.reason.c_str(), live.blocks);
      else
        fail("the StopRecording request did not reach the recorder");
      close_recording(&live, at(minute));
    }

    // ---- The player ----
    if (ok && have_indexer) {
      printf("\n== player\n");
      // The index follows the events: Sync returns once the indexer has
      // applied every one it received; the wait covers events still on
      // their way to it.
      std::string sync_error;
      if (!indexer_sync(&sync_error)) fail(sync_error);
      guint64 expect = 0;
      for (const DiskRecording &r : scan_storage(sd).recordings)
        if (r.id == plain.id) expect = r.bytes();
      GTimeVal from = at(0), to = at(n);
      gint64 size = -1;
      const bool indexed = iterate_until([&] {
        return rec_indexer_get_recording_estimated_size_by_range(sd_id.c_str(), plain.id.c_str(), &from, &to, &size) &&
               size == static_cast<gint64>(expect);
      }, 20000);
      if (!indexed) fail("the indexer did not index every block in time");

      // Retention: the indexer deletes the blocks older than its maximum age.
      const auto blocks_left = [&](const Recording &r, const std::string &path) {
        for (const DiskRecording &d : scan_storage(path).recordings)
          if (d.id == r.id) return d.blocks.size();
        return size_t{0};
      };
      // (A system's own indexer keeps its own retention settings.)
      const bool trimmed = !system_bus && iterate_until([&] {
        return blocks_left(plain, sd) < n && blocks_left(member1, sd) < n && blocks_left(member2, nas) < n;
      }, 15000);
      const size_t left = blocks_left(plain, sd) + blocks_left(member1, sd) + blocks_left(member2, nas);
      printf("  retention (blocks older than %" G_GINT64_FORMAT " s): the indexer trimmed the %zu oldest blocks\n",
             max_age, static_cast<size_t>(3 * n) - left);
      if (!trimmed && !system_bus) fail("retention did not trim the oldest blocks");
      // The index follows the deletions too.
      if (!indexer_sync(&sync_error)) fail(sync_error);
      for (const DiskRecording &r : scan_storage(sd).recordings)
        if (r.id == plain.id) expect = r.bytes();
      from = at(0);
      iterate_until([&] {
        return rec_indexer_get_recording_estimated_size_by_range(sd_id.c_str(), plain.id.c_str(), &from, &to, &size) &&
               size == static_cast<gint64>(expect);
      }, 10000);

      g_autoptr(RecordingEntry) rec = rec_indexer_get_recording(plain.id.c_str(), nullptr);
      if (rec == nullptr) {
        fail("the player could not look the plain recording up");
      } else {
        GTimeVal mid = at(n / 2);
        mid.tv_sec += 30;
        RecordingEntryBlockIter *it = rec_indexer_recording_block_iter_new_by_absolute_time(rec, &mid);
        gint32 in_block = 0;
        g_autofree gchar *first = rec_indexer_recording_block_iter_block_id(rec, it, &in_block);
        guint walked = first ? 1 : 0;
        while (first && !rec_indexer_recording_block_iter_is_last(rec, it)) {
          rec_indexer_recording_block_iter_next(rec, it);
          g_autofree gchar *b = rec_indexer_recording_block_iter_block_id(rec, it, nullptr);
          if (b == nullptr) break;
          ++walked;
        }
        rec_indexer_recording_block_iter_free(rec, it);
        printf("  plain recording: from %s the iterator starts in block %s (%d s in) and walks %u blocks to the end\n",
               hhmm(mid).c_str(), first ? first : "-", in_block / 1000000, walked);
        if (walked != n - n / 2) fail("the player walked " + std::to_string(walked) + " blocks, expected " +
                                      std::to_string(n - n / 2));
      }
      g_autoptr(RecordingEntry) group = rec_indexer_get_recording_group("DemoGroup", nullptr);
      if (group == nullptr) {
        fail("the player could not look the group up");
      } else {
        GTimeVal rf, rt, uf, ut;
        g_autoptr(GError) e = nullptr;
        // A range in the part that retention kept.
        GTimeVal a = at(std::max(trim + 1, n - n / 4 - 1)), b = at(n - 1);
        if (rec_indexer_recording_entry_convert_range_from_utc(group, a, b, &rf, &rt, &e) &&
            rec_indexer_recording_entry_convert_range_to_utc(group, rf, rt, &uf, &ut, &e)) {
          printf("  group DemoGroup: %s..%s UTC is %ld..%ld s on its time line, and back %s..%s\n", hhmm(a).c_str(),
                 hhmm(b).c_str(), static_cast<long>(rf.tv_sec), static_cast<long>(rt.tv_sec), hhmm(uf).c_str(),
                 hhmm(ut).c_str());
          if (to_us(uf) != to_us(a) || to_us(ut) != to_us(b)) fail("the group's range did not convert back");
        } else {
          fail(std::string("the group's range did not convert: ") + (e ? e->message : ""));
        }
      }
      GTimeVal sf = at(n - n / 2), st = at(n);
      gint64 half = -1;
      if (rec_indexer_get_recording_estimated_size_by_range(sd_id.c_str(), plain.id.c_str(), &sf, &st, &half))
        printf("  size of the plain recording's last %u minutes: %s\n", n / 2,
               human_size(static_cast<guint64>(half)).c_str());
      else
        fail("the indexer did not answer the size of a range");
    } else if (ok) {
      printf("\n== player: skipped, no indexer service\n");
    }
  }

  // ---- Summary ----
  if (library) {
    library_stop();
    library = false;
  }
  printf("\n== recordings\n");
  Table table({"recording", "group", "storage", "start", "stop", "blocks", "bytes"});
  for (const auto &[id, path] : {std::pair<std::string, std::string>{sd_id, sd}, {nas_id, nas}})
    for (const DiskRecording &r : scan_storage(path).recordings)
      table.add({Cell::str(r.id), Cell::optional(r.group), Cell::str(id), Cell::time(r.start), Cell::time(r.stop),
                 Cell::number(r.blocks.size()), Cell::number(r.bytes(), true)});
  fputs(table.text().c_str(), stdout);
  for (const DiskRecording &r : scan_storage(sd).recordings)
    if (r.id == plain.id) {
      printf("\n== directory tree of %s\n%s/%s/\n", r.id.c_str(), sd_id.c_str(), r.relative.c_str());
      print_tree(r.dir, "", 0);
    }

  printf("\n== verify\n");
  if (have_indexer) {
    // The index is compared once the indexer has applied what it received.
    std::string e, note;
    library = indexer_sync(&e, &note) && library_start(&e);
    if (!library) fail("verify could not compare the index: " + e);
    if (!note.empty()) printf("  note: %s\n", note.c_str());
  }
  std::vector<std::string> verify_paths = {sd};
  if (nas != sd) verify_paths.push_back(nas);
  for (const auto &path : verify_paths) {
    VerifyOptions options;
    options.check_index = library;
    const std::vector<Finding> findings = verify_storage(scan_storage(path), options);
    for (const Finding &f : findings)
      printf("  %-20s %s: %s\n", f.kind.c_str(), printable(f.path).c_str(), printable(f.detail).c_str());
    printf("  %s: %zu finding%s%s\n", path.c_str(), findings.size(), findings.size() == 1 ? "" : "s",
           library ? " (files and index)" : " (files only)");
    if (!findings.empty()) fail("verify found problems on " + path);
  }
  if (library) library_stop();

  indexerd.stop();
  storaged.stop();
  bus.stop();
  if (bus_dir != nullptr) {
    g_autofree gchar *conf = g_build_filename(bus_dir, "bus.conf", nullptr);
    g_unlink(conf);
    g_rmdir(bus_dir);
  }
  if (keep != nullptr) {
    printf("\n== kept in %s: storages SD_DISK=%s NAS=%s, index %s\n", work.c_str(), sd.c_str(), nas.c_str(),
           index.c_str());
    printf("   try: recindexer ls --path SD_DISK=%s --path NAS=%s\n", sd.c_str(), nas.c_str());
  } else {
    const gchar *argv_rm[] = {"rm", "-rf", work.c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<gchar **>(argv_rm), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
  }
  if (rc == kOk) {
    printf("\n== demo done: every step worked\n");
  } else {
    printf("\n== demo ended with %zu problem%s:\n", problems.size(), problems.size() == 1 ? "" : "s");
    for (const std::string &p : problems) printf("  - %s\n", p.c_str());
  }
  return rc;
}

}  // namespace tool
