// Metafile reading for reindexing. The documents are one-line XML written
// by the recording library; GMarkup reads them.
#include "metafiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace indexerd {

namespace {

struct Parse {
  std::vector<std::string> stack;  // open element names
  std::vector<std::pair<std::string, std::string>> texts;  // element name -> text inside, in first-seen order
  std::string root_token;
  std::string root;

  std::string &text(const std::string &element) {
    for (auto &t : texts)
      if (t.first == element) return t.second;
    texts.emplace_back(element, std::string());
    return texts.back().second;
  }
};

// An empty stack marks the root element, because the name is pushed only after that check. Either
// token attribute is accepted here; the two document parsers tell the kinds apart by the root's
// name.
void on_start(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
              gpointer data, GError **) {
  auto *p = static_cast<Parse *>(data);
  if (p->stack.empty()) {
    p->root = element;
    for (int i = 0; names[i]; ++i)
      if (strcmp(names[i], "RecordingToken") == 0 || strcmp(names[i], "RecordingBlockToken") == 0)
        p->root_token = values[i];
  }
  p->stack.emplace_back(element);
}

// GMarkup reports a mismatched end tag as an error before it gets here, so there is a name to pop.
void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  static_cast<Parse *>(data)->stack.pop_back();
}

void on_text(GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **) {
  auto *p = static_cast<Parse *>(data);
  if (!p->stack.empty()) p->text(p->stack.back()).append(text, length);
}

// The documents as the library writes them, read without GMarkup: a root
// element with double-quoted attributes holding children with plain text
// only, no entity, comment or processing instruction, valid UTF-8. Gives
// what GMarkup would; false (p untouched) for anything else, which GMarkup
// then reads.
bool name_char(char c, bool first) {
  return g_ascii_isalpha(c) || c == '_' || c == ':' || (!first && (g_ascii_isdigit(c) || c == '-' || c == '.'));
}

bool take_name(const std::string &doc, size_t *at, std::string *name) {
  size_t i = *at;
  if (i >= doc.size() || !name_char(doc[i], true)) return false;
  while (i < doc.size() && name_char(doc[i], false)) ++i;
  name->assign(doc, *at, i - *at);
  *at = i;
  return true;
}

void skip_space(const std::string &doc, size_t *at) {
  while (*at < doc.size() && g_ascii_isspace(doc[*at])) ++*at;
}

bool parse_flat(const std::string &doc, Parse *p) {
  if (doc.find_first_of("&") != std::string::npos || doc.find("<!") != std::string::npos ||
      doc.find("<?") != std::string::npos || !g_utf8_validate(doc.data(), static_cast<gssize>(doc.size()), nullptr))
    return false;
  Parse out;
  size_t i = 0;
  skip_space(doc, &i);
  if (i >= doc.size() || doc[i] != '<') return false;
  ++i;
  if (!take_name(doc, &i, &out.root)) return false;
  // The root's attributes, each once.
  std::vector<std::string> names;
  for (;;) {
    const size_t before = i;
    skip_space(doc, &i);
    if (i < doc.size() && doc[i] == '>') break;
    std::string name;
    if (i == before || !take_name(doc, &i, &name) || i + 1 >= doc.size() || doc[i] != '=' || doc[i + 1] != '"')
      return false;
    const size_t end = doc.find_first_of("\"<", i + 2);
    if (end == std::string::npos || doc[end] != '"') return false;
    if (std::find(names.begin(), names.end(), name) != names.end()) return false;
    names.push_back(name);
    if (name == "RecordingToken" || name == "RecordingBlockToken") out.root_token.assign(doc, i + 2, end - i - 2);
    i = end + 1;
  }
  ++i;
  // Children with text, then the root's end.
  for (;;) {
    const size_t lt = doc.find('<', i);
    if (lt == std::string::npos) return false;
    if (lt > i) out.text(out.root).append(doc, i, lt - i);
    i = lt + 1;
    std::string name;
    if (i < doc.size() && doc[i] == '/') {
      ++i;
      if (!take_name(doc, &i, &name) || name != out.root || i >= doc.size() || doc[i] != '>') return false;
      ++i;
      skip_space(doc, &i);
      if (i != doc.size()) return false;
      break;
    }
    if (!take_name(doc, &i, &name) || i >= doc.size() || doc[i] != '>') return false;
    const size_t text_at = i + 1;
    const size_t close = doc.find('<', text_at);
    if (close == std::string::npos || doc.compare(close, 2, "</") != 0 ||
        doc.compare(close + 2, name.size(), name) != 0 || close + 2 + name.size() >= doc.size() ||
        doc[close + 2 + name.size()] != '>')
      return false;
    out.text(name).append(doc, text_at, close - text_at);
    i = close + 3 + name.size();
  }
  *p = std::move(out);
  return true;
}

