// The conformance run (C1): a package's own fixtures extracted twice each by
// the contained worker, graded against their expectations and recorded as
// the package's verdict in the user store; and the gates that enabling and
// granting put on that verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/store_refusal.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::indexer::generations {

// What this run did not check, as disclosure lines.
std::vector<std::string> conformance_disclosures(std::size_t fixtures, const std::vector<std::string>& without_expected,
                                                 const std::vector<std::string>& without_decoys,
                                                 const std::vector<std::string>& omitted_tables, bool malformed_source,
                                                 const std::map<std::string, std::uint64_t>& positive_by_component);

// Runs the package's fixtures and writes its verdict.
package::StoreResult<package::Verdict> run_conformance(const std::filesystem::path& store_root,
                                                       std::string_view digest, const std::filesystem::path& worker,
                                                       bool derived_names);

// The gates on the verdict live with it in the store.
using package::host_engine_key;
using package::require_conformance_for_grant;
using package::require_conformance_pass;

// "archive_refused" with the refusal's dotted reason code as its message.
package::StoreRefusal archive_refused_from_refusal(const abi::Refusal& refusal);

}  // namespace vossik::indexer::generations
