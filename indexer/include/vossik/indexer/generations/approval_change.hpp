// What a change of a project's approvals would reindex, measured before the
// operator decides: the packages each record activates, the reindex domain
// between them, and the notes about approvals the measurement left out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vossik/package/approvals.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/enable_report.hpp"

namespace vossik::indexer::generations {

struct ApprovalChangeMeasure {
  package::ReportDomain domain;
  std::vector<std::string> notes;
  std::vector<package::PlannedPackage> before;
  std::vector<package::PlannedPackage> after;
};
// Reads the store and the index only. `adding`: the verified package an add
// is about to install, measured as if its bytes were in the store already.
ApprovalChangeMeasure measure_approval_change(const std::filesystem::path& root, const std::filesystem::path& index,
                                              const std::filesystem::path& store_root,
                                              const package::ApprovalRecord& before,
                                              const package::ApprovalRecord& after,
                                              const package::OpenedPackage* adding = nullptr);
// One TWO OR MORE VERSIONS note per package id approved at several digests.
std::vector<std::string> duplicate_package_notes(const package::ApprovedCollection& collection,
                                                 bool with_domain_sentence);

}  // namespace vossik::indexer::generations
