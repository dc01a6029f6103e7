/* The volume manager: the process's view of the camera's storage volumes. */
#ifndef RECINDEXER_VOLUMEMANAGER_H
#define RECINDEXER_VOLUMEMANAGER_H

#include <glib-object.h>

#include "recindexer-export.h"
#include "recindexer-types.h"

G_BEGIN_DECLS

#define VOLUME_MANAGER_TYPE (volume_manager_get_type())
#define VOLUME_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VOLUME_MANAGER_TYPE, VolumeManager))
#define IS_VOLUME_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VOLUME_MANAGER_TYPE))

typedef struct _VolumeManager VolumeManager;
typedef struct _VolumeManagerClass VolumeManagerClass;

/* The class adds the identifiers of its ten signals. */
struct _VolumeManagerClass {
  GObjectClass parent_class;
  guint availability_changed;
  guint full_changed;
  guint lock_changed;
  guint readonly_changed;
  guint writable_changed;
  guint mount_point_changed;
  guint database_change;
  guint indexer_change;
  guint remove_changed;
  guint exiting_changed;
};

/* The GType "VolumeManager". */
REC_INDEXER_API GType volume_manager_get_type(void);

/* The process's manager, or NULL; no reference is added. */
REC_INDEXER_API VolumeManager *volume_manager(void) REC_INDEXER_NOEXCEPT;

/* Subscribes to the storage and indexer status events. Call once, after
 * the job queue and the application identifier are set. */
REC_INDEXER_API void volume_manager_setup(VolumeManager *self) REC_INDEXER_NOEXCEPT;

/* Stores a copy of the application identifier given to the storage service. */
REC_INDEXER_API void volume_manager_set_appid(VolumeManager *self, const gchar *appid) REC_INDEXER_NOEXCEPT;

/* Sets the queue on which event handling and signal emission run (not owned).
 * NULL takes it away: once this returns the manager adds no job and takes no
 * storage report, so the queue may be freed. */
REC_INDEXER_API void volume_manager_set_job_queue(VolumeManager *self, JobQueue *queue) REC_INDEXER_NOEXCEPT;

/* New text: the recording path of the storage (mount point, plus the
 * recordings directory when one is configured), or NULL. The caller frees it. */
REC_INDEXER_API gchar *volume_manager_get_path(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the storage is mounted and neither full, locked nor read-only. */
REC_INDEXER_API gboolean volume_manager_is_writable(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the storage is mounted, available, not leaving and not removed. */
REC_INDEXER_API gboolean volume_manager_is_useable(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the indexer database is ready for the storage. */
REC_INDEXER_API gboolean volume_manager_database_ready(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* TRUE when the indexer last reported itself active. */
REC_INDEXER_API gboolean volume_manager_indexer_ready(VolumeManager *self) REC_INDEXER_NOEXCEPT;

/* Marks the storage as used by a recording entry. */
REC_INDEXER_API void volume_manager_used_storage(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* Clears the use mark, releasing a leaving storage. TRUE when the storage is
 * not listed or was waiting for its release. */
REC_INDEXER_API gboolean volume_manager_unused_storage(VolumeManager *self, const gchar *storage_id) REC_INDEXER_NOEXCEPT;

/* The generated marshallers of the manager's signals. */
REC_INDEXER_API void volman_marshal_VOID__STRING_BOOLEAN(GClosure *closure, GValue *return_value,
                                                         guint n_param_values, const GValue *param_values,
                                                         gpointer invocation_hint, gpointer marshal_data);
REC_INDEXER_API void volman_marshal_VOID__STRING_STRING(GClosure *closure, GValue *return_value,
                                                        guint n_param_values, const GValue *param_values,
                                                        gpointer invocation_hint, gpointer marshal_data);

G_END_DECLS

#endif /* RECINDEXER_VOLUMEMANAGER_H */
