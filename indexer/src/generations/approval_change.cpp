// The measurement an approval command shows before it writes.
#include "vossik/indexer/generations/approval_change.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vossik/indexer/generations/planning.hpp"
#include "vossik/package/store.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

}  // namespace

// Writes one note for each package id with two or more approved digests. It relies on the front of
// the list being the digest that activates: [b, a] is reported as b live and a not staged.
std::vector<std::string> duplicate_package_notes(const package::ApprovedCollection& collection,
                                                 bool with_domain_sentence) {
  std::vector<std::string> notes;
  for (const auto& [id, digests] : collection.digests_by_package) {
    if (digests.size() < 2) continue;
    std::vector<std::string> others(digests.begin() + 1, digests.end());
    notes.push_back(fmt::format(
        "TWO OR MORE VERSIONS OF `{0}` ARE APPROVED HERE. Both grants stand and neither is dropped, but only ONE "
        "digest of a package id can be live {1} the wire language is `{0}/<local id>` either way {1} so {2} is what "
        "activates and {3} is NOT staged, compiled or run ({4}).{5} `vossik plugin disable <the digest you do not "
        "want>` resolves it",
        id, kDash, digests.front(), fmt::join(others, ", "), "package_id_already_active",
        with_domain_sentence ? " The domain above counts the active one only." : ""));
  }
  return notes;
}

// Compares the approvals before and after a change and returns the result without writing the
// record. Both sides are collected from the store first, then `plan_domain` works out from the two
// planned sets which files the change touches.
ApprovalChangeMeasure measure_approval_change(const fs::path& root, const fs::path& index, const fs::path& store_root,
                                              const package::ApprovalRecord& before,
                                              const package::ApprovalRecord& after,
                                              const package::OpenedPackage* adding) {
  const package::Store store(store_root);
  const auto collected_before = package::collect_approved_packages(store, before);
  // Without the added package the domain of an add would always be empty.
  const auto collected_after = package::collect_approved_packages(store, after, adding);
  // A digest without bytes on both sides must count once: {a, b} before and {b, c} after give
  // three, not four. The sort brings repeats together, as `std::unique` needs.
  std::vector<std::string> missing = collected_before.unusable;
  missing.insert(missing.end(), collected_after.unusable.begin(), collected_after.unusable.end());
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  ApprovalChangeMeasure measure;
  if (!missing.empty())
    measure.notes.push_back(fmt::format("{} approved digest(s) have no bytes in this store and are absent from the "
                                        "domain above: {}",
                                        missing.size(), fmt::join(missing, ", ")));
  // Only the state after the change is examined, so a duplicate that the change removes gets no
  // note, while one that it creates does.
  for (auto& note : duplicate_package_notes(collected_after, true)) measure.notes.push_back(std::move(note));
  const auto plan = plan_domain(root, index, collected_before.planned, collected_after.planned);
  package::MeasuredDomain domain;
  // The causes leave here as the numeric values of their enumerators. Renumbering those enums
  // would change what a reader of the measure sees.
  for (auto c : plan.causes) domain.causes.push_back(static_cast<std::uint8_t>(c));
  for (auto c : plan.whole_tree) domain.whole_tree_causes.push_back(static_cast<std::uint8_t>(c));
  domain.walked_tree_only_reason = plan.basis.walked_only;
  domain.files = plan.files;
  domain.walked = plan.walked;
  domain.reparse = plan.reparse;
  domain.reresolve = plan.reresolve;
  domain.changing_hands = plan.changing_hands;
  measure.domain = domain;
  measure.before = collected_before.planned;
  measure.after = collected_after.planned;
  return measure;
}

}  // namespace vossik::indexer::generations
