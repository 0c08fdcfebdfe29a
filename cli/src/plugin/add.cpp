// `vossik plugin add`: locate a package, verify it, show what approving
// would do, ask once, then install, check, approve and activate. Nothing is
// written before the answer.
//
// Choices where the rule is open:
// - the example host in the update hint is "packages.example.org/pkg.qar";
// - bytes that came through the catalogue hand the hint no source URL (the
//   catalogue is followed with `from = "registry"`, which the hint for a
//   file install already names), so the hint says there is no URL to pin.
// Standard input is read as one line of at most 4 KiB; end of input declines.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "plugin/plugin_internal.hpp"
#include "plugin/project_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/support_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/core/fetch.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approval_prompt.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/enable_report.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/verdict.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";
constexpr std::size_t kAnswerLineCap = 4096;

const std::string_view YES_NEEDS_A_GRANT =
    "`--yes` requires an explicit `--grant`. Without a human at the confirmation, `--grant requested` would mean "
    "\"grant whatever the repository asked for\" \xE2\x80\x94 and `<root>/.vossik/plugins/*.qar` is a file anyone who "
    "can commit can write, which is exactly what an in-tree package being a REQUEST rather than an installation exists "
    "to prevent. State the grant: `--grant none` for the inert default, `--grant requested` to accept the package's own "
    "request, or a comma-separated capability list";

// Builds a `StoreRefusal` just to borrow its `text()`, so refusals raised in this command, such as
// `digest_mismatch`, read in the same code-and-witness form as those the store raises itself.
Error coded(std::string code, std::string witness) {
  return Error(package::StoreRefusal{std::move(code), std::move(witness)}.text());
}

// `stat` follows symbolic links, so a link to a regular file counts as a file. A directory, a
// missing path and a path that cannot be examined all give false, and `locate` then moves on to
// its next way of finding the package.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What `locate` hands to the install step. `path` is the file to read. `source_url` is set only
// when the user typed a URL. `fetched` holds the download that `path` was taken from, so it has to
// live as long as `path` is in use. `expected` is the pinned digest to compare with the opened
// package; when it is empty no pin is checked.
struct Located {
  fs::path path;
  std::optional<std::string> source_url;
  std::optional<core::FetchedPackage> fetched;
  std::optional<std::string> expected;
};

// Reads one line of standard input, bounded; none at end of input or on a
// read failure.
std::optional<std::string> read_answer_line() {
  std::string line;
  char c = 0;
  for (;;) {
    // Reads one byte per call, directly from the descriptor, so nothing after the newline is taken
    // from standard input. A signal that interrupts the wait is retried and does not count as an
    // answer.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A last line without a newline still counts: `a` followed by end of input gives "a". End of
    // input with nothing before it gives no value, which the caller leaves as a refusal.
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    // Bytes past the cap are read and dropped until the newline arrives. A 5000-byte line is
    // therefore consumed whole, but the first 4096 bytes are what is returned.
    if (line.size() < kAnswerLineCap) line.push_back(c);
  }
}

