/*
 * Fits gathered context rows into a token budget and assembles the JSON reply. fit_context_pack
 * first measures a widest-case empty reply, then splits what is left of the budget among targets,
 * dependencies, dependents and small items. Fitter admits items class by class over several
 * rounds, passing leftovers from finished classes to those still waiting, and records the result
 * in PackAdmitted. The safety net then builds the real reply, attaches evidence gaps, settles its
 * token count and drops items until it fits. Gaps must be attached before settling, because they
 * change the size being measured.
 */
#include <algorithm>

#include "encoding/evidence_gaps/evidence_gaps_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/stable_handles_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/context/context_pack_internal.hpp"
#include "vossik/core/json_writer.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

namespace {

// Only the first eight targets get a source read; later ones are listed without source text.
constexpr std::size_t kSourceRows = 8;
constexpr std::size_t kSourceChars = 3200;
// A shorter cut than this is not worth sending, so the row keeps the form it already had.
constexpr std::size_t kMinSourceCut = 240;
constexpr int kMaxRounds = 6;
// Same value as kPackMaxBudget. In the reservation it stands for token figures, so a real figure
// up to that maximum takes no more digits.
constexpr std::uint64_t kWidest = 16000;

// The item, reply and confidence estimates all measure this text, so JSON punctuation and escapes
// are paid for as well.
std::string compact(const Json& value) {
  std::string text;
  text.reserve(256);
  core::append_json(text, value);
  return text;
}

// A confidence entry becomes a member of the confidence object and so pays for its key; the other
// kinds are array elements and pay for their value alone.
std::uint64_t small_item_cost(const PackItem& item) {
  if (item.kind == PackItem::Kind::confidence_entry) return estimate_confidence_entry(item.key, item.value);
  return estimate_item_tokens(item.value);
}

// The four classes in their fixed order.
enum ClassId : std::size_t { kTargets = 0, kDependencies = 1, kDependents = 2, kSmall = 3 };
// The same 4:2:1:1 split is written out in run, in the allocation block of the reply and as the
// divisor 8 in fit_context_pack; the four places have to change together.
constexpr std::uint64_t kWeights[4] = {4, 2, 1, 1};

// Amounts are estimated tokens, and used stays at or below budget. For the three list classes next
// is both the cursor and the number admitted; targets track progress through phase_, fetch_ and
// fill_ instead.
struct ClassState {
  std::uint64_t budget = 0;
  std::uint64_t used = 0;
  std::size_t next = 0;  // dependencies, dependents, small
};

// Moves forward only: reserve a row for every source target, replace those rows with source text,
// then list the remaining targets.
enum class SourcePhase { placing, fetching, filling };

// Keeps references to the backend and the gathered data, so both must outlive it. It serves a
// single run: run sets the budgets but does not rewind cursors or spending.
class Fitter {
 public:
  Fitter(daemon::IndexBackend& backend, const PackGathered& gathered) : backend_(backend), g_(gathered) {
    source_rows_ = std::min(g_.targets.size(), kSourceRows);
  }

  // Round 0 spends the initial shares. Each later round needs a leftover and a class that can
  // still use it; otherwise admission ends. An error from the backend abandons the whole fitting,
  // while running out of budget is a normal stop.
  std::optional<ToolError> run(const PackShares& shares) {
    classes_[kTargets].budget = 4 * shares.unit;
    classes_[kDependencies].budget = 2 * shares.unit;
    classes_[kDependents].budget = shares.unit;
    classes_[kSmall].budget = shares.unit;
    for (int round = 0; round < kMaxRounds; ++round) {
      if (round > 0 && !redistribute()) break;
      if (auto failed = run_targets()) return failed;
      run_dependencies();
      if (auto failed = run_dependents()) return failed;
      run_small();
    }
    return std::nullopt;
  }

  PackAdmitted admitted;
  std::uint64_t redistributed = 0;

 private:
  // Once true for a class this stays true, since cursors and phase never go back. With no targets
  // at all, the first round walks through every phase and the class counts as exhausted, which
  // releases its whole share.
  bool exhausted(std::size_t id) const {
    switch (id) {
      case kTargets: return phase_ == SourcePhase::filling && fill_ >= g_.targets.size();
      case kDependencies: return classes_[id].next >= g_.dependency_rows.size();
      case kDependents: return classes_[id].next >= g_.dependent_rows.size();
      default: return classes_[id].next >= g_.items.size();
    }
  }