bool parse(const std::string &doc, Parse *p) {
  if (parse_flat(doc, p)) return true;
  static const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
  GMarkupParseContext *ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, p, nullptr);
  GError *error = nullptr;
  const bool ok = g_markup_parse_context_parse(ctx, doc.data(), static_cast<gssize>(doc.size()), &error) &&
                  g_markup_parse_context_end_parse(ctx, &error);
  g_clear_error(&error);
  g_markup_parse_context_free(ctx);
  return ok;
}

// g_strstrip edits its argument in place, hence the copy; the returned string is built before
// g_autofree releases it.
std::string trimmed(const std::string &s) {
  g_autofree gchar *copy = g_strstrip(g_strdup(s.c_str()));
  return copy;
}

// A regular file's text (a symbolic link is not followed); empty otherwise.
std::string read_file(const std::string &path) {
  GStatBuf st;
  // The size is looked at before anything is loaded. A file above 1 MiB (1048576 bytes) gives an
  // empty string, which parse() then rejects.
  if (g_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024 * 1024) return std::string();
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::string();
  std::string out(contents, length);
  g_free(contents);
  return out;
}

// The comparison is strict, so a file named just ".xml" does not match and the stem cut from a
// match is not empty.
bool has_suffix(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

bool parse_recording_metafile(const std::string &doc, RecordingRow *r) {
  Parse p;
  if (!parse(doc, &p) || p.root != "Recording" || !id_ok(p.root_token.c_str())) return false;
  r->recording_id = p.root_token;
  if (!parse_iso(trimmed(p.text("StartTime")).c_str(), &r->start)) return false;
  r->has_stop = parse_iso(trimmed(p.text("StopTime")).c_str(), &r->stop);
  r->group_id = trimmed(p.text("RecordingGroup"));
  if (!r->group_id.empty() && !id_ok(r->group_id.c_str())) return false;
  r->source = trimmed(p.text("SourceToken"));
  r->trigger_name = trimmed(p.text("TriggerTrigger"));
  r->event_name = trimmed(p.text("TriggerName"));
  r->trigger_type = trimmed(p.text("TriggerType"));
  return true;
}

bool read_recording_metafile(const std::string &dir, const std::string &recording_id, RecordingRow *out) {
  return parse_recording_metafile(read_file(dir + "/recording.xml"), out) && out->recording_id == recording_id;
}

bool parse_block_metafile(const std::string &doc, std::string *recording_id, BlockRow *b) {
  Parse p;
  if (!parse(doc, &p) || p.root != "RecordingBlock" || !id_ok(p.root_token.c_str())) return false;
  b->block_id = p.root_token;
  *recording_id = trimmed(p.text("RecordingToken"));
  if (!parse_iso(trimmed(p.text("StartTime")).c_str(), &b->start)) return false;
  b->has_stop = parse_iso(trimmed(p.text("StopTime")).c_str(), &b->stop);
  return id_ok(recording_id->c_str());
}

namespace {

// The walk below a storage's root goes through directory descriptors opened
// O_NOFOLLOW, so that no symbolic link is followed below the root and no
// path is looked up twice; the type readdir gives saves a stat per entry.

// A directory descriptor, closed with its owner.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  DirFd(const DirFd &) = delete;
  DirFd &operator=(const DirFd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  const int fd_;
};

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*; DT_UNKNOWN where the file system does not say
};

int open_dir_at(int parent, const char *name) {
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool maybe(unsigned char type, unsigned char wanted) { return type == wanted || type == DT_UNKNOWN; }

std::vector<DirEntry> list_dir(int fd) {
  std::vector<DirEntry> out;
  const int copy = dup(fd);
  if (copy < 0) return out;
  DIR *d = fdopendir(copy);
  if (!d) {
    close(copy);
    return out;
  }
  while (const struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    out.push_back(DirEntry{e->d_name, e->d_type});
  }
  closedir(d);
  return out;
}

// A regular file's text (1 MiB at most) and size; false for anything else,
// a symbolic link included.
bool read_file_at(int dir_fd, const char *name, std::string *text, gint64 *size) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1024 * 1024;
  if (ok) {
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text->size()) {
      const ssize_t n = read(fd, &(*text)[got], text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
    *size = st.st_size;
  }
  close(fd);
  return ok;
}

gint64 file_size_at(int dir_fd, const std::string &name) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<gint64>(st.st_size);
}

// The blocks of one block directory that want() accepts (every one for an
// empty want), into f.
void read_block_dir(int rec_fd, const std::string &block_dir, const BlockWanted &want, FoundRecording *f) {
  const DirFd dir(open_dir_at(rec_fd, block_dir.c_str()));
  if (!dir.ok()) return;
  std::string text;
  for (const DirEntry &e : list_dir(dir.get())) {
    if (!maybe(e.type, DT_REG) || !has_suffix(e.name, ".xml")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 4);
    if (want && !want(stem)) continue;
    gint64 meta = 0;
    std::string owner;
    BlockRow b;
    if (!read_file_at(dir.get(), e.name.c_str(), &text, &meta) || !parse_block_metafile(text, &owner, &b) ||
        b.block_id != stem || owner != f->recording.recording_id)
      continue;
    b.path = block_dir + "/" + stem;
    const gint64 media = file_size_at(dir.get(), stem + ".mkv");
    // As the recorder measures a closed block: both files, or nothing.
    b.size = b.has_stop && media > 0 && meta > 0 ? media + meta : 0;
    f->blocks.push_back(std::move(b));
  }
}

// One recording directory, opened as rec_fd, whose name is rec: its
// metafile and the blocks want() accepts. False when the metafile does not
// read or names another recording.
// The blocks of one block directory go to a rebuild in pieces of about
// this many.
constexpr size_t kPieceBlocks = 256;

bool read_recording_at(int rec_fd, const std::string &rec, const std::string &base_path, const BlockWanted &want,
                       FoundRecording *f) {
  std::string text;
  gint64 size = 0;
  if (!read_file_at(rec_fd, "recording.xml", &text, &size) || !parse_recording_metafile(text, &f->recording) ||
      f->recording.recording_id != rec)
    return false;
  f->recording.base_path = base_path;
  for (const DirEntry &e : list_dir(rec_fd))
    if (maybe(e.type, DT_DIR) && id_ok(e.name.c_str())) read_block_dir(rec_fd, e.name, want, f);
  return true;
}

// Calls each(base path, descriptor, name) for every recording directory
// below root: <day>/<hour>/<recording>.
void each_recording_dir(const std::string &root,
                        const std::function<void(const std::string &, int, const std::string &)> &each) {
  const DirFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return;
  for (const DirEntry &day : list_dir(top.get())) {
    if (day.name.size() != 8 || !maybe(day.type, DT_DIR)) continue;
    const DirFd day_fd(open_dir_at(top.get(), day.name.c_str()));
    if (!day_fd.ok()) continue;
    for (const DirEntry &hour : list_dir(day_fd.get())) {
      if (hour.name.size() != 2 || !maybe(hour.type, DT_DIR)) continue;
      const DirFd hour_fd(open_dir_at(day_fd.get(), hour.name.c_str()));
      if (!hour_fd.ok()) continue;
      for (const DirEntry &rec : list_dir(hour_fd.get())) {
        if (!maybe(rec.type, DT_DIR)) continue;
        const DirFd rec_fd(open_dir_at(hour_fd.get(), rec.name.c_str()));
        if (rec_fd.ok()) each(day.name + "/" + hour.name + "/" + rec.name, rec_fd.get(), rec.name);
      }
    }
  }
}

}  // namespace

