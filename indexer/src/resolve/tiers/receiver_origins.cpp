// The receiver origins of the receiver tier: for each bound receiver type of
// a calling file, the files where that type may be defined as seen from
// there (the file itself, what its imports lead to, the packages its imports
// and qualified references name), narrowed by the Python import origins.
#include <algorithm>
#include <compare>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/chunked_insert_internal.hpp"
#include "resolve/control/budget_internal.hpp"
#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/tiers/receiver_origins_internal.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::indexer::resolve {

PackageFiles::PackageFiles(std::unordered_map<std::string, FileList> by_tail) : by_tail_(std::move(by_tail)) {
  std::set<std::size_t> lengths;
  for (const auto& entry : by_tail_) lengths.insert(entry.first.size());
  lengths_.assign(lengths.begin(), lengths.end());
}

const PackageFiles::FileList& PackageFiles::in(const std::string& dotted) {
  if (auto it = memo_.find(dotted); it != memo_.end()) return it->second;
  std::set<std::int64_t> files;
  const std::string_view text(dotted);
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    for (std::size_t length : lengths_) {
      if (length > dot) break;
      auto it = by_tail_.find(std::string(text.substr(dot - length, length)));
      if (it != by_tail_.end()) files.insert(it->second.begin(), it->second.end());
    }
  }
  return memo_.emplace(dotted, FileList(files.begin(), files.end())).first->second;
}

namespace {

// Each bound file's imports counted through the file index: grouped over
// the whole table first, the estimate read every import row of the project
// (194,000 on the mixed corpus, 40 ms) in every pass with a typed receiver,
// whatever its scope. A file without imports adds nothing either way.
constexpr std::string_view kOriginEstimateSql =
    "SELECT COALESCE(SUM(s.s_n * (SELECT COUNT(*) FROM imports i WHERE i.file_id = s.file_id)), 0) FROM\n"
    "  (SELECT file_id, COUNT(DISTINCT ty) AS s_n FROM temp.recv_bound WHERE ty IS NOT NULL GROUP BY file_id) s";

using FileList = std::vector<std::int64_t>;

// One origin row, with the type as its index in the sorted list of types
// and each file as its place among the files a row can name (`FileRanks`):
// 12 bytes instead of 24, in the same order.
struct Origin {
  std::uint32_t src;
  std::uint32_t ty;
  std::uint32_t tgt;
  auto operator<=>(const Origin&) const = default;
};

// The files an origin row can name, ascending, each known by its place.
class FileRanks {
 public:
  void add(std::int64_t id) { ids_.push_back(id); }
  void add(const std::vector<std::int64_t>& ids) { ids_.insert(ids_.end(), ids.begin(), ids.end()); }
  void seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
  }
  // A file added before the seal has its place among them; one that was not
  // (none is expected: the rows name files of the lists added there) gets a
  // place after them, which only changes the order the rows are written in.
  std::uint32_t rank(std::int64_t id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return static_cast<std::uint32_t>(it - ids_.begin());
    const auto [late, fresh] = late_.try_emplace(id, static_cast<std::uint32_t>(ids_.size() + late_ids_.size()));
    if (fresh) late_ids_.push_back(id);
    return late->second;
  }
  std::int64_t id(std::uint32_t rank) const { return rank < ids_.size() ? ids_[rank] : late_ids_[rank - ids_.size()]; }

 private:
  std::vector<std::int64_t> ids_;
  std::unordered_map<std::int64_t, std::uint32_t> late_;
  std::vector<std::int64_t> late_ids_;
};

// The origin rows gathered in sorted runs of a bounded length, each made
// unique as it fills, and read back merged: in key order, each row once. One
// vector of every row, sorted at the end, doubles as it grows: on four copies
// of the mixed corpus the step's resident peak would rise 250 MB above the pass's,
// about what a vector's copy into one twice its size holds at once.
class OriginRuns {
 public:
  void add(const Origin& o) {
    open_.push_back(o);
    if (open_.size() == kRunRows) seal();
  }

