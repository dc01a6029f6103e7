/* Internal layout of the volume manager, shared by the manager and its
 * storage event listener. */
#pragma once

#include <glib-object.h>

#include <atomic>

#include "evsvc.h"
#include "recindexer-jobs.h"
#include "recindexer-volumemanager.h"

/* One bit per signal; a VolumeChange carries a set of them. */
enum VolumeChangeBits : guint {
  VOLUME_CHANGE_AVAILABILITY = 1,
  VOLUME_CHANGE_FULL = 2,
  VOLUME_CHANGE_LOCK = 4,
  VOLUME_CHANGE_READONLY = 8,
  VOLUME_CHANGE_WRITABLE = 16,
  VOLUME_CHANGE_DATABASE = 32,
  VOLUME_CHANGE_REMOVE = 64,
  VOLUME_CHANGE_EXITING = 128,
};

/* The reported flags of a storage, as a storage event gives them. */
struct VolumeFlags {
  gboolean available;
  gboolean removed;
  gboolean exiting;
  gboolean full;
  gboolean locked;
  gboolean read_only;
};

/* One storage, guarded by the manager's mutex. */
struct Volume {
  gchar *disk_id;      /* owned */
  gchar *mount_point;  /* owned, or NULL until a storage event gives it */
  VolumeFlags flags;   /* as the last storage event reported them */
  gboolean in_use;
  gboolean setup_pending;
  gboolean release_pending;
  gboolean database_ready;
  gboolean database_pending;
  guint pending_changes;
};

/* The answers of the storage questions for every listed storage, built
 * under the manager's mutex and never changed afterwards (defined in
 * volumemanager.cpp). */
struct VolumeSnapshot;

struct _VolumeManager {
  GObject parent_instance;
  GList *volumes;                  /* Volume records, newest first; guarded by mutex */
  GRecMutex mutex;                 /* guards every field below up to snapshot_lock, and every Volume */
  EvsvcConsumer *consumer;         /* owned; made by volume_manager_setup */
  gchar *appid;                    /* owned */
  guint storage_subscription;      /* storage status events */
  guint indexer_subscription;      /* indexer status events */
  gboolean indexer_active;         /* the indexer last said "Active" */
  gchar *recordings_subdir;        /* owned; immutable after init */
  JobQueue *job_queue;             /* not owned; NULL before start-up and once clean-up takes it away */
  gboolean disposed;               /* set by dispose; jobs then do nothing */
  GMutex snapshot_lock;            /* guards snapshot; taken after mutex, never before it */
  VolumeSnapshot *snapshot;        /* one reference; replaced whenever the answers may change */
  std::atomic<guint64> generation; /* number of snapshot, unique in the process; written under snapshot_lock */
};

/* Helpers of the manager for its event listener; the caller holds mutex. */
/* Replaces the snapshot that the storage questions answer from with one of
 * the volumes as they stand; call after every change of a volume's flags,
 * mount point or database readiness, or of the list, before releasing mutex. */
void volume_manager_publish_locked(VolumeManager *self);
Volume *volume_manager_find_locked(VolumeManager *self, const gchar *storage_id);
void volume_manager_add_storage_locked(VolumeManager *self, const gchar *storage_id,
                                       const gchar *mount_point, const VolumeFlags &flags);
void volume_manager_release_storage_locked(VolumeManager *self, Volume *volume);
/* Queues a signal emission job with these values and bits. */
void volume_manager_add_emission_job_locked(VolumeManager *self, const gchar *storage_id,
                                            const VolumeFlags &flags, gboolean database_ready,
                                            guint bits);
/* Takes the manager down as dispose does, on the calling thread: ends the
 * subscriptions, releases every storage synchronously and forgets the
 * process's instance; later jobs and completions find it disposed. Safe to
 * call more than once; dispose calls it too. */
void volume_manager_shutdown(VolumeManager *self);
/* Ends both event subscriptions; no event callback runs once it returns. */
void volume_manager_unsubscribe(VolumeManager *self);

/* What volume_manager_is_useable answers for the process's manager, FALSE
 * without a manager or a storage identifier: the check of every look-up of
 * a recording, without the public function's checks of its arguments. */
gboolean volume_manager_storage_useable(const gchar *storage_id);

/* Whether the storage's set-up is still running; for the library's tests. */
bool volume_manager_is_setup_pending(VolumeManager *self, const gchar *storage_id);
