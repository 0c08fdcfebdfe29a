#include "queries/references/ref_rows_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "queries/sql/shared_queries_internal.hpp"
#include "queries/text/text_rules_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/env.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

constexpr std::string_view kTarget = "vossik_daemon::local_index";

// The lines of a file's text, split at LF with a CR before it dropped, found
// in one pass: a page's rows in one large file each looked their line up
// from the start of the text again.
class Lines {
 public:
  // The lines of `content`, its line feeds found here.
  void reset(std::string_view content) {
    content_ = content;
    starts_.clear();
    starts_.push_back(0);
    for (std::size_t at = content.find('\n'); at != std::string_view::npos; at = content.find('\n', at + 1))
      starts_.push_back(at + 1);
  }
  // The lines of `content` whose line feeds the caller found: `starts`
  // holds 0 and the place after each of them.
  void reset(std::string_view content, std::vector<std::size_t>&& starts) {
    content_ = content;
    starts_ = std::move(starts);
  }
  // Line `number` (1-based; 0 taken as 1).
  std::optional<std::string_view> line(std::uint32_t number) const {
    if (number == 0) number = 1;
    if (number > starts_.size()) return std::nullopt;
    const std::size_t start = starts_[number - 1];
    if (number == starts_.size()) {
      if (start == content_.size() && start > 0) return std::nullopt;  // no line after a final line feed
      return content_.substr(start);
    }
    std::string_view line = content_.substr(start, starts_[number] - 1 - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  // Hands the starts' storage back for the next text.
  std::vector<std::size_t> take_starts() { return std::move(starts_); }

 private:
  std::string_view content_;
  std::vector<std::size_t> starts_;  // where each line starts
};

// Where the indexed text of a file is stored, for reading its start alone.
constexpr const char* kStoredTextTable = "files_fts_content";
constexpr const char* kStoredTextColumn = "c1";
constexpr int kStoredTextChunk = 64 * 1024;

// Reads the starts of the stored texts of one page's files: one blob handle
// moved from row to row (opening one compiles a statement each time) and
// one buffer that only grows, so a file's bytes are copied once and never
// zeroed first. The line feeds are found while reading, and the read stops
// at the one that ends the last line asked: a page of 50 references read
// each text's start four times over (zeroed, copied, counted, split).
class StoredTextReader {
 public:
  explicit StoredTextReader(sqlite3* db) : db_(db) {}
  StoredTextReader(const StoredTextReader&) = delete;
  StoredTextReader& operator=(const StoredTextReader&) = delete;
  ~StoredTextReader() { close(); }

  // The start of the indexed text of file `rowid`, up to and including the
  // line feed that ends line `last_line` (or all of it when it has fewer
  // lines), with `starts` holding 0 and the place after each line feed in
  // it: enough for `Lines` to give every line up to `last_line` exactly as
  // it gives it from the whole text. None when the stored value cannot be
  // opened that way; the caller then reads it whole. The text lives until
  // the next read.
  std::optional<std::string_view> through_line(std::int64_t rowid, std::uint32_t last_line,
                                               std::vector<std::size_t>& starts) {
    if (!open(rowid)) return std::nullopt;
    const int size = sqlite3_blob_bytes(blob_);
    const std::uint32_t needed = std::max<std::uint32_t>(last_line, 1);
    starts.clear();
    starts.push_back(0);
    std::size_t used = 0;
    std::uint32_t feeds = 0;
    int offset = 0;
    while (offset < size && feeds < needed) {
      const int n = std::min(kStoredTextChunk, size - offset);
      if (buffer_.size() < used + static_cast<std::size_t>(n))
        buffer_.resize(std::max(used + static_cast<std::size_t>(n), 2 * buffer_.size()));
      if (sqlite3_blob_read(blob_, buffer_.data() + used, n, offset) != SQLITE_OK) return std::nullopt;
      const char* const base = buffer_.data();
      const char* at = base + used;
      const char* const end = at + n;
      used += static_cast<std::size_t>(n);
      offset += n;
      // Past the line feed that ends `needed` the text is cut: a chunk may
      // end inside a later character.
      while (feeds < needed) {
        const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (feed == nullptr) break;
        ++feeds;
        at = feed + 1;
        starts.push_back(static_cast<std::size_t>(at - base));
        if (feeds == needed) used = static_cast<std::size_t>(at - base);
      }
    }
    return std::string_view(buffer_.data(), used);
  }

 private:
  bool open(std::int64_t rowid) {
    // A handle whose move failed is spent; a fresh one is tried, as for the
    // first row.
    if (blob_ != nullptr && sqlite3_blob_reopen(blob_, rowid) == SQLITE_OK) return true;
    close();
    if (sqlite3_blob_open(db_, "main", kStoredTextTable, kStoredTextColumn, rowid, 0, &blob_) == SQLITE_OK)
      return true;
    close();
    return false;
  }
  void close() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }

  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
  std::string buffer_;
};

// The indexed text of `path`, whole; an error when the file or its text row
// is missing.
Result<std::string> stored_text(indexer::db::Connection& conn, const std::string& path) {
  return sql::query_row(conn, "SELECT content FROM files_fts\nJOIN files ON files.id = files_fts.rowid\n"
                              "WHERE files.path = ?1",
                        std::vector<sql::Value>{path}, [](const sql::Stmt& s) { return s.text(0); });
}

// The lines of the indexed text of `path` far enough for line `last_line`
// into `lines`: only its start when the stored value can be read in parts
// (kept by `reader`), else whole (kept in `whole`); an error when the text
// cannot be read.
Status stored_lines(indexer::db::Connection& conn, StoredTextReader& reader, const std::string& path,
                    std::uint32_t last_line, Lines& lines, std::string& whole) {
  // Read in parts only what the whole read would accept: a text value, and
  // the part read valid UTF-8.
  auto id = sql::Stmt::prepare(conn, "SELECT f.id, typeof(t.c1) = 'text' FROM files f JOIN files_fts_content t "
                                            "ON t.id = f.id WHERE f.path = ?1");
  if (id.ok() && id->bind_values(path).ok()) {
    auto row = id->step();
    if (row.ok() && *row && id->column_class(0) == sql::ColumnClass::Integer) {
      auto rowid = id->i64(0);
      auto is_text = id->boolean(1);
      if (rowid.ok() && is_text.ok() && *is_text) {
        std::vector<std::size_t> starts = lines.take_starts();
        auto text = reader.through_line(*rowid, last_line, starts);
        if (text && platform::is_valid_utf8(*text)) {
          lines.reset(*text, std::move(starts));
          return {};
        }
      }
    }
  }
  VOSSIK_TRY_ASSIGN(whole, stored_text(conn, path));
  lines.reset(whole);
  return {};
}

// The snippet of `line`: trimmed, cut after REF_SNIPPET_MAX_CHARS code
// points; none for a blank line.
std::optional<std::string> snippet_of(std::string_view line) {
  std::string_view trimmed = platform::trim_unicode_whitespace(line);
  if (trimmed.empty()) return std::nullopt;
  std::size_t i = 0, chars = 0;
  while (i < trimmed.size() && chars < REF_SNIPPET_MAX_CHARS) {
    core::unicode::next_code_point(trimmed, i);
    ++chars;
  }
  return i < trimmed.size() ? std::string(trimmed.substr(0, i)) + "\u2026" : std::string(trimmed);
}

}  // namespace

