// The gate through which package bytes become an `OpenedPackage`.
#include <fmt/format.h>

#include "vossik/package/bridges.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/ids.hpp"
#include "vossik/package/manifest.hpp"
#include "store/opening_internal.hpp"
#include "vossik/package/store.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

// The failing stages of opening share this one code; the path and the refusal's own text tell them
// apart.
StoreRefusal archive_refused_claim(const fs::path& source, const abi::Refusal& refusal) {
  return StoreRefusal{"archive_refused", fmt::format("{}: {}", source.string(), refusal_text(refusal))};
}

// Returns the first claim whose tier is not executable. A manifest without claims passes.
std::optional<abi::Refusal> check_claim_tiers(const Manifest& manifest) {
  for (const ClaimDecl& claim : manifest.claims) {
    if (claim.tier == ClaimTier::kExecutable) continue;
    return abi::Refusal{abi::ReasonCode::kManifestInvalidValue, std::nullopt, std::nullopt, std::nullopt,
                        fmt::format("claim on `{}` declares tier `declarative`, which is RETIRED; "
                                    "write an extractor with the `crates/guest` SDK and declare "
                                    "`tier = \"executable\"`",
                                    claim.language)};
  }
  return std::nullopt;
}

// The container is parsed first because the digest is computed from the parsed container, not from
// the raw bytes.
StoreResult<OpenedPackage> open_package_archive(const fs::path& source_path, std::string_view bytes) {
  auto container = read_container(bytes);
  if (!container.ok()) return archive_refused_claim(source_path, container.error());
  // The digest cannot fail, so taking it before the manifest changes no outcome.
  std::string digest = package_digest(container.value());
  return store_opening::open_read_container(source_path, container.value(), std::move(digest));
}

// Takes the digest as given and does not compare it with the container, so the caller must pass
// the one that belongs to it. Each stage returns at its first refusal, and a package is handed out
// only once every stage has passed.
StoreResult<OpenedPackage> store_opening::open_read_container(const fs::path& source_path,
                                                              const PackageContainer& container,
                                                              std::string digest) {
  auto manifest = read_package_manifest(container);
  if (!manifest.ok()) return archive_refused_claim(source_path, manifest.error());
  // Refers into the local manifest result, so what the package keeps must not point back into it.
  const Manifest& m = manifest.value();

  // Runs before the identity and claims are worked out, so a retired tier is reported as such and
  // not as some later failure.
  if (auto retired = check_claim_tiers(m)) return archive_refused_claim(source_path, *retired);

  OpenedPackage opened;
  opened.digest = std::move(digest);
  auto identity = compute_extraction_identity(m, container);
  if (!identity.ok()) return archive_refused_claim(source_path, identity.error());
  opened.extraction_identity = std::move(identity).value();

  auto claims = manifest_claims(m);
  if (!claims.ok()) return archive_refused_claim(source_path, claims.error());
  opened.claims = std::move(claims).value();

  auto languages = qualified_language_ids(m);
  if (!languages.ok()) return archive_refused_claim(source_path, languages.error());
  opened.language_ids = std::move(languages).value();

  // Without a capabilities table the bridges, resolver capabilities and derived names keep their
  // defaults. plan_grant reads unset resolver capabilities as a request for none.
  if (m.capabilities) {
    auto bridges = manifest_bridges(m);
    if (!bridges.ok()) return archive_refused_claim(source_path, bridges.error());
    opened.bridges = std::move(bridges).value();
    opened.resolver_capabilities = m.capabilities->resolver;
    opened.derived_names = m.capabilities->derived_names;
  }

  // Kept as the caller gave it; it is the same path the refusals above show.
  opened.source_path = source_path;
  opened.package_id = m.package.id;
  opened.version = m.package.version;

  // The last step that can refuse, so even a package whose other fields are all filled in may
  // still be turned down here.
  auto table = manifest_claim_table(m);
  if (!table.ok()) return archive_refused_claim(source_path, table.error());
  opened.claim_table = std::move(table).value();
  return opened;
}

}  // namespace vossik::package
