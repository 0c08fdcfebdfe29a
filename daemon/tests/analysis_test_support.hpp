// A hand-made index for the analysis tests: files, symbols, references and
// symbol edges written directly, as the indexer and the resolver would leave
// them, and a `LocalIndex` over it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server_test_support.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::daemon::testing {

class AnalysisProject : public ScratchProject {
 public:
  // One real index run of a one-line module, so the built-in extractor's
  // component, its capability grants and the active generation exist; rows
  // written afterwards are admitted into the candidate pool by `admit()`.
  void seed_builtin_component() {
    write_file(root() / "seed.py", "def seed_component():\n    pass\n");
    auto r = indexer::pipeline::index_path(writer(), root(), plugins::builtin_extractors(), nullptr, nullptr);
    if (!r.ok()) throw std::runtime_error("index run failed");
  }
  // A source file on disk, for `reindex`.
  void write_source(const std::string& rel, std::string_view content) { write_file(root() / rel, content); }
  void reindex() {
    auto r = indexer::pipeline::index_path(writer(), root(), plugins::builtin_extractors(), nullptr, nullptr);
    if (!r.ok()) throw std::runtime_error("index run failed");
  }
  // Gives every hand-made file a contribution of the built-in component in
  // the active generation, and every symbol without one its file's.
  void admit() {
    exec("INSERT OR IGNORE INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) "
         "SELECT f.id, (SELECT component_id FROM file_contributions ORDER BY id LIMIT 1), (SELECT id FROM "
         "plugin_generations WHERE state = 'active'), 0, 0 FROM files f WHERE NOT EXISTS (SELECT 1 FROM "
         "file_contributions c WHERE c.file_id = f.id)");
    exec("UPDATE symbols SET contribution_id = (SELECT c.id FROM file_contributions c WHERE c.file_id = "
         "symbols.file_id ORDER BY c.id LIMIT 1) WHERE contribution_id IS NULL");
  }

  std::int64_t file(const std::string& path, const std::string& lang = "python", const std::string& content = "") {
    exec("INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) VALUES (" + quote(path) + ", " + quote(lang) +
         ", 1, 1, x'00', 1)");
    std::int64_t id = writer().last_insert_rowid();
    auto st = writer().execute("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)", id, path, content);
    EXPECT_TRUE(st.ok());
    return id;
  }

  struct Sym {
    std::string name;
    std::string kind = "function";
    int line = 1;
    int end_line = 2;
    std::optional<std::string> signature;
    std::optional<std::string> visibility = std::string("exported");
    std::optional<std::string> qualified_name;
    std::optional<std::int64_t> parent;
  };
  std::int64_t symbol(std::int64_t file, const Sym& s, const std::string& lang = "python") {
    exec("INSERT INTO symbols (file_id, name, kind, lang, parent_id, signature, start_line, start_col, end_line, "
         "end_col, visibility, qualified_name) VALUES (" +
         std::to_string(file) + ", " + quote(s.name) + ", " + quote(s.kind) + ", " + quote(lang) + ", " +
         (s.parent ? std::to_string(*s.parent) : "NULL") + ", " + opt(s.signature) + ", " + std::to_string(s.line) +
         ", 0, " + std::to_string(s.end_line) + ", 0, " + opt(s.visibility) + ", " + opt(s.qualified_name) + ")");
    return writer().last_insert_rowid();
  }
  std::int64_t fn(std::int64_t file, const std::string& name, int line = 1) {
    return symbol(file, Sym{.name = name, .line = line, .end_line = line + 1});
  }

  struct Ref {
    std::string name;
    std::string kind = "call";
    std::optional<std::int64_t> target;
    int line = 1;
    std::optional<std::string> qualifier;
    int roles = 0;
    int qualified = 0;
    std::optional<std::string> lang;  // the file's, as the writer stores it, when absent
    std::optional<int> influence;
  };
  void ref(std::int64_t file, const Ref& r) {
    exec("INSERT INTO refs (file_id, name, kind, target_id, start_line, start_col, end_line, end_col, qualifier, "
         "roles, qualified, lang, influence) VALUES (" +
         std::to_string(file) + ", " + quote(r.name) + ", " + quote(r.kind) + ", " +
         (r.target ? std::to_string(*r.target) : "NULL") + ", " + std::to_string(r.line) + ", 0, " +
         std::to_string(r.line) + ", 1, " + opt(r.qualifier) + ", " + std::to_string(r.roles) + ", " +
         std::to_string(r.qualified) + ", " + (r.lang ? quote(*r.lang) : file_lang_sql(file)) + ", " +
         (r.influence ? std::to_string(*r.influence) : "NULL") + ")");
  }

  // `user` references `used` `weight` times.
  void edge(std::int64_t user, std::int64_t used, int weight = 1) {
    exec("INSERT INTO symbol_edges (from_id, to_id, weight) VALUES (" + std::to_string(user) + ", " +
         std::to_string(used) + ", " + std::to_string(weight) + ")");
  }

  void exec(const std::string& text) {
    auto st = writer().execute_batch(text);
    if (!st.ok()) throw std::runtime_error(text + ": " + st.error().display());
  }

  LocalIndex& index() {
    if (!index_) index_ = local_index_of(*this, 2);
    return *index_;
  }

  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  static std::string opt(const std::optional<std::string>& s) { return s ? quote(*s) : "NULL"; }

 private:
  std::shared_ptr<LocalIndex> index_;
};

}  // namespace vossik::daemon::testing
