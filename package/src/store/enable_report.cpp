// The activation report and the one-line texts it shares with the commands.
#include "vossik/package/enable_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "vossik/core/language_naming.hpp"
#include "vossik/package/approved_packages.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::package {

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

// An empty list becomes "(none)", so a report line never ends in an empty value that could pass
// for missing output.
std::string join_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

void add(std::vector<std::string>& lines, std::string_view label, std::string_view value) {
  lines.push_back(report_line(label, value));
}

// The granted case leaves the switch and gets the long text below, because it is the one state
// that widens what the package may do and must tell the reader how to withdraw it.
std::string derived_names_text(const DerivedNamesState& s) {
  switch (s.kind) {
    case DerivedNamesState::Kind::kNotDecidedHere:
      return fmt::format("not decided here {} {}", kDash, s.reason);
    case DerivedNamesState::Kind::kNotRequested:
      return "not requested";
    case DerivedNamesState::Kind::kWithheld:
      return "WITHHELD (requested by this package)";
    case DerivedNamesState::Kind::kGranted:
      break;
  }
  return fmt::format(
      "GRANTED {} this package may emit a symbol or reference whose NAME IS NOT THE TEXT AT ITS SPAN. Every other "
      "producer is held to name == source bytes; this one is not, and the exemption is per-fact and unbounded. "
      "Withdraw with `plugin enable <digest>` without `--derived-names`",
      kDash);
}

// Prints one of three forms: numbers measured for this command, numbers from a recorded queue, or
// a reason why there is no domain. Each form ends with a domain_basis line, so the reader knows
// where the figures come from.
void domain_lines(std::vector<std::string>& lines, const ReportDomain& domain) {
  if (const auto* m = std::get_if<MeasuredDomain>(&domain)) {
    add(lines, "reindex_domain",
        fmt::format("{} of {} walked files (reparse {}, reresolve {}, CHANGING HANDS {})", m->files, m->walked,
                    m->reparse, m->reresolve, m->changing_hands));
    add(lines, "reindex_causes", render_reindex_causes(m->causes));
    add(lines, "reindex_whole_tree", render_reindex_causes(m->whole_tree_causes));
    // A reason here means that only the walked tree was counted; without one, recorded
    // contributions were included too.
    add(lines, "domain_basis",
        m->walked_tree_only_reason ? fmt::format("walked tree only ({})", *m->walked_tree_only_reason)
                                   : std::string("walked tree + recorded contributions"));
  } else if (const auto* q = std::get_if<DurableQueueDomain>(&domain)) {
    add(lines, "reindex_domain",
        fmt::format("{} file(s) in generation {}'s durable queue (reparse {}, reresolve {}, still owed {})", q->files,
                    q->queue_generation, q->reparse, q->reresolve, q->still_owed));
    add(lines, "reindex_causes",
        fmt::format("(recorded at request time, in the same transaction as the request; NOT recomputed here {} a "
                    "recomputation would name a different set of files than the generation is owed)",
                    kDash));
    add(lines, "domain_basis", fmt::format("durable state: this command acts on generation {}", q->acts_on));
  } else {
    // std::get throws if the variant holds something else, so a new ReportDomain alternative needs
    // its own branch above this one.
    add(lines, "reindex_domain", fmt::format("(none) {} {}", kDash, std::get<NoDomain>(domain).reason));
    add(lines, "domain_basis", "durable state, which names no domain");
  }
}

}  // namespace

// Values start at column 20: "project" has 7 characters and gets 13 spaces. A label of 20 or more
// gets a single space, so label and value never run together.
std::string report_line(std::string_view label, std::string_view value) {
  std::string line(label);
  if (line.size() < 20) {
    line.append(20 - line.size(), ' ');
  } else {
    line.push_back(' ');
  }
  line.append(value);
  return line;
}

