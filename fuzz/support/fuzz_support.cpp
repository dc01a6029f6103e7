#include "support/fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <glib/gstdio.h>

#include "dbus/sendercheck.h"
#include "jobs/jobqueue.h"
#include "recindexer-jobs.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
  // The library logs at user-defined levels (256), outside the enum's
  // range in C++: read the bits without loading the enum.
  guint bits = 0;
  std::memcpy(&bits, &level, sizeof bits);
  // Fatal errors still reach the terminal.
  if (bits & G_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s\n", message);
}

// Open elements are held as indexes, not pointers, because appending to the vector can move the
// elements already stored.
struct ParseState {
  std::vector<MarkupElement> *elements;
  std::vector<size_t> open;  // indexes of the open elements
};

void on_start(GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values, gpointer data,
              GError **) {
  auto *state = static_cast<ParseState *>(data);
  MarkupElement element;
  element.name = name;
  for (size_t i = 0; names[i]; ++i) element.attributes[names[i]] = values[i];
  // Taken before the push_back below, so size() is the index the new element is about to get: 0
  // for the root.
  state->open.push_back(state->elements->size());
  state->elements->push_back(std::move(element));
}

void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  static_cast<ParseState *>(data)->open.pop_back();
}

void on_text(GMarkupParseContext *, const gchar *text, gsize len, gpointer data, GError **) {
  auto *state = static_cast<ParseState *>(data);
  // Text goes to the innermost open element and is appended, since child elements split it:
  // <a>x<b>y</b>z</a> gives "xz" for a and "y" for b.
  if (!state->open.empty()) (*state->elements)[state->open.back()].text.append(text, len);
}

void remove_tree(const std::string &path) {
  GStatBuf st;
  // lstat does not follow symbolic links, so a link to a directory is unlinked itself and its
  // target's contents stay.
  if (g_lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir)) remove_tree(path + "/" + name);
      g_dir_close(dir);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

// Lists what lies below base/relative: regular files into *files,
// directories into *dirs (each before what it holds). The entry types come
// from the directory itself, without a stat of each entry.
void walk(const std::string &base, const std::string &relative, std::vector<std::string> *files,
          std::vector<std::string> *dirs) {
  const std::string path = relative.empty() ? base : base + "/" + relative;
  DIR *dir = opendir(path.c_str());
  if (!dir) return;
  while (const struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child = relative.empty() ? std::string(name) : relative + "/" + name;
    unsigned char type = entry->d_type;
    // Some file systems leave the type unset, and only then is an lstat needed. A symbolic link
    // maps back to DT_UNKNOWN here and so fails the check below, just as DT_LNK does.
    if (type == DT_UNKNOWN) {
      GStatBuf st;
      FUZZ_CHECK(g_lstat((base + "/" + child).c_str(), &st) == 0, "cannot stat %s", child.c_str());
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      dirs->push_back(child);
      walk(base, child, files, dirs);
    } else {
      FUZZ_CHECK(type == DT_REG, "%s is neither a file nor a directory", child.c_str());
      files->push_back(child);
    }
  }
  closedir(dir);
}

// The pool tasks that the job queues handed over, in order, waiting for
// fuzz_drain_job_queue() to run them on the fuzz thread.
std::mutex deferred_mutex;                                // guards deferred
std::deque<std::pair<GThreadPool *, gpointer>> deferred;  // pool and task

gboolean defer_task(GThreadPool *pool, gpointer data, GError **) {
  std::lock_guard<std::mutex> lock(deferred_mutex);
  deferred.emplace_back(pool, data);
  return TRUE;
}

// Copies the task out and drops the lock before the caller runs it. A running task may push
// another through defer_task(), which would deadlock if the mutex were still held.
bool next_deferred(std::pair<GThreadPool *, gpointer> *task) {
  std::lock_guard<std::mutex> lock(deferred_mutex);
  if (deferred.empty()) return false;
  *task = deferred.front();
  deferred.pop_front();
  return true;
}

}  // namespace

void fuzz_init_environment() {
  // No system bus: the library's D-Bus clients fail at once instead of
  // waiting for a bus.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/fuzz-no-bus", TRUE);
  if (!g_getenv("FUZZ_VERBOSE")) g_log_set_default_handler(drop_log, nullptr);
  // The in-process event service delivers events that no bus peer sent.
  sender_check_trust_local_for_testing(TRUE);
}

uint8_t ByteReader::byte() { return pos_ < size_ ? data_[pos_++] : 0; }

// Most significant byte first. Input that ends early is padded with zeros at the low end: a last
// 01 02 gives 0x01020000.
uint32_t ByteReader::u32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
  return v;
}

