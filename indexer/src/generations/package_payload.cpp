// Loading an approved package's payload: validation, the one-component
// rule, cross-package claim conflicts, staging and precompilation.
#include <fmt/format.h>

#include <fstream>

#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/bridges.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

// Builds a refusal that concerns no numeric limit; the three empty fields are the limit's name,
// its value and the observed amount, as the extractor size check fills them.
abi::Refusal refusal(abi::ReasonCode reason, std::optional<std::string> witness = std::nullopt) {
  return abi::Refusal{reason, std::nullopt, std::nullopt, std::nullopt, std::move(witness)};
}

// The explicit flush makes a late write error, such as a full disk, show up in the result; the
// stream's destructor would drop it. Existing content is truncated.
bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// A limit the manifest leaves out keeps the default of FactLimits, so a manifest may state just
// some of them.
abi::FactLimits fact_limits_of(const package::ManifestLimits& limits) {
  abi::FactLimits out;
  if (limits.max_decoded_bytes) out.decoded_bytes = *limits.max_decoded_bytes;
  if (limits.max_symbols) out.symbols = *limits.max_symbols;
  if (limits.max_refs) out.refs = *limits.max_refs;
  if (limits.max_imports) out.imports = *limits.max_imports;
  if (limits.max_diagnostics) out.diagnostics = *limits.max_diagnostics;
  if (limits.max_string_bytes) out.string_bytes = *limits.max_string_bytes;
  return out;
}

}  // namespace

// Checks run from cheap to costly: the bytes, manifest, component rule and claim conflicts are
// settled before anything is written to the staging directory. A refusal after that point leaves
// the files already written for the directory's owner to remove.
abi::RefusalOr<ActivePackage> load_package_payload(const PayloadRequest& request,
                                                   const std::vector<ActivePackagePtr>& active_so_far) {
  // The package is read once into memory, and the digest, the manifest and the staged files all
  // come from this copy, so a later change to the file on disk cannot mix two packages.
  auto bytes_read = read_package_bounded(request.package_path);
  if (!bytes_read.ok()) return std::move(bytes_read).error();
  const std::string bytes = std::move(bytes_read).value();
  auto container = package::read_container(bytes);
  if (!container.ok()) return std::move(container).error();
  const std::string digest = package::package_digest(*container);
  // The store verified one read of the file; these must be the same bytes.
  if (request.verified_digest && *request.verified_digest != digest)
    return refusal(abi::ReasonCode::kPackageMalformed, "the store copy changed after it was verified");
  auto manifest = package::read_package_manifest(*container);
  if (!manifest.ok()) return std::move(manifest).error();
  auto identity = package::compute_extraction_identity(*manifest, *container);
  if (!identity.ok()) return std::move(identity).error();

  const auto& decls = manifest->claims;
  // This check must precede the loop and the later component lookup, which both call front() on
  // the list.
  if (decls.empty()) return refusal(abi::ReasonCode::kManifestMissingField, "claims");
  // Comparing each declaration with the first is enough to prove that they are all equal; the
  // refusal names the first one that differs.
  for (const auto& decl : decls) {
    if (decl.component != decls.front().component)
      return refusal(abi::ReasonCode::kManifestInvalidValue,
                     fmt::format("two extractor components (`{}`, `{}`); one worker serves one package digest, so "
                                 "one package declares one component",
                                 decls.front().component, decl.component));
  }
  auto claims = package::manifest_claims(*manifest);
  if (!claims.ok()) return std::move(claims).error();
  // Only packages loaded earlier are compared, so of two conflicting packages the later one is
  // refused. The first conflict found ends the call.
  for (const ActivePackagePtr& other : active_so_far) {
    if (auto conflict = package::check_claim_conflict(*claims, other->claims, abi::ReasonCode::kPackageClaimConflict))
      return *conflict;
  }

  // The digest names the directory, so packages with different digests do not share files. Colons
  // are replaced, turning `x:12` into `x_12`.
  std::string dir_name = digest;
  for (char& c : dir_name)
    if (c == ':') c = '_';
  const fs::path dir = request.staging_dir / dir_name;
  std::error_code ec;
  // A directory that already exists is no error, and the files in it are overwritten.
  fs::create_directories(dir, ec);
  if (ec) return refusal(abi::ReasonCode::kHostWorkerUnavailable);

  const auto* grammar = package::container_entry(*container, manifest->grammar.artifact);
  if (!grammar) return refusal(abi::ReasonCode::kPackageEntryMissing, manifest->grammar.artifact);
  if (!write_bytes(dir / "grammar.wasm", grammar->payload)) return refusal(abi::ReasonCode::kHostWorkerUnavailable);

  const std::string& component = decls.front().component;
  const auto* extractor = package::container_entry(*container, component);
  if (!extractor) return refusal(abi::ReasonCode::kPackageEntryMissing, component);
  // The size is tested before the write and the compile, so an oversized extractor costs neither.
  // Exactly the maximum is accepted.
  if (extractor->payload.size() > MAX_EXTRACTOR_BYTES)
    return abi::Refusal{abi::ReasonCode::kExtractorMalformed, "MAX_EXTRACTOR_BYTES", MAX_EXTRACTOR_BYTES,
                        extractor->payload.size(), component};
  if (!write_bytes(dir / "extractor.wasm", extractor->payload))
    return refusal(abi::ReasonCode::kHostWorkerUnavailable);
  // The worker reads the extractor from disk, so it must be written first. The `.cwasm` file it
  // produces is the module named in the result.
  auto compiled =
      precompile_extractor(request.worker, dir / "extractor.wasm", dir / "extractor.cwasm", request.precompile_budget);
  if (!compiled.ok()) return std::move(compiled).error();

  auto table = package::manifest_claim_table(*manifest);
  if (!table.ok()) return std::move(table).error();
  auto bridges = package::manifest_bridges(*manifest);
  if (!bridges.ok()) return std::move(bridges).error();

  // The result is assembled after the last step that can fail, so a caller does not see a
  // half-filled package.
  ActivePackage out;
  out.package_id = manifest->package.id;
  out.digest = digest;
  out.extraction_identity = std::move(identity).value();
  out.package_path = request.package_path;
  out.claims = std::move(claims).value();
  out.claim_table = std::move(table).value();
  // These paths point into the staging directory, which must therefore outlive the returned
  // package and each worker using it.
  out.extractor_module = dir / "extractor.cwasm";
  out.grammar_path = dir / "grammar.wasm";
  out.grammar_exported_name = manifest->grammar.exported_name;
  out.ts_abi_min = manifest->grammar.ts_abi_min;
  out.ts_abi_max = manifest->grammar.ts_abi_max;
  // Grants come from the request and not from the manifest: a package cannot grant itself anything
  // by declaring it.
  out.granted_capabilities = request.granted_capabilities;
  out.bridges = std::move(bridges).value();
  out.granted_bridges = request.granted_bridges;
  out.fact_limits = fact_limits_of(manifest->limits);
  // What the package asks for and what it was given are stored apart, so a request without a grant
  // stays visible. A manifest with no capabilities section counts as not asking.
  out.requests_derived_names = manifest->capabilities && manifest->capabilities->derived_names;
  out.derived_names_granted = request.derived_names_granted;
  return out;
}

}  // namespace vossik::indexer::generations