  // Calls `each(row)` for every row in key order, duplicates left out.
  template <class Each>
  db::IndexStatus merged(Each&& each) {
    seal();
    // (the run's next row, the run)
    std::vector<std::pair<std::size_t, std::size_t>> heads;
    const auto later = [&](const auto& a, const auto& b) { return runs_[b.second][b.first] < runs_[a.second][a.first]; };
    for (std::size_t r = 0; r < runs_.size(); ++r) heads.emplace_back(0, r);
    std::make_heap(heads.begin(), heads.end(), later);
    std::optional<Origin> last;
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      auto& [at, run] = heads.back();
      const Origin o = runs_[run][at];
      if (!last || *last != o) {
        VOSSIK_TRY(each(o));
        last = o;
      }
      if (++at < runs_[run].size()) std::push_heap(heads.begin(), heads.end(), later);
      else heads.pop_back();
    }
    return {};
  }

 private:
  static constexpr std::size_t kRunRows = std::size_t{1} << 20;  // 12 MB

  void seal() {
    if (open_.empty()) return;
    std::sort(open_.begin(), open_.end());
    open_.erase(std::unique(open_.begin(), open_.end()), open_.end());
    open_.shrink_to_fit();
    runs_.push_back(std::move(open_));
    open_ = {};
  }

  std::vector<std::vector<Origin>> runs_;
  std::vector<Origin> open_;
};

