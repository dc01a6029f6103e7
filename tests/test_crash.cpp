// Crash consistency of the metafile writes: a writer process (crash_writer)
// rewrites recording and block metafiles through the library and is killed
// with SIGKILL at random points, over and over. After every kill each
// metafile must be the last document whose write completed or the one
// being written, complete (never partial, never missing once written), and
// the next writer must succeed on every file whatever temporary files the
// killed one left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

constexpr int kKills = 500;

// What the writer said about one file.
struct FileState {
  bool done = false;       // some write of it completed
  guint64 done_gen = 0;    // the last completed one
  bool started = false;    // a write was started after it
  guint64 started_gen = 0;
};

// The highest generation any writer started; the next one starts above it.
guint64 highest_started = 0;

struct WriterRun {
  pid_t pid = -1;
  int out = -1;             // read end of its stdout
  std::string pending;      // an unfinished line
  std::string storage_path;
};

WriterRun spawn_writer(const std::string &storage, guint64 first_gen, long rounds) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  WriterRun run;
  const std::string gen = std::to_string(first_gen);
  const std::string rounds_text = std::to_string(rounds);
  run.pid = fork();
  if (run.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const char *args[] = {CRASH_WRITER, storage.c_str(), gen.c_str(), rounds < 0 ? nullptr : rounds_text.c_str(),
                          nullptr};
    execv(CRASH_WRITER, const_cast<char *const *>(args));
    _exit(127);
  }
  close(fds[1]);
  run.out = fds[0];
  return run;
}

// Applies complete lines to states; returns how many there were. EOF sets
// *eof.
size_t read_lines(WriterRun &run, std::map<std::string, FileState> &states, bool *eof) {
  char buffer[4096];
  const ssize_t n = read(run.out, buffer, sizeof buffer);
  if (n <= 0) {
    *eof = true;
    return 0;
  }
  run.pending.append(buffer, static_cast<size_t>(n));
  size_t lines = 0;
  size_t newline;
  while ((newline = run.pending.find('\n')) != std::string::npos) {
    const std::string line = run.pending.substr(0, newline);
    run.pending.erase(0, newline + 1);
    ++lines;
    if (line.rfind("P ", 0) == 0) {
      run.storage_path = line.substr(2);
      continue;
    }
    std::istringstream fields(line);
    char kind = 0;
    std::string file;
    guint64 gen = 0;
    fields >> kind >> file >> gen;
    FileState &state = states[file];
    if (kind == 'S') {
      state.started = true;
      state.started_gen = gen;
      highest_started = std::max(highest_started, gen);
    } else if (kind == 'D') {
      EXPECT_TRUE(state.started && state.started_gen == gen) << line;
      state.done = true;
      state.done_gen = gen;
      state.started = false;
    }
  }
  return lines;
}

// The generation a metafile holds, or -1 (with *why) when it is no
// complete document of the writer.
gint64 generation_of(const std::string &path, std::string *why) {
  gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
    *why = "missing";
    return -2;
  }
  std::string content(text, len);
  g_free(text);

  struct Parsed {
    std::string element, source, start, stop;
    std::string root;
  } parsed;
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext *, const gchar *name, const gchar **, const gchar **,
                            gpointer data, GError **) {
    auto *p = static_cast<Parsed *>(data);
    if (p->root.empty()) p->root = name;
    p->element = name;
  };
  parser.text = [](GMarkupParseContext *, const gchar *t, gsize n, gpointer data, GError **) {
    auto *p = static_cast<Parsed *>(data);
    if (p->element == "SourceToken") p->source.append(t, n);
    if (p->element == "StartTime") p->start.append(t, n);
    if (p->element == "StopTime") p->stop.append(t, n);
  };
  parser.end_element = [](GMarkupParseContext *, const gchar *, gpointer data, GError **) {
    static_cast<Parsed *>(data)->element.clear();
  };
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &parsed, nullptr);
  GError *error = nullptr;
  const bool ok = g_markup_parse_context_parse(context, content.data(), static_cast<gssize>(content.size()), &error) &&
                  g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  if (!ok) {
    *why = std::string("not a complete document (") + (error ? error->message : "?") + "): '" + content + "'";
    g_clear_error(&error);
    return -1;
  }
  if (parsed.root == "Recording") {
    if (parsed.source.rfind("gen-", 0) != 0) {
      *why = "no generation in '" + content + "'";
      return -1;
    }
    return g_ascii_strtoll(parsed.source.c_str() + 4, nullptr, 10);
  }
  GTimeVal start, stop;
  if (parsed.root != "RecordingBlock" || !g_time_val_from_iso8601(parsed.start.c_str(), &start) ||
      !g_time_val_from_iso8601(parsed.stop.c_str(), &stop)) {
    *why = "no block times in '" + content + "'";
    return -1;
  }
  return stop.tv_sec - start.tv_sec;
}

