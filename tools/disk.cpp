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

bool is_digits(const char *s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!g_ascii_isdigit(s[i])) return false;
  return true;
}

bool is_hour_dir(const char *s) {
  return strlen(s) == 11 && s[8] == '_' && is_digits(std::string(s, 8).c_str(), 8) &&
         is_digits(s + 9, 2);
}

bool ends_with(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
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
    *why = "larger than " + std::to_string(kMaxMetafileBytes) + " bytes, not read";
    return false;
  }
  text->clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = g_strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxMetafileBytes)) {
      *why = "larger than " + std::to_string(kMaxMetafileBytes) + " bytes, not read";
      return false;
    }
  }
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
  int depth = 0;
  std::string current;
};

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

void scan_block_hour(Walk *w, int hour_fd, const std::string &rel, const std::string &hour_name,
                     std::map<std::string, DiskBlock> *blocks) {
  for (const Entry &e : list_dir(hour_fd)) {
    const std::string fr = rel + "/" + e.name;
    const bool xml = ends_with(e.name, ".xml"), mkv = ends_with(e.name, ".mkv");
    DiskBlock *b = nullptr;
    if (xml || mkv) {
      const std::string id = e.name.substr(0, e.name.size() - 4);
      b = &(*blocks)[id];
      b->id = id;
      b->dir = w->abs(rel);
      b->hour = hour_name;
    }
    if (w->odd(hour_fd, fr, e)) {
      if (b != nullptr) (xml ? b->xml_odd : b->mkv_odd) = true;
      continue;
    }
    if (ends_with(e.name, ".temp") && S_ISREG(e.st.st_mode)) {
      w->temporary(fr);
      continue;
    }
    if (b == nullptr || !S_ISREG(e.st.st_mode)) {
      if (b != nullptr) (xml ? b->xml_odd : b->mkv_odd) = true;
      w->stray(fr);
      continue;
    }
    if (mkv) {
      b->has_mkv = true;
      b->mkv_size = static_cast<guint64>(e.st.st_size);
      continue;
    }
    b->has_xml = true;
    b->xml_size = static_cast<guint64>(e.st.st_size);
    Doc doc;
    b->parsed = read_metafile(hour_fd, e, &doc, &b->unread) && doc.root == "RecordingBlock";
    if (!b->parsed) continue;
    b->token = doc.token;
    b->recording_token = doc.fields["RecordingToken"];
    b->status = doc.fields["Status"];
    if (!g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &b->start)) b->start = {-1, -1};
    if (doc.fields.count("StopTime") && !g_time_val_from_iso8601(doc.fields["StopTime"].c_str(), &b->stop))
      b->stop = {-1, -1};
  }
}

void scan_recording(Walk *w, int rec_fd, const std::string &rel) {
  DiskRecording rec;
  rec.relative = rel;
  rec.dir = w->abs(rel);
  rec.id = rel.substr(rel.rfind('/') + 1);
  std::map<std::string, DiskBlock> blocks;
  for (const Entry &e : list_dir(rec_fd)) {
    const std::string er = rel + "/" + e.name;
    if (e.name == "recording.xml") {
      if (w->odd(rec_fd, er, e) || !S_ISREG(e.st.st_mode)) {
        if (S_ISDIR(e.st.st_mode)) w->stray(er);
        rec.metafile_odd = true;
        continue;
      }
      rec.has_metafile = true;
      Doc doc;
      rec.parsed = read_metafile(rec_fd, e, &doc, &rec.unread) && doc.root == "Recording";
      if (rec.parsed) {
        rec.token = doc.token;
        rec.group = strip(doc.fields["RecordingGroup"]);
        rec.source = strip(doc.fields["SourceToken"]);
        if (!g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &rec.start)) rec.start = {-1, -1};
        if (doc.fields.count("StopTime") && !g_time_val_from_iso8601(doc.fields["StopTime"].c_str(), &rec.stop))
          rec.stop = {-1, -1};
      }
      continue;
    }
    if (w->odd(rec_fd, er, e)) continue;
    if (S_ISREG(e.st.st_mode) && ends_with(e.name, ".temp")) {
      w->temporary(er);
      continue;
    }
    if (!S_ISDIR(e.st.st_mode) || !is_hour_dir(e.name.c_str())) {
      w->stray(er);
      continue;
    }
    Fd hour(open_dir_at(rec_fd, e.name.c_str()));
    if (hour.ok()) scan_block_hour(w, hour.get(), er, e.name, &blocks);
  }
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

}  // namespace

