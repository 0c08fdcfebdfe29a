/*
 * Turns a catalogue in memory into the JSON document whose keys the catalogue reader accepts. The
 * ordered JSON type keeps members in the order they are inserted, so the order of the statements
 * is the order of the keys in the output, and moving a line changes the text. Optional values that
 * are absent are left out instead of being written as null.
 */
#include <nlohmann/json.hpp>

#include "vossik/core/catalog.hpp"

namespace vossik::core {

namespace {

using Json = nlohmann::ordered_json;

// Writes `state` together with the one key that belongs to it, `archives` or `reason`; the reader
// refuses the other key for that state.
Json platforms_json(const PlatformSet& platforms) {
  Json out = Json::object();
  if (const auto* measured = std::get_if<PlatformsMeasured>(&platforms)) {
    out["state"] = "measured";
    Json archives = Json::object();
    for (const auto& [key, binary] : measured->archives) {
      Json entry = Json::object();
      entry["archive"] = binary.archive;
      entry["sha256"] = binary.sha256;
      if (binary.libc) entry["libc"] = *binary.libc;
      entry["url"] = binary.url;
      archives[key] = std::move(entry);
    }
    out["archives"] = std::move(archives);
  } else {
    out["state"] = "unmeasured";
    // std::get throws when the variant holds another alternative, so a further kind of platform
    // set would need a branch of its own.
    out["reason"] = std::get<PlatformsUnmeasured>(platforms).reason;
  }
  return out;
}

Json version_json(const PluginVersionEntry& version) {
  Json out = Json::object();
  out["package_digest"] = version.package_digest;
  out["extraction_identity"] = version.extraction_identity;
  out["archive"] = version.archive;
  out["signature"] = version.signature;
  out["url"] = version.url;
  out["signature_url"] = version.signature_url;
  out["derived_names"] = version.derived_names;
  // No capabilities means no key at all, while capabilities with two empty lists are written as
  // {}. Reading the output back therefore gives the same distinction.
  if (version.capabilities) {
    Json caps = Json::object();
    // An empty list is left out, so an entry with neither is {}.
    if (!version.capabilities->resolver.empty()) caps["resolver"] = version.capabilities->resolver;
    if (!version.capabilities->bridges.empty()) caps["bridges"] = version.capabilities->bridges;
    out["capabilities"] = std::move(caps);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json catalog_to_json(const RegistryCatalog& catalog) {
  Json out = Json::object();
  if (catalog.schema) out["$schema"] = *catalog.schema;
  out["schema_version"] = catalog.schema_version;
  if (catalog.generated_at_epoch_seconds) out["generated_at_epoch_seconds"] = *catalog.generated_at_epoch_seconds;
  Json vossik = Json::object();
  vossik["version"] = catalog.vossik.version;
  vossik["tag"] = catalog.vossik.tag;
  vossik["binaries"] = catalog.vossik.binaries;
  vossik["platforms"] = platforms_json(catalog.vossik.platforms);
  out["vossik"] = std::move(vossik);
  Json plugins = Json::object();
  // The map yields ascending ids, so the output does not depend on the order in which plugins were
  // added.
  for (const auto& [key, entry] : catalog.plugins) {
    Json plugin = Json::object();
    plugin["id"] = entry.id;
    if (entry.name) plugin["name"] = *entry.name;
    plugin["claims"] = entry.claims;
    Json publisher = Json::object();
    publisher["name"] = entry.publisher.name;
    publisher["fingerprint"] = entry.publisher.fingerprint;
    plugin["publisher"] = std::move(publisher);
    plugin["latest_version"] = entry.latest_version;
    Json versions = Json::object();
    for (const auto& [name, version] : entry.versions) versions[name] = version_json(version);
    plugin["versions"] = std::move(versions);
    plugins[key] = std::move(plugin);
  }
  out["plugins"] = std::move(plugins);
  return out;
}

}  // namespace vossik::core
