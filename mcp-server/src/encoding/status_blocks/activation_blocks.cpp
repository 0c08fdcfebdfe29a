/*
 * Builds the plug-in parts of a status reply as ordered JSON, with explanatory texts that tell a
 * measured zero from a value nobody reported. `activation_inputs` gathers pointers and flags from
 * the daemon's stats, `coverage_reasons` reduces them to a list of codes, and
 * `plugin_activation_block` joins that list with the activation state, the duplicate ids and the
 * store listing. `auto_enable_block` stands apart and works from its own three optionals.
 * Throughout, an absent optional leads to an "unavailable" marker or a missing key, never to an
 * empty list or a zero. The texts reach the client word for word, so a change to a branch or a key
 * name can make one of them untrue.
 */
#include "encoding/status_blocks/activation_blocks_internal.hpp"

#include <algorithm>
#include <string_view>

#include "vossik/daemon/records/wire_json.hpp"
#include "vossik/package/refusal_codes.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kActUnreported =
    "This index DID NOT REPORT plugin activation state — an older daemon, or a database whose schema predates plugin generations. It does NOT mean the project has no plugins, and it does NOT mean nothing is unclaimed or quarantined: no coverage was measured, so no coverage count is reported here. Upgrade the daemon (stop it, or wait out its idle timeout) to get the four coverage classes.";
// Sent in both branches of `plugin_activation_block`, even beside an empty list, because it is
// what tells the reader that empty means measured.
constexpr std::string_view kCoverageSemantics =
    "The Coverage family of reason codes plus EVERY package refusal, under its own code, qualifying THIS answer. An EMPTY list is a MEASUREMENT — nothing qualifies it — and is never the same as the field being absent. A refusal code means the verdict is NOT permanent. Definitions: resource `vossik://docs/reason-codes`.";
// Sent only when `package_set_consulted` is present and false. It explains the absence of other
// fields by name, so it has to follow any renaming of them.
constexpr std::string_view kUnconsulted =
    "This process had NOT yet consulted the project's plugin package set when it answered. The daemon publishes its listener before package discovery finishes, so a client that connects promptly can land in that window. Everything above derived from the DATABASE is a real measurement; what is missing is the live set: `packages_requested_not_installed` and `package_signature_refusals` are absent because NOBODY LOOKED, not because there is nothing to report, and the coverage reasons those two would have contributed are correspondingly absent. Ask again — this resolves on its own within a discovery. When this field is ABSENT and the package fields are still absent, that IS a measurement: the project has no plugin package host, which is the ordinary state of a project with no plugins.";
constexpr std::string_view kDuplicates =
    "This project APPROVES two or more resolvable digests of one package id. Both grants stand — `plugin enable` de-duplicates by digest, so upgrading a package leaves the older grant in force — but both digests mint the same `<package id>/<local id>` language and only ONE can be live, so every digest under `shadowed` is approved, resolvable and doing NOTHING: not staged, not compiled, not run. `active` is the digest that wins, chosen by ordering and not by version, so the newest bytes are not necessarily the live ones. This is NOT a claim conflict with a third party's package and NOT a signature or conformance refusal: nothing was rejected. `coverage_reasons` carries `package_id_already_active` — catalogue: resource `vossik://docs/refusal-codes`.";
constexpr std::string_view kDuplicatesRepair =
    "vossik plugin disable <the digest you do not want> — either one: disable a `shadowed` digest to withdraw the grant nobody is using, or disable `active` to let the other take over.";
// Describes `approved_here` and `requested_capabilities` by their key names in
// `package_store_block`, and goes out only when that block lists at least one package.
constexpr std::string_view kInstalled =
    "`installed` is the MACHINE-WIDE store, not this project. `approved_here: false` beside a package means the bytes are already on this machine and this project has not granted them — enabling it is a pure grant, no download and no re-install: call `plugin_add` with that `digest` and answer the confirmation. `requested_capabilities: null` means the package declares no `[capabilities]` table; `[]` means it declares one and asks for nothing.";
