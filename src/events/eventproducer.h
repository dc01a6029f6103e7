/* Internal interface of the recording event producer, for the library's
 * tests. */
#pragma once

#include <glib.h>

#include "evsvc.h"

/* How the producer asks whether a declaration is complete;
 * evsvc_producer_declaration_complete by default. Tests install a stand-in
 * answer of the event service; NULL restores the default. */
using EventDeclarationCompleteFunc = gboolean (*)(EvsvcProducer *producer, guint declaration_id);
void rec_indexer_set_declaration_check_for_testing(EventDeclarationCompleteFunc func);

/* Length of the start-up wait for declarations, counted from the producer's
 * start, in microseconds; negative restores the default (60 s). */
void rec_indexer_set_startup_wait_for_testing(gint64 usec);

/* Events dropped so far in the process because their declaration was not
 * complete after the start-up wait. */
guint64 rec_indexer_dropped_event_count();

/* TRUE once every declaration of the event server has completed (from then
 * on no event waits for one). */
bool rec_indexer_event_declarations_done();