  // Hands the unused share of exhausted classes to the others; false when
  // admission is over.
  bool redistribute() {
    std::uint64_t freed = 0;
    for (std::size_t id = 0; id < 4; ++id) {
      if (!exhausted(id)) continue;
      ClassState& c = classes_[id];
      if (c.budget > c.used) freed += c.budget - c.used;
      // Lowering the budget to what was spent keeps the same leftover from being freed again in
      // the next round.
      c.budget = c.used;
    }
    if (freed == 0) return false;
    redistributed += freed;
    std::uint64_t weight = 0;
    for (std::size_t id = 0; id < 4; ++id)
      if (!exhausted(id)) weight += kWeights[id];
    if (weight == 0) return false;
    // Splits by weight among the classes still waiting. If 190 tokens are freed and only
    // dependencies (2) and dependents (1) remain, they gain 190 * 2 / 3 = 126 and 190 * 1 / 3 =
    // 63; the odd token lost to rounding down is not handed out.
    for (std::size_t id = 0; id < 4; ++id)
      if (!exhausted(id)) classes_[id].budget += freed * kWeights[id] / weight;
    return true;
  }

  // Prices the very row that the reply will carry, built by the same function, so cost and output
  // cannot drift apart. The null counts keep a pricing call from being tallied.
  std::uint64_t target_cost(const TargetEntry& entry) const {
    return estimate_item_tokens(symbol_source_row(g_.targets[entry.index], entry, nullptr));
  }

  // Resumes wherever the last round stopped, and may pass through several phases in one call when
  // the share allows it.
  std::optional<ToolError> run_targets() {
    ClassState& c = classes_[kTargets];
    if (phase_ == SourcePhase::placing) {
      // Placement starts over in each round until it succeeds, so rows and spending from the
      // failed attempt must go first, or targets would be listed and charged twice.
      admitted.targets.clear();
      c.used = 0;
      place(TargetEntry::State::withheld);
      // No source is fetched until every source row has a place, so a long source early in the
      // list cannot push a later target out of the reply.
      if (admitted.targets.size() == source_rows_) {
        phase_ = SourcePhase::fetching;
        fetch_ = 0;
      } else {
        // Not even one row with its signature fitted, so the shorter form without signature is
        // tried. Nothing has been charged at this point, because place charges only what it
        // appends.
        if (admitted.targets.empty()) place(TargetEntry::State::compacted);
        return std::nullopt;
      }
    }
    if (phase_ == SourcePhase::fetching) {
      auto fetched = fetch();
      if (!fetched.ok()) return std::move(fetched).error();
      if (!fetched.value()) return std::nullopt;  // waits for a larger share
      phase_ = SourcePhase::filling;
      fill_ = source_rows_;
    }
    // The remaining targets are appended in order as withheld rows. Stopping at the first misfit
    // keeps admitted.targets a prefix of the gathered targets, which the omitted count relies on.
    while (fill_ < g_.targets.size()) {
      TargetEntry entry{fill_, TargetEntry::State::withheld, {}, false};
      const std::uint64_t cost = target_cost(entry);
      if (c.used + cost > c.budget) break;
      c.used += cost;
      admitted.targets.push_back(std::move(entry));
      ++fill_;
    }
    return std::nullopt;
  }

  void place(TargetEntry::State state) {
    ClassState& c = classes_[kTargets];
    for (std::size_t i = 0; i < source_rows_; ++i) {
      TargetEntry entry{i, state, {}, false};
      const std::uint64_t cost = target_cost(entry);
      if (c.used + cost > c.budget) break;
      c.used += cost;
      admitted.targets.push_back(std::move(entry));
    }
  }

