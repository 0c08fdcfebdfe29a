// The distribution catalogue: a JSON document of plug-in packages with their
// publishers and versions, and the programs' own release. Read into records
// with closed key sets (maps ordered by key, bytewise), then validated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/core/json_reader.hpp"

namespace vossik::core {

struct PlatformBinary {
  std::string archive;
  std::string sha256;
  std::optional<std::string> libc;
  std::string url;
};

struct PlatformsMeasured {
  std::map<std::string, PlatformBinary> archives;
};
struct PlatformsUnmeasured {
  std::string reason;
};
using PlatformSet = std::variant<PlatformsMeasured, PlatformsUnmeasured>;

struct VossikBinaries {
  std::string version;
  std::string tag;
  std::vector<std::string> binaries;
  PlatformSet platforms;
};

struct PublisherEntry {
  std::string name;
  std::string fingerprint;
};

struct CapabilitiesEntry {
  std::vector<std::string> resolver;
  std::vector<std::string> bridges;
};

struct PluginVersionEntry {
  std::string package_digest;
  std::string extraction_identity;
  std::string archive;
  std::string signature;
  std::string url;
  std::string signature_url;
  bool derived_names = false;
  std::optional<CapabilitiesEntry> capabilities;
};

struct PluginEntry {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> claims;
  PublisherEntry publisher;
  std::string latest_version;
  std::map<std::string, PluginVersionEntry> versions;
};

struct RegistryCatalog {
  std::optional<std::string> schema;
  std::uint32_t schema_version = 0;
  std::optional<std::uint64_t> generated_at_epoch_seconds;
  VossikBinaries vossik;
  std::map<std::string, PluginEntry> plugins;
};

// The catalogue or the reader's error ("<message> at line L column C").
struct CatalogReadResult {
  std::optional<RegistryCatalog> catalog;
  std::optional<JsonReadError> error;
};
CatalogReadResult read_catalog(std::string_view text);

// Nothing, or the message of the first rule broken.
std::optional<std::string> validate_registry_catalog(const RegistryCatalog& catalog);
bool is_fetchable_url(std::string_view text);

// The catalogue as a JSON document in the format's own field names and
// nesting (optional fields left out when absent): what `read_catalog` reads.
nlohmann::ordered_json catalog_to_json(const RegistryCatalog& catalog);

// The catalogue compiled into the programs (no signature).
std::string_view embedded_catalog_text();

// The catalogue's packages that claim `extension`, in ascending id order,
// each once. Leading dots are ignored on both sides; the rest compares byte
// for byte (".xaml" and "xaml" match, "XAML" and "xaml" do not).
std::vector<const PluginEntry*> catalog_plugins_claiming(const RegistryCatalog& catalog,
                                                         std::string_view extension);

// The same answer for many extensions: each claimed extension (leading dots
// removed) to the packages claiming it, in ascending id order, each once.
// The keys point into `catalog`, which must outlive the map.
std::unordered_map<std::string_view, std::vector<const PluginEntry*>> catalog_claims_by_extension(
    const RegistryCatalog& catalog);
// An extension as the claim test compares it: without its leading dots.
std::string_view claimed_extension_key(std::string_view extension);

}  // namespace vossik::core
