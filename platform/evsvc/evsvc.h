/* Client of the camera platform's event service: a publish/subscribe bus
 * between processes.
 *
 * Producers declare event types and send events; consumers subscribe with
 * expressions and get every matching event, from any process, including
 * their own. Events travel as signals on the system bus, over a connection
 * the client opens for itself, and the bus routes each one only to the
 * processes whose subscriptions can match it:
 *
 *   object path  /com/quor/EventService
 *   interface    com.quor.EventService
 *     signal Event (s category, s event_name, s topic0, s topic1,
 *                   s producer_name, t producer_instance, t sequence,
 *                   a(sss) entries, s data)
 *     signal EventBroadcast (the same arguments)
 *
 *   entries are (key, namespace, value) triples; an empty namespace means
 *   none, empty data means none. The first four arguments repeat the values
 *   of the keys "Category", "EventName", "topic0" and "topic1" (in any
 *   namespace; "" when the event lacks the key), so that a match rule can
 *   select on them (arg0 to arg3). A consumer's process asks the bus, for
 *   each subscription, for the Event signals whose routed arguments equal the
 *   values its expression requires of those keys (all Event signals when it
 *   requires none; a value too long for a match rule is left out), and for
 *   every EventBroadcast signal. An event that
 *   carries one of those keys twice with different values goes out as
 *   EventBroadcast, with the four routed arguments empty.
 *
 *   Sequence numbers count per stream: a stream is a producer instance and
 *   one signal name with one set of four routed values, so a process that
 *   gets one event of a stream gets all of them. producer_instance is unique
 *   within the sending connection; sequence starts at 1 for each stream and
 *   grows by one per event (a producer keeps the numbers of 1024 streams at
 *   most; past that they start again at 1, which consumers take as a
 *   restart). A consumer that sees a sequence jump logs a
 *   warning "Missed N events from producer 'NAME'": the bus drops signals
 *   to peers that read too slowly, and a producer drops what it cannot
 *   queue (below). The first gap of a stream is warned of at once; later
 *   ones are added up and warned of at most every 5 s per stream, with the
 *   events missed meanwhile (and when the stream is forgotten).
 *
 *   (Earlier clients sent every event as Event (s producer_name,
 *   t producer_instance, t sequence, a(sss) entries, s data) to every
 *   process, with one sequence per producer instance; such signals are
 *   ignored.)
 *
 * Send queue: events wait in the connection until they are written to the
 * bus. While the bus does not keep up, what waits is held under
 * EVSVC_SEND_QUEUE_CAP_BYTES (4 MiB), counted as each event's body size plus
 * 512 bytes; the memory it holds is about three times that count. An event
 * that does not fit waits for room while the bus takes messages off the
 * queue, for at most 250 ms; it is dropped when there is still no room
 * then, and at once while the bus has taken nothing since a send last
 * waited in vain. A drop still uses up the event's sequence number, so
 * consumers see it as missed, and it is counted
 * (evsvc_producer_get_dropped_events) and warned of: "Dropping the events of
 * producer 'NAME': the send queue is full" when the queue first fills, then
 * "Dropped N events of producer 'NAME' while the send queue was full" with
 * the drops not yet counted, at most every 5 s per producer (and when the
 * producer is freed), so a burst gives a few warnings, not one per drop.
 * Events sent before the first connection is up wait in a queue held under
 * the same cap.
 *
 * Threads: the client runs one thread per process with a GMainContext of
 * its own. Connecting, receiving and every subscription callback happen on
 * it; a callback never runs on the thread that sent the event, unless the
 * event was sent from inside a callback. Events of one producer reach a
 * consumer in the order they were sent. Every function may be called from
 * any thread.
 *
 * Strings passed in stay the caller's; the client copies what it keeps.
 * Every function accepts NULL: the free functions do nothing, the others
 * log a critical and do nothing, or return 0, NULL or FALSE.
 *
 * While the bus cannot be reached, declarations do not complete, events are
 * dropped (counted, with one warning per producer and outage) and subscriptions
 * receive nothing. The client keeps trying to connect (at least every 2 s);
 * once it is connected again, after a restart of the bus too, declarations
 * complete, events are sent and every subscription receives events again.
 * The process never exits because the bus went away.
 */
#ifndef EVSVC_H
#define EVSVC_H

#include <glib.h>

G_BEGIN_DECLS

#define EVSVC_OBJECT_PATH "/com/quor/EventService"
#define EVSVC_INTERFACE "com.quor.EventService"
#define EVSVC_SIGNAL_EVENT "Event"
#define EVSVC_SIGNAL_EVENT_BROADCAST "EventBroadcast"

