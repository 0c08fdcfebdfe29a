// Conformance verdicts in the user store: `verdicts/sha256_<hex>.toml`, one
// per package digest. A file that cannot be used reads as no verdict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

enum class VerdictOutcome { kPassed = 0, kFailed = 1 };
enum class FactsOutcome { kNotGraded = 0, kPassed = 1, kFailed = 2 };

struct FixtureOutcome {
  std::string input;
  std::string language;
  std::uint32_t symbols = 0;
  std::uint32_t refs = 0;
  std::optional<std::string> refusal;
  std::optional<std::string> refusal_limit;
  std::optional<std::uint64_t> refusal_limit_value;
  std::optional<std::string> refusal_witness;
  std::optional<std::string> expected;
  FactsOutcome facts = FactsOutcome::kNotGraded;
  std::uint32_t fact_mismatch_count = 0;
  std::vector<std::string> fact_mismatches;
  std::vector<std::string> fact_not_graded;
  bool operator==(const FixtureOutcome&) const = default;
};

struct Verdict {
  std::uint32_t schema = 2;
  std::string package_digest;
  VerdictOutcome outcome = VerdictOutcome::kFailed;
  std::string engine;
  std::vector<FixtureOutcome> fixtures;
  std::vector<std::string> not_graded;
  bool derived_names = false;
  bool operator==(const Verdict&) const = default;
};

std::optional<Verdict> read_verdict(const std::filesystem::path& store_root, std::string_view digest);
// The file text, or "out-of-range value for u64 type".
Result<std::string, StoreRefusal> encode_verdict(const Verdict& verdict);
StoreCheck write_verdict(const Verdict& verdict, const std::filesystem::path& store_root,
                         std::string_view digest);

// This host's conformance engine key: the engine text, "; ", its flags. A
// verdict records it and the gates compare it byte for byte.
std::string host_engine_key();

// The package holds a passing verdict earned under this host's engine key;
// refusals "conformance_not_run" or "conformance_failed".
StoreCheck require_conformance_pass(const std::filesystem::path& store_root, std::string_view digest,
                                    std::string_view engine_key = host_engine_key());
// The same, and a grant holding derived names needs a verdict earned with
// them.
StoreCheck require_conformance_for_grant(const std::filesystem::path& store_root, std::string_view digest,
                                         bool derived_names, std::string_view engine_key = host_engine_key());

FixtureOutcome fixture_outcome_from_refusal(std::string input, std::string language,
                                            std::uint32_t symbols, std::uint32_t refs,
                                            const abi::Refusal& refusal);
FixtureOutcome fixture_outcome_from_reason(std::string input, std::string language,
                                           std::string_view reason);

}  // namespace vossik::package