std::string render_reindex_causes(const std::vector<std::uint8_t>& causes) {
  // The position is the meaning: cause 3 prints as "precedence". Reordering or inserting names
  // would relabel the stored numbers, so new ones belong at the end.
  static constexpr const char* kNames[] = {"old_claim",       "new_claim",           "prior_contribution",
                                           "precedence",      "extraction_identity", "capability",
                                           "bridge",          "derived_names",       "embedded_dispatch",
                                           "host_identity",   "project_config"};
  std::vector<std::string> names;
  // Causes {0, 3} print as "old_claim, precedence". A number past the table, such as 11, prints as
  // "cause#11" instead of reading out of bounds.
  for (std::uint8_t c : causes)
    names.push_back(c < std::size(kNames) ? std::string(kNames[c]) : fmt::format("cause#{}", c));
  return join_or_none(names);
}

// The detail field depends on the status: it is the recorded project root for kOtherProject and
// the error text for kUnreadable. Both are shown as IGNORED, which sets them apart from a file
// that is simply absent.
std::string describe_approvals_file_state(const ApprovalsFileLoad& load) {
  switch (load.status) {
    case ApprovalsFileStatus::kAbsent:
      return "absent (this project has never been through `plugin enable`)";
    case ApprovalsFileStatus::kLoaded:
      return "loaded";
    case ApprovalsFileStatus::kOtherProject:
      return fmt::format("IGNORED {} the file records project root {}, not this one", kDash, load.detail);
    case ApprovalsFileStatus::kUnreadable:
      break;
  }
  return fmt::format("IGNORED {} unreadable: {}", kDash, load.detail);
}

// Produces exactly one line per language id, including ids without a profile. An empty result
// therefore means that no language was passed in, and render_enable_report relies on that.
std::vector<std::string> describe_host_profile_adoption(const std::vector<std::string>& language_ids) {
  std::vector<std::string> lines;
  for (const auto& id : language_ids) {
    auto profile = core::language_naming(id);
    if (!profile) {
      lines.push_back(fmt::format("{} adopts (nothing) {} its local id names no host profile, so no qualified_name, "
                                  "no same-directory arm and no type-position exemption",
                                  id, kDash));
      continue;
    }
    std::string qualified = profile->qualified_name_separator.empty()
                                ? std::string("no qualified_name")
                                : fmt::format("qualified_name joined with `{}`", profile->qualified_name_separator);
    std::string same_dir = profile->same_directory_arm
                               ? "same-directory proximity is admissible evidence for a method call"
                               : "no same-directory arm";
    // Compares the profile's name, not the language id, so any id that resolves to the ruby
    // profile gets this wording.
    std::string type_position = profile->name == "ruby" ? "`module` may sit in type position"
                                                        : "no kind is exempt from the member_access re-kind";
    lines.push_back(fmt::format("{} adopts `{}` {} {}; {}; {}", id, profile->name, kDash, qualified, same_dir,
                                type_position));
  }
  return lines;
}

