// The names whose unresolved references each commit changed, as the
// writer's connection notes them for the readers: every way a row becomes,
// stops being or changes as an unresolved reference is noted, a change that
// leaves the unresolved rows as they were is not, and a commit past the
// bound counts as changing every name.
#include <set>

#include "db/content_revision_internal.hpp"
#include "db/db_test_support.hpp"
#include "vossik/indexer/db/unresolved_names.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;

namespace {

class UnresolvedNamesJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_index_db(dir_.path() / "index.db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    conn_.emplace(std::move(opened).value());
    exec(db(), R"sql(
INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at, kind) VALUES
  (1, 'a.py', 'python', 10, 1, zeroblob(16), 1, 'code'),
  (2, 'b.ts', 'typescript', 20, 1, zeroblob(16), 1, 'code');
INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col)
  VALUES (1, 1, 'f', 'function', 'python', 1, 1, 3, 1), (2, 2, 'g', 'function', 'typescript', 1, 1, 3, 1);
)sql");
    auto started = start_unresolved_name_journal(db());
    ASSERT_TRUE(started.ok()) << started.error().display();
  }

  Connection& db() { return *conn_; }
  std::string nonce() { return text_of(db(), "SELECT commit_nonce FROM index_content_revision"); }
  std::string incarnation() { return text_of(db(), "SELECT incarnation FROM index_content_revision"); }

  // Runs `sql` and commits as the writer does; the nonce before it.
  std::string commit(const std::string& sql) {
    const std::string before = nonce();
    exec(db(), "BEGIN IMMEDIATE;\n" + sql);
    EXPECT_TRUE(bump_content_revision(db()).ok());
    exec(db(), "COMMIT");
    return before;
  }
  // The keys changed from the state `from` to the current one, sorted and
  // written "name/lang"; "every name" when unknown.
  std::set<std::string> changed_since(const std::string& from) {
    auto changed = unresolved_names_changed_between(incarnation(), from, nonce());
    if (!changed) return {"every name"};
    std::set<std::string> out;
    for (std::string key : **changed) out.insert(key.replace(key.find('\0'), 1, "/"));
    return out;
  }
  static std::string ref(int id, int file, const std::string& name, const std::string& target,
                         const std::string& kind = "call", const std::string& lang = "python") {
    return "INSERT INTO refs (id, file_id, name, kind, target_id, start_line, start_col, end_line, end_col, lang) VALUES (" +
           std::to_string(id) + ", " + std::to_string(file) + ", '" + name + "', '" + kind + "', " + target +
           ", 1, 1, 1, 2, '" + lang + "');\n";
  }

  ScratchDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(UnresolvedNamesJournal, EachCommitNamesTheNamesWhoseUnresolvedReferencesItChanged) {
  struct Case {
    const char* what;
    std::string sql;
    std::set<std::string> changed;
  };
  const Case cases[] = {
      {"inserted: unresolved rows count, a bound one not",
       ref(1, 1, "a", "NULL") + ref(2, 1, "b", "1") + ref(4, 1, "b", "1") + ref(3, 2, "a", "NULL", "read", "typescript"),
       {"a/python", "a/typescript"}},
      {"bound", "UPDATE refs SET target_id = 1 WHERE id = 1;", {"a/python"}},
      {"a bound row's columns and an unread column of an unresolved one",
       "UPDATE refs SET kind = 'read', start_col = 7 WHERE id IN (1, 2); UPDATE refs SET start_col = 3 WHERE id = 3;",
       {}},
      {"unbound by the deletion of their target (the foreign key's action, two of one name)",
       "DELETE FROM symbols WHERE id = 1;",
       {"a/python", "b/python"}},
      {"an unresolved row's kind, qualifier and name", "UPDATE refs SET kind = 'call' WHERE id = 3;"
       "UPDATE refs SET qualifier = 'q' WHERE id = 2; UPDATE refs SET name = 'c' WHERE id = 1;",
       {"a/typescript", "b/python", "a/python", "c/python"}},
      {"deleted with its file", "DELETE FROM files WHERE id = 2;", {"a/typescript"}},
      {"deleted", "DELETE FROM refs WHERE id = 2;", {"b/python"}},
  };
  std::vector<std::string> befores;
  for (const Case& c : cases) {
    befores.push_back(commit(c.sql));
    EXPECT_EQ(changed_since(befores.back()), c.changed) << c.what;
  }
  // Over several commits, the union of theirs.
  EXPECT_EQ(changed_since(befores[4]), (std::set<std::string>{"a/typescript", "b/python", "a/python", "c/python"}));
  EXPECT_EQ(changed_since(nonce()), std::set<std::string>{});
  // A state no link leads from, and a commit the connection did not note.
  EXPECT_EQ(changed_since("0123"), std::set<std::string>{"every name"});
  const std::string unnoted = nonce();
  exec(db(), "UPDATE index_content_revision SET commit_nonce = lower(hex(randomblob(16)))");
  EXPECT_EQ(changed_since(unnoted), std::set<std::string>{"every name"});
}

TEST_F(UnresolvedNamesJournal, ACommitOfMoreRowsThanTheBoundChangesEveryName) {
  std::string many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001)\n"
                     "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, end_col, lang)\n"
                     "SELECT 1, 'x' || (i % 10), 'call', i, 1, i, 2, 'python' FROM n;";
  const std::string before = commit(many);
  EXPECT_EQ(changed_since(before), std::set<std::string>{"every name"});
  // The next commit is noted afresh.
  const std::string next = commit(ref(200000, 1, "a", "NULL"));
  EXPECT_EQ(changed_since(next), std::set<std::string>{"a/python"});
  EXPECT_EQ(changed_since(before), std::set<std::string>{"every name"});
}

}  // namespace
