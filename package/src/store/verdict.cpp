// Conformance verdict files.
#include <fmt/format.h>

#include "store/record_encoding_internal.hpp"
#include "vossik/abi/build_identity.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// Stores the result of a conformance run for a package digest and decides from it whether the
// package may be enabled. write_verdict encodes and saves a verdict, and read_verdict returns it
// only if it decodes and matches the digest asked for. require_conformance_pass accepts a passed
// verdict recorded under the same engine key, and require_conformance_for_grant adds the
// derived-name condition. In the StoreCheck functions an empty optional means success and a value
// is the refusal.
constexpr std::string_view kVerdictOutcomes[] = {"passed", "failed"};
// Both arrays are indexed by the numeric value of their enum, when reading and when writing. Their
// order must match the enumerators: reordering one side alone would turn stored passes into
// failures without any error.
constexpr std::string_view kFactsOutcomes[] = {"not_graded", "passed", "failed"};

// read_enum yields the position of the matching name and the cast turns it into the enumerator:
// "failed" is at index 1, so it becomes the VerdictOutcome with value 1. encode_verdict does the
// reverse.
ReadResult<VerdictOutcome> read_verdict_outcome(const toml::node& node) {
  auto index = read_enum(node, {kVerdictOutcomes[0], kVerdictOutcomes[1]});
  if (!index.ok()) return std::move(index).error();
  return static_cast<VerdictOutcome>(index.value());
}

// Here "passed" is index 1 and not 0, because "not_graded" comes first, so an index from one array
// must not be used with the other.
ReadResult<FactsOutcome> read_facts_outcome(const toml::node& node) {
  auto index = read_enum(node, {kFactsOutcomes[0], kFactsOutcomes[1], kFactsOutcomes[2]});
  if (!index.ok()) return std::move(index).error();
  return static_cast<FactsOutcome>(index.value());
}

// The refusal members are optional because a fixture without a refusal has nothing to record
// there. Counts and the facts outcome are required, so a file lacking them does not decode and
// read_verdict returns nothing.
const RecordLayout<FixtureOutcome>& fixture_layout() {
  using F = FixtureOutcome;
  static const RecordLayout<F> layout{
      "FixtureOutcome",
      {
          field("input", Presence::kRequired, &F::input, read_string),
          field("language", Presence::kRequired, &F::language, read_string),
          field("symbols", Presence::kRequired, &F::symbols, read_u32),
          field("refs", Presence::kRequired, &F::refs, read_u32),
          field("refusal", Presence::kOptional, &F::refusal, read_string),
          field("refusal_limit", Presence::kOptional, &F::refusal_limit, read_string),
          field("refusal_limit_value", Presence::kOptional, &F::refusal_limit_value, read_u64),
          field("refusal_witness", Presence::kOptional, &F::refusal_witness, read_string),
          field("expected", Presence::kOptional, &F::expected, read_string),
          field("facts", Presence::kRequired, &F::facts, read_facts_outcome),
          field("fact_mismatch_count", Presence::kRequired, &F::fact_mismatch_count, read_u32),
          field("fact_mismatches", Presence::kDefaulted, &F::fact_mismatches, read_string_list),
          field("fact_not_graded", Presence::kDefaulted, &F::fact_not_graded, read_string_list),
      },
      UnknownKeys::kSkip};
  return layout;
}

// The outcome goes through its own reader, so a word outside the two known ones fails the
// decoding. derived_names is not a required key, unlike the rest of this layout.
const RecordLayout<Verdict>& verdict_layout() {
  static const RecordLayout<Verdict> layout{
      "Verdict",
      {
          field("schema", Presence::kRequired, &Verdict::schema, read_u32),
          field("package_digest", Presence::kRequired, &Verdict::package_digest, read_string),
          field("outcome", Presence::kRequired, &Verdict::outcome, read_verdict_outcome),
          field("engine", Presence::kRequired, &Verdict::engine, read_string),
          field("fixtures", Presence::kRequired, &Verdict::fixtures,
                record_list_reader(fixture_layout())),
          field("not_graded", Presence::kRequired, &Verdict::not_graded, read_string_list),
          field("derived_names", Presence::kDefaulted, &Verdict::derived_names, read_bool),
      },
      UnknownKeys::kSkip};
  return layout;
}

}  // namespace