constexpr std::string_view kOffersUnreported =
    "This process could NOT consult the operator's package store — an older daemon, a store the environment does not resolve, a store that is not disjoint from this project, or an approval record this build cannot parse. It is NOT `nothing to activate`: no offer was measured, so none is reported. Repair: `vossik plugin status`.";
constexpr std::string_view kOffers =
    "One row per package the operator's store holds that this project does NOT approve and whose manifest claims an extension this project actually holds files for — the same population `symbol_blind_extensions` reports, so the two cannot disagree. A package the store would decline to load (signature refused against the CURRENT trust set, conformance not run or failed) is absent: detection never resurrects one. Only EXTENSION claims are compared; a package claiming a whole basename (`Rakefile`, `Gemfile`) is not offered on that basis, because the census groups extensionless files under `text`, so a match there would offer a package for files it may not claim. `parity` says whether enabling would REPEAT a decision this operator already made in another project ON THESE EXACT BYTES or MAKE a new one. `no_parity_basis` means no other project approved this package id at any digest, and the first grant of a package stays a human decision on every machine. `parity_basis_other_digest` means another project approved a DIFFERENT digest of this id, which is not a decision about these bytes. `withdrawn_here` means this operator ran `plugin disable` on this digest in THIS project; the row is still offered; `plugin enable` lifts it. `package_id_already_active` means this project already approves another digest of this id, and only one of them may be live. `store_unavailable` means those records could not be READ, which is not the same fact and must not be read as `no other project approved it`. Any other value is the approval family's own refusal, from the same `validate_grant` door `plugin enable` uses. Full catalogue: `vossik://docs/refusal-codes`. This block says nothing about whether a package is RUNNING.";
// This text and the next three cover the case where offers are known but the list of silent
// enables is absent. `auto_enable_block` picks one by the reported state: no state, "pending",
// "unavailable", or any other word.
constexpr std::string_view kAutoNotReported =
    "the daemon answering this call predates the silent-enable state field, so nothing here says whether the step ran. It is never `nothing was enabled`.";
constexpr std::string_view kAutoPending =
    "the daemon is still starting and has NOT yet run the silent-enable step. This is not `nothing was enabled`; the answer changes on its own, so call `project_overview` again in a second or two.";
constexpr std::string_view kAutoUnavailable =
    "the process answering this call cannot say what it silently enabled — it does not run that step (a read-only leg), or it ran and could not build a census. WAITING WILL NOT CHANGE THIS. It is never `nothing was enabled`.";
constexpr std::string_view kAutoUnknown =
    "the daemon reported a silent-enable state this client does not know. Read it as `not a measurement you can act on` rather than as `nothing was enabled`.";


Json coverage_reasons(const ActivationInputs& in) {
  // Starts as an explicit array because a default-constructed value is null; with nothing to
  // report the reply must show `[]`, which the semantics text defines as a measurement.
  Json reasons = Json::array();
  // Keeps a refusal code from being listed twice when it is already there, for example when the
  // refusals also name `package_requested_not_installed`, which may have been added just before.
  auto has = [&](std::string_view code) {
    return std::any_of(reasons.begin(), reasons.end(), [&](const Json& r) { return r.get<std::string>() == code; });
  };
  // An absent count and a count of 0 both add nothing here; the reply tells them apart elsewhere,
  // not through this list.
  if (in.requested_not_installed && *in.requested_not_installed > 0) reasons.push_back("package_requested_not_installed");
  if (in.refusal_codes && *in.refusal_codes) {
    for (std::string_view code : package::RefusalCodeSet::of(**in.refusal_codes).names())
      if (!has(code)) reasons.push_back(code);
  }
  // Two levels can be missing, the pointer and the optional it points to. Both collapse to null
  // here, which yields `plugin_state_unavailable` and also guards the staleness test that follows.
  const auto* activation = in.activation && *in.activation ? &**in.activation : nullptr;
  if (!activation) reasons.push_back("plugin_state_unavailable");
  // A pending generation counts only once its state is "ready": the active one is then behind
  // something that could replace it. A pending generation in another state adds no code.
  if (activation && activation->pending_generation && activation->pending_state == "ready")
    reasons.push_back("active_generation_stale");
  if (!in.index_steady) reasons.push_back("index_reconciling");
  if (in.duplicate_ids && *in.duplicate_ids && !(*in.duplicate_ids)->empty()) reasons.push_back("package_id_already_active");
  return reasons;
}


