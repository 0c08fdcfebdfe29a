// The check of `[update."<package id>"]` entries.

#include "vossik/indexer/config/plugins.hpp"

#include <fmt/format.h>

#include "vossik/platform/env.hpp"

namespace vossik::indexer::config {

// Checks that each update entry has one unambiguous origin: a registry entry must not carry a
// source, and a URL entry must carry one that is not blank. The check stops at the first entry
// that fails and returns a message telling the user how to repair it; an empty map passes. It
// looks only at the entry's own fields, so neither the form of the URL nor the presence of the id
// in a catalog is tested.
std::string_view to_string(UpdateFrom from) { return from == UpdateFrom::url ? "url" : "registry"; }

Status check_update_entries(const UpdateMap& update) {
  // std::map keeps the ids in byte order, so the first failing entry in
  // ascending package-id order is reported whatever the file's order.
  for (const auto& [id, entry] : update) {
    // Presence alone conflicts here, so even `source = ""` is refused beside the registry.
    if (entry.source && entry.from == UpdateFrom::registry) {
      return Error(fmt::format(
          "[update.\"{}\"] sets `from = \"registry\"` AND `source = \"{}\"`. They are mutually "
          "exclusive: `from = \"registry\"` resolves the package id through the catalog THIS "
          "MACHINE is configured with, and `source` names a URL this repository chose. Keep "
          "exactly one — delete `source` to follow the registry, or delete `from` to follow that "
          "URL",
          id, *entry.source));
    }
    // A registry entry without a source is complete; the checks below concern URL entries only.
    if (entry.from != UpdateFrom::url) continue;
    // A blank source is told apart from an absent one so that the message can point at an unset
    // variable.
    if (entry.source && platform::trim_unicode_whitespace(*entry.source).empty()) {
      return Error(fmt::format(
          "[update.\"{}\"] sets `source = \"{}\"`, which is empty once trimmed, and `from` is "
          "\"{}\" (the default when unstated). An empty value is not the same as omitting the "
          "key — omitting it would be refused for naming no source at all, and an empty one is "
          "almost always an unset variable in whatever wrote this manifest. Write the `<https URL "
          "to the .qar>`, or write `from = \"registry\"` to resolve this package id through the "
          "catalog this machine is configured with",
          id, *entry.source, to_string(UpdateFrom::url)));
    }
    if (!entry.source) {
      return Error(fmt::format(
          "[update.\"{}\"] names no `source`, and `from` is \"{}\" (the default when unstated), "
          "which REQUIRES one. Write `source = \"<https URL to the .qar>\"`, or write `from = "
          "\"registry\"` to resolve this package id through the catalog this machine is "
          "configured with",
          id, to_string(UpdateFrom::url)));
    }
  }
  return ok_status();
}

// The match is exact, so an empty or differently cased state is not pending.
bool is_pending_update_state(std::string_view state) {
  return state == "available" || state == "unreachable";
}

}  // namespace vossik::indexer::config
