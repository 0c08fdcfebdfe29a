// The user package store: installed packages filed by digest with their
// detached signatures, and the gate through which package bytes become an
// `OpenedPackage`.
//
//   packages/sha256_<hex>.qar, .qars   installed package and its signature
//   verdicts/sha256_<hex>.toml         conformance verdict
//   approvals/<project key>.toml       a project's approvals
//   updates/<project key>.toml         a project's update records
//   links/<project key>.toml           the links this user approved for a project
//   trust/sha256_<hex>.toml            one publisher trust anchor
//
// Directories are created 0700 and files 0600. `Store::install` and
// `Store::get` hold the bytes to their digest and verify the signature
// against the trust set before the manifest is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/core/fetch.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/package/manifest_records.hpp"
#include "vossik/package/signature.hpp"
#include "vossik/package/store_refusal.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::package {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = core::MAX_PACKAGE_BYTES;
inline constexpr std::uint64_t MAX_SIGNATURE_FILE_BYTES = SIG_HEADER_LEN + SIG_RECORD_LEN * MAX_SIGNATURES;

struct OpenedPackage {
  std::string digest;
  std::string extraction_identity;
  std::filesystem::path source_path;
  std::string package_id;
  std::string version;
  std::vector<std::string> language_ids;
  std::vector<Claim> claims;
  std::vector<BridgeDecl> bridges;
  std::vector<Displacement> claim_table;
  std::optional<std::vector<std::string>> resolver_capabilities;
  bool derived_names = false;
};

// Every structural check of the package format, in order; refusals are
// "archive_refused" with "{source path}: {refusal text}".
StoreRefusal archive_refused_claim(const std::filesystem::path& source_path, const abi::Refusal& refusal);
// The first claim whose tier is not `executable`: the retired declarative
// tier is refused by every command that parses a package.
std::optional<abi::Refusal> check_claim_tiers(const Manifest& manifest);
StoreResult<OpenedPackage> open_package_archive(const std::filesystem::path& source_path,
                                                std::string_view bytes);

std::filesystem::path store_packages_dir(const std::filesystem::path& root);
std::filesystem::path store_approvals_dir(const std::filesystem::path& root);
std::filesystem::path store_verdicts_dir(const std::filesystem::path& root);
std::filesystem::path store_trust_dir(const std::filesystem::path& root);
std::filesystem::path store_updates_dir(const std::filesystem::path& root);
std::filesystem::path store_links_dir(const std::filesystem::path& root);
std::filesystem::path store_package_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path store_signature_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path store_verdict_path(const std::filesystem::path& root, std::string_view digest);

// Creates packages, approvals, verdicts and trust (0700), in that order.
StoreCheck ensure_store_dirs(const std::filesystem::path& root);
// Refuses a store and a project that contain one another.
StoreResult<std::filesystem::path> check_store_disjoint(const std::filesystem::path& root,
                                                        const std::filesystem::path& project_root);

class Store {
 public:
  explicit Store(std::filesystem::path root,
                 PublicKey first_party = compiled_in_first_party_key())
      : root_(std::move(root)), first_party_(first_party) {}

  const std::filesystem::path& root() const { return root_; }
  const PublicKey& first_party_key() const { return first_party_; }

  // Digest, pin, the signature beside `source_path` ("<source>s"), then the
  // package checks; writes the container and its signature.
  StoreResult<OpenedPackage> install(const std::filesystem::path& source_path,
                                     std::string_view bytes, std::string_view pinned_digest) const;
  // Reads, re-digests, re-verifies and opens the installed package.
  StoreResult<OpenedPackage> get(std::string_view digest) const;

  TrustSet trust_set() const { return TrustSet::load(root_, first_party_); }

 private:
  std::filesystem::path root_;
  PublicKey first_party_;
};

StoreCheck remove_store_package(const std::filesystem::path& root, std::string_view digest);

struct StoreListing {
  std::vector<OpenedPackage> packages;  // by digest
  std::vector<std::pair<std::filesystem::path, StoreRefusal>> failures;
};
// Opens every `packages/*.qar` without checking signatures.
StoreListing list_store_packages(const std::filesystem::path& root);

// A new 0700 directory `<temp>/vossik-plugin-stage.<pid>.<counter>.<ns>`.
Result<std::filesystem::path> create_staging_dir();

}  // namespace vossik::package
