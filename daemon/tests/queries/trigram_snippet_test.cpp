// The text search's own excerpt function against FTS5's `snippet()` on the
// same rows: the same text, byte for byte, on every row of a table of
// documents built to reach the rules' corners (sentence starts, windows at
// a column's ends, merged and overlapping instances, characters whose case
// fold changes their length, NUL bytes, columns too short for a trigram).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "queries/text/trigram_snippet_internal.hpp"

namespace vossik::daemon::testing {
namespace {

// Owns one in-memory connection and closes it at the end of the scope. Copying is deleted because
// two owners would close the same handle twice.
class Database {
 public:
  Database() { sqlite3_open(":memory:", &db_); }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }
  // ASSERT_EQ returns from the enclosing function on failure, which is why this returns void. The
  // caller carries on after a failed statement.
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Documents of random pieces, seeded so a failure repeats.
void fill(Database& db) {
  // Column 0 is the path and column 1 the content. The trigram tokenizer indexes every run of
  // three characters, so matches may begin and end inside pieces and span several of them.
  db.exec("CREATE VIRTUAL TABLE files_fts USING fts5(path, content, tokenize = 'trigram')");
  const std::vector<std::string> pieces = {
      "ret", "urn", "return", "Return", "RETURN", "re", "a", "b", "ab", "abc", "cde", "foo", "bar", " ", "  ", ".",
      ":", ". ", ": ", ".\n\n", "\n", "\t", "\r\n", "x", "\u00e9", "\u0130",
      "\u212a",  // the Kelvin sign folds to one byte
      "\u023a",  // folds to three bytes
      "\U0001F600"};
  // The output of mt19937 is fixed by the C++ standard while that of the library's distributions
  // is not, so the plain remainders below give the same documents on every platform.
  std::mt19937 rng(20261219);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO files_fts(rowid, path, content) VALUES (?1, ?2, ?3)", -1, &insert,
                     nullptr);
  for (int d = 1; d <= 160; ++d) {
    std::string text;
    // Every third document gets 0 to 11 pieces, so that empty and very short columns occur; the
    // others get up to 499.
    const unsigned n = d % 3 == 0 ? rng() % 12 : rng() % 500;
    for (unsigned i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    // The length must be given: built from the pointer alone, the string would end at its leading
    // NUL and add nothing. Documents 7, 47, 87 and 127 get this tail.
    if (d % 40 == 7) text += std::string("\0zz return", 10);
    const std::string path = "p/" + std::to_string(d) + (d % 5 == 0 ? "/return" : "");
    sqlite3_bind_int(insert, 1, d);
    sqlite3_bind_text(insert, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    // Bound by size, unlike the path, so that the bytes after a NUL are stored too.
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A statement must be reset before it takes new values; without this the binds of the next
    // round would be refused.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

// `rows` counts every row compared, so that a run without matches shows. `shown` describes only
// the first few differences, to keep a failure readable.
struct Differences {
  long rows = 0;
  std::vector<std::string> shown;
};

Differences compare(Database& db, const std::string& ours) {
  const std::vector<std::string> queries = {
      "\"return\"", "\"ret\"",        "\"urn re\"", "abc OR cde", "\"ab\" OR \"return\"", "return AND foo",
      "NEAR(foo bar, 5)", "content: return", "path: return", "\"n. r\"", "\"eturn\" OR \"retu\"",
      "\"\u0130\" OR \"kkk\"", "\"rnr\" OR \"urn\"", "ret*", "\"bar foo\" OR \"ofo\"", "\"\u023a\u023a\u023a\""};
  Differences out;
  for (const auto& query : queries) {
    // FTS5 documents 1 to 64 tokens. Both ends are tried, and 0 and -1 lie outside, so that the
    // handling of odd arguments has to agree too.
    for (int tokens : {1, 2, 3, 4, 5, 8, 16, 64, 0, -1}) {
      // Content, then -1, which lets the function choose the column itself, then the path.
      for (int column : {1, -1, 0}) {
        const std::string args = std::to_string(column) + ", '<<', '>>', ' \u2026 ', " + std::to_string(tokens) + ")";
        // Both functions stand in one SELECT with the same argument text, so they see the same row
        // and the same match.
        const std::string sql = "SELECT rowid, snippet(files_fts, " + args + ", " + ours + "(files_fts, " + args +
                                " FROM files_fts WHERE files_fts MATCH ?1";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
        sqlite3_bind_text(st, 1, query.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
          ++out.rows;
          const auto* theirs = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
          const auto* mine = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
          // Whether each side is NULL is compared first: two NULLs agree, one alone is a
          // difference, and no string is built from a null pointer.
          const bool same = (theirs == nullptr) == (mine == nullptr) && (theirs == nullptr || std::string(theirs) == mine);
          if (!same && out.shown.size() < 5) {
            out.shown.push_back(query + " tokens " + std::to_string(tokens) + " column " + std::to_string(column) +
                                " row " + std::to_string(sqlite3_column_int64(st, 0)) + "\n  fts5: [" +
                                (theirs ? theirs : "NULL") + "]\n  ours: [" + (mine ? mine : "NULL") + "]");
          }
          if (!same && out.shown.size() >= 5) out.shown.back() += " (and more)";
        }
        // The loop stops on an error just as it does after the last row; only this code tells the
        // two apart.
        EXPECT_EQ(sqlite3_errcode(db.get()), SQLITE_DONE) << query << ": " << sqlite3_errmsg(db.get());
        sqlite3_finalize(st);
      }
    }
  }
  return out;
}

TEST(TrigramSnippet, GivesFts5sExcerptOnEveryRow) {
  Database db;
  fill(db);
  // Each way of reading tokens gets a name of its own, so that FTS5's `snippet` stays in place as
  // the reference.
  if (!install_snippet_function(db.get(), "by_character", SnippetTokens::by_character) ||
      !install_snippet_function(db.get(), "whole_column", SnippetTokens::whole_column)) {
    GTEST_SKIP() << "another SQLite release than the one reproduced: its own snippet() serves";
  }
  const std::uint64_t before = snippets_by_character();
  for (const char* name : {"by_character", "whole_column"}) {
    const Differences d = compare(db, name);
    // A floor on the work done: if the queries stopped matching there would be no differences
    // either, and the test would pass without comparing anything.
    EXPECT_GT(d.rows, 20000) << name;
    for (const auto& shown : d.shown) ADD_FAILURE() << name << ": " << shown;
  }
  // Most columns were read by character; the ones with a NUL byte were not.
  EXPECT_GT(snippets_by_character() - before, 10000u);
}

TEST(TrigramSnippet, ServesTheNameSnippetOnTheConnection) {
  Database db;
  fill(db);
  // Here the replacement takes the name `snippet` itself, so statements written for FTS5 use it
  // unchanged.
  if (!install_trigram_snippet(db.get())) GTEST_SKIP() << "another SQLite release than the one reproduced";
  const std::uint64_t before = snippets_by_character();
  sqlite3_stmt* st = nullptr;
  // `rowid % 40 != 7` leaves out the documents with a NUL byte, which are not read by character
  // and would spoil the exact count below.
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "SELECT snippet(files_fts, 1, '<<', '>>', ' \u2026 ', 8) FROM files_fts "
                               "WHERE files_fts MATCH 'return' AND rowid % 40 != 7 ORDER BY rank LIMIT 3",
                               -1, &st, nullptr),
            SQLITE_OK);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  EXPECT_EQ(rows, 3);
  // Three excerpts for three rows: they are made for the rows the LIMIT lets through, not for
  // every match that was ranked.
  EXPECT_EQ(snippets_by_character() - before, 3u);
}

}  // namespace
}  // namespace vossik::daemon::testing
