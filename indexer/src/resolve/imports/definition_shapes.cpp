/*
 * Narrows the files that define one name to those an importer should see when copies of a tree lie
 * side by side. Paths alone decide most drops, but where the importer itself is a candidate's
 * counterpart, the two definitions are compared by shape: the symbol's kind and the names of its
 * containers. The definers are held as parallel columns in ascending file order, which both the
 * lookups here and the drops worked out from the paths rely on.
 */
#include "resolve/imports/definition_shapes_internal.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/pass/pass_internal.hpp"

namespace vossik::indexer::resolve {

db::IndexResult<DefinitionShapes> DefinitionShapes::open(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(db::Statement symbol_of, conn.prepare("SELECT kind, name, parent_id FROM symbols WHERE id = ?1"));
  return DefinitionShapes(std::move(symbol_of));
}

// A method in `Foo` in `ns` gives kind, `Foo`, `ns`, each closed by a zero byte so that `ab`,`c`
// and `a`,`bc` differ. The symbol's own name is left out. The result points into `shapes_`, so
// entries must stay put while others are added: `alike` holds two at once.
db::IndexResult<const std::string*> DefinitionShapes::shape(std::int64_t sid) {
  auto [it, fresh] = shapes_.try_emplace(sid);
  if (!fresh) return &it->second;
  std::optional<std::int64_t> at = sid;
  // A container chain longer than this is cut (no grammar nests so deep in
  // practice); both twins are cut alike.
  for (int depth = 0; at && depth < 64; ++depth) {
    VOSSIK_TRY(symbol_of_.bind_all(*at));
    VOSSIK_TRY_ASSIGN(bool row, symbol_of_.step());
    if (!row) {
      symbol_of_.reset();
      break;
    }
    it->second += depth == 0 ? symbol_of_.column_text(0) : symbol_of_.column_text(1);
    it->second.push_back('\0');
    // Read before the reset, which ends access to the row.
    at = symbol_of_.column_optional_int64(2);
    symbol_of_.reset();
  }
  return &it->second;
}

// An empty shape means the symbol has no row; two such symbols do not count as alike.
db::IndexResult<bool> DefinitionShapes::alike(std::int64_t a, std::int64_t b) {
  VOSSIK_TRY_ASSIGN(const std::string* first, shape(a));
  VOSSIK_TRY_ASSIGN(const std::string* second, shape(b));
  return !first->empty() && *first == *second;
}

// `7 100 3 40 7 90` becomes files 3, 7 with counts 1, 2 and sids 40, 90. Reading stops at the
// first thing that is no number, and a file without its sid is left out.
DefinerFiles DefinerFiles::from_pairs(std::string_view pairs) {
  std::vector<std::pair<std::int64_t, std::int64_t>> found;
  const char* at = pairs.data();
  const char* const end = at + pairs.size();
  for (;;) {
    while (at < end && *at == ' ') ++at;
    std::int64_t file = 0, sid = 0;
    auto read = std::from_chars(at, end, file);
    if (read.ec != std::errc()) break;
    at = read.ptr;
    while (at < end && *at == ' ') ++at;
    read = std::from_chars(at, end, sid);
    if (read.ec != std::errc()) break;
    at = read.ptr;
    found.emplace_back(file, sid);
  }
  std::sort(found.begin(), found.end());
  DefinerFiles list;
  for (const auto& [file, sid] : found) list.add(file, 1, sid);
  return list;
}

// Files must arrive in ascending order, since only the last entry is merged. The first sid stays,
// so it stands for the file's definition only where the count is 1.
void DefinerFiles::add(std::int64_t file, std::int64_t n, std::int64_t sid) {
  if (!files.empty() && files.back() == file) {
    defs.back() += n;
    return;
  }
  files.push_back(file);
  defs.push_back(n);
  sids.push_back(sid);
}

std::size_t DefinerFiles::place(std::int64_t file) const {
  const auto it = std::lower_bound(files.begin(), files.end(), file);
  return it != files.end() && *it == file ? static_cast<std::size_t>(it - files.begin()) : files.size();
}

std::optional<std::int64_t> DefinerFiles::only(const std::vector<std::int64_t>& kept) const {
  if (kept.size() != 1) return std::nullopt;
  const std::size_t at = place(kept.front());
  if (at == files.size() || defs[at] != 1) return std::nullopt;
  return sids[at];
}

db::IndexStatus keep_own_definers(const CopyPreference& copies, const CopyPreference::DirectoryDrops& drops,
                                  std::int64_t file, const DefinerFiles& list, DefinitionShapes& shapes,
                                  std::vector<std::int64_t>& kept) {
  // The callback can only answer yes or no, so a failed read keeps the twin and is reported after
  // the drops are done.
  db::IndexStatus read;
  copies.keep_own_copies(file, drops, kept, [&](std::size_t twin) {
    const std::size_t own = list.place(file);
    // `twin` indexes the list the drops were made from, so `list` must be that same one. With
    // several definitions on either side there is no single pair to compare, and the twin stays.
    if (own == list.files.size() || list.defs[own] != 1 || list.defs[twin] != 1) return false;
    auto alike = shapes.alike(list.sids[own], list.sids[twin]);
    if (alike.ok()) return *alike;
    read = std::move(alike).error();
    return false;
  });
  return read;
}

// False means `kept` is the whole list and no drops were worked out; true does not promise that a
// file went.
db::IndexResult<bool> DefinerCopies::keep_own(std::int64_t file, const std::unordered_set<std::string>& named,
                                              const DefinerFiles& list, std::vector<std::int64_t>& kept) {
  kept = list.files;
  if (list.files.size() < 2) return false;
  if (copies_ == nullptr) {
    VOSSIK_TRY_ASSIGN(copies_, code_file_copies(pass_, read_here_));
    VOSSIK_TRY_ASSIGN(DefinitionShapes opened, DefinitionShapes::open(pass_.conn));
    shapes_.emplace(std::move(opened));
  }
  if (!copies_->may_hold_twins(list.files)) return false;
  const CopyPreference::DirectoryDrops drops =
      copies_->directory_drops(copies_->directory_of(file), named, list.files, CopyPreference::ListOf::kDefiners);
  VOSSIK_TRY(keep_own_definers(*copies_, drops, file, list, *shapes_, kept));
  return true;
}

}  // namespace vossik::indexer::resolve
