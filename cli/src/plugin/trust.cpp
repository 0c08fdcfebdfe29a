// `vossik plugin trust add`, `list` and `remove`: the publisher anchors of
// the user store, and the disclosure block a user command prints before it
// writes.
//
// Anchors are listed in the trust set's own order: ascending fingerprint,
// the compiled-in key among them.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "plugin/key_files_internal.hpp"
#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "plugin/user_store_internal.hpp"
#include "vossik/indexer/files/project_root.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/update_assessment.hpp"

namespace vossik::cli::plugin {

namespace fs = std::filesystem;

namespace {

// One wording for both `trust list` and the disclosure block, so the two describe the authority of
// the directory identically.
constexpr std::string_view kAuthorityText =
    "anyone who can write this directory can make any package verify \xE2\x80\x94 it is trusted absolutely, exactly "
    "as the approval record is";

// Shared by `trust_add` and `trust_remove`, which both return it before they resolve the store, so
// a malformed fingerprint never reaches a path or a lookup.
Error not_a_fingerprint(std::string_view text) {
  return Error(fmt::format("`{}` is not a key fingerprint; expected `sha256:<64 lowercase hex>` \xE2\x80\x94 the same "
                           "shape `plugin install --sha256` takes, as `plugin key generate` prints it",
                           text));
}

// What `trust_add` and `trust_remove` are about to do, gathered in full before the first write.
// Every value in it is a forecast from the set loaded beforehand; the counts after the write come
// from a fresh load instead.
struct UserDisclosure {
  std::string command;
  fs::path package_store;
  fs::path trust_dir;
  std::string key_fingerprint;
  std::string publisher_label;
  std::size_t anchors_before = 0;
  std::size_t anchors_after = 0;
  std::vector<std::string> notes;
};

// The header promises that nothing has been written, so callers must print this before they create
// directories, replace a file or unlink one. The function only prints: it asks for no
// confirmation.
void print_user_disclosure(const UserDisclosure& d, std::ostream& out) {
  out << "\xE2\x94\x80\xE2\x94\x80 vossik plugin " << d.command
      << " \xE2\x94\x80\xE2\x94\x80 nothing has been written yet\n";
  print_labelled(out, "package_store", path_display_string(d.package_store));
  print_labelled(out, "trust_dir", path_display_string(d.trust_dir));
  print_labelled(out, "key_fingerprint", d.key_fingerprint);
  print_labelled(out, "publisher_label", d.publisher_label);
  // Prints the count change in one field, for example `1 -> 2` for a new anchor and `2 -> 2` when
  // an existing one is replaced.
  print_labelled(out, "trust_anchors", fmt::format("{} -> {}", d.anchors_before, d.anchors_after));
  print_labelled(out, "authority", kAuthorityText);
  for (const auto& note : d.notes) print_labelled(out, "note", note);
}

std::string refusal_of(const package::StoreRefusal& r) { return r.text(); }

// Differs from `entries.size()`, which also counts anchors marked as denied; this counts the keys
// that the trust set hands out for verification.
std::size_t usable_keys(const package::TrustSet& set) { return package::trusted_public_keys(set).size(); }

// Read-only: it resolves the scope, loads the set once and prints it, without creating store
// directories. Files that could not be read as anchors are reported as rows and do not make the
// command fail.
Status trust_list(std::ostream& out) {
  VOSSIK_TRY_ASSIGN(UserScope scope, current_project_for_disclosure());
  const auto set = package::TrustSet::load(scope.store_root);
  print_labelled(out, "package_store", path_display_string(scope.store_root));
  print_labelled(out, "trust_dir", path_display_string(package::store_trust_dir(scope.store_root)));
  print_labelled(out, "trust_anchors", std::to_string(set.entries.size()));
  print_labelled(out, "trust_authority", kAuthorityText);
  print_labelled(out, "note", store_scope_note(scope.project_root));
  print_labelled(out, "note", kTrustEffectText);
  // An empty set still prints an `anchor` row, so the output tells "no anchors" apart from a
  // listing that was cut short.
  if (set.entries.empty()) print_labelled(out, "anchor", "(none)");
  // Denied anchors stay in the listing with a `[DENIED]` mark, so the `trust_anchors` count above
  // includes them.
  for (const auto& [fingerprint, anchor] : set.entries)
    print_labelled(out, "anchor",
                   fmt::format("{}  {}{}{}  added_at_unix={}  source={}", fingerprint, anchor.name,
                               anchor.builtin ? "  [BUILTIN]" : "", anchor.denied ? "  [DENIED]" : "", anchor.added_at,
                               anchor.source));
  for (const auto& [path, refusal] : set.failures)
    print_labelled(out, "unreadable", path_display_string(path) + "  " + refusal_of(refusal));
  return {};
}

// Checks every operand first, in order: fingerprint shape, label, key file, then the match between
// key and fingerprint. Only then does it resolve the store, disclose and write, so an early return
// leaves the store as it was.
Status trust_add(const TrustCommand::Add& add, std::ostream& out) {
  if (!is_sha256_identity(add.fingerprint)) return not_a_fingerprint(add.fingerprint);
  std::string_view label = add.name;
  // Strips the six ASCII whitespace characters from both ends without depending on the locale. A
  // label of two spaces, `ops` and a tab becomes `ops`, while one made of whitespace alone becomes
  // empty and is refused below. Whitespace inside the label is kept.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  if (label.empty())
    return Error(
        "--name is empty. The label is the OPERATOR's: it is the publisher string a human reads in a confirmation, "
        "and it must never be able to arrive with the key");
  VOSSIK_TRY_ASSIGN(package::PublicKey key, read_public_key_file(add.key_file));
  // Computed from the key bytes just read, not taken from the file or the command line, so the
  // comparison below tests the key itself against the pinned value.
  const std::string fingerprint = package::publisher_key_fingerprint(key);
  if (fingerprint != add.fingerprint)
    return Error(package::StoreRefusal{
        "trust_fingerprint_mismatch",
        fmt::format("{} holds a key whose fingerprint is {}, not the pinned {}. The fingerprint is the whole of "
                    "your evidence about a key you did not generate, so this is a refusal and not a warning",
                    path_display_string(add.key_file), fingerprint, add.fingerprint)}
                     .text());

  VOSSIK_TRY_ASSIGN(UserScope scope, current_project_for_disclosure());
  const auto set = package::TrustSet::load(scope.store_root);
  // Points into `set`, which therefore has to stay alive until the notes below have used
  // `existing->name`. Null means this fingerprint is new to the set.
  const package::TrustAnchor* existing = set.find(fingerprint);

  package::TrustAnchor record;
  // The anchor is built and encoded before the disclosure, so the only work left after printing is
  // the file system work. The name comes from the operator's label and the source from the path of
  // the key file.
  record.schema = 1;
  record.algorithm = "ed25519";
  record.public_key = package::hex32(key);
  record.name = std::string(label);
  record.added_at = package::epoch_seconds_text();
  record.source = path_display_string(add.key_file);
  record.builtin = false;
  record.denied = false;
  const std::string text = package::encode_trust_anchor(record);

  UserDisclosure d;
  d.command = "trust add";
  d.package_store = scope.store_root;
  d.trust_dir = package::store_trust_dir(scope.store_root);
  d.key_fingerprint = fingerprint;
  d.publisher_label = record.name;
  d.anchors_before = set.entries.size();
  // Anchors are keyed by fingerprint, so adding a known one replaces its file and leaves the count
  // alone. With 3 anchors, a new key gives 4 and a known one stays at 3.
  d.anchors_after = existing != nullptr ? d.anchors_before : d.anchors_before + 1;
  d.notes.push_back(store_scope_note(scope.project_root));
  d.notes.push_back("the label " + quoted_text(record.name) +
                    " is YOURS: it is not read from the key file and no format here lets a publisher name themselves");
  d.notes.emplace_back(kTrustEffectText);
  if (existing != nullptr)
    d.notes.push_back("this fingerprint is ALREADY anchored as " + quoted_text(existing->name) +
                      "; the file is replaced and the count does not move");
  // Unreadable files are disclosed but do not block the add, and they are not part of
  // `anchors_before`.
  for (const auto& [path, refusal] : set.failures)
    d.notes.push_back("a file in this directory is not an anchor this build reads: " + path_display_string(path) +
                      " (" + refusal_of(refusal) + ")");
  print_user_disclosure(d, out);

  // `ensure_store_dirs` returns a refusal when it fails and nothing on success, so a truthy result
  // is the error case. It runs before the write because the anchor file goes into a directory
  // below the store root.
  if (auto made = package::ensure_store_dirs(scope.store_root)) return Error(made->text());
  const fs::path anchor_path = package::trust_anchor_path(scope.store_root, fingerprint);
  // Mode 0600 gives read and write to the owner alone. The file path is derived from the
  // fingerprint, which is why a second add of the same key lands on the same file.
  VOSSIK_TRY(replace_write(anchor_path, text, 0600));

  // The set is loaded again so that the count printed is what the directory now yields, not the
  // forecast in the disclosure.
  const auto now = package::TrustSet::load(scope.store_root);
  print_labelled(out, "anchor", path_display_string(anchor_path));
  print_labelled(out, "trust_anchors_now", std::to_string(now.entries.size()));
  return {};
}

// Withdrawal takes one of two forms. A key from a file is withdrawn by deleting that file, while a
// compiled-in key has no file to delete and is withdrawn by writing one that says `denied = true`.
// Both forms are disclosed before the store changes.
Status trust_remove(const TrustCommand::Remove& remove, std::ostream& out) {
  const std::string& fp = remove.fingerprint;
  if (!is_sha256_identity(fp)) return not_a_fingerprint(fp);
  VOSSIK_TRY_ASSIGN(UserScope scope, current_project_for_disclosure());
  const auto set = package::TrustSet::load(scope.store_root);
  const fs::path trust_dir = package::store_trust_dir(scope.store_root);
  const package::TrustAnchor* anchor = set.find(fp);
  if (anchor == nullptr)
    return Error(package::StoreRefusal{"trust_anchor_invalid",
                                       fmt::format("{} is not anchored in {}. `vossik plugin trust list` names the {} "
                                                   "anchor(s) that are",
                                                   fp, path_display_string(trust_dir), set.entries.size())}
                     .text());
  const fs::path anchor_path = package::trust_anchor_path(scope.store_root, fp);
  const bool builtin = package::is_builtin_fingerprint(fp);
  // A denied anchor is still found in the set, so without this check a second remove would go on
  // to withdraw it again.
  if (anchor->denied)
    return Error(package::StoreRefusal{"trust_anchor_invalid",
                                       fmt::format("{} is already withdrawn: {} says `denied = true`, so nothing this "
                                                   "build verifies accepts that key. Delete that file to restore it",
                                                   fp, path_display_string(anchor_path))}
                     .text());
  std::string denial_text;
  std::string message;
  if (builtin) {
    package::TrustAnchor denial;
    denial.schema = 1;
    denial.algorithm = "ed25519";
    // Key and name are copied from the anchor in force, so the denial record describes the same
    // key under the same label.
    denial.public_key = anchor->public_key;
    denial.name = anchor->name;
    denial.added_at = package::epoch_seconds_text();
    denial.source = "compiled in";
    denial.builtin = true;
    denial.denied = true;
    denial_text = package::encode_trust_anchor(denial);
    message = path_display_string(anchor_path) +
              " is WRITTEN with `denied = true` \xE2\x80\x94 this key is compiled into the binary and has no file to "
              "delete, so withdrawing it means recording the refusal. Delete that file to restore it; there is no "
              "other undo";
  } else {
    message = path_display_string(anchor_path) +
              " is deleted; a package this publisher signed becomes signature_untrusted the moment anything verifies";
  }
  const std::string name = anchor->name;

  UserDisclosure d;
  d.command = "trust remove";
  d.package_store = scope.store_root;
  d.trust_dir = trust_dir;
  d.key_fingerprint = fp;
  d.publisher_label = name;
  d.anchors_before = set.entries.size();
  // A denied compiled-in key remains an entry, so its count does not move; deleting a file drops
  // one. With 3 anchors the forecast is `3 -> 3` or `3 -> 2`. The subtraction cannot wrap, because
  // the anchor was found in this set.
  d.anchors_after = builtin ? d.anchors_before : d.anchors_before - 1;
  d.notes = {store_scope_note(scope.project_root), message, std::string(kTrustEffectText)};
  print_user_disclosure(d, out);

  if (builtin) {
    // Only the denial branch needs the directories created, since it writes a file that may be the
    // first in the store.
    if (auto made = package::ensure_store_dirs(scope.store_root)) return Error(made->text());
    VOSSIK_TRY(replace_write(anchor_path, denial_text, 0600));
  } else if (::unlink(anchor_path.c_str()) != 0) {
    return Error::from_errno("removing " + path_display_string(anchor_path), errno);
  }

  const auto now = package::TrustSet::load(scope.store_root);
  print_labelled(out, "withdrawn", fp + "  " + name);
  if (builtin) print_labelled(out, "denial", path_display_string(anchor_path));
  print_labelled(out, "trust_anchors_now", std::to_string(now.entries.size()));
  // Printed next to the anchor count because a denial leaves that count unchanged; this is the
  // figure that shows how many keys still verify.
  print_labelled(out, "verifying_keys_now", std::to_string(usable_keys(now)));
  return {};
}

}  // namespace

// Used by list, add and remove alike, so each refuses a store that fails the disjointness check
// before reading or changing anchors. The project is looked up from the current directory.
Result<UserScope> current_project_for_disclosure() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Error(ec.message(), ec.value()).context("resolving the current directory");
  std::optional<fs::path> project;
  // Failing to find a project root is not an error here: `project` stays empty and the command
  // continues as a machine-wide one.
  if (auto root = indexer::files::detect_project_root(cwd); root.ok()) project = std::move(root).value();
  auto store = package::resolve_user_store_root();
  if (!store.ok()) return Error(store.error().text());
  // Without a project there is no tree to compare the store with, so the check is skipped;
  // `store_scope_note` words its note according to the same optional.
  if (project) {
    auto disjoint = package::check_store_disjoint(store.value(), *project);
    if (!disjoint.ok()) return Error(disjoint.error().text());
  }
  return UserScope{std::move(store).value(), std::move(project)};
}

std::string store_scope_note(const std::optional<fs::path>& project_root) {
  if (project_root)
    return "the store was checked disjoint from the project " + path_display_string(*project_root) +
           " (store_not_user_scoped); an anchor is still machine-wide and applies to every project on this machine";
  return "this directory is inside no project, so there was no tree to check the store against; an anchor is "
         "machine-wide either way";
}

Status plugin_trust(const TrustCommand& command, std::ostream& out) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        // Each alternative is selected at compile time. The last branch takes whatever is neither
        // `Add` nor `List`, so a new alternative that does not convert to `Remove` fails to
        // compile here until it gets its own branch.
        if constexpr (std::is_same_v<T, TrustCommand::Add>) return trust_add(x, out);
        else if constexpr (std::is_same_v<T, TrustCommand::List>) return trust_list(out);
        else return trust_remove(x, out);
      },
      command.v);
}

}  // namespace vossik::cli::plugin
