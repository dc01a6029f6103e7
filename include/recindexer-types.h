/* Types shared by the modules of librecindexer. */
#ifndef RECINDEXER_TYPES_H
#define RECINDEXER_TYPES_H

#include <glib.h>

#include "recindexer-export.h"

G_BEGIN_DECLS

/* The ordered job queue on which all background work runs (opaque). */
typedef struct _JobQueue JobQueue;

/* A job: runs once with its data, which it owns and releases. */
typedef void (*JobFunc)(gpointer data);

G_END_DECLS

#endif /* RECINDEXER_TYPES_H */
