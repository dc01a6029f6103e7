/* The metafile writer.
 *
 * A metafile is written to <base>.temp beside its target, flushed to the
 * disk and renamed over <base>.xml, so that a reader opens either the old or
 * the new complete document, also after a power cut. Writers of one volume
 * exclude each other with an advisory flock on the volume's storage path;
 * each write opens its own descriptor for it, since descriptors sharing one
 * open file description would not exclude each other.
 *
 * Nothing below the storage path is reached through a symbolic link: the
 * directories are created and opened one component at a time relative to
 * their parent, without following links, the temporary file is created
 * afresh next to the target (never opened if it exists), and the rename is
 * made relative to the directory that was checked. A link planted anywhere
 * below the storage path makes the write fail instead of leading it outside
 * the volume.
 *
 * lock_file() waits for a taken flock in the kernel's queue (a blocking
 * flock on a helper thread), so that writers of other processes get the
 * lock in turn, and gives up after 30 s. Writers of one storage path inside
 * the process first queue for the path's turn, a FIFO hand-off lock, and
 * only the holder of the turn goes for the flock.
 *
 * Every system call that changes the storage or holds a descriptor goes
 * through one table (MetafileIo), the C library's unless a test has put
 * another, so that tests can fail any single call of a write.
 *
 * Lock order: a storage path's turn, then the flock of that path. The
 * registry mutex and a turn's mutex are never held together; a lock wait's
 * mutex is taken alone.
 */
#include "recindexer-metafile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "recindexer.h"
#include "stsvc.h"
#include "util/identifiers.h"
#include "util/log.h"
#include "util/metafile.h"

namespace {

constexpr guint kLockAttempts = 301;
constexpr gulong kLockBackoffUs = 100000;
constexpr gint kDirectoryMode = 0775;
constexpr mode_t kTemporaryMode = 0664;
constexpr int kWritablePollMs = 1000;

int system_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int system_openat(int dir_fd, const char *name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}
int system_mkdirat(int dir_fd, const char *name, mode_t mode) { return ::mkdirat(dir_fd, name, mode); }
int system_unlinkat(int dir_fd, const char *name, int flags) { return ::unlinkat(dir_fd, name, flags); }
int system_renameat(int old_dir_fd, const char *old_name, int new_dir_fd, const char *new_name) {
  return ::renameat(old_dir_fd, old_name, new_dir_fd, new_name);
}
int system_flock(int fd, int operation) { return ::flock(fd, operation); }
int system_poll(struct pollfd *fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
ssize_t system_write(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
int system_fdatasync(int fd) { return ::fdatasync(fd); }
int system_close(int fd) { return ::close(fd); }

constexpr MetafileIo kSystemIo = {system_open,     system_openat, system_mkdirat, system_unlinkat,
                                  system_renameat, system_flock,  system_poll,    system_write,
                                  system_fdatasync, system_close};

// Constant-initialised, so valid before any constructor has run. A write
// loads it once (a plain load) and makes its twenty-odd calls through the
// table it found, so a test's swap never splits one write between two.
std::atomic<const MetafileIo *> current_io{&kSystemIo};

const MetafileIo &installed_io() { return *current_io.load(std::memory_order_acquire); }

std::atomic<guint> lock_attempts{kLockAttempts};
std::atomic<gulong> lock_backoff_us{kLockBackoffUs};
std::atomic<guint64> lock_backoffs{0};
std::atomic<guint64> turn_waits{0};

/* Puts errno back as it was when the guard was made, so that logging and
 * clean-up keep the cause of a failure for the final message. */
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard &) = delete;
  ErrnoGuard &operator=(const ErrnoGuard &) = delete;

 private:
  int saved_;
};

/* One writer queued for a turn; lives on the writer's stack. */
struct TurnWaiter {
  std::condition_variable granted_cond;
  bool granted = false;  // guarded by the turn's mutex
};

/* The in-process turn of one storage path. */
struct Turn {
  std::mutex mutex;                  // guards taken and waiters
  bool taken = false;                // a writer holds the turn
  std::deque<TurnWaiter *> waiters;  // in order of arrival
  gsize users = 0;                   // holders and waiters; guarded by registry_mutex
};

std::mutex registry_mutex;  // guards turns() and every Turn's users

/* Turns in use, by storage path. Never destroyed, so that writers still
 * running while the process exits find it intact. */
std::map<std::string, Turn *> &turns() {
  static auto *by_path = new std::map<std::string, Turn *>;
  return *by_path;
}

/* Holds the turn of a storage path for its lifetime. Turns are handed to
 * waiters in order of arrival, so no writer is overtaken. */
class VolumeTurn {
 public:
  explicit VolumeTurn(const gchar *storage_path) : key_(storage_path) {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      Turn *&slot = turns()[key_];
      if (!slot) slot = new Turn;
      ++slot->users;
      turn_ = slot;
    }
    std::unique_lock<std::mutex> lock(turn_->mutex);
    if (!turn_->taken && turn_->waiters.empty()) {
      turn_->taken = true;
      return;
    }
    turn_waits.fetch_add(1, std::memory_order_relaxed);
    TurnWaiter waiter;
    turn_->waiters.push_back(&waiter);
    waiter.granted_cond.wait(lock, [&] { return waiter.granted; });
  }