  // The span of one target, read only through a path that stays under the
  // project root; none when it cannot be read as text.
  Result<std::optional<std::string>, ToolError> read_source(const daemon::SymbolRow& row) {
    auto resolved = safe_resolve(g_.root, row.path);
    if (!resolved) return std::optional<std::string>();
    auto span = backend_.read_span(resolved->string(), row.start_line, row.end_line, 0);
    if (!span.ok()) return map_daemon_call_error(span.error());
    if (span->has_value() && !platform::is_valid_utf8(**span)) return std::optional<std::string>();
    return std::move(span).value();
  }

  // True when every source row was read (or marked unavailable).
  Result<bool, ToolError> fetch() {
    ClassState& c = classes_[kTargets];
    while (fetch_ < source_rows_) {
      TargetEntry& entry = admitted.targets[fetch_];
      // Spending without this row's present form. The row may be withheld or hold a shorter cut
      // from an earlier round; either way its old cost is taken out before the new form is
      // charged.
      const std::uint64_t base = c.used - target_cost(entry);
      const daemon::SymbolRow& row = g_.targets[entry.index];
      auto source = read_source(row);
      if (!source.ok()) return std::move(source).error();
      if (!source.value()) {
        entry.state = TargetEntry::State::unavailable;
        entry.text.clear();
        // symbol_source_row counts this flag whatever the state, so one left from an earlier cut
        // would report an unavailable row as truncated.
        entry.cut = false;
        c.used = base + target_cost(entry);
        ++fetch_;
        continue;
      }
      const std::string& text = *source.value();
      const std::size_t chars = char_count(text);
      // Whole here means up to 3200 characters; a longer text is already marked as cut, though it
      // did not run out of budget.
      TargetEntry whole{entry.index, TargetEntry::State::source, truncate_with_ellipsis(text, kSourceChars),
                        chars > kSourceChars};
      const std::uint64_t whole_cost = target_cost(whole);
      if (base + whole_cost <= c.budget) {
        entry = std::move(whole);
        c.used = base + whole_cost;
        ++fetch_;
        continue;
      }
      // The longest cut that fits.
      std::size_t lo = 0;
      std::size_t hi = std::min(chars, kSourceChars);
      // The search starts one character below the length just refused, and the test keeps an empty
      // text from wrapping the unsigned value.
      hi = hi > 0 ? hi - 1 : 0;
      while (lo < hi) {
        // Rounds up so that the search always advances: with lo = 5 and hi = 6, mid is 6, and
        // either lo becomes 6 or hi becomes 5. Rounding down would give 5 and could set lo to 5
        // forever.
        const std::size_t mid = hi - (hi - lo) / 2;
        TargetEntry cut{entry.index, TargetEntry::State::source, truncate_with_ellipsis(text, mid), true};
        if (base + target_cost(cut) <= c.budget) lo = mid;
        else hi = mid - 1;
      }
      // The cut is kept for now even though the row is unfinished: if no further budget arrives it
      // is what gets sent, and otherwise the next round replaces it. A lo of 0 may mean that no
      // length fitted, which this test also rejects.
      if (lo >= kMinSourceCut) {
        TargetEntry cut{entry.index, TargetEntry::State::source, truncate_with_ellipsis(text, lo), true};
        c.used = base + target_cost(cut);
        entry = std::move(cut);
      }
      return false;
    }
    return true;
  }

  // Stops at the first row that does not fit and does not look for a smaller one behind it,
  // because the admitted rows are recorded as a mere prefix length.
  void run_dependencies() {
    ClassState& c = classes_[kDependencies];
    while (c.next < g_.dependency_rows.size()) {
      const std::uint64_t cost = estimate_item_tokens(g_.dependency_rows[c.next]);
      if (c.used + cost > c.budget) return;
      c.used += cost;
      ++c.next;
      admitted.dependencies = c.next;
    }
  }

  // Each row is checked twice: first without its handle, which avoids a lookup for a row that
  // cannot fit anyway, then with the handle, which is the cost actually charged. A row refused the
  // second time keeps its handle cached for a later round.
  std::optional<ToolError> run_dependents() {
    ClassState& c = classes_[kDependents];
    while (c.next < g_.dependent_rows.size()) {
      Json row = g_.dependent_rows[c.next];
      if (c.used + estimate_item_tokens(row) > c.budget) return std::nullopt;
      if (auto failed = fetch_dependent_handles(c)) return failed;
      row["stable_handle"] = *dependent_handles_[c.next];
      const std::uint64_t cost = estimate_item_tokens(row);
      if (c.used + cost > c.budget) return std::nullopt;
      c.used += cost;
      admitted.dependents.push_back(std::move(row));
      ++c.next;
    }
    return std::nullopt;
  }

