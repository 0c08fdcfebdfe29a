// Shared fixtures of the resolver tests: a project indexed by the real index
// run, and the reads that show what a resolve pass bound.
#pragma once

#include <map>
#include <string>

#include "db/writer_notes_internal.hpp"
#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve::testing {

// Budgets from a fixed table instead of the process environment.
class MapEnv final : public BudgetEnv {
 public:
  explicit MapEnv(std::map<std::string, std::string> v = {}) : values_(std::move(v)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

class ResolveTest : public pipeline::testing::ProjectTest {
 protected:
  // "<rule>" of the reference `name` in file `path` ("-" when unbound),
  // followed by ":<target path>" when bound.
  // Import references are left out: their own tier binds them.
  std::string binding(std::string_view path, std::string_view name) {
    auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) + "' AND r.kind NOT IN ('binding', 'import')"
        " ORDER BY r.start_line, r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  }
  // Rule and target container of every member reference named `name` in
  // `path` (method calls, reads, writes, member accesses), in order ("-"
  // when unbound).
  std::string member_calls(std::string_view path, std::string_view name) {
    auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || p.name, '') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN symbols p ON p.id = t.parent_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.name = '" + std::string(name) +
        "' AND r.kind IN ('method_call', 'read', 'write', 'member_access') ORDER BY r.start_line, r.start_col");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out.empty() ? "<no ref>" : out;
  }
  // The index opened on a connection of its own, as a daemon's start opens
  // it, and the resolver's tables warmed there (call it inside
  // ASSERT_NO_FATAL_FAILURE).
  void reopen_and_warm() {
    conn_.reset();
    auto fresh = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(fresh.ok());
    conn_.emplace(std::move(fresh).value());
    auto warmed = warm_resolve_tables(conn(), *pipeline::default_resolve_control(), {});
    ASSERT_TRUE(warmed.ok()) << warmed.error().display();
    ASSERT_TRUE(*warmed);
  }
  // The writer's notes on this connection made current and complete, as a
  // batch leaves them, before a case queues work by hand: a pass finding
  // Python work without them takes every reference back.
  void seal_the_notes() {
    ASSERT_TRUE(db::writer_notes_reset_after_pass(conn()).ok());
    ASSERT_TRUE(db::writer_notes_seal(conn()).ok());
  }
  std::int64_t revision() { return int_of("SELECT revision FROM index_content_revision"); }
  std::int64_t pending() {
    return int_of("SELECT (SELECT COUNT(*) FROM resolve_scope_files) + (SELECT COUNT(*) FROM stale_outline_names)"
                  " + (SELECT COUNT(*) FROM stale_path_evidence)");
  }
  // Everything a pass derives, in a stable order: each reference's target,
  // rule, kind, reclassification and influence, the reference counts and
  // the symbol edges.
  std::string derived_state() { return derived_state(conn()); }
  std::string derived_state(db::Connection& c) {
    auto text = [&](const char* sql) {
      std::string v;
      auto st = c.for_each_row(sql, [&](const db::Statement& row) { v = row.column_text(0); });
      EXPECT_TRUE(st.ok()) << sql;
      return v;
    };
    return text("SELECT group_concat(id || ':' || COALESCE(target_id, '-') || ':' || COALESCE(resolved_by, '-') || ':'"
                " || kind || ':' || reclassified || ':' || COALESCE(influence, 'n'), ',')"
                " FROM (SELECT * FROM refs ORDER BY id)") +
           "\ncounts " +
           text("SELECT group_concat(id || ':' || ref_count, ',') FROM"
                " (SELECT * FROM symbols WHERE ref_count <> 0 ORDER BY id)") +
           "\nedges " +
           text("SELECT group_concat(from_id || '>' || to_id || ':' || weight, ',') FROM"
                " (SELECT * FROM symbol_edges ORDER BY from_id, to_id)");
  }
  // The rows as they stand equal what a reset and a full pass leave on a
  // connection of its own: what the scoped passes' connection kept from one
  // pass to the next does not show in the comparison.
  void expect_as_a_reset_on_another_connection_leaves(std::string_view what) {
    const std::string scoped = derived_state();
    auto other = db::open_index_db(path(".vossik/index.db"));
    ASSERT_TRUE(other.ok()) << other.error().display();
    ASSERT_TRUE(reset_and_resolve_all(*other, *pipeline::default_resolve_control(), {}).ok());
    EXPECT_EQ(derived_state(*other), scoped) << what;
  }
  // Every reference's (id, target, rule, kind), to compare before and after.
  std::string ref_state() {
    return texts_of("SELECT group_concat(id || ':' || COALESCE(target_id, '-') || ':' || COALESCE(resolved_by, '-')"
                    " || ':' || kind, ',') FROM (SELECT * FROM refs ORDER BY id)")
        .at(0);
  }
};

}  // namespace vossik::indexer::resolve::testing