bool first_block_start(const std::string &recording_dir, GTimeVal *start) {
  Fd dir(open(recording_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return false;
  bool found = false;
  for (const Entry &hour : list_dir(dir.get())) {
    if (!S_ISDIR(hour.st.st_mode) || !is_hour_dir(hour.name.c_str())) continue;
    Fd hour_fd(open_dir_at(dir.get(), hour.name.c_str()));
    if (!hour_fd.ok()) continue;
    for (const Entry &f : list_dir(hour_fd.get())) {
      if (!S_ISREG(f.st.st_mode) || !ends_with(f.name, ".xml")) continue;
      Doc doc;
      std::string why;
      GTimeVal t;
      if (!read_metafile(hour_fd.get(), f, &doc, &why) ||
          !g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &t))
        continue;
      if (!found || to_us(t) < to_us(*start)) *start = t;
      found = true;
    }
  }
  return found;
}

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
  int at = dir.get();
  for (guint i = 0; i + 1 < n; ++i) {
    if (!strcmp(parts[i], "..") || !strcmp(parts[i], ".") || parts[i][0] == '\0') {
      *error = "not a path of the layout";
      return false;
    }
    chain.push_back(std::make_unique<Fd>(open_dir_at(at, parts[i])));
    if (!chain.back()->ok()) {
      *error = std::string(parts[i]) + ": " + g_strerror(errno);
      return false;
    }
    at = chain.back()->get();
  }
  const char *name = parts[n - 1];
  struct stat st;
  if (!ends_with(name, ".temp") || fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    *error = "no longer a temporary file";
    return false;
  }
  if (unlinkat(at, name, 0) != 0) {
    *error = g_strerror(errno);
    return false;
  }
  return true;
}