// Resolves `source` as a plugin id in a catalogue and downloads the version found there.
// `first_failure` is the error the caller would have given without a catalogue. It is returned
// whenever the catalogue was a mere fallback that nobody configured, so a mistyped file name is
// reported as such and not as a missing catalogue entry.
Result<Located> from_catalog(const fs::path& root, const fs::path& store_root, const std::string& source,
                             const std::optional<std::string>& registry_url, const std::optional<std::string>& sha256,
                             Error first_failure) {
  (void)root;
  const package::Store store(store_root);
  std::optional<package::CatalogLoad> load;
  bool builtin = false;
  // An explicit registry URL wins, then a configured source, then the fallback. In the first two
  // cases the user or the machine chose the catalogue, so a miss further down is reported as a
  // catalogue error.
  if (registry_url) {
    auto got = package::load_registry_catalog(store, registry_url);
    if (!got.ok()) return Error(catalog_error_text(got.error()));
    load.emplace(std::move(got).value());
  } else if (package::registry_catalog_source(std::nullopt)) {
    auto got = package::load_registry_catalog(store, std::nullopt);
    if (!got.ok()) return Error(catalog_error_text(got.error()));
    load.emplace(std::move(got).value());
  } else {
    // Without a configured catalogue, a source is looked up only if it contains a dot. `sha256:`
    // followed by hex digits has none, so it returns the caller's error before any catalogue is
    // loaded, while `acme.lang` goes on to the lookup.
    if (source.find('.') == std::string::npos) return first_failure;
    builtin = true;
    auto got = package::load_registry_catalog(store, std::nullopt);
    if (!got.ok()) return Error(catalog_error_text(got.error()));
    load.emplace(std::move(got).value());
  }
  if (!package::catalog_has_plugin(load->catalog, source)) {
    if (builtin) return first_failure;
    // The id is known to be absent here; the lookup is made for the wording of its error. The "not
    // found" text covers the case where the two calls disagree.
    auto missing = package::find_catalog_version(load->catalog, source);
    return Error(missing.ok() ? std::string("not found") : catalog_error_text(missing.error()));
  }
  auto found = package::find_catalog_version(load->catalog, source);
  if (!found.ok()) return Error(catalog_error_text(found.error()));
  const core::PluginVersionEntry& entry = *found->version;
  auto fetched = core::fetch_package(entry.url, entry.signature_url);
  if (!fetched.ok()) return Error(core::describe_fetch_error(fetched.error()));
  // The entry's digest becomes the pin for the downloaded bytes, so one that does not parse is
  // refused here and never reaches the comparison with the opened package.
  if (!package::parse_package_digest(entry.package_digest))
    return Error(fmt::format("registry entry for `{}` specifies invalid package_digest '{}'", source,
                             entry.package_digest));
  // `--sha256` cannot override the catalogue. If both are given they must be the same string; if
  // the flag is absent the catalogue's digest stands alone.
  if (sha256 && *sha256 != entry.package_digest)
    return Error(fmt::format("the specified --sha256 `{}` does not match the registry pinned digest `{}`", *sha256,
                             entry.package_digest));
  Located located;
  // The path is read before `fetched` is moved into `located`. The other way round it would be
  // asked of a moved-from value.
  located.path = fetched->package_file();
  located.fetched.emplace(std::move(fetched).value());
  located.expected = entry.package_digest;
  return located;
}