db::IndexResult<std::uint64_t> fill_origins(Pass& pass) {
  std::unordered_map<std::int64_t, std::vector<std::string>> bound_names;
  std::set<std::string> type_set;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT DISTINCT file_id, ty FROM temp.recv_bound WHERE ty IS NOT NULL AND ty NOT GLOB '*[*?[]*'",
      [&](const db::Statement& row) {
        bound_names[row.column_int64(0)].push_back(row.column_text(1));
        type_set.insert(row.column_text(1));
      }));
  if (bound_names.empty()) return std::uint64_t{0};
  // Sorted, so that the rows sort by (file, type, file) as the table's key does.
  const std::vector<std::string> type_names(type_set.begin(), type_set.end());
  std::unordered_map<std::string, std::uint32_t> all_types;
  for (std::uint32_t i = 0; i < type_names.size(); ++i) all_types.emplace(type_names[i], i);
  auto type_index = [&](const std::string& name) -> std::optional<std::uint32_t> {
    auto it = all_types.find(name);
    if (it == all_types.end()) return std::nullopt;
    return it->second;
  };
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> bound;
  for (const auto& [file, names] : bound_names)
    for (const auto& name : names) bound[file].push_back(all_types.at(name));
  bound_names = {};
  type_set = {};

  // Every file's keys, package tail and code path as the import key stage
  // read them (temp.file_keys, temp.file_pkg and `files`, which the pass
  // does not change); a pass run in parts without it reads them here.
  KeyRelInputs read_here;
  if (!pass.key_rel_inputs) VOSSIK_TRY(read_here.read(pass.conn));
  const KeyRelInputs& inputs = pass.key_rel_inputs ? *pass.key_rel_inputs : read_here;
  const std::unordered_map<std::string, FileList>& keys = inputs.key_files;
  std::unordered_map<std::int64_t, FileList> relative;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT file_id, target_file_id FROM temp.import_rel", [&](const db::Statement& row) {
    relative[row.column_int64(0)].push_back(row.column_int64(1));
  }));
  // Each file's relative targets ascending, each once, as every relative
  // import of the file names them.
  for (auto& [file, targets] : relative) {
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  }
  // A row names a calling file and a file of the lists below (or of a part
  // of one that the copy preference keeps).
  FileRanks ranks;
  VOSSIK_TRY(pass.conn.for_each_row("SELECT DISTINCT file_id FROM temp.recv_bound",
                                    [&](const db::Statement& row) { ranks.add(row.column_int64(0)); }));
  for (const auto& [file, targets] : relative) ranks.add(targets);
  for (const auto& [key, files] : keys) ranks.add(files);
  for (const auto& [file, tail] : inputs.tails) ranks.add(file);
  ranks.seal();
  const auto origin = [&](std::int64_t src, std::uint32_t ty, std::int64_t tgt) {
    return Origin{ranks.rank(src), ty, ranks.rank(tgt)};
  };

  // Collected first and written once in key order: the same row comes from
  // many imports and references.
  OriginRuns origins;
  for (const auto& [file, types] : bound)
    for (std::uint32_t ty : types) origins.add(origin(file, ty, file));
  std::unordered_map<std::string, FileList> all_tails_by_name;
  std::unordered_map<std::string, FileList> tails_by_name;
  for (const auto& [file, tail] : inputs.tails) {
    all_tails_by_name[tail].push_back(file);
    if (!tail.empty()) tails_by_name[tail].push_back(file);
  }
  PackageFiles all_tails(std::move(all_tails_by_name));
  PackageFiles tails(std::move(tails_by_name));
  // What an import or qualifier names in copies of one tree: the importer's own copy.
  const CopyPreference& copies = inputs.copies;
  std::unordered_map<const FileList*, bool> twins_memo;
  // The drops of each list for the last (text, directory) asked about: the
  // imports and qualified references below are visited in that order (an
  // import asks about two lists, its key targets and its packages). The files
  // kept are shared by the importers there that answer the drops alike (most
  // do), so that an importer costs its few answers, not a copy of the list.
  struct ListDrops {
    CopyPreference::DirectoryDrops drops;
    std::vector<std::int64_t> counterparts;  // the drops' twins and own candidates, ascending
    std::map<std::vector<bool>, FileList> kept;
  };
  struct LastDrops {
    std::string text;
    std::string dir;
    std::unordered_map<const FileList*, ListDrops> lists;
  } last;
  FileList own_buffer;
  // The lists asked about for the text the calls are at (they come by
  // text), each read once for all the directories that ask.
  struct TextLists {
    std::string text;
    std::unordered_set<std::string> named;
    std::unordered_map<const FileList*, CopyPreference::Candidates> lists;
  } at_text;
  // `files` as `text` in `file` names them: `files` itself, a list in
  // `last.lists` or `own_buffer`. `files` is a list kept for the whole stage
  // (the package maps' and the key targets' of each module), which many
  // imports name.
  const auto own_copies = [&](std::int64_t file, const std::string& text, const FileList& files) -> const FileList& {
    auto [memo, fresh] = twins_memo.try_emplace(&files, false);
    if (fresh) memo->second = copies.may_hold_twin_pair(files);
    if (!memo->second) return files;
    const std::string_view dir = copies.directory_of(file);
    if (last.text != text || last.dir != dir) {
      last.text = text;
      last.dir.assign(dir);
      last.lists.clear();
    }
    auto [entry, first_ask] = last.lists.try_emplace(&files);
    ListDrops& list = entry->second;
    if (first_ask) {
      if (at_text.lists.empty() || at_text.text != text) {
        at_text.text = text;
        at_text.named = CopyPreference::named_segments(text);
        at_text.lists.clear();
      }
      auto [read, fresh_list] = at_text.lists.try_emplace(&files);
      if (fresh_list) read->second = copies.candidates_of(files);
      list.drops = copies.directory_drops(dir, at_text.named, read->second, CopyPreference::ListOf::kModuleFiles);
      for (const auto& d : list.drops.drops) {
        list.counterparts.push_back(d.twin);
        list.counterparts.push_back(d.own);
      }
      std::sort(list.counterparts.begin(), list.counterparts.end());
    }
    if (list.drops.drops.empty()) return files;
    const auto twins = copies.twins_of(file, list.drops);
    if (!twins) return files;
    if (std::binary_search(list.counterparts.begin(), list.counterparts.end(), file)) {
      own_buffer = files;
      CopyPreference::keep_own_copies(file, list.drops, *twins, own_buffer);
      return own_buffer;
    }
    auto [kept, first] = list.kept.try_emplace(*twins);
    if (first) {
      kept->second = files;
      CopyPreference::keep_own_copies(file, list.drops, *twins, kept->second);
    }
    return kept->second;
  };
  const std::size_t k = max_key_segments(keys);
  std::size_t t = 0;
  for (const auto& ty : type_names) {
    std::size_t n = 1;
    for (char c : ty) n += c == '.';
    t = std::max(t, n);
  }
  t = std::min<std::size_t>(t, 8);

  // Imports and qualified references by text, then by the importer's
  // directory: each list's drops are then worked out once per directory (the
  // rows are sorted and made unique below, so the order adds or loses none).
  // Each row's directory is looked up once, not twice in every comparison of
  // the sort.
  const auto by_text_and_dir = [](std::int64_t fa, const std::string& ta, std::string_view da, std::int64_t fb,
                                  const std::string& tb, std::string_view db) {
    if (ta != tb) return ta < tb;
    return da != db ? da < db : fa < fb;
  };
  // The files a module's keys name, once per module. Kept with the package
  // maps' lists until both loops are done: the memos above know a list by
  // its address, which a list made later could otherwise be given again.
  std::unordered_map<std::string, FileList> key_targets;
  // The imports, the qualified references and what was worked out for
  // them go before the rows are merged, where the step's resident peak was
  // (four copies of the mixed corpus: 190 MB above the rest of the pass).
  {
    struct Import {
      std::int64_t file;
      std::string module;
      std::string alias;
      std::string_view dir;
    };
    std::vector<Import> imports;
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT i.file_id, i.module, COALESCE(i.alias, '') FROM imports i\n"
        " WHERE i.file_id IN (SELECT file_id FROM temp.recv_bound) " +
            pass.import_generation_filter("i.generation_id", "i.file_id"),
        [&](const db::Statement& row) {
          const std::int64_t file = row.column_int64(0);
          imports.push_back(Import{file, row.column_text(1), row.column_text(2), copies.directory_of(file)});
        }));
    std::sort(imports.begin(), imports.end(), [&](const Import& a, const Import& b) {
      return by_text_and_dir(a.file, a.module, a.dir, b.file, b.module, b.dir);
    });
    static const FileList kNone;
    // What an import's module names, for the run of imports of one module
    // (they come sorted by module): worked out per import, with each target
    // list copied, the loops over the imports and qualified references took
    // 1.12 s of a full pass on the mixed corpus, 0.85 s so.
    struct ModuleFacts {
      bool read = false;
      std::string module;
      std::vector<std::uint32_t> matched;  // the bound types its dotted tails name, ascending
      std::optional<std::uint32_t> ty;
      std::string dotted;
    } at_module;
    for (const Import& imp : imports) {
      VOSSIK_TRY(stop_point(pass));
      auto types = bound.find(imp.file);
      if (types == bound.end()) continue;
      const FileList* targets = &kNone;
      if (imp.module.starts_with('.')) {
        if (auto it = relative.find(imp.file); it != relative.end()) targets = &it->second;
      } else {
        auto [named, fresh] = key_targets.try_emplace(imp.module);
        if (fresh) {
          std::set<std::int64_t> files;
          for (const auto& key : qualifier_key_variants(imp.module, k))
            if (auto it = keys.find(key); it != keys.end()) files.insert(it->second.begin(), it->second.end());
          named->second.assign(files.begin(), files.end());
        }
        targets = &own_copies(imp.file, imp.module, named->second);
      }
      if (!at_module.read || at_module.module != imp.module) {
        at_module.read = true;
        at_module.module = imp.module;
        at_module.matched.clear();
        const auto variants = qualifier_key_variants(imp.module, t);
        for (std::size_t i = 1; i < variants.size(); ++i)
          if (auto ty = type_index(variants[i])) at_module.matched.push_back(*ty);
        std::sort(at_module.matched.begin(), at_module.matched.end());
        at_module.ty = type_index(imp.module);
        at_module.dotted = files::normalize_dotted_name(imp.module);
      }
      const std::vector<std::uint32_t>& matched = at_module.matched;
      const auto alias = type_index(imp.alias);
      const auto module = at_module.ty;
      // Copied only from the buffer of `own_copies`, which its next call
      // replaces; every other list it hands back stays where it is.
      FileList buffered;
      const FileList* target_files = targets;
      if (targets == &own_buffer) {
        buffered = own_buffer;
        target_files = &buffered;
      }
      const FileList& packages =
          !matched.empty() || alias ? own_copies(imp.file, imp.module, tails.in(at_module.dotted)) : kNone;
      for (std::uint32_t ty : types->second) {
        const bool is_matched = std::binary_search(matched.begin(), matched.end(), ty);
        if (is_matched)
          for (std::int64_t f : *target_files) origins.add(origin(imp.file, ty, f));
        if (ty == alias || ty == module || is_matched)
          for (std::int64_t f : packages) origins.add(origin(imp.file, ty, f));
      }
    }
  }
  {
    // Only the references named like a type bound in their own file count:
    // the origins are read for a file's bound types alone (the receiver
    // keys and the identifier estimate join them on both). On four copies
    // of the mixed corpus 17,080 of the 182,212 qualified references named
    // like a bound type lie in a file that binds it; with the rest left out
    // the origins take 19.8 s against 22.5 s.
    struct Qualified {
      std::int64_t file;
      std::uint32_t ty;
      std::string qualifier;
      std::string_view dir;
    };
    std::vector<Qualified> qualified;
    // Looked up by (file, type): read through every file of a bound type,
    // the step read all their references (0.72 s of a full pass on the mixed
    // corpus, 0.41 s so).
    VOSSIK_TRY(pass.conn.for_each_row(
        "SELECT DISTINCT r.file_id, r.name, r.qualifier\n"
        "  FROM (SELECT DISTINCT file_id, ty AS name FROM temp.recv_bound WHERE ty IS NOT NULL) p" + refs_of_pairs("p") + "\n"
        " WHERE r.kind <> 'import' AND r.qualified = 1 AND r.qualifier IS NOT NULL",
        [&](const db::Statement& row) {
          const auto ty = type_index(row.column_text(1));
          if (!ty) return;
          const std::int64_t file = row.column_int64(0);
          const auto types = bound.find(file);
          if (types == bound.end() || std::find(types->second.begin(), types->second.end(), *ty) == types->second.end())
            return;
          qualified.push_back(Qualified{file, *ty, row.column_text(2), copies.directory_of(file)});
        }));
    std::sort(qualified.begin(), qualified.end(), [&](const Qualified& a, const Qualified& b) {
      return by_text_and_dir(a.file, a.qualifier, a.dir, b.file, b.qualifier, b.dir);
    });
    // The rows of one (qualifier, file), one per type, come together and
    // name the same files.
    const FileList* named = nullptr;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
      const Qualified& q = qualified[i];
      if (named == nullptr || q.file != qualified[i - 1].file || q.qualifier != qualified[i - 1].qualifier)
        named = &own_copies(q.file, q.qualifier, all_tails.in(files::normalize_dotted_name(q.qualifier)));
      for (std::int64_t f : *named) origins.add(origin(q.file, q.ty, f));
    }
  }
  last = {};
  at_text = {};
  twins_memo = {};
  own_buffer = {};
  key_targets = {};
  relative = {};
  all_tails = PackageFiles({});
  tails = PackageFiles({});
  // As after each stage of a full pass (frame.cpp); a scoped pass's lists are small.
  if (pass.full()) platform::release_free_heap();

  // Where the import pass established a name's origin, only that origin
  // stays; only the calling files' origins are asked about.
  std::map<std::pair<std::int64_t, std::uint32_t>, std::set<std::int64_t>> established;
  VOSSIK_TRY(pass.conn.for_each_row(
      "SELECT file_id, binding, target_file FROM temp.python_import_origin\n"
      " WHERE file_id IN (SELECT file_id FROM temp.recv_bound) AND shadowed = 0",
      [&](const db::Statement& row) {
        if (auto ty = type_index(row.column_text(1)))
          established[{row.column_int64(0), *ty}].insert(row.column_int64(2));
      }));

  static const db::ChunkedInsert insert("INSERT INTO temp.recv_origin (src_file_id, ty, tgt_file_id) VALUES ", 3,
                                        {128, 1});
  std::vector<Origin> batch;
  const auto write = [&]() -> db::IndexStatus {
    VOSSIK_TRY(insert.run(pass.conn, batch.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      const Origin& o = batch[i];
      VOSSIK_TRY(st.bind(p, ranks.id(o.src)));
      VOSSIK_TRY(st.bind_static(p + 1, type_names[o.ty]));
      return st.bind(p + 2, ranks.id(o.tgt));
    }));
    batch.clear();
    return {};
  };
  std::uint64_t written = 0;
  VOSSIK_TRY(origins.merged([&](const Origin& o) -> db::IndexStatus {
    if (auto it = established.find({ranks.id(o.src), o.ty}); it != established.end() && !it->second.contains(ranks.id(o.tgt)))
      return {};
    batch.push_back(o);
    ++written;
    return batch.size() == 16384 ? write() : db::IndexStatus{};
  }));
  VOSSIK_TRY(write());
  return written;
}

}  // namespace

db::IndexStatus build_receiver_origins(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.recv_origin;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE recv_origin (src_file_id INTEGER NOT NULL, ty TEXT NOT NULL, tgt_file_id INTEGER NOT NULL,\n"
      "  PRIMARY KEY (src_file_id, ty, tgt_file_id)) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(auto filled, check_stage_budget(pass.budgets, pass.conn, ResolverStage::Tier1rOrigin, kOriginEstimateSql,
                                                    [&]() { return fill_origins(pass); }));
  (void)filled;
  return {};
}

}  // namespace vossik::indexer::resolve