// Formats only what the caller has put into the report and measures nothing itself. The order of
// the calls is the order on screen, and some texts say "above" or "below", so moving a line can
// make them false.
std::string render_enable_report(const EnableReport& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("\xE2\x94\x80\xE2\x94\x80 vossik plugin {} \xE2\x94\x80\xE2\x94\x80 {}", r.command,
                              r.header_tail));
  add(lines, "project", r.project);
  add(lines, "project_key", r.project_key);
  add(lines, "package_store", r.package_store);
  add(lines, "approval_record", r.approval_record);
  add(lines, "record_state", r.record_state);
  add(lines, "package_digest", r.package_digest);
  add(lines, "package", r.package);
  add(lines, "capability_grant", join_or_none(r.capability_grant));
  add(lines, "capability_withheld", join_or_none(r.capability_withheld));
  add(lines, "bridge_grant", join_or_none(r.bridge_grant));
  add(lines, "bridge_withheld", join_or_none(r.bridge_withheld));
  add(lines, "derived_names", derived_names_text(r.derived_names));
  domain_lines(lines, r.reindex_domain);

  // Three states are kept apart: no value means not measured, an empty list means measured with no
  // language, and a filled list gives one line per language. Merging the first two would present a
  // gap in knowledge as a result.
  if (!r.language_profile.lines) {
    add(lines, "language_profile",
        fmt::format("(not measured) {} {}. This is NOT `adopts nothing`: this command does not hold the package's "
                    "declared languages, so it cannot say",
                    kDash, r.language_profile.not_measured_reason));
  } else if (r.language_profile.lines->empty()) {
    add(lines, "language_profile",
        fmt::format("(none) {} MEASURED: this package declares no language. `Manifest::validate` refuses that, so "
                    "seeing this line is itself a finding",
                    kDash));
  } else {
    for (const auto& line : *r.language_profile.lines) add(lines, "language_profile", line);
  }

  // Follows the same pattern: an unset value is undetermined, and only a measured empty table may
  // be reported as displacing nothing.
  if (!r.displaces_builtin.measured) {
    add(lines, "displaces_builtin",
        fmt::format("UNDETERMINED ({}) {} this is NOT `nothing is displaced`", r.displaces_builtin.undetermined_reason,
                    kDash));
  } else if (r.displaces_builtin.measured->empty()) {
    add(lines, "displaces_builtin",
        fmt::format("(none) {} MEASURED against BUILTIN_CLAIMS: this package's claims intersect no compiled-in "
                    "language",
                    kDash));
  } else {
    for (const auto& line : render_claims(*r.displaces_builtin.measured)) add(lines, "displaces_builtin", line);
    add(lines, "displaces_effect",
        "WHEN this displacement activates, every file it claims is RE-EXTRACTED by this package in a new generation; "
        "the compiled-in language's rows for those files stay in the CURRENT generation until the switch and are then "
        "no longer served. `files.lang` moves to the package's language id, so a query filtering on the compiled-in "
        "id stops matching them. `reindex_domain` above says whether THIS command performs that, and its `CHANGING "
        "HANDS` count is how many already-indexed files it moves");
    add(lines, "displaces_basis", "MEASURED against BUILTIN_CLAIMS from these verified bytes");
  }
  add(lines, "activation_owner", r.activation_owner);
  add(lines, "writer_lock", r.writer_lock);
  add(lines, "authority",
      "this approval record (discovery activates ONLY approved digests, from the store above, with the "
      "grant below)");
  for (const auto& note : r.notes) add(lines, "note", note);

  std::string out;
  // Newlines go between lines only. print_enable_report adds the final one, while the approval
  // prompt takes the text without it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void print_enable_report(const EnableReport& report) { std::cout << render_enable_report(report) << '\n'; }