std::vector<Finding> verify_storage(const DiskScan &scan, const VerifyOptions &options) {
  std::vector<Finding> out;
  for (const std::string &t : scan.temporary_files) out.push_back({"temporary-file", t, "left over by an interrupted write"});
  for (const std::string &s : scan.strays) out.push_back({"stray", s, "outside the storage layout"});
  for (const auto &[p, target] : scan.links)
    out.push_back({"link", p, "a symbolic link (to " + target + ") in the layout, not followed"});
  for (const auto &[p, what] : scan.specials) out.push_back({"not-a-file", p, what + " where a file belongs"});

  for (const DiskRecording &rec : scan.recordings) {
    const std::string meta = rec.dir + "/recording.xml";
    if (rec.metafile_odd) {
      // Reported as a link or a special file above.
    } else if (!rec.has_metafile) {
      out.push_back({"missing-metafile", meta, "recording directory without its metafile"});
    } else if (!rec.parsed) {
      out.push_back({"unparsable-metafile", meta, rec.unread.empty() ? "does not parse (truncated?)" : rec.unread});
    } else {
      if (rec.token != rec.id) out.push_back({"identifier-mismatch", meta, "RecordingToken " + rec.token});
      if (!valid(rec.start)) {
        out.push_back({"bad-time", meta, "no valid StartTime"});
      } else {
        // The directory is named by the start time the recording was made
        // with; the start only moves forward (retention trims its oldest
        // blocks), so the directory's date and hour may lie before it, never
        // after it.
        g_autofree gchar *expect = create_recording_base_path(rec.id.c_str(), rec.start);
        const std::string dir_hour = rec.relative.substr(0, rec.relative.rfind('/'));
        const std::string start_hour = expect ? std::string(expect).substr(0, std::string(expect).rfind('/')) : "";
        if (expect && (rec.relative.substr(rec.relative.rfind('/')) != std::string(expect).substr(std::string(expect).rfind('/')) ||
                       dir_hour > start_hour))
          out.push_back({"layout-mismatch", rec.dir, std::string("its start time puts it at ") + expect});
        if (valid(rec.stop) && to_us(rec.stop) < to_us(rec.start))
          out.push_back({"stop-before-start", meta, "stop " + iso_time(rec.stop) + " before start " + iso_time(rec.start)});
      }
    }
    for (const DiskBlock &b : rec.blocks) {
      const std::string base = b.dir + "/" + b.id;
      if (b.xml_odd) continue;  // reported as a link, a special file or a stray
      if (!b.has_xml) {
        out.push_back({"missing-metafile", base + ".xml", "media file without its block metafile"});
        continue;
      }
      if (!b.parsed) {
        out.push_back({"unparsable-metafile", base + ".xml", b.unread.empty() ? "does not parse (truncated?)" : b.unread});
        continue;
      }
      if (b.token != b.id) out.push_back({"identifier-mismatch", base + ".xml", "RecordingBlockToken " + b.token});
      if (b.recording_token != rec.id)
        out.push_back({"identifier-mismatch", base + ".xml", "RecordingToken " + b.recording_token});
      const bool complete = g_strcmp0(b.status.c_str(), "Complete") == 0;
      if (!b.has_mkv && !b.mkv_odd && complete) out.push_back({"missing-media", base + ".mkv", "closed block without its media file"});
      if (!valid(b.start)) {
        out.push_back({"bad-time", base + ".xml", "no valid StartTime"});
        continue;
      }
      g_autofree gchar *hour = create_block_base_path(nullptr, b.start);
      if (hour && b.hour != hour)
        out.push_back({"layout-mismatch", base + ".xml", std::string("its start time puts it in ") + hour});
      if (valid(b.stop) && to_us(b.stop) < to_us(b.start))
        out.push_back({"stop-before-start", base + ".xml", "stop " + iso_time(b.stop) + " before start " + iso_time(b.start)});
      if (complete != valid(b.stop))
        out.push_back({"bad-status", base + ".xml", "Status " + b.status + " disagrees with its StopTime"});
    }
  }

  if (!options.check_index) return out;
  for (const DiskRecording &rec : scan.recordings) {
    if (!rec.parsed) continue;
    g_autoptr(RecordingEntry) entry = rec_indexer_get_recording(rec.id.c_str(), nullptr);
    if (entry == nullptr) {
      out.push_back({"unindexed-metafile", rec.dir + "/recording.xml", "the indexer does not know the recording"});
      continue;
    }
    std::vector<IndexedBlock> indexed;
    indexed_blocks(entry, &indexed, rec.blocks.empty() ? GTimeVal{-1, -1} : rec.blocks.front().start);
    std::set<std::string> on_disk, in_index;
    for (const DiskBlock &b : rec.blocks) on_disk.insert(b.id);
    for (const IndexedBlock &b : indexed) {
      in_index.insert(b.id);
      if (on_disk.count(b.id)) continue;
      out.push_back({"missing-media", b.filename.empty() ? b.id : b.filename + ".mkv",
                     "indexed block without its files"});
    }
    for (const DiskBlock &b : rec.blocks)
      if (b.has_xml && !in_index.count(b.id))
        out.push_back({"unindexed-metafile", b.dir + "/" + b.id + ".xml", "the indexer does not know the block"});
    // Sizes: the index's estimate of the whole closed recording against the files.
    if (valid(rec.start) && valid(rec.stop) && to_us(rec.stop) >= to_us(rec.start)) {
      g_autofree gchar *storage = nullptr;
      g_object_get(entry, "storage_id", &storage, nullptr);
      gint64 size = -1;
      GTimeVal from = rec.start, to = rec.stop;
      if (rec_indexer_get_recording_estimated_size_by_range(storage, rec.id.c_str(), &from, &to, &size)) {
        guint64 disk = 0;
        for (const DiskBlock &b : rec.blocks)
          if (in_index.count(b.id)) disk += b.xml_size + b.mkv_size;
        if (size >= 0 && static_cast<guint64>(size) != disk)
          out.push_back({"size-mismatch", rec.dir, "index says " + std::to_string(size) + " bytes, files hold " +
                                                       std::to_string(disk)});
      }
    }
  }
  return out;
}

}  // namespace tool
