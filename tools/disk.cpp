// The storage layout on disk: recording directories YYYYMMDD/HH/<id> with
// their recording.xml, hour directories YYYYMMDD_HH with <block>.mkv and
// <block>.xml; and the checks of a storage against the index and itself.
//
// The layout is walked with directory descriptors, each opened from its
// parent with O_NOFOLLOW from the storage root: a symbolic link anywhere in
// the layout is reported, never followed, and only regular files are read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "recindexer-utils.h"
#include "tool.h"

namespace tool {
namespace {

// Far above any metafile (they are one line of XML); a larger file is not read.
constexpr off_t kMaxMetafileBytes = 1 << 20;
constexpr const char kIdentityFile[] = ".recindexer-identity";

// The length must match exactly, so for n = 8 both "2024010" and "202401011" are refused.
bool is_digits(const char *s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!g_ascii_isdigit(s[i])) return false;
  return true;
}

// Matches names such as 20240131_09. The length is tested first, which makes the later positions
// valid to read. Digits are not checked for range, so 99999999_99 passes as well.
bool is_hour_dir(const char *s) {
  return strlen(s) == 11 && s[8] == '_' && is_digits(std::string(s, 8).c_str(), 8) &&
         is_digits(s + 9, 2);
}

bool ends_with(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  // The size test comes first; without it the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A directory below dir_fd, opened without following a link.
int open_dir_at(int dir_fd, const char *name) {
  return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One name in a directory with its own type (lstat: a link is a link).
struct Entry {
  std::string name;
  struct stat st;
};

std::vector<Entry> list_dir(int dir_fd) {
  std::vector<Entry> out;
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  while (const struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    Entry entry;
    entry.name = e->d_name;
    if (fstatat(dir_fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
  return out;
}

// What a file that is not a regular file is, for a finding.
std::string kind_of(const struct stat &st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

std::string too_large() { return "larger than " + std::to_string(kMaxMetafileBytes) + " bytes, not read"; }

// The text of fd to its end: false with *why when it cannot be read or grows
// beyond kMaxMetafileBytes.
bool read_text(int fd, std::string *text, std::string *why) {
  text->clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = g_strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxMetafileBytes)) {
      *why = too_large();
      return false;
    }
  }
}

// A regular file's text below dir_fd: opened without following a link and
// without blocking (a FIFO put there must not hang the reader), checked to
// be a regular file of at most kMaxMetafileBytes. false with *why.
bool read_regular_at(int dir_fd, const char *name, std::string *text, std::string *why) {
  Fd fd(openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    *why = g_strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_size > kMaxMetafileBytes) {
    *why = too_large();
    return false;
  }
  return read_text(fd.get(), text, why);
}

std::string link_target(int dir_fd, const char *name) {
  char buf[4096];
  const ssize_t n = readlinkat(dir_fd, name, buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// The texts of a metafile: the root's token attribute and its elements.
struct Doc {
  std::string root, token;
  std::map<std::string, std::string> fields;
  // The number of elements open at the moment. In a Recording with a StartTime, the root raises it
  // to 1 and StartTime to 2, and text is kept at 2 alone.
  int depth = 0;
  std::string current;
};

// Any root attribute ending in "Token" is taken as the identifier, so RecordingToken and
// RecordingBlockToken are read by the same code; with several, the last one wins. Elements below
// the second level are counted but their names are not kept.
void on_start(GMarkupParseContext *, const gchar *name, const gchar **attr_names, const gchar **attr_values,
              gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  if (doc->depth == 0) {
    doc->root = name;
    for (int i = 0; attr_names[i]; ++i)
      if (g_str_has_suffix(attr_names[i], "Token")) doc->token = attr_values[i];
  } else if (doc->depth == 1) {
    doc->current = name;
  }
  ++doc->depth;
}

void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  --doc->depth;
  if (doc->depth == 1) doc->current.clear();
}

// GMarkup's text is not zero-terminated and may come in pieces, so it is appended by length. An
// element that occurs twice ends up with both texts joined.
void on_text(GMarkupParseContext *, const gchar *text, gsize len, gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  if (doc->depth == 2 && !doc->current.empty()) doc->fields[doc->current].append(text, len);
}

bool parse_text(const std::string &text, Doc *doc) {
  const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
  GMarkupParseContext *ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, doc, nullptr);
  const bool ok = g_markup_parse_context_parse(ctx, text.data(), static_cast<gssize>(text.size()), nullptr) &&
                  g_markup_parse_context_end_parse(ctx, nullptr) && !doc->root.empty();
  g_markup_parse_context_free(ctx);
  return ok;
}

std::string strip(const std::string &s) {
  // g_strstrip works in place and returns its argument, hence the copy, and hence freeing the
  // result is right.
  g_autofree gchar *c = g_strstrip(g_strdup(s.c_str()));
  return c;
}

// The walk of one storage: its root, what it found, and where.
struct Walk {
  std::string root;  // the storage path, for the absolute paths of findings
  DiskScan *scan;

  std::string abs(const std::string &relative) const { return root + "/" + relative; }
  void temporary(const std::string &relative) { scan->temporary_files.push_back(abs(relative)); }
  void stray(const std::string &relative) { scan->strays.push_back(abs(relative)); }
  void link(int dir_fd, const std::string &relative, const Entry &e) {
    scan->links.push_back({abs(relative), link_target(dir_fd, e.name.c_str())});
  }
  void special(const std::string &relative, const Entry &e) { scan->specials.push_back({abs(relative), kind_of(e.st)}); }
  // A link or a special file where a file or a directory of the layout
  // belongs is reported; true when e was one.
  bool odd(int dir_fd, const std::string &relative, const Entry &e) {
    if (S_ISLNK(e.st.st_mode)) {
      link(dir_fd, relative, e);
      return true;
    }
    if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
      special(relative, e);
      return true;
    }
    return false;
  }
};

// A metafile below dir_fd, parsed; false when it cannot be read (*why says
// why) or does not parse.
bool read_metafile(int dir_fd, const Entry &e, Doc *doc, std::string *why) {
  std::string text;
  return read_regular_at(dir_fd, e.name.c_str(), &text, why) && parse_text(text, doc);
}

// A time of a metafile; invalid when it does not parse.
GTimeVal field_time(Doc *doc, const char *name) {
  GTimeVal t;
  if (!g_time_val_from_iso8601(doc->fields[name].c_str(), &t)) return {-1, -1};
  return t;
}

// A block metafile, a regular file: its size and, when it parses, its fields.
void read_block_metafile(int hour_fd, const Entry &e, DiskBlock *b) {
  b->has_xml = true;
  b->xml_size = static_cast<guint64>(e.st.st_size);
  Doc doc;
  b->parsed = read_metafile(hour_fd, e, &doc, &b->unread) && doc.root == "RecordingBlock";
  if (!b->parsed) return;
  b->token = doc.token;
  b->recording_token = doc.fields["RecordingToken"];
  b->status = doc.fields["Status"];
  b->start = field_time(&doc, "StartTime");
  if (doc.fields.count("StopTime")) b->stop = field_time(&doc, "StopTime");
}

// One hour directory of a recording, and the recording's blocks by identifier.
struct BlockHour {
  Walk *w;
  int fd;
  const std::string &rel;   // the hour directory below the storage path
  const std::string &name;  // its name
  std::map<std::string, DiskBlock> *blocks;

  // The block that a metafile or a media file belongs to; nullptr for other names.
  DiskBlock *block_of(const Entry &e) {
    if (!ends_with(e.name, ".xml") && !ends_with(e.name, ".mkv")) return nullptr;
    const std::string id = e.name.substr(0, e.name.size() - 4);
    DiskBlock *b = &(*blocks)[id];
    b->id = id;
    b->dir = w->abs(rel);
    b->hour = name;
    return b;
  }
};

void scan_block_file(BlockHour *h, const Entry &e) {
  const std::string fr = h->rel + "/" + e.name;
  const bool xml = ends_with(e.name, ".xml");
  DiskBlock *b = h->block_of(e);
  bool *odd = b == nullptr ? nullptr : xml ? &b->xml_odd : &b->mkv_odd;
  if (h->w->odd(h->fd, fr, e)) {
    if (odd != nullptr) *odd = true;
    return;
  }
  if (ends_with(e.name, ".temp") && S_ISREG(e.st.st_mode)) {
    h->w->temporary(fr);
    return;
  }
  if (b == nullptr || !S_ISREG(e.st.st_mode)) {
    if (odd != nullptr) *odd = true;
    h->w->stray(fr);
    return;
  }
  if (xml) {
    read_block_metafile(h->fd, e, b);
    return;
  }
  b->has_mkv = true;
  b->mkv_size = static_cast<guint64>(e.st.st_size);
}

void scan_block_hour(Walk *w, int hour_fd, const std::string &rel, const std::string &hour_name,
                     std::map<std::string, DiskBlock> *blocks) {
  BlockHour h{w, hour_fd, rel, hour_name, blocks};
  for (const Entry &e : list_dir(hour_fd)) scan_block_file(&h, e);
}

// The recording metafile where a regular file belongs: its fields when it parses.
void read_recording_metafile(Walk *w, int rec_fd, const std::string &er, const Entry &e, DiskRecording *rec) {
  if (w->odd(rec_fd, er, e) || !S_ISREG(e.st.st_mode)) {
    if (S_ISDIR(e.st.st_mode)) w->stray(er);
    rec->metafile_odd = true;
    return;
  }
  rec->has_metafile = true;
  Doc doc;
  rec->parsed = read_metafile(rec_fd, e, &doc, &rec->unread) && doc.root == "Recording";
  if (!rec->parsed) return;
  rec->token = doc.token;
  rec->group = strip(doc.fields["RecordingGroup"]);
  rec->source = strip(doc.fields["SourceToken"]);
  rec->start = field_time(&doc, "StartTime");
  if (doc.fields.count("StopTime")) rec->stop = field_time(&doc, "StopTime");
}

// One name in a recording directory: its metafile, an hour of blocks, or
// something outside the layout.
void scan_recording_entry(Walk *w, int rec_fd, const std::string &rel, const Entry &e, DiskRecording *rec,
                          std::map<std::string, DiskBlock> *blocks) {
  const std::string er = rel + "/" + e.name;
  if (e.name == "recording.xml") {
    read_recording_metafile(w, rec_fd, er, e, rec);
    return;
  }
  if (w->odd(rec_fd, er, e)) return;
  if (S_ISREG(e.st.st_mode) && ends_with(e.name, ".temp")) {
    w->temporary(er);
    return;
  }
  if (!S_ISDIR(e.st.st_mode) || !is_hour_dir(e.name.c_str())) {
    w->stray(er);
    return;
  }
  Fd hour(open_dir_at(rec_fd, e.name.c_str()));
  if (hour.ok()) scan_block_hour(w, hour.get(), er, e.name, blocks);
}

void scan_recording(Walk *w, int rec_fd, const std::string &rel) {
  DiskRecording rec;
  rec.relative = rel;
  rec.dir = w->abs(rel);
  rec.id = rel.substr(rel.rfind('/') + 1);
  std::map<std::string, DiskBlock> blocks;
  for (const Entry &e : list_dir(rec_fd)) scan_recording_entry(w, rec_fd, rel, e, &rec, &blocks);
  for (auto &[id, b] : blocks) rec.blocks.push_back(b);
  std::sort(rec.blocks.begin(), rec.blocks.end(),
            [](const DiskBlock &a, const DiskBlock &b) { return a.id < b.id; });
  w->scan->recordings.push_back(std::move(rec));
}

void scan_hour(Walk *w, int hour_fd, const std::string &rel) {
  for (const Entry &e : list_dir(hour_fd)) {
    const std::string er = rel + "/" + e.name;
    if (w->odd(hour_fd, er, e)) continue;
    if (!S_ISDIR(e.st.st_mode)) {
      if (ends_with(e.name, ".temp"))
        w->temporary(er);
      else
        w->stray(er);
      continue;
    }
    Fd rec(open_dir_at(hour_fd, e.name.c_str()));
    if (rec.ok()) scan_recording(w, rec.get(), er);
  }
}

void scan_day(Walk *w, int day_fd, const std::string &rel) {
  for (const Entry &e : list_dir(day_fd)) {
    const std::string er = rel + "/" + e.name;
    if (w->odd(day_fd, er, e)) continue;
    if (!S_ISDIR(e.st.st_mode) || !is_digits(e.name.c_str(), 2)) {
      w->stray(er);
      continue;
    }
    Fd hour(open_dir_at(day_fd, e.name.c_str()));
    if (hour.ok()) scan_hour(w, hour.get(), er);
  }
}

// Moves *start back to the earliest StartTime of the block metafiles in an
// hour directory (any one when *found is false); *found when there was one.
void earliest_in_hour(int hour_fd, GTimeVal *start, bool *found) {
  for (const Entry &f : list_dir(hour_fd)) {
    if (!S_ISREG(f.st.st_mode) || !ends_with(f.name, ".xml")) continue;
    Doc doc;
    std::string why;
    GTimeVal t;
    if (!read_metafile(hour_fd, f, &doc, &why) || !g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &t))
      continue;
    if (!*found || to_us(t) < to_us(*start)) *start = t;
    *found = true;
  }
}

bool is_layout_name(const char *part) { return strcmp(part, "..") && strcmp(part, ".") && part[0] != '\0'; }

// The directories of parts but the last, each opened from the one before
// (from root_fd on) without following a link, kept in *chain; the last
// one's descriptor, or -1 with *error.
int open_dir_chain(int root_fd, GStrv parts, guint n, std::vector<std::unique_ptr<Fd>> *chain, std::string *error) {
  int at = root_fd;
  for (guint i = 0; i + 1 < n; ++i) {
    if (!is_layout_name(parts[i])) {
      *error = "not a path of the layout";
      return -1;
    }
    chain->push_back(std::make_unique<Fd>(open_dir_at(at, parts[i])));
    if (!chain->back()->ok()) {
      *error = std::string(parts[i]) + ": " + g_strerror(errno);
      return -1;
    }
    at = chain->back()->get();
  }
  return at;
}

// Unlinks name below dir_fd while it is still a temporary regular file.
bool unlink_temporary_at(int dir_fd, const char *name, std::string *error) {
  struct stat st;
  if (!ends_with(name, ".temp") || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    *error = "no longer a temporary file";
    return false;
  }
  if (unlinkat(dir_fd, name, 0) != 0) {
    *error = g_strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool first_block_start(const std::string &recording_dir, GTimeVal *start) {
  Fd dir(open(recording_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  bool found = false;
  for (const Entry &hour : list_dir(dir.get())) {
    if (!S_ISDIR(hour.st.st_mode) || !is_hour_dir(hour.name.c_str())) continue;
    Fd hour_fd(open_dir_at(dir.get(), hour.name.c_str()));
    if (hour_fd.ok()) earliest_in_hour(hour_fd.get(), start, &found);
  }
  return found;
}

// Counts the metafile and the media file of each block but not recording.xml. The demo compares
// this sum with the index's size estimate.
guint64 DiskRecording::bytes() const {
  guint64 n = 0;
  for (const DiskBlock &b : blocks) n += b.xml_size + b.mkv_size;
  return n;
}

DiskScan scan_storage(const std::string &path) {
  DiskScan scan;
  Fd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) {
    scan.error = path + ": " + g_strerror(errno);
    return scan;
  }
  scan.opened = true;
  Walk w{path, &scan};
  for (const Entry &e : list_dir(root.get())) {
    if (e.name == kIdentityFile && S_ISREG(e.st.st_mode)) scan.identity = true;
    // Files of other programs at the top are not ours; a day's name is.
    if (!is_digits(e.name.c_str(), 8)) continue;
    if (S_ISLNK(e.st.st_mode) || S_ISDIR(e.st.st_mode)) scan.layout = true;
    if (w.odd(root.get(), e.name, e) || !S_ISDIR(e.st.st_mode)) continue;
    Fd day(open_dir_at(root.get(), e.name.c_str()));
    if (day.ok()) scan_day(&w, day.get(), e.name);
  }
  std::sort(scan.recordings.begin(), scan.recordings.end(),
            [](const DiskRecording &a, const DiskRecording &b) { return a.id < b.id; });
  return scan;
}

bool remove_temporary_file(const std::string &root, const std::string &path, std::string *error) {
  if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0) {
    *error = "outside the storage";
    return false;
  }
  g_auto(GStrv) parts = g_strsplit(path.c_str() + root.size() + 1, "/", -1);
  const guint n = g_strv_length(parts);
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || n == 0) {
    *error = g_strerror(errno);
    return false;
  }
  // Each directory from the root's own descriptor, never through a link.
  std::vector<std::unique_ptr<Fd>> chain;
  const int at = open_dir_chain(dir.get(), parts, n, &chain, error);
  return at >= 0 && unlink_temporary_at(at, parts[n - 1], error);
}

namespace {

using Findings = std::vector<Finding>;

std::string unparsable(const std::string &unread) {
  return unread.empty() ? "does not parse (truncated?)" : unread;
}

// What the walk met outside the layout.
void verify_walk(const DiskScan &scan, Findings *out) {
  for (const std::string &t : scan.temporary_files) out->push_back({"temporary-file", t, "left over by an interrupted write"});
  for (const std::string &s : scan.strays) out->push_back({"stray", s, "outside the storage layout"});
  for (const auto &[p, target] : scan.links)
    out->push_back({"link", p, "a symbolic link (to " + target + ") in the layout, not followed"});
  for (const auto &[p, what] : scan.specials) out->push_back({"not-a-file", p, what + " where a file belongs"});
}

// The directory is named by the start time the recording was made with; the
// start only moves forward (retention trims its oldest blocks), so the
// directory's date and hour may lie before it, never after it.
void verify_recording_dir(const DiskRecording &rec, Findings *out) {
  g_autofree gchar *made = create_recording_base_path(rec.id.c_str(), rec.start);
  if (made == nullptr) return;
  const std::string expect = made;
  const size_t name = rec.relative.rfind('/'), expect_name = expect.rfind('/');
  if (rec.relative.substr(name) != expect.substr(expect_name) ||
      rec.relative.substr(0, name) > expect.substr(0, expect_name))
    out->push_back({"layout-mismatch", rec.dir, "its start time puts it at " + expect});
}

// The recording's metafile: there, readable, its identifier and its times.
void verify_recording(const DiskRecording &rec, Findings *out) {
  const std::string meta = rec.dir + "/recording.xml";
  if (rec.metafile_odd) return;  // reported as a link or a special file with the walk
  if (!rec.has_metafile) {
    out->push_back({"missing-metafile", meta, "recording directory without its metafile"});
    return;
  }
  if (!rec.parsed) {
    out->push_back({"unparsable-metafile", meta, unparsable(rec.unread)});
    return;
  }
  if (rec.token != rec.id) out->push_back({"identifier-mismatch", meta, "RecordingToken " + rec.token});
  if (!valid(rec.start)) {
    out->push_back({"bad-time", meta, "no valid StartTime"});
    return;
  }
  verify_recording_dir(rec, out);
  if (valid(rec.stop) && to_us(rec.stop) < to_us(rec.start))
    out->push_back({"stop-before-start", meta, "stop " + iso_time(rec.stop) + " before start " + iso_time(rec.start)});
}

// A block with a valid start: its hour directory, its stop and its status.
void verify_block_times(const DiskBlock &b, bool complete, Findings *out) {
  const std::string xml = b.dir + "/" + b.id + ".xml";
  g_autofree gchar *hour = create_block_base_path(nullptr, b.start);
  if (hour && b.hour != hour)
    out->push_back({"layout-mismatch", xml, std::string("its start time puts it in ") + hour});
  if (valid(b.stop) && to_us(b.stop) < to_us(b.start))
    out->push_back({"stop-before-start", xml, "stop " + iso_time(b.stop) + " before start " + iso_time(b.start)});
  if (complete != valid(b.stop))
    out->push_back({"bad-status", xml, "Status " + b.status + " disagrees with its StopTime"});
}

// A block's metafile and media file.
void verify_block(const DiskRecording &rec, const DiskBlock &b, Findings *out) {
  const std::string base = b.dir + "/" + b.id;
  if (b.xml_odd) return;  // reported as a link, a special file or a stray
  if (!b.has_xml) {
    out->push_back({"missing-metafile", base + ".xml", "media file without its block metafile"});
    return;
  }
  if (!b.parsed) {
    out->push_back({"unparsable-metafile", base + ".xml", unparsable(b.unread)});
    return;
  }
  if (b.token != b.id) out->push_back({"identifier-mismatch", base + ".xml", "RecordingBlockToken " + b.token});
  if (b.recording_token != rec.id)
    out->push_back({"identifier-mismatch", base + ".xml", "RecordingToken " + b.recording_token});
  const bool complete = g_strcmp0(b.status.c_str(), "Complete") == 0;
  if (!b.has_mkv && !b.mkv_odd && complete)
    out->push_back({"missing-media", base + ".mkv", "closed block without its media file"});
  if (!valid(b.start)) {
    out->push_back({"bad-time", base + ".xml", "no valid StartTime"});
    return;
  }
  verify_block_times(b, complete, out);
}

// The indexed blocks against the files; the identifiers the index holds.
std::set<std::string> compare_blocks(const DiskRecording &rec, const std::vector<IndexedBlock> &indexed, Findings *out) {
  std::set<std::string> on_disk, in_index;
  for (const DiskBlock &b : rec.blocks) on_disk.insert(b.id);
  for (const IndexedBlock &b : indexed) {
    in_index.insert(b.id);
    if (on_disk.count(b.id)) continue;
    out->push_back({"missing-media", b.filename.empty() ? b.id : b.filename + ".mkv", "indexed block without its files"});
  }
  for (const DiskBlock &b : rec.blocks)
    if (b.has_xml && !in_index.count(b.id))
      out->push_back({"unindexed-metafile", b.dir + "/" + b.id + ".xml", "the indexer does not know the block"});
  return in_index;
}

// The index's estimate of the whole closed recording against the files it indexes.
void compare_size(const DiskRecording &rec, RecordingEntry *entry, const std::set<std::string> &in_index,
                  Findings *out) {
  if (!valid(rec.start) || !valid(rec.stop) || to_us(rec.stop) < to_us(rec.start)) return;
  g_autofree gchar *storage = nullptr;
  g_object_get(entry, "storage_id", &storage, nullptr);
  gint64 size = -1;
  const GTimeVal from = rec.start, to = rec.stop;
  if (!rec_indexer_get_recording_estimated_size_by_range(storage, rec.id.c_str(), &from, &to, &size)) return;
  guint64 disk = 0;
  for (const DiskBlock &b : rec.blocks)
    if (in_index.count(b.id)) disk += b.xml_size + b.mkv_size;
  if (size >= 0 && static_cast<guint64>(size) != disk)
    out->push_back(
        {"size-mismatch", rec.dir, "index says " + std::to_string(size) + " bytes, files hold " + std::to_string(disk)});
}

// A recording on disk against what the index holds of it.
void compare_with_index(const DiskRecording &rec, Findings *out) {
  if (!rec.parsed) return;
  g_autoptr(RecordingEntry) entry = rec_indexer_get_recording(rec.id.c_str(), nullptr);
  if (entry == nullptr) {
    out->push_back({"unindexed-metafile", rec.dir + "/recording.xml", "the indexer does not know the recording"});
    return;
  }
  std::vector<IndexedBlock> indexed;
  indexed_blocks(entry, &indexed, rec.blocks.empty() ? GTimeVal{-1, -1} : rec.blocks.front().start);
  compare_size(rec, entry, compare_blocks(rec, indexed, out), out);
}

}  // namespace

std::vector<Finding> verify_storage(const DiskScan &scan, const VerifyOptions &options) {
  Findings out;
  verify_walk(scan, &out);
  for (const DiskRecording &rec : scan.recordings) {
    verify_recording(rec, &out);
    for (const DiskBlock &b : rec.blocks) verify_block(rec, b, &out);
  }
  if (!options.check_index) return out;
  for (const DiskRecording &rec : scan.recordings) compare_with_index(rec, &out);
  return out;
}

}  // namespace tool
