/*
 * Ranks symbols for several listings by a chain of criteria in which the first difference decides.
 * The outer functions return true when a belongs before b, as `std::sort` expects of a comparator.
 * Rows are compared step by step with -1, 0 or 1, where 0 falls through to the next step;
 * candidates known only by id get a tuple or pair key built from lookup tables, with fallback
 * values for ids not found there.
 */
#include "encoding/rows/result_orderings_internal.hpp"

#include <limits>
#include <tuple>

#include "vossik/daemon/text_routines.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::mcp_server {

namespace {

// -1, 0 or 1 for a before, equal to, after b.
template <class T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// true first.
int first_when(bool a, bool b) { return a == b ? 0 : (a ? -1 : 1); }

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::ascii_lower(a) == platform::ascii_lower(b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

// An unset visibility and any unlisted word share the last rank.
int visibility_rank(const std::optional<std::string>& visibility) {
  if (!visibility) return 2;
  if (*visibility == "exported") return 0;
  if (*visibility == "module") return 1;
  return 2;
}

// Unset, zero and negative counts all become 0; a bare cast would turn -1 into the largest count
// and rank it first.
std::uint64_t references(const std::optional<std::int64_t>& ref_count) {
  return ref_count && *ref_count > 0 ? static_cast<std::uint64_t>(*ref_count) : 0;
}

int search_hit_order(const FanOutSymbolRow& x, const FanOutSymbolRow& y, std::string_view query) {
  const daemon::SymbolRow& a = x.row;
  const daemon::SymbolRow& b = y.row;
  if (int c = first_when(equals_ci(a.name, query), equals_ci(b.name, query))) return c;
  const bool a_import = a.kind == "import";
  const bool b_import = b.kind == "import";
  // Imports join the front group whatever their name. Within that group they fall behind other
  // kinds further down, unless an exact name or the start column has already decided.
  const bool a_front = a_import || starts_with_ci(a.name, query);
  const bool b_front = b_import || starts_with_ci(b.name, query);
  if (int c = first_when(a_front, b_front)) return c;
  // Both flags are equal by now. Outside the front group, the name that splits into fewer tokens
  // wins, so two tokens rank before three.
  if (!a_front && !b_front) {
    if (int c = compare(daemon::split_name_tokens(a.name).size(), daemon::split_name_tokens(b.name).size())) return c;
  }
  if (int c = first_when(a.start_col <= 200, b.start_col <= 200)) return c;
  if (int c = first_when(!a_import, !b_import)) return c;
  // The arguments are swapped to put larger counts first: with 10 for a and 3 for b, comparing 3
  // to 10 gives -1 and a leads.
  if (int c = compare(references(b.ref_count), references(a.ref_count))) return c;
  if (int c = compare(a.path.size(), b.path.size())) return c;
  if (int c = compare(platform::ascii_lower(a.name), platform::ascii_lower(b.name))) return c;
  if (int c = compare(a.kind, b.kind)) return c;
  // Rows without an id come first here, whereas `rank_path_symbols` puts them last among otherwise
  // equal rows.
  if (int c = first_when(!a.id.has_value(), !b.id.has_value())) return c;
  if (a.id && b.id) {
    if (int c = compare(*a.id, *b.id)) return c;
  }
  // Reached when the ids are equal or both missing, so rows alike in all else are ordered by
  // project.
  return compare(x.project, y.project);
}

}  // namespace

bool rank_search_hits(const FanOutSymbolRow& a, const FanOutSymbolRow& b, std::string_view query) {
  return search_hit_order(a, b, query) < 0;
}

bool rank_path_symbols(const daemon::SymbolRow& a, const daemon::SymbolRow& b, const SymbolTable& table) {
  // A row without an id cannot be looked up and counts as not a test.
  const bool a_test = a.id && is_test_symbol(*a.id, table);
  const bool b_test = b.id && is_test_symbol(*b.id, table);
  if (int c = first_when(!a_test, !b_test)) return c < 0;
  if (int c = compare(kind_category(a.kind), kind_category(b.kind))) return c < 0;
  if (int c = compare(visibility_rank(a.visibility), visibility_rank(b.visibility))) return c < 0;
  if (int c = compare(references(b.ref_count), references(a.ref_count))) return c < 0;
  if (int c = compare(a.start_line, b.start_line)) return c < 0;
  const std::int64_t a_id = a.id.value_or(std::numeric_limits<std::int64_t>::max());
  const std::int64_t b_id = b.id.value_or(std::numeric_limits<std::int64_t>::max());
  return a_id < b_id;
}

bool rank_context_candidates(std::int64_t a, std::int64_t b, const CandidateKeys& keys) {
  auto key = [&](std::int64_t id) {
    auto p = keys.priority.find(id);
    const int priority = p == keys.priority.end() ? 255 : p->second;
    auto s = keys.symbols.find(id);
    const daemon::SymbolRow* row = s == keys.symbols.end() ? nullptr : &s->second;
    // An id missing from the table counts as not a test, so at equal priority it ranks before
    // known test symbols, though its category of 255 puts it behind known non-test rows with a
    // lower category.
    const bool test = row && is_test_symbol(id, keys.symbols);
    const int category = row ? static_cast<int>(kind_category(row->kind)) : 255;
    const int visibility = row ? visibility_rank(row->visibility) : 2;
    auto w = keys.weight.find(id);
    const std::uint64_t weight = w == keys.weight.end() ? 0 : w->second;
    const std::string path = row ? row->path : std::string();
    const std::uint32_t line = row ? row->start_line : std::numeric_limits<std::uint32_t>::max();
    // Subtracting from the maximum makes heavier candidates sort first in an ascending tuple:
    // weight 5 gives a smaller key than weight 2. The id at the end keeps two different candidates
    // from comparing equal.
    return std::make_tuple(priority, test, category, visibility, std::numeric_limits<std::uint64_t>::max() - weight,
                           path, line, id);
  };
  return key(a) < key(b);
}

bool order_file_symbols(std::int64_t a, std::int64_t b,
                        const std::unordered_map<std::int64_t, FileSymbolRecord>& records) {
  auto key = [&](std::int64_t id) {
    auto r = records.find(id);
    // Ids without a record sort last. The id is not part of the key, so two such ids, or two
    // symbols with the same line and name, compare as equivalent.
    if (r == records.end()) return std::make_pair(std::numeric_limits<std::uint32_t>::max(), std::string());
    return std::make_pair(r->second.first_line, r->second.name);
  };
  return key(a) < key(b);
}

}  // namespace vossik::mcp_server
