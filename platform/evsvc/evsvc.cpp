/* The event service client's objects: producers with their declarations,
 * events, expressions and consumers. Transport and threads are in
 * evsvc_service.cpp.
 *
 * Lock order: a producer's send lock (SendState::mutex), then the service's
 * mutex; a producer's declaration lock (_EvsvcProducer::mutex) is taken alone.
 */
#include "evsvc.h"

#include "evsvc_internal.h"

using evsvc::Entry;
using evsvc::Service;
using evsvc::Term;

// Shared with every transport of the client: what an expression matches,
// the texts that travel, and the keys that the bus routes on.
namespace evsvc {

// Builds declarations, events and expressions as plain objects in memory and leaves sending and
// subscribing to a Service, which producers and consumers acquire when made and release when
// freed. On the publishing side evsvc_producer_declare boils a declaration down to a read-only
// snapshot, evsvc_producer_prepare_event starts an event from it, and the send call passes the
// event's entries on. On the subscribing side an expression's terms are copied into the service,
// and matches() is the rule they are judged by. Declarations, events and expressions carry no
// lock, so threads that share one must take turns.
const char *const kRoutedKeyNames[kRoutedKeys] = {"Category", "EventName", "topic0", "topic1"};

// Every term must be met, each by one single entry. With entries (Category, no namespace, x) and
// (Category, ns1, y), a term asking for Category = x in ns1 fails, because value and namespace are
// met only by different entries. Without terms the result is true, which is how an empty
// expression matches every event.
bool matches(const std::vector<Term> &terms, const std::vector<Entry> &entries) {
  for (const Term &t : terms) {
    bool found = false;
    for (const Entry &e : entries) {
      if (e.key == t.key && (!t.has_value || e.value == t.value) &&
          (t.name_space.empty() || e.name_space == t.name_space)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Text that is not valid UTF-8 is repaired, not refused: g_utf8_make_valid puts the replacement
// character in place of the bad bytes. D-Bus strings must be valid UTF-8, so stored texts have to
// go through here or valid_text(). NULL becomes the empty string.
std::string copy_text(const gchar *text) {
  if (text == nullptr) return std::string();
  if (g_utf8_validate(text, -1, nullptr)) return std::string(text);
  g_autofree gchar *valid = g_utf8_make_valid(text, -1);
  return std::string(valid);
}

// The cheap variant of copy_text() for text that is only looked at: valid input is returned as it
// is, and only repaired text is put into spare. The result may therefore point into text or into
// spare, and holds only while both stay unchanged; each text in use at the same time needs a spare
// of its own.
const char *valid_text(const gchar *text, std::string &spare) {
  if (text == nullptr) return "";
  if (g_utf8_validate(text, -1, nullptr)) return text;
  spare = copy_text(text);
  return spare.c_str();
}

}  // namespace evsvc

namespace {

struct KeyDeclaration {
  std::string key;
  gint type = EVSVC_TYPE_TEXT;
  bool fixed = false;  // every event carries value
  std::string value;
  std::string key_nice_name;
  std::string value_nice_name;
  std::vector<std::string> tags;
  std::string name_space;  // empty: none
};

}  // namespace

struct _EvsvcDeclaration {
  gint kind = EVSVC_DECLARATION_KIND_DEFAULT;
  std::vector<KeyDeclaration> keys;

  // The pointer leads into the keys vector, so adding another key may leave it dangling. Use it
  // before the next find_or_add().
  KeyDeclaration *find(const std::string &key) {
    for (KeyDeclaration &k : keys)
      if (k.key == key) return &k;
    return nullptr;
  }
  KeyDeclaration &find_or_add(const std::string &key) {
    if (KeyDeclaration *k = find(key)) return *k;
    keys.emplace_back();
    keys.back().key = key;
    return keys.back();
  }
};

namespace {

// What a producer keeps of a declaration: what each of its events starts
// with, made once when it is declared.
struct Declared {
  std::vector<Entry> fixed;                             // the keys with fixed values
  size_t keys = 0;                                      // all keys, room made for them at once
  // Held by shared pointer and constant, so an event can look up its namespaces without a lock and
  // even after its producer is freed.
  std::shared_ptr<const evsvc::Namespaces> namespaces;  // shared with its events
};

}  // namespace

struct _EvsvcProducer {
  Service *service = nullptr;
  evsvc::SendState send;
  std::mutex mutex;  // guards declarations and next_declaration; taken alone
  std::map<guint, std::shared_ptr<const Declared>> declarations;
  guint next_declaration = 1;
};

struct _EvsvcConsumer {
  Service *service = nullptr;
  std::string name;
};

struct _EvsvcExpression {
  std::vector<Term> terms;

  Term &find_or_add(const std::string &key) {
    for (Term &t : terms)
      if (t.key == key) return t;
    terms.emplace_back();
    terms.back().key = key;
    return terms.back();
  }
};

/* ---- Publishing ---- */

EvsvcProducer *evsvc_producer_new(const gchar *producer_name) noexcept {
  auto *producer = new _EvsvcProducer();
  producer->send.name = evsvc::copy_text(producer_name);
  producer->send.instance = Service::new_instance();
  // Paired with the release() in evsvc_producer_free(); until then the service pointer may be used
  // without further checks.
  producer->service = Service::acquire();
  return producer;
}

void evsvc_producer_free(EvsvcProducer *producer) noexcept {
  if (producer == nullptr) return;
  std::vector<std::string> warnings;
  {
    // The service, not the producer, lets the last connection go.
    std::lock_guard<std::mutex> lock(producer->send.mutex);
    producer->send.link.reset();
    evsvc::flush_full_warning_locked(producer->send, warnings);
  }
  for (const std::string &w : warnings) g_warning("%s", w.c_str());
  producer->service->release();
  delete producer;
}

EvsvcDeclaration *evsvc_declaration_new(gint kind) noexcept {
  auto *declaration = new _EvsvcDeclaration();
  declaration->kind = kind;
  return declaration;
}

void evsvc_declaration_free(EvsvcDeclaration *declaration) noexcept { delete declaration; }

void evsvc_declaration_add_key_value(EvsvcDeclaration *declaration, const gchar *key, const gchar *value,
                                     gint type) noexcept {
  EVSVC_RETURN_IF_FAIL(declaration != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  // Adding a key again changes its existing record: the type and value are replaced, while its
  // place in the order, nice names, tags and namespace stay. A NULL value is stored as a fixed
  // empty text.
  KeyDeclaration &k = declaration->find_or_add(evsvc::copy_text(key));
  k.type = type;
  k.fixed = true;
  k.value = evsvc::copy_text(value);
}

void evsvc_declaration_add_key(EvsvcDeclaration *declaration, const gchar *key, gint type) noexcept {
  EVSVC_RETURN_IF_FAIL(declaration != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  KeyDeclaration &k = declaration->find_or_add(evsvc::copy_text(key));
  k.type = type;
  // Turns a key that had a fixed value back into one set per event, so prepared events no longer
  // start with it.
  k.fixed = false;
  k.value.clear();
}

void evsvc_declaration_set_nice_names(EvsvcDeclaration *declaration, const gchar *key, const gchar *key_nice_name,
                                      const gchar *value_nice_name) noexcept {
  EVSVC_RETURN_IF_FAIL(declaration != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  KeyDeclaration *k = declaration->find(evsvc::copy_text(key));
  // The key has to be declared first; nice names, tags and namespaces do not create one. An
  // unknown key leaves the declaration unchanged.
  EVSVC_RETURN_IF_FAIL(k != nullptr);
  if (key_nice_name != nullptr) k->key_nice_name = evsvc::copy_text(key_nice_name);
  if (value_nice_name != nullptr) k->value_nice_name = evsvc::copy_text(value_nice_name);
}

void evsvc_declaration_add_key_tag(EvsvcDeclaration *declaration, const gchar *key, const gchar *tag) noexcept {
  EVSVC_RETURN_IF_FAIL(declaration != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  EVSVC_RETURN_IF_FAIL(tag != nullptr);
  KeyDeclaration *k = declaration->find(evsvc::copy_text(key));
  EVSVC_RETURN_IF_FAIL(k != nullptr);
  k->tags.push_back(evsvc::copy_text(tag));
}

void evsvc_declaration_set_namespace(EvsvcDeclaration *declaration, const gchar *key,
                                     const gchar *name_space) noexcept {
  EVSVC_RETURN_IF_FAIL(declaration != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  KeyDeclaration *k = declaration->find(evsvc::copy_text(key));
  EVSVC_RETURN_IF_FAIL(k != nullptr);
  k->name_space = evsvc::copy_text(name_space);
}

// Takes a snapshot, so later changes to the declaration, or freeing it, do not reach events of
// this identifier. Declaring the same declaration twice gives two independent identifiers. The
// snapshot is built before the lock is taken, which then covers only the counter and the map.
guint evsvc_producer_declare(EvsvcProducer *producer, const EvsvcDeclaration *declaration) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(producer != nullptr, 0);
  EVSVC_RETURN_VAL_IF_FAIL(declaration != nullptr, 0);
  auto namespaces = std::make_shared<evsvc::Namespaces>();
  auto declared = std::make_shared<Declared>();
  for (const KeyDeclaration &k : declaration->keys) {
    if (!k.name_space.empty()) (*namespaces)[k.key] = k.name_space;
    if (k.fixed) declared->fixed.push_back(Entry{k.key, k.name_space, k.value});
  }
  declared->keys = declaration->keys.size();
  declared->namespaces = std::move(namespaces);
  // From here on the snapshot is constant; threads that prepare events share it and read it
  // without the producer's lock.
  std::shared_ptr<const Declared> copy = std::move(declared);
  std::lock_guard<std::mutex> lock(producer->mutex);
  guint id = producer->next_declaration++;
  producer->declarations.emplace(id, std::move(copy));
  return id;
}

gboolean evsvc_producer_declaration_complete(EvsvcProducer *producer, guint declaration_id) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(producer != nullptr, FALSE);
  {
    // The inner block drops this lock before the service is asked, as the declaration lock must
    // not be held together with another one.
    std::lock_guard<std::mutex> lock(producer->mutex);
    if (producer->declarations.count(declaration_id) == 0) return FALSE;
  }
  // The stand-in accepts a declaration as soon as events can be sent.
  return producer->service->connected();
}

EvsvcEvent *evsvc_producer_prepare_event(EvsvcProducer *producer, guint declaration_id) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(producer != nullptr, nullptr);
  std::shared_ptr<const Declared> declared;
  {
    // Only the shared pointer is copied under the lock. It keeps the snapshot alive while the
    // event is filled in without the lock.
    std::lock_guard<std::mutex> lock(producer->mutex);
    auto it = producer->declarations.find(declaration_id);
    if (it != producer->declarations.end()) declared = it->second;
  }
  EVSVC_RETURN_VAL_IF_FAIL(declared != nullptr, nullptr);
  auto *event = new _EvsvcEvent();
  // Reserving comes first so that assign() fills the room already made. With five declared keys,
  // two of them fixed, the event starts with two entries and takes the other three without
  // reallocating. Keys without a fixed value are absent until they are set.
  event->entries.reserve(declared->keys);
  event->entries.assign(declared->fixed.begin(), declared->fixed.end());
  event->declared_namespaces = declared->namespaces;
  return event;
}

void evsvc_producer_send_async(EvsvcProducer *producer, const EvsvcEvent *event) noexcept {
  EVSVC_RETURN_IF_FAIL(producer != nullptr);
  EVSVC_RETURN_IF_FAIL(event != nullptr);
  producer->service->send(producer->send, event->entries, event->data);
}

guint64 evsvc_producer_get_dropped_events(EvsvcProducer *producer) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(producer != nullptr, 0);
  // The send lock guards the counter, so a read cannot meet a send halfway through changing it.
  std::lock_guard<std::mutex> lock(producer->send.mutex);
  return producer->send.dropped;
}

/* ---- Events ---- */

EvsvcEvent *evsvc_event_new(void) noexcept { return new _EvsvcEvent(); }

void evsvc_free_event(EvsvcEvent *event) noexcept { delete event; }

void evsvc_event_set_value_in_namespace(EvsvcEvent *event, const gchar *key, const gchar *name_space,
                                        const gchar *text) noexcept {
  EVSVC_RETURN_IF_FAIL(event != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  // Compared and stored as copy_text() would make them, copied only once.
  std::string key_spare, name_space_spare, text_spare;
  const char *k = evsvc::valid_text(key, key_spare);
  const char *ns = evsvc::valid_text(name_space, name_space_spare);
  // An entry is identified by key and namespace together, so one key can stand in an event once
  // per namespace. Setting an existing pair keeps its place in the order, and a new pair goes to
  // the end. Changing or adding entries can invalidate pointers that evsvc_get_event_value()
  // returned earlier.
  for (auto it = event->entries.begin(); it != event->entries.end(); ++it) {
    if (it->key == k && it->name_space == ns) {
      if (text != nullptr)
        it->value.assign(evsvc::valid_text(text, text_spare));
      else
        event->entries.erase(it);
      // Needed after erase(), which makes the iterator invalid; no second match is possible, since
      // pairs are added only when not found.
      return;
    }
  }
  if (text != nullptr) event->entries.push_back(Entry{k, ns, evsvc::valid_text(text, text_spare)});
}

void evsvc_set_event_value(EvsvcEvent *event, const gchar *key, const gchar *text) noexcept {
  EVSVC_RETURN_IF_FAIL(event != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  std::string spare;
  const char *k = evsvc::valid_text(key, spare);
  const char *name_space = nullptr;
  if (event->declared_namespaces != nullptr) {
    // Fixed entries were made with the same namespace, so a set replaces the fixed value instead
    // of adding a second entry. If topic0 is declared in ns1, setting topic0 changes the entry
    // (topic0, ns1). The pointer stays valid during the call because the event holds the map.
    auto it = event->declared_namespaces->find(k);
    if (it != event->declared_namespaces->end()) name_space = it->second.c_str();
  }
  evsvc_event_set_value_in_namespace(event, k, name_space, text);
}

void evsvc_set_event_data(EvsvcEvent *event, const gchar *text) noexcept {
  EVSVC_RETURN_IF_FAIL(event != nullptr);
  event->data = evsvc::copy_text(text);
}

namespace {

// Ignores the namespace and takes the first entry in order, fixed entries coming before those
// added later. Value and namespace lookups both use it, so they report on the same entry when a
// key occurs in several namespaces.
const Entry *find_entry(const EvsvcEvent *event, const gchar *key) {
  for (const Entry &e : event->entries)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

const gchar *evsvc_get_event_value(const EvsvcEvent *event, const gchar *key) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(event != nullptr, nullptr);
  EVSVC_RETURN_VAL_IF_FAIL(key != nullptr, nullptr);
  const Entry *e = find_entry(event, key);
  return e ? e->value.c_str() : nullptr;
}

const gchar *evsvc_get_event_namespace(const EvsvcEvent *event, const gchar *key) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(event != nullptr, nullptr);
  EVSVC_RETURN_VAL_IF_FAIL(key != nullptr, nullptr);
  const Entry *e = find_entry(event, key);
  return e && !e->name_space.empty() ? e->name_space.c_str() : nullptr;
}

gchar *evsvc_get_event_data(const EvsvcEvent *event) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(event != nullptr, nullptr);
  return event->data.empty() ? nullptr : g_strdup(event->data.c_str());
}

const gchar *evsvc_event_get_sender(const EvsvcEvent *event) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(event != nullptr, nullptr);
  return event->sender.empty() ? nullptr : event->sender.c_str();
}

/* ---- Subscribing ---- */

EvsvcConsumer *evsvc_consumer_new(const gchar *consumer_name) noexcept {
  auto *consumer = new _EvsvcConsumer();
  consumer->name = evsvc::copy_text(consumer_name);
  consumer->service = Service::acquire();
  return consumer;
}

void evsvc_consumer_free(EvsvcConsumer *consumer) noexcept {
  if (consumer == nullptr) return;
  // Must come before release() and delete: the service knows the subscriptions by this consumer's
  // pointer, and callbacks have to be over before the object goes.
  consumer->service->unsubscribe_all(consumer);
  consumer->service->release();
  delete consumer;
}

EvsvcExpression *evsvc_expression_new(void) noexcept { return new _EvsvcExpression(); }

void evsvc_expression_free(EvsvcExpression *expression) noexcept { delete expression; }

void evsvc_expression_add_key_value(EvsvcExpression *expression, const gchar *key, const gchar *value) noexcept {
  EVSVC_RETURN_IF_FAIL(expression != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  EVSVC_RETURN_IF_FAIL(value != nullptr);
  // One term exists per key, so a second value for the same key replaces the first instead of
  // offering an alternative. An empty value is still a demand: has_value is set, and only an entry
  // with an empty value meets it.
  Term &t = expression->find_or_add(evsvc::copy_text(key));
  t.has_value = true;
  t.value = evsvc::copy_text(value);
}

void evsvc_expression_set_namespace(EvsvcExpression *expression, const gchar *key,
                                    const gchar *name_space) noexcept {
  EVSVC_RETURN_IF_FAIL(expression != nullptr);
  EVSVC_RETURN_IF_FAIL(key != nullptr);
  // A namespace without a value asks for the key with any value.
  expression->find_or_add(evsvc::copy_text(key)).name_space = evsvc::copy_text(name_space);
}

guint evsvc_consumer_subscribe(EvsvcConsumer *consumer, const EvsvcExpression *expression, EvsvcCallback cb,
                               gpointer user_data) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(consumer != nullptr, 0);
  EVSVC_RETURN_VAL_IF_FAIL(cb != nullptr, 0);
  std::vector<Term> terms;
  // Without an expression the term list stays empty, which matches every event, just like an empty
  // expression.
  if (expression != nullptr) terms = expression->terms;
  return consumer->service->subscribe(consumer, std::move(terms), cb, user_data);
}

guint evsvc_consumer_subscribe_gaps(EvsvcConsumer *consumer, EvsvcGapCallback cb, gpointer user_data) noexcept {
  EVSVC_RETURN_VAL_IF_FAIL(consumer != nullptr, 0);
  EVSVC_RETURN_VAL_IF_FAIL(cb != nullptr, 0);
  // Registered like an event subscription but with no event callback, only the gap callback as the
  // last argument. That is why evsvc_consumer_unsubscribe() can end either kind by its identifier.
  return consumer->service->subscribe(consumer, {}, nullptr, user_data, cb);
}

void evsvc_consumer_unsubscribe(EvsvcConsumer *consumer, guint subscription_id, gpointer reserved) noexcept {
  EVSVC_RETURN_IF_FAIL(consumer != nullptr);
  (void)reserved;
  // 0 is what a failed subscribe returns, so callers can pass on their stored identifier without
  // checking it.
  if (subscription_id == 0) return;
  consumer->service->unsubscribe(consumer, subscription_id);
}