// Builds the full text a user sees before answering, and neither installs nor grants anything. The
// domain, activation owner and writer lock are supplied by the caller and shown as given.
ApprovalPrompt prompt_add_install(const OpenedPackage& package, const TrustAnchor& publisher,
                                  const CapabilityGrant& grant, ReportDomain domain, const Store& store,
                                  const std::filesystem::path& project_root, std::string activation_owner,
                                  std::string writer_lock) {
  EnableReport r;
  r.command = "add";
  const RenderedGrant rendered = render_grant(grant);
  r.capability_grant = rendered.capabilities;
  r.bridge_grant = rendered.bridges;
  // Requested capabilities missing from the grant are listed as withheld: a request for a and b
  // with a grant of a shows b. A package without a capability list counts as requesting none.
  for (const auto& cap : package.resolver_capabilities.value_or(std::vector<std::string>{}))
    if (std::find(rendered.capabilities.begin(), rendered.capabilities.end(), cap) == rendered.capabilities.end())
      r.capability_withheld.push_back(cap);
  // Bridges are compared in rendered form because the grant holds them as text; both sides must
  // come from the same rendering for a match.
  for (const auto& bridge : package.bridges) {
    const std::string text = render_bridge(bridge);
    if (std::find(rendered.bridges.begin(), rendered.bridges.end(), text) == rendered.bridges.end())
      r.bridge_withheld.push_back(text);
  }
  const ApprovalsFileLoad approvals = load_approvals_file(store.root(), project_root);
  // Called only for its list of unusable digests; the planned packages are not used in this
  // prompt.
  const ApprovedCollection collected = collect_approved_packages(store, approvals.record);
  if (!collected.unusable.empty()) {
    std::string digests;
    for (const auto& d : collected.unusable) digests += (digests.empty() ? "" : ", ") + d;
    r.notes.push_back(fmt::format("{} already-approved digest(s) have no bytes in this store and are absent from the "
                                  "domain above: {}",
                                  collected.unusable.size(), digests));
  }
  r.notes.push_back(fmt::format("the grant below is written ONLY if you answer `a`. `i` installs the bytes and stops {} "
                                "no execution, no grant {} and `plugin check` then `plugin enable` remain available",
                                kDash, kDash));
  r.project = project_root.string();
  r.project_key = project_key_for_root(project_root);
  r.package_store = store_packages_dir(store.root()).string();
  r.approval_record = approvals_file_path(store.root(), project_root).string();
  r.record_state = describe_approvals_file_state(approvals);
  r.package_digest = package.digest;
  r.package = package.package_id + " " + package.version;
  // The package's own request is tested first, so a grant for derived names that the package never
  // asked for still reads "not requested".
  r.derived_names.kind = !package.derived_names ? DerivedNamesState::Kind::kNotRequested
                         : grant.derived_names  ? DerivedNamesState::Kind::kGranted
                                                : DerivedNamesState::Kind::kWithheld;
  r.reindex_domain = std::move(domain);
  r.language_profile.lines = describe_host_profile_adoption(package.language_ids);
  // Always set here, so the report shows either the displaced claims or the measured "(none)", not
  // the undetermined text.
  r.displaces_builtin.measured = package.claim_table;
  r.activation_owner = std::move(activation_owner);
  r.writer_lock = std::move(writer_lock);

  ApprovalPrompt prompt;
  // Must come after the last assignment to the report's fields, since the text is fixed at this
  // point. The report object is still needed below for the store path and project.
  prompt.enable_report = render_enable_report(r);
  prompt.publisher = publisher.name;
  // A key that cannot be parsed does not stop the prompt; the reason appears where the fingerprint
  // would be, so the user sees it before deciding.
  if (auto key = parse_public_key_hex(publisher); key.ok()) {
    prompt.fingerprint = publisher_key_fingerprint(key.value());
  } else {
    prompt.fingerprint = fmt::format("(this anchor's key could not be re-read: {})", key.error().text());
  }
  prompt.consequences = {
      fmt::format("INSTALL these bytes into your package store at {}", r.package_store),
      "RUN this package, sandboxed, against its own declared fixtures (C1, the conformance check). That is third-party code executing "
      "on this machine, in a private staging directory, under no capability grant",
      fmt::format("GRANT the capabilities above FOR THIS PROJECT ONLY ({}). No other project on this machine is "
                  "affected, and nothing is granted machine-wide",
                  r.project)};
  // The doubled braces come out of the formatter as a literal "{publisher}", which is the marker
  // the next lines look for and replace with the anchor's name.
  std::string meaning =
      fmt::format("Approving admits this package's symbols to the resolver pool and lets those bridges bind references "
                  "across languages {} what a name in your code points at changes. The signature says these bytes are "
                  "the ones {{publisher}} signed. It does NOT say they are safe.",
                  kDash);
  const std::string marker = "{publisher}";
  if (auto at = meaning.find(marker); at != std::string::npos) meaning.replace(at, marker.size(), publisher.name);
  prompt.explanation = std::move(meaning);
  return prompt;
}

}  // namespace vossik::package