std::string ByteReader::text(size_t max) {
  std::string out;
  while (pos_ < size_ && out.size() < max) {
    const uint8_t c = data_[pos_++];
    // The terminator is consumed but not stored. When max ends the text instead, the next byte
    // stays unread, even if it is 0.
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The first byte decides: below 0x80 it selects by remainder, so with 19 choices byte 20 picks
// index 1; from 0x80 up a raw text follows. At the end of the input byte() gives 0, which picks
// the first choice.
std::string ByteReader::pick_or_text(const std::vector<std::string> &choices, size_t max) {
  const uint8_t choice = byte();
  if (!choices.empty() && choice < 0x80) return choices[choice % choices.size()];
  return text(max);
}

std::string ByteReader::rest() {
  std::string out;
  if (pos_ < size_) out.assign(reinterpret_cast<const char *>(data_ + pos_), size_ - pos_);
  pos_ = size_;
  return out;
}

// On failure the list keeps the elements started before the error. A null elements pointer is
// allowed and parses into a local list.
bool fuzz_parse_markup(const gchar *text, gsize len, std::vector<MarkupElement> *elements, std::string *error) {
  std::vector<MarkupElement> local;
  ParseState state{elements ? elements : &local, {}};
  state.elements->clear();
  GMarkupParser parser{on_start, on_end, on_text, nullptr, nullptr};
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
  GError *parse_error = nullptr;
  // end_parse reports documents that stop too early, such as one with an unclosed element. It is
  // skipped after a failed parse, so parse_error is set at most once.
  const bool ok = g_markup_parse_context_parse(context, text, static_cast<gssize>(len), &parse_error) &&
                  g_markup_parse_context_end_parse(context, &parse_error);
  if (!ok && error) *error = parse_error ? parse_error->message : "unknown error";
  g_clear_error(&parse_error);
  g_markup_parse_context_free(context);
  return ok;
}

const MarkupElement *fuzz_find_element(const std::vector<MarkupElement> &elements, const char *name) {
  for (const MarkupElement &e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

FuzzScratch::FuzzScratch() {
  GError *error = nullptr;
  gchar *root = g_dir_make_tmp("recindexer-fuzz-XXXXXX", &error);
  FUZZ_CHECK(root != nullptr, "no scratch directory: %s", error ? error->message : "?");
  root_ = root;
  g_free(root);
  storage_ = root_ + "/storage";
  FUZZ_CHECK(g_mkdir(storage_.c_str(), 0775) == 0, "cannot make %s", storage_.c_str());
}

FuzzScratch::~FuzzScratch() { remove_tree(root_); }

bool FuzzScratch::only_storage_in_root() const {
  GDir *dir = g_dir_open(root_.c_str(), 0, nullptr);
  if (!dir) return false;
  bool only = true;
  while (const gchar *name = g_dir_read_name(dir))
    if (std::strcmp(name, "storage") != 0) only = false;
  g_dir_close(dir);
  return only;
}

std::vector<std::string> FuzzScratch::storage_files() const {
  std::vector<std::string> files;
  // walk() appends, so the old directories must go first; the file list is replaced as a whole
  // below.
  walked_dirs_.clear();
  walk(storage_, "", &files, &walked_dirs_);
  walked_files_ = files;
  return files;
}

void FuzzScratch::clear_storage() const {
  // What the last listing found, deepest first; anything else the slow way.
  bool emptied = true;
  // The unlink stands left of &&, so each file is still tried after one has failed.
  for (const std::string &file : walked_files_) emptied = g_unlink((storage_ + "/" + file).c_str()) == 0 && emptied;
  // walk() lists a parent before its children, so the reverse order empties each directory before
  // its rmdir.
  for (auto dir = walked_dirs_.rbegin(); dir != walked_dirs_.rend(); ++dir)
    emptied = g_rmdir((storage_ + "/" + *dir).c_str()) == 0 && emptied;
  walked_files_.clear();
  walked_dirs_.clear();
  // rmdir succeeds only on an empty directory, which proves that nothing was added since the
  // listing. With a new or unlisted file it fails, and the slow path below takes over.
  if (emptied && g_rmdir(storage_.c_str()) == 0) {
    FUZZ_CHECK(g_mkdir(storage_.c_str(), 0775) == 0, "cannot make %s", storage_.c_str());
    return;
  }
  GDir *dir = g_dir_open(storage_.c_str(), 0, nullptr);
  if (!dir) return;
  // Names are collected first, so that entries are not deleted while the directory is being read.
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name(dir)) names.emplace_back(name);
  g_dir_close(dir);
  for (const std::string &name : names) remove_tree(storage_ + "/" + name);
}

bool fuzz_read_file(const std::string &path, std::string *content) {
  gchar *text = nullptr;
  gsize len = 0;
  // On failure *content keeps its old value. The length is passed on separately, so zero bytes in
  // the file survive.
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return false;
  content->assign(text, len);
  g_free(text);
  return true;
}

void fuzz_run_jobs_on_fuzz_thread() { job_queue_set_push_func_for_testing(defer_task); }

// Calls the pool's own function with the task and the pool's user_data, the same arguments a
// worker thread would pass.
void fuzz_drain_job_queue() {
  std::pair<GThreadPool *, gpointer> task;
  // As the pool's worker would, one task after the other; a task may hand
  // over more.
  while (next_deferred(&task)) task.first->func(task.second, task.first->user_data);
}
