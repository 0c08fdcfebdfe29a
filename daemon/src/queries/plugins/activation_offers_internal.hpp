// Activation offers: the plug-in packages installed in the user store that
// this project does not approve although they claim extensions it holds
// files for, each with the basis on which enabling it would repeat a
// decision already taken in another project on the same bytes ("parity"), or
// the reason there is none. `stats` lists them; the daemon's start-up enables
// the ones with a basis by itself (`auto_enable_offers`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "queries/status/status_parts_internal.hpp"
#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/package/approvals.hpp"

namespace vossik::daemon {

using CoverageGap = std::pair<std::string, std::uint64_t>;  // (extension, files)

// The user store directory, or the code of the refusal that made it unusable
// ("store_unavailable", "store_not_user_scoped").
using StoreState = std::variant<std::filesystem::path, std::string>;

// `resolve_user_store_root`, then `check_store_disjoint` against `root`.
StoreState resolve_store_state(const std::filesystem::path& root);

// The census rows not claimed and structurally indexed, in census order.
std::vector<CoverageGap> coverage_gaps_of(const std::vector<FileKindRow>& rows);
// The same read from the index at `db`, opened read-only; none when it cannot
// be opened or the census fails.
std::optional<std::vector<CoverageGap>> coverage_gaps_from_index(const std::filesystem::path& db);

// The approval in another project an offer would repeat.
struct ParityGrant {
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
  std::string basis_project;
  std::string basis_digest;
};

struct PackageOffer {
  std::string digest;
  std::string package_id;
  std::vector<ClaimPresence> claims_present;  // ascending extension, each once
  std::variant<ParityGrant, std::string> parity;  // the basis, or why there is none
};

// Reads files and the store only; never fails and logs nothing.
std::vector<PackageOffer> build_activation_offers(const std::filesystem::path& store_root,
                                                  const std::filesystem::path& project_root,
                                                  const package::ApprovalRecord& record,
                                                  const std::vector<CoverageGap>& census);

ActivationOffer activation_offer_of(const PackageOffer& offer);

// The offers of `stats`, kept per store and project while the inputs'
// fingerprint stays the same; none when the store is unusable or the
// project's approvals cannot be read.
std::optional<std::vector<ActivationOffer>> activation_offers_for(const std::string& project_root,
                                                                  const std::vector<CoverageGap>& gaps);

// Records an approval in this project for every offer whose basis is a
// well-formed digest the store loads and whose conformance verdict passes;
// the records of what was enabled (possibly none). None when the gaps are
// missing, the store or the approvals cannot be used, or the write fails.
std::optional<std::vector<SilentEnable>> auto_enable_offers(const StoreState& store,
                                                           const std::filesystem::path& project_root,
                                                           const std::optional<std::vector<CoverageGap>>& gaps);

}  // namespace vossik::daemon