std::string ref_kind_filter_for(const std::optional<std::string>& parent_kind) {
  if (is_type_kind(parent_kind ? std::optional<std::string_view>(*parent_kind) : std::nullopt)) {
    return "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'method_call' OR (r.kind = 'call' AND "
           "r.qualifier IS NOT NULL AND ('.' || REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(     "
           "r.qualifier, '::', '.'), '/', '.'), CHAR(92), '.'), '{', '.'), '}', '.'), ',', '.'), ' ', '.') || '.') LIKE "
           "'%.' || ?4 || '.%'))";
  }
  return "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'call')";
}

Result<RefCounts> count_ref_totals(indexer::db::Connection& conn, const std::string& condition,
                                   const std::vector<sql::Value>& values, bool exclude_tests) {
  return sql::query_row(
      conn,
      "SELECT COALESCE(SUM((r.roles & 32) = 0), 0),\nCOALESCE(SUM((r.roles & 32) = 0 AND r.target_id IS NOT NULL), 0),\n"
      "COALESCE(SUM((r.roles & 32) != 0), 0),\nCOALESCE(SUM((r.roles & 32) != 0 AND r.target_id IS NOT NULL), 0)\n"
      "FROM refs r\nJOIN files f ON r.file_id = f.id\nWHERE " +
          condition,
      values, [&](const sql::Stmt& st) -> Result<RefCounts> {
        std::uint64_t c[4];
        for (int k = 0; k < 4; ++k) {
          VOSSIK_TRY_ASSIGN(std::int64_t v, st.i64(k));
          c[k] = static_cast<std::uint64_t>(v);
        }
        return ref_counts_from_tallies(c, exclude_tests);
      });
}

