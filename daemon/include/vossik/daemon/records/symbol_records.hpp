// Result records of the symbol, file, import and text queries. Member order
// is the wire order; `std::optional` marks a value that may be absent (the
// serializer decides per member whether absence is null or no member).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vossik::daemon {

struct SymbolRow {
  std::optional<std::int64_t> id;  // absent for a row that stands for an import statement
  std::string name;
  std::string kind;
  std::string lang;
  std::string path;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  std::optional<std::string> signature;
  std::optional<std::string> doc;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> container_name;
  std::optional<std::string> qualified_name;
  std::optional<std::string> visibility;
  std::optional<std::string> module;
  std::optional<std::int64_t> ref_count;
  std::optional<std::uint64_t> name_fallback_count;
  std::optional<std::string> name_fallback_unmeasured;
  std::optional<std::uint64_t> name_fallback_shape_excluded;
  std::optional<std::string> stable_handle;
};

struct SymbolPage {
  std::vector<SymbolRow> rows;
  std::uint64_t total = 0;
};

struct RankedSymbol {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  std::optional<std::string> signature;
  std::optional<std::string> qualified_name;
  double score = 0;
};

struct FileRow {
  std::int64_t id = 0;
  std::string path;
  std::string lang;
  std::int64_t size = 0;
};

struct FileListRow {
  std::string path;
  std::string lang;
  std::string kind;
  std::int64_t symbols = 0;
};

struct FileListPage {
  std::vector<FileListRow> rows;
  std::uint64_t total = 0;
};

struct ImportRow {
  std::string file;
  std::string module;
  std::optional<std::string> alias;
  std::uint32_t line = 0;
};

struct ImportPage {
  std::vector<ImportRow> rows;
  std::uint64_t total = 0;
};

struct TokenTierServed {
  std::string matched_by;
  std::uint64_t names = 0;
};
struct TokenTierRefused {
  std::string matched_by;
  std::string bound;
  std::uint64_t matched = 0;
  std::uint64_t cap = 0;
};
using TokenTier = std::variant<TokenTierServed, TokenTierRefused>;

struct SymbolSearch {
  std::vector<SymbolRow> rows;
  std::uint64_t total = 0;
  std::optional<TokenTier> tier;
};

struct ScopeAmbiguity {
  std::uint64_t dropped_importers = 0;
  std::vector<std::string> ambiguous_keys;
  std::vector<std::string> declaring_package_roots;
  std::uint64_t declaring_files = 0;
};

// `importers_of_file`: the page, and the census that `scope_disclosure`
// asks for.
struct ImportersReply {
  std::vector<ImportRow> rows;
  std::uint64_t total = 0;
  std::optional<ScopeAmbiguity> scope_ambiguity;
  bool scope_unmeasured = false;
};

struct SymbolName {
  std::string name;
  std::string kind;
  std::int64_t start_line = 0;
};

struct SymbolNames {
  bool file_found = false;
  bool parse_error = false;
  std::vector<SymbolName> names;
};

struct FileClaim {
  std::optional<std::int64_t> active_generation;
  bool claimed_by_active = false;
  bool claimed_by_pending = false;
};

struct FactsAccepted {};
struct FactsRefused {
  std::string detail;
};
struct FactsUnrecognised {};
using FactsState = std::variant<FactsAccepted, FactsRefused, FactsUnrecognised>;

struct OverlapSymbol {
  SymbolRow symbol;
  std::uint64_t direct_callers = 0;
  std::optional<std::string> direct_callers_unmeasured;
};

struct FileOverlap {
  bool file_found = false;
  std::int64_t mtime_ns = 0;
  bool is_code = false;
  std::optional<std::vector<std::uint8_t>> content_hash;
  std::optional<FileClaim> claim;
  std::optional<std::vector<std::string>> extraction_diagnostics;
  std::optional<FactsState> facts;
  std::vector<OverlapSymbol> symbols;
};

struct MatchLine {
  std::uint32_t line = 0;
  std::string text;
  bool text_truncated = false;
};

struct EnclosingSymbol {
  std::string name;
  std::string kind;
  std::uint32_t start_line = 0;
};

struct MatchEnclosure {
  std::uint32_t line = 0;
  std::optional<EnclosingSymbol> symbol;
};

struct FileMatches {
  std::uint64_t count = 0;
  std::vector<std::uint32_t> lines;
  bool lines_truncated = false;
  std::optional<std::vector<MatchLine>> line_text;
  std::optional<std::string> line_text_unavailable;
  std::optional<std::vector<MatchEnclosure>> enclosing;
  std::optional<std::string> enclosing_unavailable;
};

struct TextHit {
  std::string path;
  std::string lang;
  std::string kind;
  std::uint32_t line = 0;
  std::string snippet;
  std::optional<FileMatches> matches_in_file;
  std::optional<std::string> matches_in_file_unmeasured;
  std::optional<std::uint32_t> snippet_line;
};

struct TextHitPage {
  std::vector<TextHit> rows;
  std::uint64_t total = 0;
};

// One entry of `top_referenced_symbols`.
struct ReferencedSymbol {
  std::string name;
  std::string kind;
  std::uint64_t ref_count = 0;
};

}  // namespace vossik::daemon