Json package_store_block(bool inventory_detail, const InstalledOutcome& installed) {
  Json out = Json::object();
  // The string alternative of the variant is the refusal text. It replaces the listing entirely,
  // so neither a total nor an empty list suggests that the store was read.
  if (const auto* refusal = std::get_if<std::string>(&installed)) {
    out["availability"] = "unavailable";
    out["refusal"] = *refusal;
    return out;
  }
  const auto& listing = std::get<InstalledPackages>(installed);
  out["availability"] = "reported";
  out["installed_total"] = listing.installed_total;
  // The flag, the total and the unreadable entries are written whether or not detail is asked for.
  // With 25 readable packages the short form gives `installed_total` 25, `installed_truncated`
  // true and a pointer to the inventory, while the detailed form adds the 20 rows held in the
  // listing.
  if (listing.installed_truncated) out["installed_truncated"] = true;
  if (!listing.unreadable.empty()) out["unreadable"] = listing.unreadable;
  if (inventory_detail) {
    if (!listing.rows.empty()) {
      Json rows = Json::array();
      for (const auto& row : listing.rows) {
        Json entry = Json::object();
        entry["digest"] = row.digest;
        entry["id"] = row.id;
        entry["version"] = row.version;
        entry["languages"] = row.languages;
        // Null and `[]` must stay distinct: null means that the package declares no capabilities
        // table, `[]` that it declares one and asks for nothing.
        entry["requested_capabilities"] =
            row.requested_capabilities ? Json(*row.requested_capabilities) : Json(nullptr);
        entry["requested_derived_names"] = row.requests_derived_names;
        entry["approved_here"] = row.approved_here;
        rows.push_back(std::move(entry));
      }
      out["installed"] = std::move(rows);
      out["semantics"] = kInstalled;
    }
    // The store path is also given when no package was readable but some entries failed, so the
    // failures can be located. An empty store shows no path.
    if (!listing.rows.empty() || !listing.unreadable.empty()) out["store"] = listing.store;
  } else if (listing.installed_total > 0) {
    out["inventory"] = "vossik://project/overview";
  }
  return out;
}



}  // namespace

// The result borrows from `stats`: the activation, refusal and duplicate fields are pointers into
// it. Stats must therefore outlive the inputs, and passing a temporary would leave those pointers
// dangling after the call.
ActivationInputs activation_inputs(const daemon::Stats& stats) {
  ActivationInputs in;
  in.activation = &stats.plugin_activation;
  in.requested_not_installed = stats.packages_requested_not_installed;
  // Presence decides, not content: a `package_refusals` list that is present but empty still wins
  // over a signature list with entries, and the two are never merged.
  in.refusal_codes = stats.package_refusals ? &stats.package_refusals : &stats.package_signature_refusals;
  in.package_set_consulted = stats.package_set_consulted;
  in.duplicate_ids = &stats.package_duplicate_ids;
  // A reply without `state` counts as steady, so a missing field does not produce
  // `index_reconciling`; a state other than "ready" does.
  in.index_steady = !stats.state || *stats.state == "ready";
  return in;
}

Json activation_disclosure_json(const daemon::ActivationDisclosure& a) { return daemon::wire_json(a); }