// Turns the SOURCE argument into a file on disk. The order of the tests decides what an ambiguous
// argument means: URL, then install identity, then file path, then catalogue id. With no argument
// at all, the project's own plugin directory must hold exactly one package. The package is not
// opened or checked here; the pin travels along in `expected`.
Result<Located> locate(const fs::path& root, const fs::path& store_root, const PluginCommand::Add& add) {
  if (add.source && core::is_http_url(*add.source)) {
    auto fetched = core::fetch_package(*add.source, add.signature_url);
    if (!fetched.ok()) return Error(core::describe_fetch_error(fetched.error()));
    Located located;
    located.path = fetched->package_file();
    located.source_url = *add.source;
    located.fetched.emplace(std::move(fetched).value());
    located.expected = add.sha256;
    return located;
  }
  // URL sources have returned by now, so a signature URL at this point belongs to a local package
  // or to no named source, and it is refused instead of being silently ignored.
  if (add.signature_url)
    return Error("`--signature-url " + *add.signature_url +
                 "` was given but SOURCE is not a URL. A local package's `.qars` is the file beside it, by the one "
                 "rule the store and every publisher use");
  const std::string packages_dir = path_display_string(package::store_packages_dir(store_root));
  if (add.source) {
    const std::string& source = *add.source;
    // The identity form is tested before the file system, so a string of this shape means a
    // package in the store even if a file of that name exists in the current directory.
    if (is_sha256_identity(source)) {
      const fs::path stored = package::store_package_path(store_root, source);
      // A package already in the store is used from there. Otherwise the catalogue is tried, with
      // the "not installed" refusal prepared as the fallback error.
      if (is_plain_file(stored)) return Located{stored, std::nullopt, std::nullopt, add.sha256};
      return from_catalog(root, store_root, source, add.registry_url, add.sha256,
                          coded("package_requested_not_installed", source + " is not in " + packages_dir));
    }
    if (is_plain_file(source)) return Located{source, std::nullopt, std::nullopt, add.sha256};
    return from_catalog(root, store_root, source, add.registry_url, add.sha256,
                        Error(source + " is neither a file nor an `sha256:<64 lowercase hex>` install identity"));
  }
  // No source was named, so the project's `.vossik/plugins` directory is searched. The catalogue
  // is not consulted on this path.
  const fs::path dir = root / ".vossik" / "plugins";
  auto listing = DirListing::open(dir);
  if (!listing.ok())
    return Error(fmt::format("no package was named and {} cannot be read: {}. Name one: `vossik plugin add "
                             "<file.qar>`, or `vossik plugin add sha256:<64 hex>` for one already in {}",
                             path_display_string(dir), listing.error().root_cause(), packages_dir));
  std::vector<fs::path> candidates;
  while (auto p = next_package_file(*listing)) candidates.push_back(*p);
  // Sorting gives the error below a stable order, whatever order the directory listing returns.
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty())
    return Error(fmt::format("no package was named and there is no `.qar` in {}. Name one: `vossik plugin add "
                             "<file.qar>`, or `vossik plugin add sha256:<64 hex>` for one already in {}",
                             path_display_string(dir), packages_dir));
  // With two or more packages the command refuses to choose, because one answer at the prompt
  // approves one digest. The message lists the candidates so that the user can name one.
  if (candidates.size() > 1) {
    std::vector<std::string> shown;
    for (const auto& c : candidates) shown.push_back(path_display_string(c));
    return Error(fmt::format("{} holds {} packages and this command approves ONE: {}. Name the one you mean: `vossik "
                             "plugin add <file.qar>`",
                             path_display_string(dir), candidates.size(), join(shown, ", ")));
  }
  return Located{candidates.front(), std::nullopt, std::nullopt, add.sha256};
}

}  // namespace