  ~VolumeTurn() {
    {
      std::lock_guard<std::mutex> lock(turn_->mutex);
      if (turn_->waiters.empty()) {
        turn_->taken = false;
      } else {
        // Handed over with taken left set. Signalled under the mutex: the
        // waiter may return and drop its stack record once it sees granted.
        TurnWaiter *next = turn_->waiters.front();
        turn_->waiters.pop_front();
        next->granted = true;
        next->granted_cond.notify_one();
      }
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (--turn_->users == 0) {
      turns().erase(key_);
      delete turn_;
    }
  }

  VolumeTurn(const VolumeTurn &) = delete;
  VolumeTurn &operator=(const VolumeTurn &) = delete;

 private:
  std::string key_;
  Turn *turn_ = nullptr;
};

/* Owns a descriptor returned by lock_file(). */
class HeldLock {
 public:
  explicit HeldLock(gint fd) : fd_(fd) {}
  ~HeldLock() {
    ErrnoGuard keep;
    unlock_file(fd_);
  }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  gint fd_;
};

bool is_lock_retry_error(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == EACCES;
}

/* Writes all length bytes of content to fd in passes: each pass waits for
 * fd to be writable, then writes until everything is written or the write
 * would block. False with errno telling why otherwise. */
bool write_content(const MetafileIo &io, int fd, const gchar *content, gsize length) {
  gsize done = 0;
  while (done < length) {
    struct pollfd pfd = {fd, POLLOUT | POLLERR | POLLHUP, 0};
    int ready;
    do {
      ready = io.poll(&pfd, 1, kWritablePollMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (pfd.revents & (POLLERR | POLLHUP)) {
      errno = EIO;
      return false;
    }
    while (done < length) {
      const ssize_t n = io.write(fd, content + done, length - done);
      if (n > 0) {
        done += static_cast<gsize>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;  // the next pass waits for writability again
      } else {
        if (n == 0) errno = EIO;  // no progress on a non-empty write
        return false;
      }
    }
  }
  return true;
}

/* Owns a descriptor; closes it with io's close when it goes, keeping errno. */
class Descriptor {
 public:
  explicit Descriptor(const MetafileIo &io) : io_(io) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      ErrnoGuard keep;
      io_.close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  const MetafileIo &io_;
  int fd_ = -1;
};

/* TRUE when name, in the directory dir_fd, is a symbolic link itself. */
bool is_link_at(int dir_fd, const gchar *name) {
  ErrnoGuard keep;
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

enum class Opened { kDirectory, kLink, kFailed };

/* Opens <storage_path>/<relative_dir> one component at a time, each relative
 * to its parent and without following a link; with create set, missing
 * components are made with kDirectoryMode first. The storage path itself is
 * the volume's and is taken as it is. kDirectory: *fd holds an O_PATH
 * descriptor of the directory. kLink: a component is a symbolic link, *link
 * names it (storage path and the components up to it), errno is ELOOP.
 * kFailed: errno tells why. relative_dir is a valid relative path. */
Opened open_directory(const MetafileIo &io, const gchar *storage_path, const gchar *relative_dir, bool create,
                      Descriptor *fd, std::string *link) {
  constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  fd->reset(io.open(storage_path, kDirectoryFlags, 0));
  if (fd->get() < 0) return Opened::kFailed;
  g_auto(GStrv) components = g_strsplit(relative_dir, "/", -1);
  for (gsize i = 0; components[i] != nullptr; ++i) {
    const gchar *name = components[i];
    if (create && io.mkdirat(fd->get(), name, kDirectoryMode) != 0 && errno != EEXIST) return Opened::kFailed;
    const int child = io.openat(fd->get(), name, kDirectoryFlags | O_NOFOLLOW, 0);
    if (child < 0) {
      if (!is_link_at(fd->get(), name)) return Opened::kFailed;
      link->assign(storage_path);
      for (gsize j = 0; j <= i; ++j) link->append("/").append(components[j]);
      errno = ELOOP;
      return Opened::kLink;
    }
    fd->reset(child);
  }
  return Opened::kDirectory;
}

/* The refusal of a write that met a symbolic link where a directory or a
 * file of the layout belongs. Nothing was written; errno is ELOOP. */
gboolean refuse_link(const gchar *target, const gchar *link) {
  REC_LOG(G_LOG_LEVEL_WARNING, "Refusing to write metafile '%s': '%s' is a symbolic link", target, link);
  errno = ELOOP;
  return FALSE;
}

/* The way out of a write that failed: the failure message, the report to
 * the storage service, and the close of the temporary file when it is open
 * (*temporary_fd, then -1). The caller's guards then release the locks. */
struct WriteFailure {
  const MetafileIo &io;
  const gchar *storage_id;
  gboolean report;
  int *temporary_fd;

  /* Ends the write, errno holding the cause; the message names name. */
  gboolean fail(const gchar *name) const {
    REC_LOG(G_LOG_LEVEL_INFO, "Could not save metafile '%s' due to error: %m", name);
    if (report) stsvc_notify_read_write_error(storage_id);
    if (*temporary_fd >= 0) {
      if (io.close(*temporary_fd) != 0)
        REC_LOG(G_LOG_LEVEL_INFO, "Could not close metafile '%s' due to error: %m", name);
      *temporary_fd = -1;
    }
    return FALSE;
  }

  /* Logs the step that failed (format), keeping errno for the cause, then
   * ends the write as fail(name). */
  G_GNUC_PRINTF(3, 4) gboolean fail(const gchar *name, const char *format, ...) const {
    {
      ErrnoGuard keep;
      va_list args;
      va_start(args, format);
      g_autofree gchar *step = g_strdup_vprintf(format, args);
      va_end(args);
      REC_LOG(G_LOG_LEVEL_INFO, "%s", step);
    }
    return fail(name);
  }
};

/* The end of a lock that failed with error: logged, descriptor closed,
 * errno kept. */
gint lock_failed(int fd, const gchar *file, int error) {
  REC_LOG(G_LOG_LEVEL_INFO, "Failed to lock '%s', %s", file, g_strerror(error));
  installed_io().close(fd);
  errno = error;
  return -1;
}

/* The end of a lock that was not granted in time. */
gint lock_timed_out(const gchar *file) {
  REC_LOG(G_LOG_LEVEL_INFO, "Failed to lock '%s': time out", file);
  errno = EWOULDBLOCK;
  return -1;
}

/* One blocking wait for a flock, run by a helper thread so that the writer
 * can give up at its deadline. Shared by the writer and the helper. */
struct LockWait {
  explicit LockWait(int descriptor) : fd(descriptor) {}
  const int fd;
  std::mutex mutex;              // guards every member below
  std::condition_variable cond;  // signalled when done is set
  bool done = false;             // the helper's flock returned
  bool granted = false;          // ... with the lock
  int error = 0;                 // ... or with this error
  bool abandoned = false;        // the writer gave up: the helper closes fd
};

/* Helpers that still wait for a lock their writer gave up on. Beyond
 * kMaxAbandonedWaits, writers wait by polling instead, so that a lock held
 * for ever cannot tie up more and more threads. */
constexpr int kMaxAbandonedWaits = 4;
std::atomic<int> abandoned_waits{0};

/* Waits in the kernel's queue for the lock: a writer that waits there is
 * woken as soon as the holder lets go, where a writer that sleeps and
 * retries keeps losing the lock to whoever holds it and comes back at once
 * (another process writing in a loop). */
void run_lock_wait(gpointer data, gpointer) noexcept {
  std::unique_ptr<std::shared_ptr<LockWait>> holder(static_cast<std::shared_ptr<LockWait> *>(data));
  LockWait &wait = **holder;
  int result;
  do {
    result = installed_io().flock(wait.fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  std::lock_guard<std::mutex> lock(wait.mutex);
  wait.done = true;
  wait.granted = result == 0;
  wait.error = error;
  if (wait.abandoned) {
    installed_io().close(wait.fd);  // releases the lock that nobody waits for any more
    abandoned_waits.fetch_sub(1, std::memory_order_relaxed);
  } else {
    wait.cond.notify_one();
  }
}

/* The threads of the lock waits: reused, never freed. NULL when no thread
 * pool could be made. */
GThreadPool *lock_wait_pool() {
  static GThreadPool *pool = [] {
    g_autoptr(GError) error = nullptr;
    GThreadPool *p = g_thread_pool_new(run_lock_wait, nullptr, -1, FALSE, &error);
    if (!p) REC_LOG(G_LOG_LEVEL_WARNING, "No threads to wait for metafile locks: %s", error->message);
    return p;
  }();
  return pool;
}

/* The lock by retrying after sleeps: attempt 1 has failed. */
gint poll_for_lock(int fd, const gchar *file, guint attempts, gulong backoff_us) {
  for (guint attempt = 2; attempt <= attempts; ++attempt) {
    lock_backoffs.fetch_add(1, std::memory_order_relaxed);
    g_usleep(backoff_us);
    if (installed_io().flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int error = errno;
    if (!is_lock_retry_error(error)) return lock_failed(fd, file, error);
  }
  installed_io().close(fd);
  return lock_timed_out(file);
}

/* The lock on fd, taken by another descriptor: waits for it up to the
 * deadline of the retries (attempts - 1 back-offs, 30 s by default),
 * counting each back-off period begun as one back-off. */
gint wait_for_lock(int fd, const gchar *file) {
  const guint attempts = lock_attempts.load(std::memory_order_relaxed);
  const gulong backoff_us = lock_backoff_us.load(std::memory_order_relaxed);
  if (attempts <= 1) {
    installed_io().close(fd);
    return lock_timed_out(file);
  }
  GThreadPool *pool = abandoned_waits.load(std::memory_order_relaxed) < kMaxAbandonedWaits ? lock_wait_pool()
                                                                                          : nullptr;
  if (!pool) return poll_for_lock(fd, file, attempts, backoff_us);
  auto wait = std::make_shared<LockWait>(fd);
  auto *for_helper = new std::shared_ptr<LockWait>(wait);
  if (!g_thread_pool_push(pool, for_helper, nullptr)) {
    delete for_helper;
    return poll_for_lock(fd, file, attempts, backoff_us);
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  for (guint attempt = 2;; ++attempt) {
    lock_backoffs.fetch_add(1, std::memory_order_relaxed);
    if (wait->cond.wait_for(lock, std::chrono::microseconds(backoff_us), [&] { return wait->done; })) break;
    if (attempt >= attempts) {
      // The helper keeps waiting and lets go of the lock when it gets it.
      wait->abandoned = true;
      abandoned_waits.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      return lock_timed_out(file);
    }
  }
  if (wait->granted) return fd;
  const int error = wait->error;
  lock.unlock();
  return lock_failed(fd, file, error);
}

}  // namespace

extern "C" {

gint lock_file(const gchar *file) noexcept {
  REC_RETURN_VAL_IF_FAIL(file != NULL, -1);
  // Close-on-exec, so that a child started meanwhile does not keep the lock.
  const int fd = installed_io().open(file, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    ErrnoGuard keep;
    REC_LOG(G_LOG_LEVEL_INFO, "Failed to open '%s', %s", file, g_strerror(errno));
    return -1;
  }
  if (installed_io().flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int error = errno;
  if (!is_lock_retry_error(error)) return lock_failed(fd, file, error);
  return wait_for_lock(fd, file);
}

void unlock_file(gint fd) noexcept {
  if (fd >= 0) installed_io().close(fd);
}

gboolean metafile_write_file(const gchar *storage_id, const gchar *relative_dir, const gchar *base_name,
                             const gchar *content, gsize length, gboolean report) noexcept {
  REC_RETURN_VAL_IF_FAIL(storage_id != NULL && relative_dir != NULL && base_name != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(content != NULL || length == 0, FALSE);
  g_autofree gchar *storage_path = rec_indexer_get_mount_path(storage_id);
  return metafile_write_file_at(storage_path, storage_id, relative_dir, base_name, content, length, report);
}

}  // extern "C"

gboolean metafile_write_file_at(const gchar *storage_path, const gchar *storage_id, const gchar *relative_dir,
                                const gchar *base_name, const gchar *content, gsize length,
                                gboolean report) noexcept {
  REC_RETURN_VAL_IF_FAIL(storage_id != NULL && relative_dir != NULL && base_name != NULL, FALSE);
  REC_RETURN_VAL_IF_FAIL(content != NULL || length == 0, FALSE);
  // One table for the whole write.
  const MetafileIo &io = installed_io();
  int temporary_fd = -1;
  const WriteFailure failure{io, storage_id, report, &temporary_fd};
  if (!storage_path) return failure.fail(relative_dir, "Failed to get the mount path of %s", storage_id);

  // Outside text must not lead the write anywhere but below the storage path.
  if (!utils_is_valid_relative_path(relative_dir) || !utils_is_valid_path_component(base_name)) {
    REC_LOG(G_LOG_LEVEL_WARNING,
            "Refusing to write metafile '%s' of '%s': the name leads outside the storage path", base_name,
            relative_dir);
    return FALSE;
  }
  g_autofree gchar *directory = g_strconcat(storage_path, "/", relative_dir, nullptr);
  g_autofree gchar *target = g_strconcat(directory, "/", base_name, ".xml", nullptr);
  g_autofree gchar *temporary = g_strconcat(directory, "/", base_name, ".temp", nullptr);
  g_autofree gchar *target_name = g_strconcat(base_name, ".xml", nullptr);
  g_autofree gchar *temporary_name = g_strconcat(base_name, ".temp", nullptr);

  // Destroyed in reverse: the directory closes, then the flock is released
  // before the turn.
  VolumeTurn turn(storage_path);
  HeldLock lock(lock_file(storage_path));
  if (!lock.held()) return failure.fail(target);

  Descriptor dir(io);
  std::string link;
  switch (open_directory(io, storage_path, relative_dir, true, &dir, &link)) {
    case Opened::kDirectory:
      break;
    case Opened::kLink:
      return refuse_link(target, link.c_str());
    case Opened::kFailed:
      return failure.fail(target, "Failed to create path (%s)", directory);
  }
  // A link in the place of either file is refused, although the rename
  // would only replace it: it was planted by someone else.
  if (is_link_at(dir.get(), target_name)) return refuse_link(target, target);
  if (is_link_at(dir.get(), temporary_name)) return refuse_link(target, temporary);

  // A left-over temporary file goes first, so that the new one is made
  // afresh: one that still exists now was put there by someone else.
  if (io.unlinkat(dir.get(), temporary_name, 0) != 0 && errno != ENOENT)
    return failure.fail(target, "Failed to open file (%s)", temporary);
  temporary_fd = io.openat(dir.get(), temporary_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kTemporaryMode);
  if (temporary_fd < 0) return failure.fail(target, "Failed to open file (%s)", temporary);

  if (length != 0 && !write_content(io, temporary_fd, content, length))
    return failure.fail(target, "Failed to write content to file (%s) with file descriptor'%d'", temporary,
                        temporary_fd);

  // The data reaches the disk before the name does: otherwise, after a
  // power cut, the target could name an empty or partly written file.
  // Failures of the device's write-back also show here first.
  if (io.fdatasync(temporary_fd) != 0)
    return failure.fail(target, "Failed to flush file (%s) with file descriptor '%d'", temporary, temporary_fd);

  const int closing_fd = temporary_fd;
  temporary_fd = -1;  // closed even when close() reports an error
  if (io.close(closing_fd) != 0)
    return failure.fail(target, "Failed to close file (%s) with file descriptor '%d'", temporary, closing_fd);

  if (io.renameat(dir.get(), temporary_name, dir.get(), target_name) != 0)
    return failure.fail(target, "Failed to rename %s to %s", temporary, target);
  return TRUE;
}

gint metafile_open_directory_at(const gchar *storage_path, const gchar *relative_dir) noexcept {
  REC_RETURN_VAL_IF_FAIL(storage_path != NULL && relative_dir != NULL, -1);
  if (!utils_is_valid_relative_path(relative_dir)) {
    errno = EINVAL;
    return -1;
  }
  // A reader's look-up, not a write: the C library's calls.
  Descriptor dir(kSystemIo);
  std::string link;
  if (open_directory(kSystemIo, storage_path, relative_dir, false, &dir, &link) != Opened::kDirectory) return -1;
  return dir.release();
}

guint64 metafile_lock_backoffs_for_testing() noexcept { return lock_backoffs.load(); }

guint64 metafile_turn_waits_for_testing() noexcept { return turn_waits.load(); }

void metafile_set_lock_retry_for_testing(guint attempts, gulong backoff_us) noexcept {
  lock_attempts.store(attempts ? attempts : kLockAttempts);
  lock_backoff_us.store(attempts ? backoff_us : kLockBackoffUs);
}

const MetafileIo &metafile_io_system() noexcept { return kSystemIo; }

void metafile_set_io_for_testing(const MetafileIo *io) noexcept {
  current_io.store(io ? io : &kSystemIo, std::memory_order_release);
}