// An absent file, bad text, a failed decode and a mismatch all give nullopt. Callers cannot tell
// them apart, and require_conformance_pass answers each with conformance_not_run.
std::optional<Verdict> read_verdict(const fs::path& store_root, std::string_view digest) {
  auto bytes = store_records::read_record_file(store_verdict_path(store_root, digest));
  if (!bytes.ok() || !platform::is_valid_utf8(bytes.value())) return std::nullopt;
  auto verdict = store_records::decode_record(bytes.value(), verdict_layout());
  if (!verdict.ok()) return std::nullopt;
  Verdict out = std::move(verdict).value();
  // The digest inside must equal the one asked for, so a verdict stored under another package's
  // path does not count. The schema must be exactly 2; a higher number is turned down as well.
  if (out.schema != 2 || out.package_digest != digest) return std::nullopt;
  // Maps the short spelling to the prefixed one in the returned copy, so later code has a single
  // code to compare with. The file on disk stays as it is.
  for (FixtureOutcome& fixture : out.fixtures)
    if (fixture.refusal && *fixture.refusal == "nondeterministic")
      fixture.refusal = "conformance.nondeterministic";
  return out;
}

// Unlike the update records, this record can hold a 64-bit value, refusal_limit_value, so render
// may fail and its result is checked instead of unwrapped.
Result<std::string, StoreRefusal> encode_verdict(const Verdict& verdict) {
  store_records::TomlRecord out;
  out.u32("schema", verdict.schema);
  out.string("package_digest", verdict.package_digest);
  out.string("outcome", kVerdictOutcomes[static_cast<int>(verdict.outcome)]);
  out.string("engine", verdict.engine);
  std::vector<store_records::TomlRecord> fixtures;
  for (const FixtureOutcome& f : verdict.fixtures) {
    store_records::TomlRecord entry;
    entry.string("input", f.input);
    entry.string("language", f.language);
    entry.u32("symbols", f.symbols);
    entry.u32("refs", f.refs);
    entry.opt_string("refusal", f.refusal);
    entry.opt_string("refusal_limit", f.refusal_limit);
    // The value is written only when present; a limit of 0 is still written, since the test is on
    // the optional and not on the number.
    if (f.refusal_limit_value) entry.u64("refusal_limit_value", *f.refusal_limit_value);
    entry.opt_string("refusal_witness", f.refusal_witness);
    entry.opt_string("expected", f.expected);
    entry.string("facts", kFactsOutcomes[static_cast<int>(f.facts)]);
    entry.u32("fact_mismatch_count", f.fact_mismatch_count);
    entry.string_seq("fact_mismatches", f.fact_mismatches);
    entry.string_seq("fact_not_graded", f.fact_not_graded);
    fixtures.push_back(std::move(entry));
  }
  out.records("fixtures", std::move(fixtures));
  out.string_seq("not_graded", verdict.not_graded);
  out.boolean("derived_names", verdict.derived_names);
  auto text = out.render();
  if (!text.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("encoding a verdict: {}", text.error().message)};
  return std::move(text).value();
}

// Encoding comes before the write, so a verdict that cannot be rendered leaves an earlier file
// untouched. The path uses the digest argument, and read_verdict compares it with
// verdict.package_digest, so the two must be equal for the file to be readable later.
StoreCheck write_verdict(const Verdict& verdict, const fs::path& store_root, std::string_view digest) {
  if (auto refused = ensure_store_dirs(store_root)) return refused;
  auto text = encode_verdict(verdict);
  if (!text.ok()) return std::move(text).error();
  return write_file_atomically(store_verdict_path(store_root, digest), text.value());
}

// For a refusal that carries details: the limit, its value and the witness are copied beside the
// reason code. The facts fields and the expected value are left at their defaults.
FixtureOutcome fixture_outcome_from_refusal(std::string input, std::string language,
                                            std::uint32_t symbols, std::uint32_t refs,
                                            const abi::Refusal& refusal) {
  FixtureOutcome out;
  out.input = std::move(input);
  out.language = std::move(language);
  out.symbols = symbols;
  out.refs = refs;
  out.refusal = std::string(abi::reason_code_str(refusal.reason));
  out.refusal_limit = refusal.limit;
  out.refusal_limit_value = refusal.limit_value;
  out.refusal_witness = refusal.witness;
  return out;
}

