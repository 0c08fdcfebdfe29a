// The plug-in state census shared by `plugin gc` and `plugin doctor`.
#include "plugin/census_internal.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "plugin/report_internal.hpp"
#include "plugin/support_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/generation_reads.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// Works out what may not be collected. plugin_state_census first gathers the evidence: the
// generations in the project's index, the approval records in the store and the `.qar` requests in
// the project tree. A record, request or index found to be unreadable is folded into one
// unprovable reason, which then becomes the claim of every store file. Only after that are
// packages classified, and signatures and verdicts follow their package. A file whose claim stays
// empty is the one kind a collector may take.
std::string retained_reason(const std::string& state, const std::optional<std::uint64_t>& superseded,
                            const std::optional<std::uint64_t>& limit) {
  if (state == "active")
    return "the ACTIVE generation: every tool-facing projection joins it, and collecting it would leave a database no "
           "query can read";
  if (state == "requested" || state == "building" || state == "validating" || state == "ready")
    return "IN FLIGHT \xE2\x80\x94 durable state still owes work on it. `vossik plugin retry` finishes it; collecting it "
           "would discard a build an operator asked for";
  if (state == "failed")
    return "A failed generation is kept so its diagnostics stay inspectable, within a bound. It leaves when a promotion retires it, and "
           "`plugin status` is where its reason is read";
  if (state == "superseded") {
    // The two values are set together by census_generations, so they are both present or both
    // absent. With 2 retained and a limit of 5 the text reads `2 superseded generation(s) retained
    // of a limit of 5`; a failed count changes only this wording, not the decision to retain.
    if (superseded && limit)
      return fmt::format("inside the rollback retention bound \xE2\x80\x94 {} superseded generation(s) retained of a "
                         "limit of {} (`generations::SUPERSEDED_RETENTION_LIMIT`). `plugin rollback` needs its rows and "
                         "executes no package to use them",
                         *superseded, *limit);
    return "retained for rollback. The bound could not be read from this database, so it is UNAVAILABLE here rather "
           "than assumed";
  }
  return fmt::format("state `{}` is outside this build's vocabulary, so nothing here is entitled to call it expendable",
                     state);
}

// Turns a database path into one of three results. A failed read of the list, the collection set
// or the named digests discards what was counted so far and returns Unavailable, because a caller
// handed a half-filled Counted would take a missing digest for an unclaimed one.
GenerationCensus census_generations(const fs::path& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return {GenerationCensus::NoDatabase{db_path}};
  auto conn = indexer::db::open_index_db_read_only(db_path);
  if (!conn.ok())
    return {GenerationCensus::Unavailable{
        fmt::format("{} is not readable: {}", path_display_string(db_path), conn.error().one_line())}};
  GenerationCensus::Counted counted;
  using indexer::generations::GenerationState;
  if (auto superseded = indexer::generations::count_generations_in(*conn, GenerationState::Superseded);
      superseded.ok()) {
    // Clamped before the cast: a count of -1 would otherwise become 18446744073709551615 as an
    // unsigned value.
    counted.superseded_retained = static_cast<std::uint64_t>(std::max<std::int64_t>(*superseded, 0));
    counted.retention_limit = static_cast<std::uint64_t>(indexer::generations::SUPERSEDED_RETENTION_LIMIT);
  }
  auto generations = indexer::generations::list_generations(*conn);
  if (!generations.ok())
    return {GenerationCensus::Unavailable{fmt::format(
        "plugin_generations could not be read: {} \xE2\x80\x94 UNAVAILABLE, not \"no generations\"",
        generations.error().one_line())}};
  auto deleting = indexer::generations::generation_ids_in_state(*conn);
  if (!deleting.ok())
    return {GenerationCensus::Unavailable{fmt::format(
        "the set awaiting collection could not be read: {} \xE2\x80\x94 UNAVAILABLE, not empty",
        deleting.error().one_line())}};
  // Copied, not moved, because the loop below still searches `deleting` to leave these ids out of
  // the retained list. Each listed generation thus lands in one of the two groups.
  counted.awaiting_collection = *deleting;
  for (const auto& generation : *generations) {
    if (std::find(deleting->begin(), deleting->end(), generation.id) != deleting->end()) continue;
    counted.retained.push_back({generation.id, generation.state,
                                retained_reason(generation.state, counted.superseded_retained,
                                                counted.retention_limit)});
  }
  auto named = indexer::generations::digests_named_by_live_generations(*conn);
  std::optional<std::string> failure;
  if (!named.ok()) {
    failure = named.error().one_line();
  } else {
    counted.named_digests = std::move(*named);
  }
  if (failure)
    return {GenerationCensus::Unavailable{fmt::format(
        "the digests this project's generations name could not be read: {} \xE2\x80\x94 UNAVAILABLE, so no package can "
        "be proven unreachable",
        *failure)}};
  return {std::move(counted)};
}