/* Cap of the events waiting to be written to the bus, per connection. */
#define EVSVC_SEND_QUEUE_CAP_BYTES (4u * 1024u * 1024u)

/* The one declaration kind. */
#define EVSVC_DECLARATION_KIND_DEFAULT 1

/* Type of a declared key: text. Every value travels as text. */
#define EVSVC_TYPE_TEXT 4

/* The functions never let a C++ exception out. */
#ifdef __cplusplus
#define EVSVC_NOEXCEPT noexcept
#else
#define EVSVC_NOEXCEPT
#endif

typedef struct _EvsvcProducer EvsvcProducer;
typedef struct _EvsvcConsumer EvsvcConsumer;
typedef struct _EvsvcDeclaration EvsvcDeclaration;
typedef struct _EvsvcExpression EvsvcExpression;
typedef struct _EvsvcEvent EvsvcEvent;

/* Called once per matching event on the client's thread. The callback owns
 * event and frees it with evsvc_free_event(), possibly later and from
 * another thread. */
typedef void (*EvsvcCallback)(EvsvcEvent *event, gpointer user_data);

/* ---- Publishing ---- */

/* A new producer named producer_name (copied; NULL means ""); the caller owns it (evsvc_producer_free). */
EvsvcProducer *evsvc_producer_new(const gchar *producer_name) EVSVC_NOEXCEPT;

/* Frees a producer; events it already sent are still delivered. NULL-safe. */
void evsvc_producer_free(EvsvcProducer *producer) EVSVC_NOEXCEPT;

/* A new, empty declaration of the given kind (pass 1); the caller owns it (evsvc_declaration_free). */
EvsvcDeclaration *evsvc_declaration_new(gint kind) EVSVC_NOEXCEPT;

/* Frees a declaration. NULL-safe. */
void evsvc_declaration_free(EvsvcDeclaration *declaration) EVSVC_NOEXCEPT;

/* Every event of the declared type carries key = value (both copied); type 4 is text. */
void evsvc_declaration_add_key_value(EvsvcDeclaration *declaration, const gchar *key, const gchar *value,
                                     gint type) EVSVC_NOEXCEPT;

/* Declares key (copied) as set on each event; type 4 is text. */
void evsvc_declaration_add_key(EvsvcDeclaration *declaration, const gchar *key, gint type) EVSVC_NOEXCEPT;

/* Sets the display names of a declared key and of its value; NULL leaves one unset; the texts are copied. */
void evsvc_declaration_set_nice_names(EvsvcDeclaration *declaration, const gchar *key, const gchar *key_nice_name,
                                      const gchar *value_nice_name) EVSVC_NOEXCEPT;

/* Adds a tag (copied) to a declared key. */
void evsvc_declaration_add_key_tag(EvsvcDeclaration *declaration, const gchar *key, const gchar *tag) EVSVC_NOEXCEPT;

/* Puts a declared key into a namespace (copied); events of the type carry the key in it. */
void evsvc_declaration_set_namespace(EvsvcDeclaration *declaration, const gchar *key, const gchar *name_space) EVSVC_NOEXCEPT;

/* Registers a copy of declaration with the producer and returns its identifier (0 on failure); the caller still owns and frees declaration. */
guint evsvc_producer_declare(EvsvcProducer *producer, const EvsvcDeclaration *declaration) EVSVC_NOEXCEPT;

/* TRUE once the service has accepted the declaration, i.e. once its events can be sent; it completes asynchronously, poll it. */
gboolean evsvc_producer_declaration_complete(EvsvcProducer *producer, guint declaration_id) EVSVC_NOEXCEPT;

/* A new event carrying the declaration's fixed pairs and its namespaces; the caller owns it (evsvc_free_event). NULL for an unknown declaration. */
EvsvcEvent *evsvc_producer_prepare_event(EvsvcProducer *producer, guint declaration_id) EVSVC_NOEXCEPT;

/* Queues event for sending to every subscriber; copies what it needs, the caller still owns and frees event. */
void evsvc_producer_send_async(EvsvcProducer *producer, const EvsvcEvent *event) EVSVC_NOEXCEPT;

/* Events of the producer that were dropped instead of sent, in all: the send queue was full or the bus could not be reached. 0 for NULL. */
guint64 evsvc_producer_get_dropped_events(EvsvcProducer *producer) EVSVC_NOEXCEPT;

/* ---- Events ---- */