// For a refusal known only by its reason. Symbol and reference counts are not set, and no limit or
// witness is recorded.
FixtureOutcome fixture_outcome_from_reason(std::string input, std::string language,
                                           std::string_view reason) {
  FixtureOutcome out;
  out.input = std::move(input);
  out.language = std::move(language);
  out.refusal = std::string(reason);
  return out;
}

// The "; " between the two parts matters: require_conformance_pass looks for that semicolon to
// recognise a verdict recorded with the engine text alone.
std::string host_engine_key() {
  return std::string(abi::ENGINE_TEXT) + "; " + std::string(abi::ENGINE_FLAGS);
}

// The checks run from missing to failed to engine mismatch, so a failed verdict is reported as
// failed even if it was recorded under another engine.
StoreCheck require_conformance_pass(const fs::path& store_root, std::string_view digest, std::string_view engine_key) {
  const auto verdict = read_verdict(store_root, digest);
  if (!verdict)
    return StoreRefusal{"conformance_not_run",
                        fmt::format("{0} has no conformance verdict. Run `vossik plugin check {0}` first: enabling a "
                                    "package that has never been run approves it on the strength of its own manifest",
                                    digest)};
  if (verdict->outcome == VerdictOutcome::kFailed) {
    std::string items;
    // Lists only fixtures with a refusal. An empty input name prints as "staging", so a refusal R
    // without an input followed by S on input a gives "staging: R; a: S".
    for (const auto& fixture : verdict->fixtures) {
      if (!fixture.refusal) continue;
      if (!items.empty()) items += "; ";
      items += fmt::format("{}: {}", fixture.input.empty() ? std::string("staging") : fixture.input, *fixture.refusal);
    }
    return StoreRefusal{"conformance_failed", fmt::format("{} failed C1 \xE2\x80\x94 {}", digest, items)};
  }
  // The engine keys must be equal character for character; a difference in the flags alone already
  // requires a new run.
  if (verdict->engine == engine_key) return std::nullopt;
  const std::string& recorded = verdict->engine;
  // Both outcomes refuse, and this only picks the wording. The length test must come first, as it
  // keeps the index in range. A recorded "E1" against "E1; x" is a prefix followed by a semicolon
  // and matches; a recorded "E" is followed by "1" and does not.
  const bool prefix = recorded.size() < engine_key.size() && engine_key.substr(0, recorded.size()) == recorded &&
                      engine_key[recorded.size()] == ';';
  const std::string detail =
      prefix ? fmt::format("recorded before this host began pinning engine knobs (same `{}`), this host is `{}`",
                           recorded, engine_key)
             : fmt::format("passed under `{}`, this host is `{}`", recorded, engine_key);
  return StoreRefusal{"conformance_not_run",
                      fmt::format("{0} \xE2\x80\x94 {1}. Run `vossik plugin check {0}` again", digest, detail)};
}

// The extra condition works one way: a verdict graded with derived names also serves a grant
// without them, but not the reverse.
StoreCheck require_conformance_for_grant(const fs::path& store_root, std::string_view digest, bool derived_names,
                                         std::string_view engine_key) {
  if (auto refused = require_conformance_pass(store_root, digest, engine_key)) return refused;
  if (!derived_names) return std::nullopt;
  // The verdict is read again because require_conformance_pass returns only a refusal or nothing.
  // If it can no longer be read at this point, the grant is refused.
  const auto verdict = read_verdict(store_root, digest);
  if (verdict && verdict->derived_names) return std::nullopt;
  return StoreRefusal{
      "conformance_not_run",
      fmt::format("{0} passed C1 WITHOUT the derived-name authority, and this grant has it. A verdict is evidence about "
                  "a package under a host, and `derived_names` changes what the host admits: the fixtures were graded "
                  "with the authority withheld, so they are not evidence about the package that would index here. Run "
                  "`vossik plugin check {0} --derived-names` first",
                  digest)};
}

}  // namespace vossik::package