RefCounts ref_counts_from_tallies(const std::uint64_t (&tallies)[4], bool exclude_tests) {
  RefCounts counts;
  if (exclude_tests) {
    counts.visible_total = tallies[0];
    counts.visible_resolved = tallies[1];
    counts.excluded_total = tallies[2];
    counts.excluded_resolved = tallies[3];
    counts.excluded_name_fallback = tallies[2] - tallies[3];
  } else {
    counts.visible_total = tallies[0] + tallies[2];
    counts.visible_resolved = tallies[1] + tallies[3];
    counts.excluded_total = 0;
    counts.excluded_resolved = 0;
    counts.excluded_name_fallback = 0;
  }
  return counts;
}

Result<ComponentNames> load_extraction_component_names(indexer::db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(std::int64_t tables,
                    sql::query_row(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?1, ?2)",
                                   std::vector<sql::Value>{"extraction_components", "plugin_packages"},
                                   [](const sql::Stmt& s) { return s.i64(0); }));
  ComponentNames names;
  if (tables != 2) return names;
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT ec.id, p.package_key || '/' || ec.component\n"
                                                            "FROM extraction_components ec\n"
                                                            "JOIN plugin_packages p ON p.id = ec.package_id"));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return names;
    VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
    VOSSIK_TRY_ASSIGN(std::string name, st.text(1));
    names[id] = std::move(name);
  }
}

std::optional<std::string> resolved_by_name(std::int64_t code) {
  const std::optional<std::string_view> name = indexer::resolve::resolved_by_name(code);
  if (!name) return std::nullopt;
  return std::string(*name);
}

Result<RefColumns> read_ref_columns(const sql::Stmt& st) {
  RefColumns c;
  VOSSIK_TRY_ASSIGN(c.file, st.text(0));
  std::uint32_t* positions[] = {&c.line, &c.col, &c.end_line, &c.end_col};
  for (int k = 0; k < 4; ++k) {
    VOSSIK_TRY_ASSIGN(std::int64_t v, st.i64(1 + k));
    *positions[k] = static_cast<std::uint32_t>(v);
  }
  VOSSIK_TRY_ASSIGN(c.kind, st.text(5));
  VOSSIK_TRY_ASSIGN(c.name, st.text(6));
  VOSSIK_TRY_ASSIGN(c.target_id, st.opt_i64(7));
  VOSSIK_TRY_ASSIGN(c.roles, st.i64(8));
  VOSSIK_TRY_ASSIGN(c.qualifier, st.opt_text(9));
  VOSSIK_TRY_ASSIGN(c.tier, st.opt_i64(10));
  VOSSIK_TRY_ASSIGN(c.influence, st.opt_i64(11));
  if (c.influence && *c.influence >= 0 && *c.influence <= 2) {
    VOSSIK_TRY_ASSIGN(c.component, st.opt_i64(12));
  }
  return c;
}