std::vector<fs::path> list_by_extension(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  auto listing = DirListing::open(dir);
  if (!listing.ok()) return out;
  while (auto p = next_file_with_extension(*listing, ext)) out.push_back(*p);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds references, so it costs no copies but must not outlive the census and the sets it was
// built from. The order of the members matters, since plugin_state_census fills them by position.
struct ClassifyInputs {
  const std::optional<std::string>& unprovable;
  const std::map<std::string, std::uint64_t>& approval_counts;
  const std::set<std::string>& named;
  const std::set<std::string>& requested;
};

// Builds one store file's entry. The checks run from the widest doubt to the narrowest: unreadable
// evidence, then an unmeasurable size, then a name that spells no identity. Only a file that
// passes all three is tested against approvals, named digests and requests. Size and identity are
// filled in where they can be had, even when an earlier check decides the claim.
StoreFileCensus classify_store_file(const ClassifyInputs& in, const fs::path& path) {
  StoreFileCensus entry;
  entry.path = path;
  struct stat st {};
  const bool measured = ::stat(path.c_str(), &st) == 0;
  if (measured) entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.identity = install_identity_from_file_name(path);
  if (in.unprovable) {
    entry.claim = in.unprovable;
  } else if (!measured) {
    entry.claim =
        "its size could not be measured, and this command reports only bytes it measured \xE2\x80\x94 so it deletes "
        "only files it could measure";
  } else if (!entry.identity) {
    entry.claim = fmt::format("`{}` does not spell an install identity, so this command cannot ask whether anything "
                              "claims it. UNKNOWN is not unreachable",
                              path.filename().string());
  } else {
    std::vector<std::string> texts;
    if (auto it = in.approval_counts.find(*entry.identity); it != in.approval_counts.end() && it->second > 0)
      texts.push_back(fmt::format("{} approval record(s) in this store approve it", it->second));
    if (in.named.contains(*entry.identity))
      texts.emplace_back("a generation in this project's index names it; its rows describe what this package produced");
    if (in.requested.contains(*entry.identity))
      texts.emplace_back(
          "an in-tree `.qar` in this project REQUESTS this digest. A request grants nothing, but it is what an operator "
          "is about to run `plugin enable` on");
    // Claims add up instead of the first one winning: a digest with 2 approvals that a generation
    // also names gets both sentences joined by `; `. With no match the claim stays empty, which
    // marks the file as collectable.
    if (!texts.empty()) entry.claim = join(texts, "; ");
  }
  return entry;
}

}  // namespace

std::optional<std::string> install_identity_from_file_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!platform::is_valid_utf8(name)) return std::nullopt;
  std::string stem = name;
  // Only the last extension is cut, so `sha256_<hex>.tmp.qar` leaves `sha256_<hex>.tmp`, which is
  // no identity. A dot in first place is not taken as the start of an extension.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  std::replace(stem.begin(), stem.end(), '_', ':');
  if (!is_sha256_identity(stem)) return std::nullopt;
  return stem;
}