// Prints advice on `plugin update` and changes nothing. It has four outcomes: no URL to pin, a
// manifest that could not be read, no entry for this package yet, or an existing entry compared
// with the URL just used. It returns no status, so an unreadable manifest cannot turn a finished
// install into a failure.
void print_update_config_hint(const fs::path& root, const std::string& package_id,
                              const std::optional<std::string>& source_url, bool granted, std::ostream& out) {
  const std::string L = "update_config       ";
  // Empty after a grant; otherwise a sentence with a leading space, so that it can be appended to
  // any of the messages below without further punctuation.
  const std::string N =
      granted ? std::string()
              : fmt::format(" NOTE: this run granted nothing, so `plugin update` will report `not_approved` for `{}` "
                            "until `vossik plugin enable` has run {} an update entry compares a candidate against a "
                            "GRANT, and there is none yet.",
                            package_id, kDash);
  if (!source_url) {
    out << L
        << fmt::format("this package was installed from a FILE, so there is no source URL to configure automatic "
                       "update against {} `plugin update` needs one, and inventing it is not this command's to do. "
                       "`vossik plugin add <URL> --sha256 <digest>` prints the `[update.\"{}\"]` stanza ready to "
                       "paste; `docs/plugin-packages.md`, section *Updating a package*, has the shape.{}",
                       kDash, package_id, N)
        << '\n';
    return;
  }
  const std::string& url = *source_url;
  // A failed load is reported as unknown. Treating it as "no entry" would advise adding a stanza
  // that the manifest may already contain.
  auto config = indexer::config::Config::load(root);
  if (!config.ok()) {
    out << L
        << fmt::format("NOT MEASURED {} whether this project already configures `[update.\"{}\"]` could not be read: "
                       "{}. That is not \"it does not\"; fix the manifest and re-check with `vossik plugin update "
                       "--check`.{}",
                       kDash, package_id, config.error().one_line(), N)
        << '\n';
    return;
  }
  const auto entry = config->update.find(package_id);
  // The label is 20 characters wide, so 22 spaces set the stanza two columns in from the text
  // around it.
  const std::string pad(22, ' ');
  if (entry == config->update.end()) {
    out << L
        << fmt::format("this project configures no automatic update for `{}`. To check this same source for new "
                       "versions, add to `.vossik.toml`:",
                       package_id)
        << "\n\n"
        << pad << "[update.\"" << package_id << "\"]\n"
        << pad << "source     = \"" << url << "\"\n"
        << pad << "auto_apply = false   # check and notify only\n\n"
        << L << "or, to follow the catalog THIS MACHINE is configured with instead of that URL:\n\n"
        << pad << "[update.\"" << package_id << "\"]\n"
        << pad << "from       = \"registry\"\n"
        << pad << "auto_apply = false   # check and notify only\n\n"
        << L
        << fmt::format("`from` and `source` are MUTUALLY EXCLUSIVE and a stanza naming both is REFUSED when the "
                       "manifest loads. A sentinel written inside `source` cannot be told apart from a hostname {} "
                       "`source = \"{}\"` is a real thing an operator may write {} which is why the door is its own "
                       "key.",
                       kDash, "packages.example.org/pkg.qar", kDash)
        << '\n'
        << L
        << fmt::format("`auto_apply = true` applies a new version with NO OPERATOR PRESENT, and only where nothing "
                       "about the authority changed: the same publisher key, a grant that is a subset of this one, the "
                       "same package id, no new `[[displaces]]`, and a version that is strictly NEWER. Nothing "
                       "schedules the check {} until `vossik plugin update` runs, whether an update exists has not "
                       "been asked.{}",
                       kDash, N)
        << '\n';
    return;
  }
  const auto& update = entry->second;
  const std::string A = update.auto_apply ? "true" : "false";
  // Continues the sentence right after the `auto_apply` value, hence the leading space and dash,
  // as in "`auto_apply = false` — so `vossik plugin update` reports a new version and applies
  // nothing".
  const std::string S = update.auto_apply
                            ? fmt::format(" {} so a NEWER version from it applies unattended, and only where nothing "
                                          "about the authority changed",
                                          kDash)
                            : fmt::format(" {} so `vossik plugin update` reports a new version and applies nothing",
                                          kDash);
  // An entry that follows the registry is tested first, since it has no URL that could be compared
  // with the one just installed from.
  if (update.from == indexer::config::UpdateFrom::registry) {
    out << L
        << fmt::format("this project already configures `[update.\"{}\"]` with `from = \"registry\"`, so it follows the "
                       "catalog THIS MACHINE is configured with rather than the URL you just installed from (`{}`), "
                       "with `auto_apply = {}`{}. Both are yours to choose between; nothing was changed here.{}",
                       package_id, url, A, S, N)
        << '\n';
  } else if (update.source && *update.source == url) {
    // The URLs matched as exact strings. Two spellings of one address, for instance with and
    // without a trailing slash, end up in the "DIFFERENT URL" branch.
    out << L
        << fmt::format("this project already configures `[update.\"{}\"]` from this same URL (`{}`), with `auto_apply "
                       "= {}`{}.",
                       package_id, url, A, S)
        << '\n';
    if (!N.empty()) out << L << N << '\n';
  } else {
    const std::string configured =
        update.source ? *update.source
                      : fmt::format("(none {} and `Config::load` refuses a manifest in that state)", kDash);
    out << L
        << fmt::format("this project already configures `[update.\"{}\"]` from a DIFFERENT URL (`{}`, `auto_apply = "
                       "{}`) than the source you just installed from (`{}`). Both are yours to choose between; nothing "
                       "was changed here.{}",
                       package_id, configured, A, url, N)
        << '\n';
  }
}