  // The handles of every dependent this share could still admit, asked in
  // one batch: a row costs no less with its handle than without, so those
  // whose rows alone fit are all the loop can reach before the share ends.
  std::optional<ToolError> fetch_dependent_handles(const ClassState& c) {
    if (dependent_handles_.size() < g_.dependent_rows.size()) dependent_handles_.resize(g_.dependent_rows.size());
    // An engaged slot means the question was asked, even if the answer was null, so symbols
    // without a handle are not looked up again.
    if (dependent_handles_[c.next]) return std::nullopt;
    std::vector<std::size_t> wanted;
    std::uint64_t used = c.used;
    for (std::size_t i = c.next; i < g_.dependent_rows.size(); ++i) {
      used += estimate_item_tokens(g_.dependent_rows[i]);
      if (used > c.budget) break;
      if (!dependent_handles_[i]) wanted.push_back(i);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(wanted.size());
    for (std::size_t i : wanted) ids.push_back(g_.dependent_ids[i]);
    auto symbols = backend_.get_symbols(std::move(ids));
    if (!symbols.ok()) return map_daemon_call_error(symbols.error());
    // Answers are matched by position: entry k of the result belongs to wanted[k], so the backend
    // must return one slot per id in the order asked.
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      Json handle = nullptr;
      if (std::optional<daemon::SymbolRow>& found = (*symbols)[k]) {
        attach_stable_handle(*found, g_.workspace_id, g_.project);
        if (found->stable_handle) handle = *found->stable_handle;
      }
      dependent_handles_[wanted[k]] = std::move(handle);
    }
    return std::nullopt;
  }

  // Admits a prefix of the item pool. Its order is set by build_pack_items, so seed issues are
  // served before confidence entries, hops and test files.
  void run_small() {
    ClassState& c = classes_[kSmall];
    while (c.next < g_.items.size()) {
      const std::uint64_t cost = small_item_cost(g_.items[c.next]);
      if (c.used + cost > c.budget) return;
      c.used += cost;
      ++c.next;
      admitted.small = c.next;
    }
  }

  daemon::IndexBackend& backend_;
  const PackGathered& g_;
  ClassState classes_[4];
  std::size_t source_rows_ = 0;
  SourcePhase phase_ = SourcePhase::placing;
  std::size_t fetch_ = 0;
  std::size_t fill_ = 0;
  std::vector<std::optional<Json>> dependent_handles_;  // by dependent row, once asked
};

// Optional fields are included here and counters are set to their totals, so the space held back
// covers fields that the final budget block may leave out.
Json widest_budget(const PackGathered& g) {
  const std::uint64_t targets = g.targets.size();
  Json budget = Json::object();
  budget["token_budget"] = kWidest;
  budget["tokens_used"] = kWidest;
  budget["omitted_dependents"] = g.dependent_rows.size();
  budget["omitted_dependencies"] = g.dependency_rows.size();
  budget["omitted_test_files"] = g.test_files;
  budget["omitted_witness_hops"] = g.witness_hops;
  budget["omitted_targets"] = targets;
  budget["omitted_seed_issues"] = g.seed_issues;
  budget["compacted_targets"] = targets;
  budget["source_withheld_targets"] = targets;
  budget["source_unavailable_targets"] = targets;
  // At most eight rows carry source, so the real count has one digit and takes no more room than
  // this 0.
  budget["with_source"] = 0;
  budget["omitted_seeds"] = g.omitted_seeds;
  // The longer of the two boolean words, and the value in every reply that fits.
  budget["budget_exceeded"] = false;
  budget["source_truncated_targets"] = targets;
  budget["safety_net_drops"] = std::max<std::uint64_t>(
      {targets, g.dependent_rows.size(), g.dependency_rows.size(), g.items.size(), g.omitted_seeds});
  return budget;
}

}  // namespace

