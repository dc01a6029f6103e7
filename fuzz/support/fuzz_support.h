/* Helpers shared by the fuzz targets: reading structured values out of the
 * input bytes, checking documents with GLib's markup parser, a scratch
 * storage directory, and running the job queue. */
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "recindexer-types.h"

/* Fails the run: prints the message and aborts, so that libFuzzer keeps the
 * input as a crash. */
#define FUZZ_CHECK(cond, ...)                                        \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "fuzz check failed: %s: ", #cond);        \
      std::fprintf(stderr, __VA_ARGS__);                             \
      std::fprintf(stderr, "\n");                                    \
      std::abort();                                                  \
    }                                                                \
  } while (0)

/* Once per process, before anything of the library runs: no system bus is
 * reached (its address points nowhere), and the library's log messages are
 * dropped unless FUZZ_VERBOSE is set. */
void fuzz_init_environment();

/* Consumes the input front to back; reads past the end give zeros and
 * empty texts. */
class ByteReader {
 public:
  ByteReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - pos_; }
  uint8_t byte();
  uint32_t u32();
  bool flag() { return byte() & 1; }
  /* A text of up to max bytes, ended by a 0 byte or the end of the input;
   * may hold any bytes but 0 (so possibly invalid UTF-8). */
  std::string text(size_t max = 256);
  /* One of the choices when the next byte says so, else a raw text. */
  std::string pick_or_text(const std::vector<std::string> &choices, size_t max = 256);
  /* The rest of the input. */
  std::string rest();

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

/* One element of a parsed document, in document order. */
struct MarkupElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // the text directly inside it, unescaped
};

/* Parses text (len bytes) with GMarkupParseContext; TRUE when it is one
 * well-formed document, with its elements in *elements. *error (if given)
 * receives the parser's message otherwise. */
bool fuzz_parse_markup(const gchar *text, gsize len, std::vector<MarkupElement> *elements, std::string *error);

/* The first element named name, or NULL. */
const MarkupElement *fuzz_find_element(const std::vector<MarkupElement> &elements, const char *name);

/* A scratch directory holding one storage: <root>/storage. Removed with
 * everything in it when the object goes. */
class FuzzScratch {
 public:
  FuzzScratch();
  ~FuzzScratch();
  FuzzScratch(const FuzzScratch &) = delete;
  FuzzScratch &operator=(const FuzzScratch &) = delete;
  const std::string &root() const { return root_; }
  const std::string &storage() const { return storage_; }
  /* TRUE when nothing but the storage directory lies in the root, that is
   * nothing was written outside the storage. */
  bool only_storage_in_root() const;
  /* Every regular file below the storage, relative to it. Fails the run on
   * anything that is neither a directory nor a regular file. */
  std::vector<std::string> storage_files() const;
  /* Empties the storage directory: quickest right after storage_files(). */
  void clear_storage() const;

 private:
  std::string root_;
  std::string storage_;
  // What the last storage_files() found, for clear_storage().
  mutable std::vector<std::string> walked_files_;
  mutable std::vector<std::string> walked_dirs_;
};

/* Reads a whole file; FALSE when it cannot be read. */
bool fuzz_read_file(const std::string &path, std::string *content);

/* From now on the job queues hand their work to no thread: it waits until
 * fuzz_drain_job_queue() runs it on the calling thread. The jobs still run
 * one at a time and in order, as on a pool thread, but at points the
 * input chooses, so an input runs the same way every time and no thread
 * has to wake for a job. Call once, before any job is queued. */
void fuzz_run_jobs_on_fuzz_thread();

/* Runs every job queued so far, and the jobs those jobs queue in turn,
 * until none is left; on the calling thread, holding no lock. */
void fuzz_drain_job_queue();
