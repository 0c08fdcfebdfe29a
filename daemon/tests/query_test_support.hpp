// A small project indexed by the real index run, for the query tests: its
// files written, indexed, and a `LocalIndex` over it; helpers to adjust rows
// the way the resolver would, and to run a query body on a lease.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "queries/backend/local_index_internal.hpp"
#include "server_test_support.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon::testing {

// The fixture project: two Python modules, a test module and a text file.
inline constexpr std::string_view kModelsPy =
    "import os\n"
    "from collections import OrderedDict as OD\n"
    "\n"
    "\n"
    "class Widget:\n"
    "    \"\"\"A widget.\"\"\"\n"
    "\n"
    "    def render(self, depth):\n"
    "        return helper(depth) + self.size()\n"
    "\n"
    "    def size(self):\n"
    "        return 3\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x * 2\n"
    "\n"
    "\n"
    "@decorated\n"
    "def handler(event):\n"
    "    w = Widget()\n"
    "    w.render(1)\n"
    "    return helper(2)\n";

inline constexpr std::string_view kMainPy =
    "from app.models import Widget, helper\n"
    "import helper as helper_mod\n"
    "\n"
    "\n"
    "def main():\n"
    "    print(helper(1))\n"
    "    Widget().render(2)\n"
    "    missing_call()\n";

inline constexpr std::string_view kTestPy =
    "from app.models import helper\n"
    "\n"
    "\n"
    "def test_helper():\n"
    "    assert helper(2) == 4\n";

class IndexedProject : public ScratchProject {
 public:
  IndexedProject() {
    write("src/app/models.py", kModelsPy);
    write("src/app/main.py", kMainPy);
    write("tests/test_models.py", kTestPy);
    write("NOTES.md", "notes about helper\r\nsecond line\r\n");
    reindex();
  }

  void write(std::string_view rel, std::string_view content) { write_file(root() / rel, content); }

  void reindex() {
    auto r = indexer::pipeline::index_path(writer(), root(), plugins::builtin_extractors(), nullptr, nullptr);
    if (!r.ok()) throw std::runtime_error("index run failed");
  }

  void sql(const std::string& text) {
    auto st = writer().execute_batch(text);
    if (!st.ok()) throw std::runtime_error(text + ": " + st.error().display());
  }

  std::int64_t id_of(const std::string& name, const std::string& kind) {
    auto v = writer().query_int64("SELECT id FROM symbols WHERE name = ?1 AND kind = ?2", name, kind);
    if (!v.ok()) throw std::runtime_error("no symbol " + name);
    return *v;
  }

  // Points the unresolved references named `name` at `target`, as the resolver would.
  void resolve(const std::string& name, std::int64_t target) {
    auto n = writer().execute("UPDATE refs SET target_id = ?1 WHERE name = ?2 AND target_id IS NULL", target, name);
    if (!n.ok()) throw std::runtime_error("resolve failed");
  }
};

// The statements `body(connection)` runs on `c`, with their bound values
// written in, so a plan can be asked for exactly what a query runs.
template <class F>
std::vector<std::string> statements_run(indexer::db::Connection& c, F&& body) {
  std::vector<std::string> texts;
  sqlite3_trace_v2(
      c.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        if (char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(text);
          sqlite3_free(text);
        }
        return 0;
      },
      &texts);
  body(c);
  sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  return texts;
}

// SQLite's plan for a statement text, one detail per line.
inline std::string query_plan(indexer::db::Connection& c, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(c.raw(), ("EXPLAIN QUERY PLAN " + text).c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return "cannot explain: " + std::string(sqlite3_errmsg(c.raw()));
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    out += "\n";
  }
  sqlite3_finalize(st);
  return out;
}

// Each statement `body` runs whose text contains `marker`, with its plan.
struct RunPlan {
  std::string text;
  std::string plan;
};
template <class F>
std::vector<RunPlan> plans_of(indexer::db::Connection& c, std::string_view marker, F&& body) {
  std::vector<RunPlan> out;
  for (const std::string& text : statements_run(c, std::forward<F>(body))) {
    if (text.find(marker) != std::string::npos) out.push_back({text, query_plan(c, text)});
  }
  return out;
}

// Runs `body(connection)` on a lease of `index`'s pool.
template <class F>
auto on_lease(LocalIndex& index, F&& body) {
  auto lease = index.pool()->checkout();
  if (!lease.ok()) throw std::runtime_error("checkout failed");
  return body(lease->connection());
}

}  // namespace vossik::daemon::testing
