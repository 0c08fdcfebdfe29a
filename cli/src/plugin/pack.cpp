// `vossik plugin pack`, `validate` and `digest`: a directory tree into a
// package container, and a package file's checks and identities.
#include <fmt/format.h>

#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/package/collect_dir.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// Builds packages from directories and reports on existing ones, with one parsing route for both:
// pack feeds its freshly written bytes through parse_package_bytes, just as validate and digest do
// with bytes read from disk. The identities pack prints therefore come from the parsed result, not
// from the collected entries. Container entries are views into the byte buffer, so each command
// keeps that buffer alive for as long as it uses the parsed package. In pack, the size limit, the
// parse, both identities and any expected digest are settled before the target is written.
Result<std::string> extraction_identity_of(const ParsedPackage& parsed) {
  auto identity = package::compute_extraction_identity(parsed.manifest, parsed.container);
  if (!identity.ok()) return Error(shown_refusal(identity.error()));
  return std::move(identity).value();
}

}  // namespace

Status plugin_pack(const PluginCommand::Pack& command, std::ostream& out) {
  const fs::path& dir = command.dir;
  VOSSIK_TRY_ASSIGN(auto entries, package::collect_package_directory(dir));
  auto container = package::write_container(entries);
  if (!container.ok()) return Error(shown_refusal(container.error()));
  const std::string& bytes = container.value();
  // Checked on the finished container, so headers and other overhead count towards the limit. A
  // package of exactly MAX_PACKAGE_BYTES passes.
  if (bytes.size() > package::MAX_PACKAGE_BYTES)
    return Error(shown_refusal(abi::Refusal{abi::ReasonCode::kPackageTooLarge, "MAX_PACKAGE_BYTES",
                                           package::MAX_PACKAGE_BYTES, bytes.size(), std::nullopt}));
  // Parsing our own output makes a bad manifest fail here, before a file exists. `parsed` points
  // into `bytes`, which belongs to `container`, so neither may be moved or changed from here on.
  VOSSIK_TRY_ASSIGN(ParsedPackage parsed, parse_package_bytes(bytes));
  const std::string digest = package::package_digest(parsed.container);
  VOSSIK_TRY_ASSIGN(std::string identity, extraction_identity_of(parsed));

  // A lambda because the path is needed in two places, the mismatch message and the write. The
  // directory is resolved just when no output path was given.
  auto output_path = [&]() -> Result<fs::path> {
    if (command.out) return *command.out;
    return default_package_path(dir);
  };
  if (command.expect_digest) {
    auto expected = package::parse_package_digest(*command.expect_digest);
    // A malformed expectation is an error of its own, so a typing slip is not reported as changed
    // package bytes.
    if (!expected) return not_an_install_identity(*command.expect_digest).context("--expect-digest");
    // Returns before the write, which is what lets the message promise that the target still holds
    // its earlier content.
    if (*expected != digest) {
      VOSSIK_TRY_ASSIGN(fs::path target, output_path());
      return Error(fmt::format(
          "--expect-digest said {0}, and these bytes are {1}. NOTHING WAS WRITTEN, so {2} still holds whatever "
          "it held.\n  package_digest      {1}\n  extraction_identity {3}\nA package is content-addressed: an "
          "edited byte anywhere under {4} is a new identity even at an unchanged version. If you did not intend "
          "a change, the usual cause is the BUILD rather than the source \xE2\x80\x94 `CARGO_INCREMENTAL` alone "
          "moves a wasm extractor's bytes. Rebuild with the same environment, or record the new digest if the "
          "change was meant.",
          *expected, digest, path_display_string(target), identity, path_display_string(dir)));
    }
  }
  VOSSIK_TRY_ASSIGN(fs::path target, output_path());
  // The whole container replaces the target in one step: a reader never
  // sees half a package.
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  // The error is rebuilt from its root cause and errno, so the user sees one "writing" context
  // with the target's name.
  if (auto written = platform::write_file_atomic(target, bytes, options); !written.ok())
    return Error(written.error().root_cause(), written.error().sys_errno())
        .context("writing " + path_display_string(target));

  print_labelled(out, "wrote", path_display_string(target));
  print_labelled(out, "entries", std::to_string(parsed.container.entries.size()));
  print_labelled(out, "bytes", std::to_string(bytes.size()));
  print_labelled(out, "package_digest", digest);
  print_labelled(out, "extraction_identity", identity);
  if (command.expect_digest) {
    print_labelled(out, "expect_digest", "MATCHED");
  } else {
    print_labelled(out, "expect_digest",
                   "(none given) \xE2\x80\x94 nothing checked these bytes against a previously recorded identity. "
                   "`--expect-digest <sha256:\xE2\x80\xA6>` is what makes a rebuild that moved the digest a refusal "
                   "instead of a silent new package.");
  }
  return {};
}

Status plugin_validate(const fs::path& package_path, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(package_path));
  VOSSIK_TRY_ASSIGN(ParsedPackage parsed, parse_package_bytes(bytes));
  // The identity itself is dropped; what counts is that it can be computed, so a package that
  // passes here also gets past that step in plugin_digest.
  VOSSIK_TRY(extraction_identity_of(parsed));
  out << "ok " << path_display_string(package_path) << '\n';
  return {};
}

Status plugin_digest(const fs::path& package_path, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(package_path));
  VOSSIK_TRY_ASSIGN(ParsedPackage parsed, parse_package_bytes(bytes));
  // Printed before the extraction identity is computed, so if that step fails the digest line is
  // already out.
  print_labelled(out, "package_digest", package::package_digest(parsed.container));
  VOSSIK_TRY_ASSIGN(std::string identity, extraction_identity_of(parsed));
  print_labelled(out, "extraction_identity", identity);
  return {};
}

}  // namespace vossik::cli::plugin