// Must keep its order: the classification needs the finished unprovable reason, and the companions
// need the finished package list. Read failures it meets on the way become text in the result, so
// the caller gets a census and not an error.
PluginStateCensus plugin_state_census(const fs::path& project_root, const fs::path& db_path,
                                      const fs::path& store_root) {
  PluginStateCensus census;
  census.generations = census_generations(db_path);

  std::vector<std::string> unreadable_approvals;
  for (const auto& file : list_by_extension(package::store_approvals_dir(store_root), "toml")) {
    auto record = package::read_approval_record_file(file);
    if (!record) {
      unreadable_approvals.push_back(path_display_string(file));
      continue;
    }
    for (const auto& a : record->approvals) ++census.approval_counts[a.digest];
  }

  std::set<std::string> requested;
  std::vector<std::string> unreadable_requests;
  for (const auto& request : indexer::generations::read_in_tree_packages(project_root)) {
    if (request.digest) {
      requested.insert(*request.digest);
    } else {
      unreadable_requests.push_back(path_display_string(request.path));
    }
  }

  // Reasons are appended, so that one report names each input that failed: first the requests,
  // then the approvals, then the generations, joined as `A; and B`.
  auto add_reason = [&](std::string text) {
    census.unprovable_reason =
        census.unprovable_reason ? *census.unprovable_reason + "; and " + text : std::move(text);
  };
  if (!unreadable_requests.empty())
    add_reason(fmt::format("{} in-tree `.qar` request(s) in this project could not be read, so the digests they name "
                           "are UNKNOWN and no package can be PROVEN unreachable: {}",
                           unreadable_requests.size(), join(unreadable_requests, ", ")));
  if (!unreadable_approvals.empty())
    add_reason(fmt::format("{} approval record(s) in this store could not be read, so no package can be PROVEN "
                           "unreachable: {}",
                           unreadable_approvals.size(), join(unreadable_approvals, ", ")));
  if (const auto* u = std::get_if<GenerationCensus::Unavailable>(&census.generations.v))
    add_reason(fmt::format("this project's generations could not be consulted ({}), so no package can be PROVEN "
                           "unreachable",
                           u->message));

  // Static so that the conditional below yields a reference in both arms and copies no set. With
  // no database there are no generations to name a digest, so the empty set is the true answer; in
  // the Unavailable case the unprovable reason already claims each file.
  static const std::set<std::string> kNone;
  const auto* counted = std::get_if<GenerationCensus::Counted>(&census.generations.v);
  const ClassifyInputs inputs{census.unprovable_reason, census.approval_counts,
                              counted ? counted->named_digests : kNone, requested};
  for (const auto& file : list_by_extension(package::store_packages_dir(store_root), "qar"))
    census.packages.push_back(classify_store_file(inputs, file));
  // Identities of the packages that stay, whatever the ground for keeping them. A package that
  // could not be measured is in here too if its name spells an identity, so its signature and
  // verdict stay with it.
  std::set<std::string> kept;
  for (const auto& p : census.packages)
    if (p.claim && p.identity) kept.insert(*p.identity);
  // A package's companions stay exactly while the package does.
  auto companion = [&](const fs::path& file, std::string_view claim) {
    StoreFileCensus entry = classify_store_file(inputs, file);
    // The general classification is replaced only when the evidence was complete and the file
    // itself was measured and named. Then the package alone decides: a signature whose package is
    // absent or unclaimed loses its claim even if an approval record names the digest. In other
    // cases the claim from classify_store_file stands.
    if (!census.unprovable_reason && entry.size && entry.identity) {
      if (kept.contains(*entry.identity)) {
        entry.claim = std::string(claim);
      } else {
        entry.claim.reset();
      }
    }
    return entry;
  };
  for (const auto& file : list_by_extension(package::store_packages_dir(store_root), "qars"))
    census.signatures.push_back(companion(
        file, "its package is in the store, and this detached signature is what verifies it at every load"));
  for (const auto& file : list_by_extension(package::store_verdicts_dir(store_root), "toml"))
    census.verdicts.push_back(companion(
        file, "its package is in the store, and a verdict is what `plugin enable` reads to decide whether C1 passed"));
  return census;
}

}  // namespace vossik::cli::plugin
