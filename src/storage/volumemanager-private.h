/* Internal layout of the volume manager, shared by the manager and its
 * storage event listener. */
#pragma once

#include <glib-object.h>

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

/* One storage, guarded by the manager's mutex. */
struct Volume {
  gchar *disk_id;      /* owned */
  gchar *mount_point;  /* owned, or NULL until a storage event gives it */
  gboolean available;
  gboolean removed;
  gboolean exiting;
  gboolean full;
  gboolean locked;
  gboolean read_only;
  gboolean in_use;
  gboolean setup_pending;
  gboolean release_pending;
  gboolean database_ready;
  gboolean database_pending;
  guint pending_changes;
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

struct _VolumeManager {
  GObject parent_instance;
  GList *volumes;                  /* Volume records, newest first; guarded by mutex */
  GRecMutex mutex;                 /* guards every field below and every Volume */
  EvsvcConsumer *consumer;         /* owned; made by volume_manager_setup */
  gchar *appid;                    /* owned */
  guint storage_subscription;      /* storage status events */
  guint indexer_subscription;      /* indexer status events */
  gboolean indexer_active;         /* the indexer last said "Active" */
  gchar *recordings_subdir;        /* owned; immutable after init */
  JobQueue *job_queue;             /* not owned; NULL before start-up and once clean-up takes it away */
  gboolean disposed;               /* set by dispose; jobs then do nothing */
};

/* Helpers of the manager for its event listener; the caller holds mutex. */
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

/* Whether the storage's set-up is still running; for the library's tests. */
bool volume_manager_is_setup_pending(VolumeManager *self, const gchar *storage_id);