/* A new event without a declaration; the caller owns it (evsvc_free_event). */
EvsvcEvent *evsvc_event_new(void) EVSVC_NOEXCEPT;

/* Frees an event. NULL-safe. */
void evsvc_free_event(EvsvcEvent *event) EVSVC_NOEXCEPT;

/* Sets key to text (copied), in the namespace the event's declaration gives the key (none for undeclared keys); NULL text removes the key. */
void evsvc_set_event_value(EvsvcEvent *event, const gchar *key, const gchar *text) EVSVC_NOEXCEPT;

/* Sets key to text (copied) in name_space (NULL or "": none), replacing the key's value in that namespace; NULL text removes it. */
void evsvc_event_set_value_in_namespace(EvsvcEvent *event, const gchar *key, const gchar *name_space,
                                        const gchar *text) EVSVC_NOEXCEPT;

/* Sets the event's free-form data text (copied); NULL or "" means none. */
void evsvc_set_event_data(EvsvcEvent *event, const gchar *text) EVSVC_NOEXCEPT;

/* The value of key (in any namespace, the first one set), owned by the event; NULL when missing. */
const gchar *evsvc_get_event_value(const EvsvcEvent *event, const gchar *key) EVSVC_NOEXCEPT;

/* The namespace of key (the first one set), owned by the event; NULL when the key is missing or has none. */
const gchar *evsvc_get_event_namespace(const EvsvcEvent *event, const gchar *key) EVSVC_NOEXCEPT;

/* A copy of the event's data text for the caller to g_free; NULL when it has none. */
gchar *evsvc_get_event_data(const EvsvcEvent *event) EVSVC_NOEXCEPT;

/* The unique bus name (such as ":1.42") of the connection that sent a
 * received event, owned by the event; NULL for an event built locally
 * (evsvc_event_new, evsvc_producer_prepare_event). A subscriber that acts
 * only on some party's events compares it with the owner of that party's
 * well-known bus name. */
const gchar *evsvc_event_get_sender(const EvsvcEvent *event) EVSVC_NOEXCEPT;

/* ---- Subscribing ---- */

/* A new consumer named consumer_name (copied; NULL means ""); the caller owns it (evsvc_consumer_free). */
EvsvcConsumer *evsvc_consumer_new(const gchar *consumer_name) EVSVC_NOEXCEPT;

/* Unsubscribes what is left and frees the consumer; after it returns no callback of it runs or will run. NULL-safe; may be called from a callback. */
void evsvc_consumer_free(EvsvcConsumer *consumer) EVSVC_NOEXCEPT;

/* A new, empty expression, which matches every event; the caller owns it (evsvc_expression_free). */
EvsvcExpression *evsvc_expression_new(void) EVSVC_NOEXCEPT;

/* Frees an expression. NULL-safe. */
void evsvc_expression_free(EvsvcExpression *expression) EVSVC_NOEXCEPT;

/* Matching events must carry key = value (both copied). */
void evsvc_expression_add_key_value(EvsvcExpression *expression, const gchar *key, const gchar *value) EVSVC_NOEXCEPT;

/* Matching events must carry key in name_space (copied); keys without one match in any namespace. */
void evsvc_expression_set_namespace(EvsvcExpression *expression, const gchar *key, const gchar *name_space) EVSVC_NOEXCEPT;

/* Calls cb (with user_data) for every later event matching a copy of expression; returns the subscription's identifier, 0 on failure. The caller still owns and frees expression. */
guint evsvc_consumer_subscribe(EvsvcConsumer *consumer, const EvsvcExpression *expression, EvsvcCallback cb,
                               gpointer user_data) EVSVC_NOEXCEPT;

/* Called on the client's thread when events of a producer did not arrive
 * (the bus dropped broadcasts to this process): the producer's name and how
 * many of its events were missed. */
typedef void (*EvsvcGapCallback)(const gchar *producer_name, guint64 missed, gpointer user_data);

/* Calls cb (with user_data) for every later gap in the events of any producer; returns a subscription identifier (ended with evsvc_consumer_unsubscribe), 0 on failure. */
guint evsvc_consumer_subscribe_gaps(EvsvcConsumer *consumer, EvsvcGapCallback cb, gpointer user_data) EVSVC_NOEXCEPT;

/* Ends a subscription; after it returns no callback of it runs or will run (inside its own callback: no further ones). reserved must be NULL. */
void evsvc_consumer_unsubscribe(EvsvcConsumer *consumer, guint subscription_id, gpointer reserved) EVSVC_NOEXCEPT;

G_END_DECLS

#endif /* EVSVC_H */