size_t scan_storage(const std::string &root, const std::function<void(FoundRecording &)> &found) {
  size_t count = 0;
  each_recording_dir(root, [&](const std::string &base_path, int rec_fd, const std::string &rec) {
    FoundRecording f;
    if (!read_recording_at(rec_fd, rec, base_path, BlockWanted(), &f)) return;
    found(f);
    ++count;
  });
  return count;
}

namespace {

// What the walk of a rebuild hands to the store: a recording's row with its
// first piece of blocks, further pieces, and its end.
struct Piece {
  RecordingRow recording;  // the recording the blocks belong to
  std::vector<BlockRow> blocks;
  bool first = false;  // the recording's row goes in first
  bool last = false;   // the recording is complete
};

// The walk runs on a thread of its own, a few pieces ahead of the writes,
// so that reading the files and writing the rows overlap.
class PieceQueue {
 public:
  // The walk's side: false once the store side gave up.
  bool put(Piece piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return pieces_.size() < kAhead || abandoned_; });
    if (abandoned_) return false;
    pieces_.push_back(std::move(piece));
    cond_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    cond_.notify_all();
  }
  // The store's side: false once the walk finished and every piece is taken.
  bool take(Piece *piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return !pieces_.empty() || finished_; });
    if (pieces_.empty()) return false;
    *piece = std::move(pieces_.front());
    pieces_.pop_front();
    cond_.notify_all();
    return true;
  }
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    pieces_.clear();
    cond_.notify_all();
  }

 private:
  static constexpr size_t kAhead = 8;
  std::mutex mutex_;  // guards the fields below; taken alone
  std::condition_variable cond_;
  std::deque<Piece> pieces_;
  bool finished_ = false;
  bool abandoned_ = false;
};

