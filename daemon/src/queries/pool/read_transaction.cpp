/*
 * Keeps a process-wide table of what each open read transaction has already read, keyed by the
 * connection's raw SQLite handle. `begin_read_transaction` sets an entry holding just the
 * revision, the two keep functions fill in the rest as it is read, and the readers hand back
 * copies until `end_read_transaction` erases the entry. Each of these functions takes the one
 * mutex for its whole body.
 */
#include "queries/pool/read_transaction_internal.hpp"

#include <mutex>
#include <vector>

namespace vossik::daemon {

namespace {

struct Open {
  sqlite3* conn = nullptr;
  ContentRevision revision;
  std::optional<GenerationScope> scope;
  std::optional<std::int64_t> data_version;
};

// One entry per pooled connection inside a transaction (8 at most in the
// daemon): a short scan under one lock, held for a copy of a few fields.
struct Transactions {
  std::mutex mu;
  std::vector<Open> open;

  // The result points into `open`, so it holds only under `mu` and until the next push or erase.
  Open* find(sqlite3* conn) {
    for (Open& o : open)
      if (o.conn == conn) return &o;
    return nullptr;
  }
};

// Never destroyed: a lease given back during exit still finds it.
Transactions& transactions() {
  static Transactions* t = new Transactions;
  return *t;
}

}  // namespace

void begin_read_transaction(indexer::db::Connection& conn, const ContentRevision& revision) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  Open fresh{conn.raw(), revision, std::nullopt, std::nullopt};
  // Replacing a leftover entry clears its scope and data version, which belonged to an earlier
  // snapshot, and keeps one entry per handle.
  if (Open* o = t.find(conn.raw())) *o = std::move(fresh);
  else t.open.push_back(std::move(fresh));
}

void end_read_transaction(indexer::db::Connection& conn) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  std::erase_if(t.open, [&](const Open& o) { return o.conn == conn.raw(); });
}

std::optional<ContentRevision> transaction_revision(indexer::db::Connection& conn) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  if (const Open* o = t.find(conn.raw())) return o->revision;
  return std::nullopt;
}

std::optional<GenerationScope> transaction_generation_scope(indexer::db::Connection& conn) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  if (const Open* o = t.find(conn.raw())) return o->scope;
  return std::nullopt;
}

std::optional<std::int64_t> transaction_data_version(indexer::db::Connection& conn) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  if (const Open* o = t.find(conn.raw())) return o->data_version;
  return std::nullopt;
}

void keep_transaction_generation_scope(indexer::db::Connection& conn, const GenerationScope& scope) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  // Without an entry the value is dropped, so nothing stays in the table that no later end would
  // erase.
  if (Open* o = t.find(conn.raw())) o->scope = scope;
}

void keep_transaction_data_version(indexer::db::Connection& conn, std::int64_t version) {
  Transactions& t = transactions();
  std::lock_guard lock(t.mu);
  if (Open* o = t.find(conn.raw())) o->data_version = version;
}

}  // namespace vossik::daemon
