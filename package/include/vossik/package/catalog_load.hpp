// Where the distribution catalogue comes from and how it is read: a file or
// URL with a detached signature by a trusted publisher (never read
// unsigned), or the copy compiled into the programs; lookup of a package
// version and its installation into the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vossik/core/catalog.hpp"
#include "vossik/package/store.hpp"

namespace vossik::package {

// A failure of loading or lookup: the operator's message and, for refusals
// that callers branch on, a store refusal code ("signature_missing", ...).
struct CatalogError {
  std::optional<std::string> code;
  std::string message;
};
template <class T>
using CatalogResult = Result<T, CatalogError>;

// A failure as shown: "{code}: {message}", or the message alone.
std::string catalog_error_text(const CatalogError& error);

struct CatalogLoad {
  core::RegistryCatalog catalog;
  std::string source;  // the path or URL, or "embedded"
  std::optional<std::string> verified_by;
  std::optional<std::string> signature_source;
  std::uint64_t catalog_bytes = 0;
};

// The explicit text, else `TAVU_REGISTRY_PATH`, else `TAVU_REGISTRY_URL`
// (each when not blank), else none: the built-in catalogue.
std::optional<std::string> registry_catalog_source(const std::optional<std::string>& explicit_source);

CatalogResult<CatalogLoad> load_registry_catalog(const Store& store,
                                                 const std::optional<std::string>& explicit_source);
// `load_registry_catalog`, keeping only the catalogue.
CatalogResult<core::RegistryCatalog> registry_catalog(const Store& store,
                                                      const std::optional<std::string>& explicit_source);
CatalogResult<CatalogLoad> fetch_catalog_with_signature(const Store& store, const std::string& path);
CatalogResult<core::RegistryCatalog> embedded_registry_catalog();

// A bounded read of one regular file: its declared size against `ceiling`
// first, then at most `ceiling` + 1 bytes.
CatalogResult<std::string> read_capped_file(const std::filesystem::path& path, std::uint64_t ceiling,
                                            std::string_view ceiling_name, std::string_view what);
// The fingerprint of the trusted key whose signature over the catalogue's
// digest text verifies.
StoreResult<std::string> verify_catalog_signature(const Store& store, std::string_view catalog_bytes,
                                                  std::string_view signature_bytes,
                                                  std::string_view source);
CatalogResult<core::RegistryCatalog> parse_registry_catalog(std::string_view bytes, std::string_view source);

struct CatalogVersion {
  const core::PluginEntry* entry = nullptr;
  const core::PluginVersionEntry* version = nullptr;
  std::string version_text;
};
// `<id>` (the latest version) or `<id>@<version>`.
CatalogResult<CatalogVersion> find_catalog_version(const core::RegistryCatalog& catalog,
                                                   std::string_view spec);
bool catalog_has_plugin(const core::RegistryCatalog& catalog, std::string_view spec);

// Fetches the version's package and signature and installs them pinned to
// the catalogue's digest.
CatalogResult<OpenedPackage> install_from_registry(const Store& store, const core::RegistryCatalog& catalog,
                                                   std::string_view spec);

struct RegistrySource {
  enum class Kind { kBuiltin, kPath, kUrl };
  Kind kind = Kind::kBuiltin;
  std::string text;
};
RegistrySource registry_source_of(const std::optional<std::string>& source_text);
// The catalogue for a surface that never reaches the network: a URL source
// is named, not read.
std::pair<CatalogResult<core::RegistryCatalog>, RegistrySource> registry_url_not_fetched_note(
    const Store& store, RegistrySource source);

}  // namespace vossik::package