// Temporary files the writers left, below dir.
size_t count_temporaries(const std::string &dir) {
  size_t n = 0;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(d)) {
      const std::string path = dir + "/" + name;
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
        n += count_temporaries(path);
      else if (g_str_has_suffix(name, ".temp"))
        n++;
    }
    g_dir_close(d);
  }
  return n;
}

// Every file the writer wrote holds the last completed document or the one
// in flight; a file never completed may be absent or the one in flight.
// What a file holds then is its last completed document for the next run:
// a write that was in flight at the kill may or may not have completed.
void check_files(const std::string &storage_path, std::map<std::string, FileState> &states, int kill) {
  for (auto &[file, state] : states) {
    std::string why;
    const gint64 gen = generation_of(storage_path + "/" + file, &why);
    if (gen == -2 && !state.done) continue;
    const bool old_one = state.done && gen == static_cast<gint64>(state.done_gen);
    const bool new_one = state.started && gen == static_cast<gint64>(state.started_gen);
    ASSERT_TRUE(old_one || new_one) << "after kill " << kill << ", " << file << ": " << (gen < 0 ? why : "")
                                    << " generation " << gen << ", last completed "
                                    << (state.done ? std::to_string(state.done_gen) : "none") << ", in flight "
                                    << (state.started ? std::to_string(state.started_gen) : "none");
    state.done = true;
    state.done_gen = static_cast<guint64>(gen);
    state.started = false;
  }
}

// Generations only grow, across writers too.
guint64 next_generation(const std::map<std::string, FileState> &states, guint64 highest) {
  guint64 next = highest + 1;
  for (const auto &[file, state] : states) next = std::max(next, state.done_gen + 1);
  return next;
}

TEST(CrashConsistency, KilledWritersLeaveOldOrNewDocumentsAndTheNextWriteSucceeds) {
  rectest::ScratchDir scratch;
  std::mt19937 random(std::random_device{}());
  // Kill after this many progress lines: anywhere from inside the first
  // write to a few rounds on.
  std::uniform_int_distribution<int> lines_before_kill(1, 50);
  std::map<std::string, FileState> states;
  std::string storage_path;
  int torn = 0;
  int in_flight = 0;        // kills with a write in flight
  int left_temporaries = 0; // kills after which a temporary file was left

  for (int kill_no = 1; kill_no <= kKills; ++kill_no) {
    WriterRun run = spawn_writer(scratch.path(), next_generation(states, highest_started), -1);
    ASSERT_GT(run.pid, 0);
    const int target = lines_before_kill(random);
    int seen = 0;
    bool eof = false;
    while (seen < target && !eof) seen += static_cast<int>(read_lines(run, states, &eof));
    ASSERT_FALSE(eof) << "the writer ended by itself before kill " << kill_no;
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // What it reported before it died.
    while (!eof) read_lines(run, states, &eof);
    close(run.out);
    if (!run.storage_path.empty()) storage_path = run.storage_path;
    ASSERT_FALSE(storage_path.empty());
    for (const auto &[file, state] : states)
      if (state.started) {
        in_flight++;
        break;
      }
    if (count_temporaries(storage_path) > 0) left_temporaries++;
    check_files(storage_path, states, kill_no);
    if (::testing::Test::HasFatalFailure()) ++torn;
    ASSERT_EQ(torn, 0);
  }

  // A writer that is left alone writes every file, over whatever the
  // killed ones left behind, and leaves no temporary file.
  WriterRun last = spawn_writer(scratch.path(), next_generation(states, highest_started), 2);
  std::map<std::string, FileState> final_states = states;
  bool eof = false;
  while (!eof) read_lines(last, final_states, &eof);
  close(last.out);
  int status = 0;
  ASSERT_EQ(waitpid(last.pid, &status, 0), last.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_EQ(final_states.size(), 3u * 3u);
  for (const auto &[file, state] : final_states) {
    EXPECT_TRUE(state.done && !state.started) << file << ": the last write did not complete";
    std::string why;
    EXPECT_EQ(generation_of(storage_path + "/" + file, &why), static_cast<gint64>(state.done_gen)) << file << why;
    const std::string temporary = file.substr(0, file.size() - 4) + ".temp";
    EXPECT_FALSE(g_file_test((storage_path + "/" + temporary).c_str(), G_FILE_TEST_EXISTS)) << temporary;
  }
  std::printf("crash: %d kills, %d with a write in flight, %d leaving temporary files, %d torn files\n", kKills, in_flight,
              left_temporaries, torn);
}

}  // namespace
