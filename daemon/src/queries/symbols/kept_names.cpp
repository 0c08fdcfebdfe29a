#include "queries/symbols/kept_names_internal.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::daemon {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// SQLite's length() of a text: the characters before its first NUL, each
// byte that does not continue a UTF-8 sequence counted as one.
std::uint32_t sqlite_chars(std::string_view text) {
  std::uint32_t n = 0;
  for (char c : text) {
    if (c == '\0') break;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct View {
  const NameList& list;
  std::string_view name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : list.ends[i - 1];
    return std::string_view(list.bytes).substr(begin, list.ends[i] - begin);
  }
  std::string_view folded_name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : list.ends[i - 1];
    return std::string_view(list.folded).substr(begin, list.ends[i] - begin);
  }
};

}  // namespace

bool list_answers(const std::string& query) {
  return query.find('\0') == std::string::npos && platform::is_valid_utf8(query);
}

std::vector<std::string> similar_names_in(const NameList& list, const std::string& query, std::uint64_t n) {
  // The statement's three patterns: the query as a prefix, the query inside,
  // the query's first three characters as a prefix.
  std::size_t cut = 0;
  for (int k = 0; k < 3 && cut < query.size(); ++k) core::unicode::next_code_point(query, cut);
  const std::string whole = folded(query);
  const std::string head = folded(std::string_view(query).substr(0, cut));
  struct Hit {
    int rank;
    std::uint32_t chars;
    std::size_t index;
  };
  std::vector<Hit> hits;
  const View view{list};
  for (std::size_t i = 0; i < list.ends.size(); ++i) {
    const std::string_view name = view.folded_name(i);
    int rank = 2;
    if (name.starts_with(whole)) {
      rank = 0;
    } else if (name.find(whole) != std::string_view::npos) {
      rank = 1;
    } else if (!name.starts_with(head)) {
      continue;
    }
    hits.push_back(Hit{rank, list.chars[i], i});
  }
  // The list is in BINARY order, so the index orders equal ranks and lengths
  // by name as the statement's last key does.
  const auto less = [](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.chars != b.chars) return a.chars < b.chars;
    return a.index < b.index;
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), less);
  std::vector<std::string> out;
  out.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) out.emplace_back(view.name(hits[k].index));
  return out;
}

std::vector<std::string> names_holding_words(const NameList& list, const std::vector<std::string>& words) {
  std::vector<std::string> needles;
  for (const auto& w : words) needles.push_back(folded(w));
  std::vector<std::string> out;
  const View view{list};
  for (std::size_t i = 0; i < list.ends.size(); ++i) {
    const std::string_view name = view.folded_name(i);
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& w) { return name.find(w) != std::string_view::npos; }))
      out.emplace_back(view.name(i));
  }
  return out;
}

std::shared_ptr<const NameList> KeptNames::of(const SnapshotKey& key) const {
  std::lock_guard lock(mu_);
  if (list_ && outline_holds(list_->key, key)) return list_;
  return nullptr;
}

bool KeptNames::stale(const SnapshotKey& key) const {
  std::lock_guard lock(mu_);
  return !list_ || !outline_holds(list_->key, key);
}

Status KeptNames::read(indexer::db::Connection& conn, const std::atomic<bool>& stop) {
  const GenerationScope scope = read_generation_scope(conn);
  const std::optional<SnapshotKey> key = snapshot_key(conn, scope, 0);
  if (!key || scope.scoped) return {};
  auto list = std::make_shared<NameList>();
  list->key = *key;
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT name FROM symbols INDEXED BY idx_symbols_name ORDER BY name"));
  std::string last;
  bool any = false;
  for (std::uint64_t row = 0;; ++row) {
    if ((row & 0xFFFF) == 0 && stop.load()) return {};
    VOSSIK_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    VOSSIK_TRY_ASSIGN(std::string name, st.text(0));
    if (any && name == last) continue;
    // A name that is not UTF-8 is matched by LIKE character by character in
    // ways a byte search does not follow: such an index keeps no list.
    if (!platform::is_valid_utf8(name)) return {};
    list->bytes += name;
    list->ends.push_back(static_cast<std::uint32_t>(list->bytes.size()));
    list->chars.push_back(sqlite_chars(name));
    last = std::move(name);
    any = true;
  }
  if (list->bytes.size() > UINT32_MAX / 2) return {};
  list->folded = folded(list->bytes);
  std::lock_guard lock(mu_);
  list_ = std::move(list);
  return {};
}

}  // namespace vossik::daemon