RefRow ref_row_from_columns(RefColumns c, const ComponentNames& components, std::string_view unresolved_word) {
  RefRow row;
  row.file = std::move(c.file);
  row.line = c.line;
  row.col = c.col;
  row.end_line = c.end_line;
  row.end_col = c.end_col;
  row.kind = std::move(c.kind);
  row.name = std::move(c.name);
  row.target_id = c.target_id;
  row.resolution = row.target_id ? "resolved" : std::string(unresolved_word);
  row.roles = static_cast<std::uint32_t>(c.roles & 0xFFFF);
  row.in_test = (c.roles & kRoleTest) != 0;
  if (c.roles & kRoleNameAsserted) row.name_asserted = true;
  row.qualifier = std::move(c.qualifier);
  if (c.tier) row.resolved_by = resolved_by_name(*c.tier);
  if (c.influence && *c.influence >= 0 && *c.influence <= 2) {
    static constexpr const char* kClasses[] = {"builtin_only", "dynamic_endpoint", "dynamic_influenced"};
    RefInfluence block{kClasses[*c.influence], std::nullopt};
    if (c.component && !components.empty()) {
      if (auto it = components.find(*c.component); it != components.end()) block.component = it->second;
    }
    row.influence = std::move(block);
  }
  return row;
}

Result<RefRow> ref_row_from_sql(const sql::Stmt& st, const ComponentNames& components,
                                std::string_view unresolved_word) {
  VOSSIK_TRY_ASSIGN(RefColumns columns, read_ref_columns(st));
  return ref_row_from_columns(std::move(columns), components, unresolved_word);
}

Result<std::vector<RefRow>> collect_ref_rows(sql::Stmt& st, const ComponentNames& components,
                                             std::string_view unresolved_word) {
  std::vector<RefRow> rows;
  rows.reserve(4);
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) return rows;
    VOSSIK_TRY_ASSIGN(RefRow row, ref_row_from_sql(st, components, unresolved_word));
    rows.push_back(std::move(row));
  }
}

std::string padded_marks(std::vector<sql::Value>& ids, std::size_t most) {
  sql::pad_in_list(ids, most);
  return sql::numbered_marks(ids.size());
}

std::optional<std::unordered_map<std::int64_t, std::string>> file_paths(indexer::db::Connection& conn,
                                                                        const std::vector<std::int64_t>& file_ids) {
  std::unordered_map<std::int64_t, std::string> paths;
  constexpr std::size_t kChunk = 500;
  for (std::size_t from = 0; from < file_ids.size(); from += kChunk) {
    const std::size_t to = std::min(file_ids.size(), from + kChunk);
    std::vector<sql::Value> ids(file_ids.begin() + static_cast<std::ptrdiff_t>(from),
                                file_ids.begin() + static_cast<std::ptrdiff_t>(to));
    const std::string marks = padded_marks(ids, kChunk);
    auto read = sql::prepare_bound(conn, "SELECT id, path FROM files WHERE id IN (" + marks + ")", ids);
    if (!read.ok()) return std::nullopt;
    for (;;) {
      auto more = read->step();
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      auto id = read->i64(0);
      auto path = read->text(1);
      if (!id.ok() || !path.ok()) return std::nullopt;
      paths.emplace(*id, std::move(path).value());
    }
  }
  if (paths.size() != file_ids.size()) return std::nullopt;
  return paths;
}

void attach_ref_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows) {
  // Each file's text is read once, and only as far as its last snippet
  // line; the rows are taken file by file, so one buffer serves them all.
  std::unordered_map<std::string_view, std::size_t> file_at;
  struct File {
    std::uint32_t last_line = 0;
    std::vector<std::size_t> rows;
  };
  std::vector<File> files;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto [it, fresh] = file_at.try_emplace(rows[k].file, files.size());
    if (fresh) files.emplace_back();
    File& f = files[it->second];
    f.last_line = std::max(f.last_line, rows[k].line);
    f.rows.push_back(k);
  }
  StoredTextReader reader(conn.raw());
  Lines lines;
  std::string whole;
  for (const File& f : files) {
    const std::string& path = rows[f.rows.front()].file;
    const Status read = stored_lines(conn, reader, path, f.last_line, lines, whole);
    if (!read.ok())
      VOSSIK_DEBUG(kTarget, "snippet content unavailable", log::field("path", path), log::field("error", read.error()));
    for (const std::size_t k : f.rows) {
      RefRow& row = rows[k];
      row.snippet.reset();
      if (!read.ok()) continue;
      if (auto line = lines.line(row.line)) row.snippet = snippet_of(*line);
    }
  }
}

}  // namespace vossik::daemon
