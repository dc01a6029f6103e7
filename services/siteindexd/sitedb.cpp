// The site index's writer side. Every change goes through the database's
// own apply function (schema.sql), which checks it against its storage's
// watermark with that row locked, so two site indexers at once never apply
// a change twice: the second one waits for the first one's commit and then
// finds the change at or below the watermark.
#include "sitedb.h"

#include <cstring>

#include "schema.h"

namespace siteindexd {
namespace {

constexpr const char kApplyChange[] = "apply_change";
constexpr const char kApplyStatus[] = "apply_status";

// The class of a failed statement: a change the database cannot take
// (bad data, a type it cannot convert, a value out of range) is the
// change's fault; anything else is the database's.
bool change_fault(const PGresult *res) {
  const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return state != nullptr && (strncmp(state, "22", 2) == 0 || strncmp(state, "23", 2) == 0 ||
                              strncmp(state, "P0", 2) == 0);
}

std::string message_of(PGconn *conn, const PGresult *res) {
  std::string m = res != nullptr ? PQresultErrorMessage(res) : "";
  if (m.empty() && conn != nullptr) m = PQerrorMessage(conn);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

Change::Outcome outcome_of(const char *text) {
  static const struct {
    const char *name;
    Change::Outcome outcome;
  } kOutcomes[] = {{"applied", Change::kApplied},
                   {"duplicate", Change::kDuplicate},
                   {"gap", Change::kGap},
                   {"invalid", Change::kInvalid}};
  for (const auto &o : kOutcomes)
    if (strcmp(o.name, text) == 0) return o.outcome;
  return Change::kInvalid;
}

}  // namespace

SiteDb::~SiteDb() { disconnect(); }

bool SiteDb::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

void SiteDb::disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

bool SiteDb::exec_simple(const char *sql, std::string *error) {
  PGresult *res = PQexec(conn_, sql);
  const ExecStatusType st = PQresultStatus(res);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) *error = message_of(conn_, res);
  PQclear(res);
  return ok;
}

bool SiteDb::connect(std::string *error) {
  disconnect();
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    *error = message_of(conn_, nullptr);
    disconnect();
    return false;
  }
  // 1. Quiet notices (the server's own warnings too: the failures that
  //    matter come back as errors) ("already exists, skipping"), UTC for the partitions.
  PQsetNoticeProcessor(conn_, [](void *, const char *) {}, nullptr);
  // A connection that failed half-way is dropped: connected() must not
  // report one without the schema or the statements of the batches.
  if (!exec_simple("SET client_min_messages = warning; SET TIME ZONE 'UTC'", error)) {
    disconnect();
    return false;
  }
  // 2. The schema, once per process, one site indexer at a time.
  if (!schema_applied_) {
    if (!exec_simple("SELECT pg_advisory_lock(hashtext('recindexer-site-schema'))", error)) {
      disconnect();
      return false;
    }
    std::string schema_error;
    const bool ok = exec_simple(kSchemaSql, &schema_error);
    exec_simple("SELECT pg_advisory_unlock(hashtext('recindexer-site-schema'))", error);
    if (!ok) {
      *error = "cannot apply the schema: " + schema_error;
      disconnect();
      return false;
    }
    schema_applied_ = true;
  }
  // 3. The statements of every batch.
  const struct {
    const char *name, *sql;
    int params;
  } kStatements[] = {
      {kApplyChange, "SELECT r_status, r_storage, r_seq, r_watermark FROM site.apply_change($1, $2::jsonb, $3)", 3},
      {kApplyStatus, "SELECT site.apply_status($1, $2::jsonb)", 2},
  };
  for (const auto &s : kStatements) {
    PGresult *res = PQprepare(conn_, s.name, s.sql, s.params, nullptr);
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) *error = message_of(conn_, res);
    PQclear(res);
    if (!ok) {
      disconnect();
      return false;
    }
  }
  return prepare_partitions(error);
}

