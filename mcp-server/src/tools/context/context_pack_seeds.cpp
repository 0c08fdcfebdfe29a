/*
 * Turns the seed inputs of a context pack into one ranked, capped list of symbol ids with their
 * origins, weights, rows and issues. resolve_pack_seeds runs the SeedResolver methods one after
 * another, and they all write into the same PackSeeds. An input that fails to resolve becomes an
 * issue entry and the work goes on, while a failed backend call ends it with a ToolError. The
 * order matters: duplicates go first, then rows and their parents are fetched, because both
 * collapsing and ranking take those rows.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "encoding/rows/result_orderings_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/context/context_pack_internal.hpp"
#include "vossik/core/stable_handle.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

namespace {

Json issue(const Json& input, std::string_view status) {
  Json out = Json::object();
  out["input"] = input;
  out["status"] = status;
  return out;
}

// Folds only A to Z and compares other bytes as they are, so "Foo" equals "fOO" while accented
// letters in UTF-8 match only in the same case. The result does not depend on the locale.
bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps references only, so the server, the context and the PackSeeds must outlive it, and
// context.backend must be set because the constructor dereferences it. Methods that return an
// optional use nullopt for success.
class SeedResolver {
 public:
  SeedResolver(const IndexServer& server, const PackContext& context, PackSeeds& out)
      : server_(server), context_(context), backend_(*context.backend), out_(out) {}

  void add(std::int64_t id, SeedOrigin origin) {
    add_seed(out_.seeds, out_.origins, id, static_cast<std::uint8_t>(origin));
  }

  std::optional<ToolError> symbol_ids(const std::vector<std::int64_t>& ids) {
    // The ids come sorted: the invalid ones lead, the rest are asked at once.
    std::vector<std::int64_t> positive;
    for (std::int64_t id : ids) {
      if (id <= 0) out_.issues.push_back(issue(id, "invalid_id"));
      else positive.push_back(id);
    }
    if (positive.empty()) return std::nullopt;
    auto rows = backend_.get_symbols(positive);
    if (!rows.ok()) return map_daemon_call_error(rows.error());
    // Answers are matched by position: slot i belongs to positive[i], and an empty slot marks an
    // id that is reported as missing.
    for (std::size_t i = 0; i < positive.size(); ++i) {
      if (!(*rows)[i]) out_.issues.push_back(issue(positive[i], "missing"));
      else add(positive[i], SeedOrigin::explicit_id);
    }
    return std::nullopt;
  }

  // Each handle passes the decode, project and workspace checks before the backend is asked, so a
  // foreign handle is reported and never looked up in this pack's index.
  std::optional<ToolError> handles(const std::vector<std::string>& handles) {
    for (const std::string& text : handles) {
      auto decoded = core::decode_stable_handle(text);
      const auto* handle = std::get_if<core::StableHandle>(&decoded);
      if (handle == nullptr) {
        out_.issues.push_back(issue(text, "undecodable_handle"));
        continue;
      }
      if (handle->project != context_.project) {
        Json i = issue(text, "cross_project_seed");
        i["handle_project"] = handle->project;
        i["pack_project"] = context_.project;
        out_.issues.push_back(std::move(i));
        continue;
      }
      // The workspaces are compared only when both sides name one, so a handle without a workspace
      // id goes on to the lookup.
      if (handle->workspace_id && context_.workspace_id && *handle->workspace_id != *context_.workspace_id) {
        Json i = issue(text, "foreign_workspace");
        i["pack_project"] = context_.project;
        out_.issues.push_back(std::move(i));
        continue;
      }
      auto resolved = backend_.resolve_symbol_identity(handle->path, handle->identity, handle->kind,
                                                       handle->fingerprints);
      if (!resolved.ok()) return map_daemon_call_error(resolved.error());
      const daemon::HandleResolution& r = resolved.value();
      if (r.symbol_id && r.status == "exact") {
        add(*r.symbol_id, SeedOrigin::explicit_id);
      } else if (r.symbol_id && r.status == "moved_or_changed") {
        // The symbol was found in a changed state, so it is seeded but also disclosed; evidence is
        // null when the resolver gave none.
        add(*r.symbol_id, SeedOrigin::explicit_id);
        Json i = issue(text, "moved_or_changed");
        i["evidence"] = r.evidence ? Json(*r.evidence) : Json(nullptr);
        i["resolved_symbol_id"] = *r.symbol_id;
        out_.issues.push_back(std::move(i));
      } else {
        Json i = issue(text, r.status);
        i["candidates"] = r.candidates.size();
        out_.issues.push_back(std::move(i));
      }
    }
    return std::nullopt;
  }

  std::optional<ToolError> paths(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      auto routed = route_absolute_path(server_, context_.project_arg, path);
      if (!routed.ok()) {
        Json i = issue(path, "unrouted");
        i["error"] = routed.error().error;
        out_.issues.push_back(std::move(i));
        continue;
      }
      if (routed->project != context_.project) {
        Json i = issue(path, "cross_project_seed");
        i["path_project"] = routed->project;
        i["pack_project"] = context_.project;
        out_.issues.push_back(std::move(i));
        continue;
      }
      // The false asks for nested symbols too, so methods can compete with their enclosing types.
      // At most kPathOutlineLimit rows are requested, while total can be larger than that.
      auto outline = routed->backend->file_outline(routed->path, false, kPathOutlineLimit, 0);
      if (!outline.ok()) return map_daemon_call_error(outline.error());
      std::vector<daemon::SymbolRow> rows = std::move(outline->rows);
      const std::uint64_t total = outline->total;
      const std::size_t considered = rows.size();
      SymbolTable table;
      for (const auto& row : rows)
        if (row.id) table.emplace(*row.id, row);
      std::stable_sort(rows.begin(), rows.end(), [&](const daemon::SymbolRow& a, const daemon::SymbolRow& b) {
        return rank_path_symbols(a, b, table);
      });
      if (rows.size() > kPathSeedsKept) rows.resize(kPathSeedsKept);
      bool added = false;
      for (const auto& row : rows) {
        if (!row.id) continue;
        add(*row.id, SeedOrigin::path_outline);
        // A missing or negative count becomes 0; cast directly, -1 would turn into the largest
        // 64-bit value.
        out_.weights[*row.id] = row.ref_count && *row.ref_count > 0 ? static_cast<std::uint64_t>(*row.ref_count) : 0;
        added = true;
      }
      if (!added) {
        out_.issues.push_back(issue(path, "no_symbols"));
        continue;
      }
      // If 64 are kept, a file with 100 symbols adds 36 to omitted_seeds. The sum uses total, so
      // rows beyond the fetched pool count as omitted too.
      if (total > kPathSeedsKept) {
        out_.omitted_seeds += total - kPathSeedsKept;
        Json i = issue(path, "path_symbols_capped");
        i["total"] = total;
        i["kept"] = kPathSeedsKept;
        i["candidates_considered"] = considered;
        i["candidate_pool_capped"] = total > kPathOutlineLimit;
        out_.issues.push_back(std::move(i));
      }
    }
    return std::nullopt;
  }

  // Returns nothing because a refused diff is not fatal: it becomes a diff_error issue and the
  // other seed sources still count.
  void diff(const std::string& base, const ChangedSymbolsSource& source) {
    auto computed = source(changed_symbols_base(base));
    if (const auto* refusal = std::get_if<ToolError>(&computed)) {
      Json i = issue(base, "diff_error");
      i["error"] = refusal->error;
      out_.issues.push_back(std::move(i));
      return;
    }
    const ChangedSymbolsReport& report = std::get<ChangedSymbolsReport>(computed);
    for (const ChangedFile& file : report.files) {
      for (const ChangedSymbol& symbol : file.symbols) {
        if (!symbol.id) continue;
        add(*symbol.id, SeedOrigin::diff_changed);
        // A path may have set a weight for this symbol already, so the larger one stays: 5 from a
        // path and 3 from the diff leave 5. A new entry starts at 0.
        std::uint64_t& weight = out_.weights[*symbol.id];
        weight = std::max(weight, symbol.ref_count);
      }
    }
    if (report.truncated) {
      Json i = issue(base, "diff_capped");
      i["note"] = "the diff exceeds the changed-symbol caps; seeds past the cap were dropped";
      out_.issues.push_back(std::move(i));
    }
  }

  // Searches with the trimmed term but reports the raw text, and skips blank terms without an
  // issue. For the term "parse", a row named "Parse" is seeded as exact and a row named "parser"
  // beside it is left out.
  std::optional<ToolError> task_terms(const std::vector<std::string>& terms) {
    for (const std::string& raw : terms) {
      const std::string term(platform::trim_unicode_whitespace(raw));
      if (term.empty()) continue;
      auto found = backend_.search_symbols(term, std::nullopt, std::nullopt, std::nullopt, kTaskTermRows, 0);
      if (!found.ok()) return map_daemon_call_error(found.error());
      const std::vector<daemon::SymbolRow>& rows = found->rows;
      bool exact = false;
      bool added = false;
      for (const auto& row : rows) {
        if (!equal_ascii_ci(row.name, term)) continue;
        exact = true;
        if (!row.id) continue;
        add(*row.id, SeedOrigin::task_exact);
        added = true;
      }
      // Loose rows are a fallback for a term with no exact name among the rows returned. Rows
      // without an id still use up places in kept.
      if (!exact) {
        const std::size_t kept = std::min(rows.size(), kLooseRowsKept);
        for (std::size_t i = 0; i < kept; ++i) {
          if (!rows[i].id) continue;
          add(*rows[i].id, SeedOrigin::task_loose);
          added = true;
        }
        if (added) {
          Json i = issue(raw, "loose_matches");
          i["kept"] = kept;
          out_.issues.push_back(std::move(i));
        }
      }
      // An exact name held only by imports seeds nothing either.
      if (!added) out_.issues.push_back(issue(raw, "no_match"));
    }
    return std::nullopt;
  }

  // Seeds and their enclosing symbols, at most 8192 ids looked at.
  // The work list is walked in order as one lookup per entry would walk it;
  // the entries already on it are asked in one batch, then the parents they
  // appended, and so on up the chains.
  std::optional<ToolError> fetch_rows() {
    // A copy, so the parents appended during the walk never become seeds.
    std::vector<std::int64_t> work = out_.seeds;
    std::size_t taken = 0;
    while (taken < std::min(work.size(), kRowFetchLimit)) {
      // Fixed before the walk, so parents appended in this round wait for the next. A seed 5
      // inside 3 inside 1 takes three rounds, asking for 5, then 3, then 1.
      const std::size_t end = std::min(work.size(), kRowFetchLimit);
      std::vector<std::int64_t> asked;
      std::unordered_set<std::int64_t> in_batch;
      for (std::size_t i = taken; i < end; ++i)
        if (!out_.rows.contains(work[i]) && in_batch.insert(work[i]).second) asked.push_back(work[i]);
      std::unordered_map<std::int64_t, daemon::SymbolRow> fetched;
      if (!asked.empty()) {
        auto rows = backend_.get_symbols(asked);
        if (!rows.ok()) return map_daemon_call_error(rows.error());
        for (std::size_t i = 0; i < asked.size(); ++i)
          if ((*rows)[i]) fetched.emplace(asked[i], std::move(*(*rows)[i]));
      }
      for (; taken < end; ++taken) {
        const std::int64_t id = work[taken];
        // An id whose row is already stored is passed over without appending its parent again, so
        // a shared parent is walked upward once and a cyclic chain still ends.
        if (out_.rows.contains(id)) continue;
        auto row = fetched.find(id);
        if (row == fetched.end()) continue;
        // The parent must be read before the row is moved into out_.rows.
        if (row->second.parent_id) work.push_back(*row->second.parent_id);
        out_.rows.emplace(id, std::move(row->second));
        fetched.erase(row);
      }
    }
    return std::nullopt;
  }

 private:
  const IndexServer& server_;
  const PackContext& context_;
  daemon::IndexBackend& backend_;
  PackSeeds& out_;
};

// [7, 3, 7, 5] becomes [7, 3, 5]; the first mention keeps its place, which the later stable sort
// falls back on for ties.
void dedup_keep_first(std::vector<std::int64_t>& ids) {
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> kept;
  kept.reserve(ids.size());
  for (std::int64_t id : ids)
    if (seen.insert(id).second) kept.push_back(id);
  ids = std::move(kept);
}

}  // namespace

std::variant<PackSeeds, ToolError> resolve_pack_seeds(const IndexServer& server, const PackContext& context,
                                                      const SeedInputs& inputs, const ChangedSymbolsSource& diff) {
  PackSeeds out;
  SeedResolver resolver(server, context, out);
  if (auto failed = resolver.symbol_ids(inputs.symbol_ids)) return std::move(*failed);
  if (auto failed = resolver.handles(inputs.handles)) return std::move(*failed);
  if (auto failed = resolver.paths(inputs.paths)) return std::move(*failed);
  if (inputs.diff_base) resolver.diff(*inputs.diff_base, diff);
  if (auto failed = resolver.task_terms(inputs.task_terms)) return std::move(*failed);

  dedup_keep_first(out.seeds);
  if (auto failed = resolver.fetch_rows()) return std::move(*failed);

  // Takes the fetched rows, parents included, so it must follow fetch_rows; the ids it returns are
  // listed in an issue.
  out.collapsed = collapse_enclosing_seeds(out.seeds, out.origins, out.rows);
  if (!out.collapsed.empty()) {
    Json i = Json::object();
    i["status"] = "enclosing_seeds_collapsed";
    i["count"] = out.collapsed.size();
    i["symbol_ids"] = out.collapsed;
    out.issues.push_back(std::move(i));
  }

  const CandidateKeys keys{out.origins, out.rows, out.weights};
  std::stable_sort(out.seeds.begin(), out.seeds.end(),
                   [&](std::int64_t a, std::int64_t b) { return rank_context_candidates(a, b, keys); });

  // Cut after ranking, so the lowest-ranked seeds go. The dropped ids are copied before the resize
  // and counted before the vector is moved into the issue.
  if (out.seeds.size() > kSeedCap) {
    std::vector<std::int64_t> dropped(out.seeds.begin() + kSeedCap, out.seeds.end());
    out.seeds.resize(kSeedCap);
    out.omitted_seeds += dropped.size();
    Json i = Json::object();
    i["status"] = "seed_cap";
    i["omitted_symbol_ids"] = std::move(dropped);
    i["kept"] = kSeedCap;
    out.issues.push_back(std::move(i));
  }
  return out;
}

}  // namespace vossik::mcp_server