// Threads that read the block directories of one recording side by side.
unsigned block_readers() {
  const unsigned cores = g_get_num_processors();
  return cores <= 2 ? 1 : std::min(cores - 1, 3u);
}

// The block directories of one recording, by reader number (every
// readers-th from the reader's own), as pieces; false once the store side
// gave up.
bool walk_block_dirs(int rec_fd, const std::vector<std::string> &dirs, size_t reader, size_t readers,
                     const RecordingRow &recording, PieceQueue *queue) {
  FoundRecording f;
  f.recording = recording;
  for (size_t i = reader; i < dirs.size(); i += readers) {
    read_block_dir(rec_fd, dirs[i], BlockWanted(), &f);
    if (f.blocks.size() < kPieceBlocks && i + readers < dirs.size()) continue;
    Piece piece;
    piece.recording = recording;
    piece.blocks = std::move(f.blocks);
    f.blocks.clear();
    if (!queue->put(std::move(piece))) return false;
  }
  return true;
}

// The walk of a rebuild: every recording as pieces (its row first, its end
// last, its blocks between them from a few readers), then finish().
void walk_in_pieces(const std::string &root, PieceQueue *queue) {
  bool going = true;
  const unsigned readers = block_readers();
  each_recording_dir(root, [&](const std::string &base_path, int rec_fd, const std::string &rec) {
    if (!going) return;
    std::string text;
    gint64 size = 0;
    Piece head;
    if (!read_file_at(rec_fd, "recording.xml", &text, &size) || !parse_recording_metafile(text, &head.recording) ||
        head.recording.recording_id != rec)
      return;
    head.recording.base_path = base_path;
    head.first = true;
    const RecordingRow recording = head.recording;
    going = queue->put(std::move(head));
    std::vector<std::string> dirs;
    for (const DirEntry &e : list_dir(rec_fd))
      if (maybe(e.type, DT_DIR) && id_ok(e.name.c_str())) dirs.push_back(e.name);
    const size_t n = std::min<size_t>(readers, std::max<size_t>(dirs.size(), 1));
    std::vector<std::thread> others;
    std::atomic<bool> others_going{true};
    for (size_t r = 1; going && r < n; ++r)
      others.emplace_back([&, r] {
        if (!walk_block_dirs(rec_fd, dirs, r, n, recording, queue)) others_going = false;
      });
    going = going && walk_block_dirs(rec_fd, dirs, 0, n, recording, queue);
    for (std::thread &t : others) t.join();
    going = going && others_going;
    Piece end;
    end.recording = recording;
    end.last = true;
    going = going && queue->put(std::move(end));
  });
  queue->finish();
}

}  // namespace

bool index_metafiles(Store &store, const std::string &root, size_t *recordings, size_t *blocks) {
  PieceQueue queue;
  std::thread walker(walk_in_pieces, root, &queue);
  bool ok = true;
  *recordings = 0;
  *blocks = 0;
  Piece piece;
  while (ok && queue.take(&piece)) {
    const std::string &id = piece.recording.recording_id;
    if (piece.first) {
      ok = store.put_recording_meta(piece.recording);
      ++*recordings;
    }
    ok = ok && store.put_blocks_meta(id, piece.blocks);
    *blocks += piece.blocks.size();
    if (piece.last) ok = ok && store.settle_start(id);
  }
  if (!ok) queue.abandon();
  walker.join();
  return ok;
}

std::vector<std::string> recording_dirs(const std::string &root) {
  std::vector<std::string> out;
  each_recording_dir(root, [&](const std::string &base_path, int, const std::string &) { out.push_back(base_path); });
  return out;
}

bool read_recording_dir(const std::string &root, const std::string &base_path, const BlockWanted &want,
                        FoundRecording *out) {
  gchar **parts = g_strsplit(base_path.c_str(), "/", -1);
  const bool shaped = g_strv_length(parts) == 3 && strlen(parts[0]) == 8 && strlen(parts[1]) == 2;
  bool found = false;
  if (shaped) {
    const DirFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const DirFd day(top.ok() ? open_dir_at(top.get(), parts[0]) : -1);
    const DirFd hour(day.ok() ? open_dir_at(day.get(), parts[1]) : -1);
    const DirFd rec(hour.ok() ? open_dir_at(hour.get(), parts[2]) : -1);
    found = rec.ok() && read_recording_at(rec.get(), parts[2], base_path, want, out);
  }
  g_strfreev(parts);
  return found;
}

}  // namespace indexerd