bool SiteDb::prepare_partitions(std::string *error) {
  return exec_simple(
      "SELECT site.block_partition((extract(epoch FROM now()) * 1000000)::bigint), "
      "site.block_partition((extract(epoch FROM now() + interval '1 month') * 1000000)::bigint)",
      error);
}

bool SiteDb::send_change(const Change *c) {
  const std::string published = std::to_string(c->published_us);
  const char *values[3] = {c->camera.c_str(), c->body.c_str(), published.c_str()};
  return c->status ? PQsendQueryPrepared(conn_, kApplyStatus, 2, values, nullptr, nullptr, 0) == 1
                   : PQsendQueryPrepared(conn_, kApplyChange, 3, values, nullptr, nullptr, 0) == 1;
}

SiteDb::Result SiteDb::take_result(Change *c, const PGresult *res, std::string *error) {
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
    *error = message_of(conn_, res);
    return change_fault(res) ? kBadChange : kFailed;
  }
  c->outcome = outcome_of(PQgetvalue(res, 0, 0));
  if (!c->status) {
    c->storage = PQgetvalue(res, 0, 1);
    c->seq = g_ascii_strtoll(PQgetvalue(res, 0, 2), nullptr, 10);
    c->watermark = g_ascii_strtoll(PQgetvalue(res, 0, 3), nullptr, 10);
  }
  return kOk;
}

// The batch's changes sent at once and their results read in their order:
// one round trip for the batch rather than one per change. The first
// failure decides; the server skips the rest until the sync. A broken
// pipeline drops the connection.
SiteDb::Result SiteDb::exec_pipelined(const std::vector<Change *> &batch, std::string *error) {
  auto broken = [&] {
    if (error->empty()) *error = message_of(conn_, nullptr);
    disconnect();
    return kFailed;
  };
  // 1. The changes, then the sync.
  if (PQenterPipelineMode(conn_) != 1) return broken();
  for (const Change *c : batch)
    if (!send_change(c)) return broken();
  if (PQpipelineSync(conn_) != 1) return broken();
  // 2. Each change's result, ended by a null one.
  Result r = kOk;
  for (Change *c : batch) {
    PGresult *res = PQgetResult(conn_);
    if (res == nullptr) return broken();
    if (r == kOk && PQresultStatus(res) != PGRES_PIPELINE_ABORTED) r = take_result(c, res, error);
    PQclear(res);
    while ((res = PQgetResult(conn_)) != nullptr) {
      PQclear(res);
      if (PQstatus(conn_) != CONNECTION_OK) return broken();
    }
  }
  // 3. The sync, and out of the pipeline.
  PGresult *sync = PQgetResult(conn_);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) != 1) return broken();
  return r;
}

SiteDb::Result SiteDb::run_batch(const std::vector<Change *> &batch, std::string *error) {
  if (!exec_simple("BEGIN", error)) return kFailed;
  const Result r = exec_pipelined(batch, error);
  if (r != kOk) {
    std::string ignored;
    if (conn_ != nullptr) exec_simple("ROLLBACK", &ignored);
    for (Change *p : batch) p->outcome = Change::kPending;
    return r;
  }
  if (!exec_simple("COMMIT", error)) {
    for (Change *p : batch) p->outcome = Change::kPending;
    return kFailed;
  }
  return kOk;
}

bool SiteDb::apply(const std::vector<Change *> &batch, std::string *error) {
  if (!connected() && !connect(error)) return false;
  const Result r = run_batch(batch, error);
  if (r == kOk) return true;
  if (r == kFailed) {
    if (PQstatus(conn_) != CONNECTION_OK) disconnect();
    return false;
  }
  // One change is malformed: each alone, so that only it is refused.
  for (Change *c : batch) {
    std::string why;
    const Result one = run_batch({c}, &why);
    if (one == kFailed) {
      if (PQstatus(conn_) != CONNECTION_OK) disconnect();
      *error = why;
      return false;
    }
    if (one == kBadChange) c->outcome = Change::kInvalid;
  }
  return true;
}

}  // namespace siteindexd