Json plugin_activation_block(const ActivationInputs& in, bool inventory_detail, const InstalledOutcome& installed) {
  Json reasons = coverage_reasons(in);
  Json out;
  if (in.activation && *in.activation) {
    // Assigns the whole object, so it has to come before the keys added below, which an assignment
    // made later would wipe out. The disclosure's own keys come first in the output because
    // `ordered_json` keeps insertion order.
    out = activation_disclosure_json(**in.activation);
    out["availability"] = "reported";
    out["coverage_reasons"] = std::move(reasons);
    out["coverage_semantics"] = kCoverageSemantics;
  } else {
    out = Json::object();
    out["availability"] = "unavailable";
    out["semantics"] = kActUnreported;
    // In this branch the list is never empty, since a missing activation has already put
    // `plugin_state_unavailable` in it.
    out["coverage_reasons"] = std::move(reasons);
    out["coverage_semantics"] = kCoverageSemantics;
  }
  // Three outcomes: absent writes no key, true writes the key alone, and false adds the
  // explanation. The text on unconsulted sets relies on the key being left out when the value is
  // unknown.
  if (in.package_set_consulted) {
    out["package_set_consulted"] = *in.package_set_consulted;
    if (!*in.package_set_consulted) out["package_set_unconsulted_semantics"] = kUnconsulted;
  }
  Json duplicates = Json::object();
  // A list that is present but empty is reported as `[]` without explanation, which says that no
  // duplicates were found. An absent list gives "unavailable" and no `duplicates` key at all.
  if (in.duplicate_ids && *in.duplicate_ids) {
    duplicates["availability"] = "reported";
    const bool any = !(*in.duplicate_ids)->empty();
    duplicates["duplicates"] = daemon::wire_json(**in.duplicate_ids);
    if (any) {
      duplicates["semantics"] = kDuplicates;
      duplicates["repair"] = kDuplicatesRepair;
    }
  } else {
    duplicates["availability"] = "unavailable";
  }
  out["package_duplicate_ids"] = std::move(duplicates);
  out["package_store"] = package_store_block(inventory_detail, installed);
  return out;
}

Json auto_enable_block(const std::optional<std::vector<daemon::ActivationOffer>>& offers,
                       const std::optional<std::vector<daemon::SilentEnable>>& auto_enabled,
                       const std::optional<std::string>& auto_enable_state) {
  Json out = Json::object();
  // Without offers the block ends here, so silent enables are left out even if the caller passed
  // them.
  if (!offers) {
    out["availability"] = "unavailable";
    out["semantics"] = kOffersUnreported;
    return out;
  }
  out["availability"] = "reported";
  out["offers"] = daemon::wire_json(*offers);
  // A known list settles the question, and `auto_enable_state` is then not looked at. With no
  // offers and one silent enable the semantics text is still sent; with both lists empty it is
  // left out.
  if (auto_enabled) {
    out["auto_enabled"] = daemon::wire_json(*auto_enabled);
    if (!offers->empty() || !auto_enabled->empty()) out["semantics"] = kOffers;
    return out;
  }
  if (!auto_enable_state) {
    out["auto_enabled_availability"] = "not_reported";
    out["auto_enabled_semantics"] = kAutoNotReported;
  } else if (*auto_enable_state == "pending") {
    out["auto_enabled_availability"] = "pending";
    out["auto_enabled_semantics"] = kAutoPending;
  } else if (*auto_enable_state == "unavailable") {
    out["auto_enabled_availability"] = "unavailable";
    out["auto_enabled_semantics"] = kAutoUnavailable;
  } else {
    // An unrecognised state is passed on unchanged, so the client sees the daemon's own word next
    // to the text saying that its meaning is not known.
    out["auto_enabled_availability"] = *auto_enable_state;
    out["auto_enabled_semantics"] = kAutoUnknown;
  }
  // Only the offers can call for the text at this point, because the list of silent enables is
  // absent on this path.
  if (!offers->empty()) out["semantics"] = kOffers;
  return out;
}

}  // namespace vossik::mcp_server
