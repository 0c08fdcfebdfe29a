// `vossik plugin catalog`: the distribution catalogue this machine is
// configured with, verified and listed. Writes nothing.
#include <fmt/format.h>

#include <variant>

#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/package/catalog_load.hpp"

namespace vossik::cli::plugin {

// Loads the distribution catalogue and prints it as labelled lines: source and size first, then
// who verified it, then its platforms, version and plugins. The project lookup supplies only the
// store root, which gives load_registry_catalog its store and later names the publisher. Nothing
// reaches `out` until the load has succeeded, so a refused catalogue leaves an error and no
// partial listing.
Status plugin_catalog(const std::optional<std::string>& source, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(UserScope scope, current_project_for_disclosure());
  const package::Store store(scope.store_root);
  auto loaded = package::load_registry_catalog(store, source);
  if (!loaded.ok()) return Error(catalog_error_text(loaded.error()));
  const package::CatalogLoad& load = loaded.value();

  print_labelled(out, "catalog_source", load.source);
  print_labelled(out, "catalog_bytes", std::to_string(load.catalog_bytes));
  if (!load.verified_by) {
    print_labelled(out, "signature", "(none)");
    print_labelled(out, "verified_by",
                   "(nothing) \xE2\x80\x94 this is the catalog COMPILED INTO this binary, so forging it means forging "
                   "the binary. Every other source requires a verified `<source>.sig`");
  } else {
    print_labelled(out, "signature", load.signature_source.value_or(""));
    print_labelled(out, "verified_by", *load.verified_by);
    // The set is held in a local because `find` hands back a pointer, which a temporary set could
    // leave dangling. It is looked up again after the load, so a key that verified the catalogue
    // can be missing here; that is reported in words and does not fail the command.
    const auto set = store.trust_set();
    if (const auto* anchor = set.find(*load.verified_by)) {
      print_labelled(out, "publisher_label", anchor->name + (anchor->builtin ? "  [BUILTIN]" : ""));
    } else {
      print_labelled(out, "publisher_label", "(the verifying key is no longer anchored)");
    }
  }
  const auto& platforms = load.catalog.vossik.platforms;
  if (const auto* unmeasured = std::get_if<core::PlatformsUnmeasured>(&platforms)) {
    print_labelled(out, "platforms", "unmeasured  " + unmeasured->reason);
  } else {
    print_labelled(out, "platforms",
                   fmt::format("measured  archives={}", std::get<core::PlatformsMeasured>(platforms).archives.size()));
  }
  print_labelled(out, "catalog_version",
                 fmt::format("{}  ({})", load.catalog.vossik.version, load.catalog.vossik.tag));
  print_labelled(out, "plugins", std::to_string(load.catalog.plugins.size()));
  for (const auto& [id, entry] : load.catalog.plugins)
    print_labelled(out, "plugin", id + "@" + entry.latest_version);
  return {};
}

}  // namespace vossik::cli::plugin
