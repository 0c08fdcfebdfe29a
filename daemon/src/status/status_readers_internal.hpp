// The status model as a client reads it: `Stats` with every record nested in
// it, `ResolveProgress` (also the whole result of `resolve_progress`),
// `PathClaims`, and the exit record a daemon leaves in `daemon.exit`. The
// records are the daemon's own result records; the readers enforce form and
// types only (no vocabulary, no rule across fields) and fail with the fixed
// texts of the record reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/daemon/records/wire_fields.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon::status {

// The result of `stats`.
Result<Stats> read_stats(nlohmann::ordered_json value);
// The status and freshness replies. Null gives none where the result is optional.
Result<std::optional<ContentRevision>> read_content_revision(nlohmann::ordered_json value);
Result<std::optional<std::vector<LaggingPath>>> read_lagging_paths(nlohmann::ordered_json value);
Result<Freshness> read_freshness(nlohmann::ordered_json value);
Result<std::optional<ActivationIdentity>> read_activation_identity(nlohmann::ordered_json value);
Result<Health> read_health(nlohmann::ordered_json value);
// The rows of `index_health`.
Result<std::vector<FileResolution>> read_file_resolutions(nlohmann::ordered_json value);
// The claim and facts state of one file, as `symbols_overlapping` writes them.
Result<std::optional<FileClaim>> read_file_claim(nlohmann::ordered_json value);
Result<std::optional<FactsState>> read_facts_state(nlohmann::ordered_json value);
// The nested records a `resolution_gaps` reply shares with `stats`.
Result<std::vector<KindResolution>> read_kind_resolutions(nlohmann::ordered_json value);
Result<std::optional<ResolverDegradation>> read_resolver_degradation(nlohmann::ordered_json value);
// JSON null gives none.
Result<std::optional<ResolveProgress>> read_resolve_progress(nlohmann::ordered_json value);
// The result of `path_claims` (JSON null is the caller's "no answer").
Result<PathClaims> read_path_claims(nlohmann::ordered_json value);

// `<root>/.vossik/daemon.exit`, the record a daemon writes on its way out.
struct ExitRecord {
  std::uint32_t pid = 0;
  std::string cause;
  std::int64_t at_unix_s = 0;
};

}  // namespace vossik::daemon::status

template <>
struct vossik::daemon::WireRecord<vossik::daemon::status::ExitRecord>
    : vossik::daemon::WireTable<vossik::daemon::status::ExitRecord> {
  static constexpr std::string_view name = "ExitRecord";
  static constexpr auto fields = std::tuple{
      field<&R::pid>("pid"),
      field<&R::cause>("cause"),
      field<&R::at_unix_s>("at_unix_s"),
  };
};

namespace vossik::daemon::status {
// Reads the record from its text: an object (any order, other keys skipped,
// no key twice) or an array in declared order, white space after it only.
Result<ExitRecord> parse_exit_record(std::string_view text);

}  // namespace vossik::daemon::status
