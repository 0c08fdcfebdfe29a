// Reading package files under their bound, parsing them, opening them
// against a pinned identity, and the default output path of `plugin pack`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/support_internal.hpp"
#include "vossik/package/manifest.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

// Turns package bytes into checked structures and derives where a new package goes. Parsing runs
// in a fixed order, container, then manifest, then claim tiers, because each step needs the result
// of the one before, and the first refusal ends it. The result holds views into the caller's
// bytes, which must outlive it. Opening against a pinned digest takes its own route through
// open_package_archive and compares identities before it hands anything back.
Result<ParsedPackage> parse_package_bytes(std::string_view bytes) {
  auto container = package::read_container(bytes);
  if (!container.ok()) return Error(shown_refusal(container.error()));
  auto manifest = package::read_package_manifest(container.value());
  if (!manifest.ok()) return Error(shown_refusal(manifest.error()));
  if (auto retired = package::check_claim_tiers(manifest.value())) return Error(shown_refusal(*retired));
  return ParsedPackage{std::move(container).value(), std::move(manifest).value()};
}

Result<PinnedPackage> open_package_expecting_digest(const fs::path& path, const std::string& expected) {
  VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(path));
  auto opened = package::open_package_archive(path, bytes);
  if (!opened.ok()) return Error(shown(opened.error().text()));
  // An exact string comparison, so `expected` must be in the same written form as the computed
  // digest.
  if (opened->digest != expected)
    return Error(package::StoreRefusal{"digest_mismatch", path_display_string(path) + " is " + opened->digest +
                                                              ", not the pinned " + expected}
                     .text());
  PinnedPackage pinned;
  pinned.package = std::move(opened).value();
  pinned.path = path;
  pinned.bytes = std::move(bytes);
  pinned.pinned = expected;
  pinned.source_note = "the bytes were read from " + path_display_string(path) +
                       " and parsed here; every field above is the PACKAGE's own statement about itself";
  return pinned;
}

Result<fs::path> default_package_path(const fs::path& dir) {
  // With an error code, canonical reports a missing directory as a value instead of throwing.
  std::error_code ec;
  // Resolving first gives "." a real name: run inside /work/acme, it yields /work/acme.qar, beside
  // the directory and not in it.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return Error(ec.message(), ec.value()).context("resolving " + path_display_string(dir));
  const std::string name = canonical.filename().native();
  // The root directory has an empty filename and ends here.
  if (name.empty() || !platform::is_valid_utf8(name))
    return Error(path_display_string(canonical) + " has no name to derive an output from");
  fs::path parent = canonical.has_parent_path() ? canonical.parent_path() : fs::path(".");
  // Appended as text, so a dot in the name survives: acme.v2 becomes acme.v2.qar, where
  // replace_extension would give acme.qar.
  return parent / (name + ".qar");
}

}  // namespace vossik::cli::plugin
