/*
 * Turns status replies that are already parsed JSON into the daemon's own result records, and
 * reads one record, the exit record, straight from text. Each reader picks a shape from the record
 * reader: a record, a tagged value or a list, and Opt around it where JSON null stands for an
 * empty optional. No reader calls another, and a failure comes back in the Result. The exit record
 * is parsed first, under its own limits, and then takes the same read_record step as the others.
 */
#include "status/status_readers_internal.hpp"

#include "status/record_reader_internal.hpp"
#include "vossik/core/json_reader.hpp"

namespace vossik::daemon::status {

Result<Stats> read_stats(nlohmann::ordered_json value) { return read_record<Stats>(value); }

Result<std::optional<FileClaim>> read_file_claim(nlohmann::ordered_json value) {
  return Opt<Rec<FileClaim>>::read(value);
}

Result<std::optional<FactsState>> read_facts_state(nlohmann::ordered_json value) {
  return Opt<Tagged<FactsState>>::read(value);
}

Result<std::optional<ContentRevision>> read_content_revision(nlohmann::ordered_json value) {
  return Opt<Rec<ContentRevision>>::read(value);
}

// Opt sits outside List, so null and [] stay different answers: null gives an empty optional, []
// an optional that holds an empty vector.
Result<std::optional<std::vector<LaggingPath>>> read_lagging_paths(nlohmann::ordered_json value) {
  return Opt<List<Rec<LaggingPath>>>::read(value);
}

Result<Freshness> read_freshness(nlohmann::ordered_json value) { return read_record<Freshness>(value); }

Result<std::optional<ActivationIdentity>> read_activation_identity(nlohmann::ordered_json value) {
  return Opt<Rec<ActivationIdentity>>::read(value);
}

Result<Health> read_health(nlohmann::ordered_json value) { return read_record<Health>(value); }

Result<std::vector<FileResolution>> read_file_resolutions(nlohmann::ordered_json value) {
  return List<Rec<FileResolution>>::read(value);
}

Result<std::vector<KindResolution>> read_kind_resolutions(nlohmann::ordered_json value) {
  return List<Rec<KindResolution>>::read(value);
}

Result<std::optional<ResolverDegradation>> read_resolver_degradation(nlohmann::ordered_json value) {
  return Opt<Rec<ResolverDegradation>>::read(value);
}

Result<std::optional<ResolveProgress>> read_resolve_progress(nlohmann::ordered_json value) {
  return Opt<Rec<ResolveProgress>>::read(value);
}

Result<PathClaims> read_path_claims(nlohmann::ordered_json value) { return read_record<PathClaims>(value); }

Result<ExitRecord> parse_exit_record(std::string_view text) {
  core::JsonReadOptions options;
  options.max_depth = 127;
  // Only the record's own members are refused when repeated.
  options.on_repeated_key = [](std::span<const core::JsonPathStep> path, std::string_view) {
    // An empty path means the repeated key belongs to the outermost object. So {"pid":1,"pid":2}
    // is refused, while in {"pid":1,"x":{"a":1,"a":2}} the repeat lies inside x and the last a is
    // kept.
    return path.empty() ? core::RepeatedKey::kRefuse : core::RepeatedKey::kKeepLast;
  };
  auto parsed = core::read_json(text, options);
  if (!parsed.ok()) return Error(parsed.error().to_string());
  // Nothing names this object again; it works through its lifetime. It has to be constructed
  // before read_record runs and stay alive until that call returns, so it must not become a
  // temporary.
  TextPathScope text_path;
  return read_record<ExitRecord>(parsed.value());
}

}  // namespace vossik::daemon::status