// Equals (B + 1) / 4 rounded up: 7 bytes give 7 / 4 + 1 = 2 and 8 bytes give 3. The result is at
// least 1, so a class with a zero budget admits nothing.
std::uint64_t estimate_item_tokens(const Json& value) { return compact(value).size() / 4 + 1; }

std::uint64_t estimate_reply_tokens(const Json& value) { return token_estimate(compact(value)); }

// Adding 3 before dividing rounds up. Key "impact_batches" (14 bytes) with value 3 (1 byte) costs
// (14 + 1 + 4 + 3) / 4 = 5.
std::uint64_t estimate_confidence_entry(const std::string& key, const Json& value) {
  return (key.size() + compact(value).size() + 4 + 3) / 4;
}

// Serves both pricing and output. Withheld and unavailable rows have identical text and differ
// only in the counts; a compacted row lacks its signature, and only a source row carries text.
Json symbol_source_row(const daemon::SymbolRow& row, const TargetEntry& entry, SourceRowCounts* counts) {
  Json out = Json::object();
  out["symbol_id"] = row.id ? Json(*row.id) : Json(nullptr);
  out["stable_handle"] = row.stable_handle ? Json(*row.stable_handle) : Json(nullptr);
  out["name"] = row.name;
  out["kind"] = row.kind;
  out["path"] = row.path;
  out["start_line"] = row.start_line;
  out["end_line"] = row.end_line;
  // Falls by one per position, so the score repeats the seed order: index 3 gives 9997. The cast
  // keeps the subtraction signed.
  out["score"] = std::int64_t{10000} - static_cast<std::int64_t>(entry.index);
  out["reason"] = "seed target";
  const Json signature = row.signature ? Json(*row.signature) : Json(nullptr);
  switch (entry.state) {
    case TargetEntry::State::source:
      out["signature"] = signature;
      out["source"] = entry.text;
      if (entry.cut) out["source_truncated"] = true;
      break;
    case TargetEntry::State::withheld:
    case TargetEntry::State::unavailable:
      out["signature"] = signature;
      break;
    case TargetEntry::State::compacted:
      break;
  }
  if (counts != nullptr) {
    if (entry.state == TargetEntry::State::withheld) ++counts->withheld;
    if (entry.state == TargetEntry::State::unavailable) ++counts->unavailable;
    if (entry.state == TargetEntry::State::compacted) ++counts->compacted;
    if (entry.cut) ++counts->cut;
  }
  return out;
}