// Runs in three stages. Up to the prompt it locates, opens and verifies the package and computes
// what approval would change. Then it takes a single answer. After that it installs the bytes,
// runs the fixtures, requires conformance, writes the approval and activates it. An error in the
// last stage does not undo the steps before it, so a package can remain installed without being
// granted.
Status plugin_add_command(const fs::path& root, const fs::path& index, const PluginCommand::Add& add,
                          std::ostream& out) {
  if (add.yes && !add.grant) return Error(std::string(YES_NEEDS_A_GRANT));
  if (add.source && core::is_http_url(*add.source) && !add.sha256)
    return Error(
        "a URL SOURCE requires `--sha256 sha256:<64 hex>`. The detached signature already decides WHO published the "
        "bytes and is verified before anything is rendered \xE2\x80\x94 but the bytes at a URL are chosen by whoever "
        "controls the URL and the network, so a VALIDLY SIGNED BUT DIFFERENT package can be served: an older version "
        "with a known defect, or another package by the same publisher. The digest is the only thing that closes "
        "that, and it is why the flag is optional for a file you picked off your own disk and required here. Get it "
        "from the publisher's release notes, or from `vossik plugin digest <file.qar>` on bytes you already trust");
  // Checks the shape of the digest before anything is fetched, so a mistyped value is reported as
  // malformed and not as a mismatch after a download.
  if (add.sha256 && !is_sha256_identity(*add.sha256)) return not_an_install_identity(*add.sha256);
  std::optional<package::GrantSpelling> selection;
  if (add.grant) selection = package::parse_grant_spec(*add.grant);

  VOSSIK_TRY_ASSIGN(LoadedApprovals loaded, load_project_approvals(root));
  VOSSIK_TRY_ASSIGN(Located located, locate(root, loaded.store_root, add));
  // The package is read into memory once. The same buffer is opened here and passed to `install`
  // after the answer, so the bytes shown at the prompt are the bytes handed to the store even if
  // the file changes in between.
  VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(located.path));
  auto opened = package::open_package_archive(located.path, bytes);
  if (!opened.ok()) return Error(shown(opened.error().text()));
  const package::OpenedPackage& pkg = opened.value();
  // Compares the pin with the digest of the bytes actually opened. This covers `--sha256` for a
  // URL, for a stored package and for a local file, as well as the digest named by a catalogue
  // entry.
  if (located.expected && *located.expected != pkg.digest)
    return coded("digest_mismatch",
                 fmt::format("{} is {}, not the pinned {}. For a URL that is the substitution `--sha256` exists to "
                             "catch: the bytes a server chose are not the bytes you named, however validly they are "
                             "signed",
                             path_display_string(located.path), pkg.digest, *located.expected));
  const package::Store store(loaded.store_root);
  // The signature is checked against the digest computed from the opened bytes, and before the
  // prompt, so a package that fails it is never offered for approval.
  auto publisher = package::check_package_signature_file(loaded.store_root, store.first_party_key(), located.path,
                                                         pkg.digest);
  if (!publisher.ok()) return Error(publisher.error().text());

  // Without `--grant` the prompt offers what the package itself requests. That default needs a
  // person to answer it, because `--yes` without a grant was refused at the top.
  const package::GrantSpelling spelling =
      selection ? *selection : package::GrantSpelling{package::GrantSpelling::Kind::kRequested, {}, {}, false};
  auto grant = package::grant_from_spelling(pkg, spelling);
  if (!grant.ok()) return Error(grant.error().text());
  const package::RenderedGrant rendered = package::render_grant(grant.value());

  package::ApprovalRecord after = loaded.file.record;
  // An empty `project_root` marks a project with no record yet. `after` is a working copy for
  // measuring and display; the file itself is written later from `approval`.
  if (after.project_root.empty()) after = package::fresh_approval_record(root);
  package::remove_declined(after, pkg.digest);
  package::Approval approval;
  approval.digest = pkg.digest;
  approval.package_id = pkg.package_id;
  approval.capabilities = rendered.capabilities;
  approval.bridges = rendered.bridges;
  approval.derived_names = grant.value().derived_names;
  package::upsert_approval(after, approval);

  // Compares the current record with the one approval would produce. `pkg` is passed in because
  // the package need not be in the store yet.
  ApprovalChangeMeasure measure =
      measure_approval_change(root, index, loaded.store_root, loaded.file.record, after, &pkg);
  // Probed once, before the prompt. The same value describes the index writer to the user and
  // later steers the build.
  const ActivationOwner owner = probe_activation_owner(root);
  const package::ApprovalPrompt prompt =
      package::prompt_add_install(pkg, publisher.value(), grant.value(), measure.domain, store, root,
                                  describe_index_writer(owner), promotion_switch_notice(index, owner));
  // The answer is read from the raw descriptor, which does not flush C++ streams. Without the
  // explicit flush the command could wait for input with the question still in the buffer.
  out << package::approval_prompt_text(prompt) << std::flush;

  package::ApprovalAnswer answer = package::ApprovalAnswer::kNo;
  if (add.yes) {
    print_labelled(out, "answer", "a (--yes, with --grant stated)");
    answer = package::ApprovalAnswer::kApprove;
  } else if (auto line = read_answer_line()) {
    answer = package::read_approval_answer(*line);
  }
  // `answer` starts as `kNo`, so end of input and a read error end here in the same way as a typed
  // refusal, with success status and nothing written.
  if (answer == package::ApprovalAnswer::kNo) {
    print_labelled(out, "declined", "nothing was installed, run or granted");
    return {};
  }

  // The worker host is looked up before the install, so a machine without one fails while the
  // store is still untouched. An inert install runs no fixtures and does not need it.
  std::optional<fs::path> worker;
  if (answer == package::ApprovalAnswer::kApprove) {
    auto found = indexer::generations::require_worker_host();
    if (!found.ok()) return std::move(found).error();
    worker = std::move(found).value();
  }
  auto installed = store.install(located.path, bytes, pkg.digest);
  if (!installed.ok()) return Error(installed.error().text());
  print_labelled(out, "installed", path_display_string(package::store_package_path(loaded.store_root, pkg.digest)));
  // Inert means that the bytes are stored but no approval is written. The digest printed here is
  // what the two follow-up commands take.
  if (answer == package::ApprovalAnswer::kInert) {
    print_labelled(out, "granted",
                   fmt::format("(nothing). `vossik plugin check {0}` then `vossik plugin enable {0} --grant requested` "
                               "when you are ready",
                               pkg.digest));
    print_update_config_hint(root, pkg.package_id, located.source_url, false, out);
    return {};
  }

  // `kNo` and `kInert` have both returned by now, so `worker` is set. The fixtures run under the
  // same derived-names setting as the grant, because the conformance requirement that follows is
  // asked for that setting.
  VOSSIK_TRY(print_fixture_results(loaded.store_root, pkg.digest, *worker, grant.value().derived_names, out));
  if (auto refused =
          package::require_conformance_for_grant(loaded.store_root, pkg.digest, grant.value().derived_names)) {
    // The package stays in the store after this refusal; what is withheld is the approval.
    print_labelled(out, "granted", fmt::format("(nothing) {} the grant was NOT written", kDash));
    return Error(refused->text());
  }
  // Into the file as it is now: the operator may have approved something
  // else while this prompt waited.
  auto written = package::record_added_approval(loaded.store_root, root, approval);
  if (!written.ok()) return Error(written.error().text());
  print_labelled(out, "approved", path_display_string(written.value().path));
  // The build goes from the record loaded at the start to the one actually written, which can hold
  // approvals made by another command during the prompt and absent from `after`.
  VOSSIK_TRY_ASSIGN(ActivationOutcome outcome,
                    drive_generation_build(root, index, owner, loaded.file.record, written.value().record));
  print_activation_outcome(outcome, out);
  // The outcome is printed before it is turned into a status, so a failed activation is still
  // explained. In that case the approval remains on file and the update hint is skipped.
  VOSSIK_TRY(activation_result(outcome));
  print_update_config_hint(root, pkg.package_id, located.source_url, true, out);
  return {};
}

}  // namespace vossik::cli::plugin