// Pure assembly: it checks no budget and can be called again with fewer admitted items, which is
// how the safety net uses it.
Json context_pack_allocate(const PackGathered& g, const PackAdmitted& admitted, const PackShares& shares,
                           std::uint64_t drops, bool exceeded) {
  SourceRowCounts counts;
  Json targets = Json::array();
  std::uint64_t with_source = 0;
  for (const TargetEntry& entry : admitted.targets) {
    targets.push_back(symbol_source_row(g.targets[entry.index], entry, &counts));
    if (entry.state == TargetEntry::State::source) ++with_source;
  }
  Json confidence = g.confidence;
  Json issues = Json::array();
  Json hops = Json::array();
  Json files = Json::array();
  for (std::size_t i = 0; i < admitted.small; ++i) {
    const PackItem& item = g.items[i];
    switch (item.kind) {
      case PackItem::Kind::seed_issue: issues.push_back(item.value); break;
      case PackItem::Kind::witness_hop: hops.push_back(item.value); break;
      case PackItem::Kind::test_file: files.push_back(item.value); break;
      case PackItem::Kind::confidence_entry:
        // Confidence is null when there are no seeds; the check keeps entries from being written
        // into something that is not an object.
        if (confidence.is_object()) confidence[item.key] = item.value;
        break;
    }
  }
  Json dependencies = Json::array();
  for (std::size_t i = 0; i < admitted.dependencies; ++i) dependencies.push_back(g.dependency_rows[i]);
  Json dependents = Json::array();
  for (const Json& row : admitted.dependents) dependents.push_back(row);

  // These differences cannot wrap below zero because what was admitted is a subset of what was
  // gathered. They must be taken before the arrays are moved into the reply.
  const std::uint64_t omitted_dependents = g.dependent_rows.size() - admitted.dependents.size();
  const std::uint64_t omitted_dependencies = g.dependency_rows.size() - admitted.dependencies;
  const std::uint64_t omitted_test_files = g.test_files - files.size();
  const std::uint64_t omitted_hops = g.witness_hops - hops.size();
  const std::uint64_t omitted_targets = g.targets.size() - admitted.targets.size();
  const std::uint64_t omitted_issues = g.seed_issues - issues.size();

  Json budget = Json::object();
  budget["token_budget"] = g.token_budget;
  // A placeholder, like irreducible_tokens below; settle_tokens_used fills both in once the reply
  // is complete.
  budget["tokens_used"] = 0;
  budget["omitted_dependents"] = omitted_dependents;
  budget["omitted_dependencies"] = omitted_dependencies;
  budget["omitted_test_files"] = omitted_test_files;
  budget["omitted_witness_hops"] = omitted_hops;
  budget["omitted_targets"] = omitted_targets;
  budget["omitted_seed_issues"] = omitted_issues;
  budget["compacted_targets"] = counts.compacted;
  budget["source_withheld_targets"] = counts.withheld;
  budget["source_unavailable_targets"] = counts.unavailable;
  budget["with_source"] = with_source;
  budget["omitted_seeds"] = g.omitted_seeds;
  budget["budget_exceeded"] = exceeded;
  if (counts.cut > 0) budget["source_truncated_targets"] = counts.cut;
  if (drops > 0) budget["safety_net_drops"] = drops;
  if (exceeded) {
    budget["irreducible_tokens"] = 0;
    budget["irreducible_semantics"] = std::string(kIrreducibleSemantics);
  }

  Json reply = Json::object();
  reply["pack_project"] = g.project;
  reply["seeds_resolved"] = g.seeds;
  reply["seed_issues"] = std::move(issues);
  reply["targets"] = std::move(targets);
  reply["dependencies"] = std::move(dependencies);
  reply["dependents"] = std::move(dependents);
  reply["witness_path"] = std::move(hops);
  reply["test_role_files"] = std::move(files);
  reply["confidence"] = std::move(confidence);
  reply["budget"] = std::move(budget);
  reply["answer_provenance"] = g.provenance;
  reply["index_snapshot"] = g.snapshot;
  if (g.no_seeds) reply["note"] = std::string(kNoSeedsNote);
  const bool omitted = omitted_dependents > 0 || omitted_dependencies > 0 || omitted_test_files > 0 ||
                       omitted_hops > 0 || omitted_targets > 0 || omitted_issues > 0;
  // The split is shown only when there was something to share and an item was left out. The
  // figures are the initial shares; tokens moved between classes appear only as redistributed.
  if (shares.discretionary > 0 && omitted) {
    Json allocation = Json::object();
    allocation["discretionary"] = shares.discretionary;
    allocation["targets"] = 4 * shares.unit;
    allocation["dependencies"] = 2 * shares.unit;
    allocation["dependents"] = shares.unit;
    allocation["small"] = shares.unit;
    allocation["redistributed"] = shares.redistributed;
    reply["allocation"] = std::move(allocation);
  }
  return reply;
}

void attach_evidence_gaps(const EvidenceCensusInput& census, Json& reply) {
  if (!reply.is_object()) return;
  // The old block goes first, so the new one is computed from the reply without it. If there are
  // no gaps, or writing them fails, the reply simply has none.
  reply.erase("evidence_gaps");
  auto gaps = build_evidence_gaps("context_pack", census, reply);
  if (!gaps) return;
  auto written = partial_sources_to_json(*gaps);
  if (written.ok()) reply["evidence_gaps"] = std::move(written).value();
}

// Writing the count can change the length being counted, so it repeats until two estimates agree.
// With 3996 characters including the placeholder 0, the estimate is 999; writing 999 makes 3998
// characters and 1000 tokens; writing 1000 makes 3999, still 1000, and the loop ends. Eight passes
// bound it.
std::uint64_t settle_tokens_used(Json& reply) {
  Json& budget = reply["budget"];
  std::optional<std::uint64_t> previous;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t t = estimate_reply_tokens(reply);
    if (previous && t == *previous) return t;
    budget["tokens_used"] = t;
    if (budget.contains("irreducible_tokens")) budget["irreducible_tokens"] = t;
    previous = t;
  }
  return estimate_reply_tokens(reply);
}

Json reservation_reply(const PackGathered& g) {
  Json reply = Json::object();
  reply["pack_project"] = g.project;
  reply["seeds_resolved"] = g.seeds;
  for (const char* key : {"seed_issues", "targets", "dependencies", "dependents", "witness_path", "test_role_files"})
    reply[key] = Json::array();
  reply["confidence"] = g.confidence;
  reply["budget"] = widest_budget(g);
  reply["answer_provenance"] = g.provenance;
  reply["index_snapshot"] = g.snapshot;
  if (g.no_seeds) reply["note"] = std::string(kNoSeedsNote);
  Json allocation = Json::object();
  for (const char* key : {"discretionary", "targets", "dependencies", "dependents", "small", "redistributed"})
    allocation[key] = kWidest;
  reply["allocation"] = std::move(allocation);

  // The copy names every partial source, so its evidence gaps are the
  // widest any reply of this call can carry.
  Json copy = reply;
  Json paths = Json::array();
  for (const ProjectPartialSource& source : g.census.sources) paths.push_back(source.path);
  // Lives only in the copy; just the resulting evidence_gaps block is moved into the reservation.
  copy["__gaps_reservation"] = std::move(paths);
  attach_evidence_gaps(g.census, copy);
  if (auto gaps = copy.find("evidence_gaps"); gaps != copy.end()) reply["evidence_gaps"] = std::move(*gaps);
  return reply;
}

std::variant<Json, ToolError> fit_context_pack(daemon::IndexBackend& backend, const PackGathered& g) {
  const std::uint64_t reserved = estimate_reply_tokens(reservation_reply(g));
  PackShares shares;
  // Compared before subtracting because the values are unsigned: a reservation above the budget
  // must give 0 rather than wrap to a huge share.
  shares.discretionary = g.token_budget > reserved ? g.token_budget - reserved : 0;
  // The weights 4 + 2 + 1 + 1 add up to 8. With a budget of 4000 and 800 reserved, 3200 remain,
  // the unit is 400 and the shares are 1600, 800, 400 and 400. Up to 7 tokens of remainder stay
  // unassigned.
  shares.unit = shares.discretionary / 8;

  Fitter fitter(backend, g);
  if (auto failed = fitter.run(shares)) return std::move(*failed);
  shares.redistributed = fitter.redistributed;
  return settle_with_safety_net(g, std::move(fitter.admitted), shares);
}

// Class budgets rest on estimates per item, so the finished reply is measured as a whole here.
// Every pass rebuilds it from scratch, since one drop also changes counters, evidence gaps and the
// token figure. Each pass removes one item, so the loop ends.
Json settle_with_safety_net(const PackGathered& g, PackAdmitted admitted, const PackShares& shares) {
  std::uint64_t drops = 0;
  for (;;) {
    Json reply = context_pack_allocate(g, admitted, shares, drops, false);
    attach_evidence_gaps(g.census, reply);
    if (settle_tokens_used(reply) <= g.token_budget) return reply;
    // Needs admitted.small above 0, which the condition below tests first. Seed issues lead the
    // pool, so when the last admitted item is an issue, all those left are issues.
    auto small_is_issue = [&] { return g.items[admitted.small - 1].kind == PackItem::Kind::seed_issue; };
    if (!admitted.dependents.empty()) {
      admitted.dependents.pop_back();
    } else if (admitted.dependencies > 0) {
      --admitted.dependencies;
    } else if (admitted.small > 0 && !small_is_issue()) {
      --admitted.small;
    } else if (!admitted.targets.empty()) {
      admitted.targets.pop_back();
    } else if (admitted.small > 0) {
      --admitted.small;
    } else {
      // Nothing is left to drop, so the core is returned without a further comparison with the
      // budget and says so through budget_exceeded.
      Json core = context_pack_allocate(g, PackAdmitted{}, shares, drops, true);
      attach_evidence_gaps(g.census, core);
      settle_tokens_used(core);
      return core;
    }
    ++drops;
  }
}

}  // namespace vossik::mcp_server
