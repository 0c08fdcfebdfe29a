// The twenty `vossik plugin` subcommands, in help order: the file commands,
// the add/install/check/enable path, the project family, then trust, sign,
// key and catalog.
#include <utility>

#include "commands_internal.hpp"

namespace vossik::cli {

namespace {

using cmdline::Arg;
using cmdline::Command;
using VK = cmdline::ValueKind;

// Builds the command-line grammar of the plug-in family as data. Each function returns a fresh
// Command with its name, help text and arguments, and PluginCommand::augment_subcommands hangs
// them on the `plugin` command in the order help prints them. Nothing here runs a command or
// checks a value beyond what the parser is told: value kinds, required arguments and conflicts.
// Rules that depend on what a value turns out to be, such as a URL needing `--sha256`, are only
// described in the help text. The strings are user-facing, so a change in behaviour elsewhere has
// to be matched here.
constexpr const char* kDigestHelp = "The exact `sha256:<64 hex>` install identity";
// Shared by `add` and `install`, so the option reads the same in both. Its value is declared there
// as Text, not Path, because it may be a URL.
constexpr const char* kRegistryUrlHelp = "Custom distribution registry URL or local file path";

// --- file commands -----------------------------------------------------------

Command pack() {
  // The two options act at different moments: `--out` only picks the destination, with `pack foo`
  // writing `foo.qar` beside `foo`, while `--expect-digest` can stop the write altogether. The
  // digest can be compared only after the archive has been built in full, since it covers every
  // byte of it, so the help's promise that nothing is written depends on the comparison coming
  // before the first write to the destination.
  return Command("pack")
      .about("Build a `.qar` from a directory tree")
      .arg(Arg::positional("dir", VK::Path)
               .required()
               .help("The directory to pack. Every file under it becomes an entry at its path "
                     "relative to this directory"))
      .arg(Arg::option("out", VK::Path)
               .short_name('o')
               .help("Where to write. Defaults to `<dir>.qar` beside the directory"))
      .arg(Arg::option("expect_digest", VK::Text)
               .doc("The install identity these bytes must have, as `sha256:<64 hex>`. A "
                    "mismatch is a refusal and NOTHING is written.\n\n"
                    "# WHY THIS AND NOT `--check-reproducible`\n\n"
                    "Packing twice and comparing cannot fail: `pack` archives files that are\n"
                    "already built, so a second pack reads the same `extractor.wasm` bytes and\n"
                    "the digests agree whatever happens. The nondeterminism an author meets\n"
                    "arises before packing: two builds of the same extractor with different\n"
                    "incremental-build settings gave 2883 and 2887 bytes, moving both\n"
                    "`package_digest` and `extraction_identity` without any command of this\n"
                    "family noticing. What `pack` can do is hold the author's own recorded\n"
                    "expectation against the bytes it produces.\n\n"
                    "# WHY THE PACKAGE DIGEST AND NOT THE EXTRACTION IDENTITY\n\n"
                    "`package_digest` covers every byte, so it moves whenever\n"
                    "`extraction_identity` moves and also when anything else changes. It is the\n"
                    "stricter check, and the identity the rest of the command line speaks\n"
                    "(`plugin install --sha256`, `plugin enable <digest>`). The refusal prints\n"
                    "both digests so that an author sees which one changed."));
}

// The positional is a Path and not a digest: `inspect`, `validate` and `digest` are pointed at a
// package file, in contrast to `check`, `enable`, `disable` and `remove`, which name a package by
// its install identity. `--json` is declared for this command alone.
Command inspect() {
  return Command("inspect")
      .about("Print what a package declares")
      .arg(Arg::positional("package", VK::Path).required())
      .arg(Arg::flag("json").help("Machine-readable output"));
}

Command validate() {
  return Command("validate")
      .about("Parse and validate, printing the refusal if there is one")
      .arg(Arg::positional("package", VK::Path).required());
}

// The two identities answer different questions. The install identity covers every byte and is
// what `--sha256` and `enable` take; the extraction identity can stay the same when the package
// digest moves. An edit that does not touch extraction would show here as one changed digest and
// one unchanged.
Command digest() {
  return Command("digest")
      .about("Print both digests: install identity and extraction identity")
      .arg(Arg::positional("package", VK::Path).required());
}

// --- add, install, check, enable ---------------------------------------------

Command add() {
  // `source` is declared without required(), because leaving it out is a valid call that means the
  // single `.qar` under the project's plug-in directory. It is Text since one argument carries
  // three spellings: a path, a URL or a digest. Three rules in the help are not given to the
  // parser: `--yes` needs `--grant`, a URL needs `--sha256`, and `--signature-url` is for URLs.
  // Calls that break them still parse, so the refusals belong to the code that receives the
  // values.
  return Command("add")
      .doc("THE ONE COMMAND. Locate a package, verify it, show what approving would do, ask "
           "ONCE, and then do all of it.\n\n"
           "# WHY IT EXISTS\n\n"
           "The separate steps stay available as `install`, `check` and `enable`, because\n"
           "scripts need the separate steps. `add` is the path a human takes, and it gives up no\n"
           "security property: the signature is verified before anything is rendered, the\n"
           "confirmation is built from the verified bytes and the operator's own trust store,\n"
           "and nothing is written before the answer.\n\n"
           "# THE ORDER, AND WHY IT IS THE ORDER\n\n"
           "1. Locate the bytes: SOURCE, or the single `.qar` in `<root>/.vossik/plugins/`. For\n"
           "   an http(s) URL, fetch them and their `.qars` into a staging directory outside\n"
           "   the store; that is the whole of what a URL changes.\n"
           "2. Parse, compute the install identity, check it against `--sha256` where one was\n"
           "   given, and verify the detached signature against the operator's trust store,\n"
           "   refusing here before a single value is rendered.\n"
           "3. Resolve the grant with `plan_grant`.\n"
           "4. Measure the reindex domain with `plan_domain`.\n"
           "5. Render from the verified bytes and the verified anchor.\n"
           "6. One affirmative act.\n"
           "7. Install, run C1, write the grant, activate, in that order.\n\n"
           "# `--yes` REQUIRES `--grant`\n\n"
           "See `YES_NEEDS_A_GRANT`: it is the one clause that separates a pre-filled answer\n"
           "from a delegation.")
      .arg(Arg::positional("source", VK::Text)
               .doc("The package: a `.qar` path, an `http(s)://` URL, or an `sha256:<64 hex>` "
                    "install identity already in the store.\n\n"
                    "A URL fetches the `.qar` and the `.qars` beside it (`<url>.qars`, or the\n"
                    "location given by `--signature-url`) and requires `--sha256`. Leaving SOURCE\n"
                    "out is the common case: it means the single `.qar` under\n"
                    "`<root>/.vossik/plugins/`. Several packages there is a refusal that lists\n"
                    "them, never a guess."))
      .arg(Arg::option("sha256", VK::Text)
               .doc("The install identity these bytes must have, as `sha256:<64 hex>`. REQUIRED "
                    "FOR A URL, optional for a file.\n\n"
                    "# WHY THE DIFFERENCE\n\n"
                    "The detached signature already gives authenticity: a hostile URL or network\n"
                    "cannot forge a package without the publisher's key, and that check runs\n"
                    "before any value is rendered. A URL adds substitution: whoever controls the\n"
                    "URL and the network chooses the bytes, so a validly signed but different\n"
                    "package (an older version with a known defect, or another package by the\n"
                    "same publisher) can be served. `--sha256` closes exactly that gap. Given for\n"
                    "a file it is honoured the same way (a mismatch is a refusal naming both\n"
                    "digests) but is not required, since there is no substitution to close."))
      .arg(Arg::option("signature_url", VK::Text)
               .doc("Where the detached signature is, when it is not at `<SOURCE>.qars`.\n\n"
                    "URL SOURCES ONLY: for a file the `.qars` is beside the `.qar` by the one rule "
                    "the store and every publisher use, and a second spelling of that would be a "
                    "second thing to keep in agreement."))
      .arg(Arg::option("registry_url", VK::Text).help(kRegistryUrlHelp))
      .arg(Arg::option("grant", VK::Text)
               .doc("The grant, in the ONE spelling every front end takes: `requested`, `none`, "
                    "or a comma-separated capability list.\n\n"
                    "Omitted, a human answering `a` means `requested`. Omitted with `--yes`, it is "
                    "a REFUSAL."))
      .arg(Arg::flag("yes").doc(
          "Answer the confirmation with `a` — for a script, a CI job or an agent that has "
          "already made the decision.\n\n"
          "REQUIRES `--grant`. See [`YES_NEEDS_A_GRANT`]."));
}

// Here `source` is required(), unlike in `add`: with no project there is no plug-in directory to
// search, so an empty call would have nothing to fall back on.
Command install() {
  // `--sha256` is left optional for the parser because one of the three source forms does not need
  // it. `install some-id` takes its pin from the catalogue, while for a file or a URL the need for
  // a digest shows only once the form of the source is known. The order of resolution matters as
  // well: a file on disk is tried before a registry id of the same spelling.
  return Command("install")
      .doc("Install a package into the USER-SCOPED store, pinned by digest.\n\n"
           "This grants nothing. Packages are installed into a user-controlled store and\n"
           "approved for a project explicitly, `enable` being the approval; so `install` is the\n"
           "command an installer script may run, precisely because it makes no grant.\n\n"
           "NEEDS NO PROJECT. A package store is the user's, and installing changes no\n"
           "project's activation, so `install` works from a directory inside no project at all\n"
           "(where a piped installer script runs). The disclosure names which store answered\n"
           "and why.")
      .arg(Arg::positional("source", VK::Text)
               .required()
               .help("A `.qar` on this disk, a URL, or a registry package id (`<id>` or "
                     "`<id>@<version>`), in that resolution order"))
      .arg(Arg::option("sha256", VK::Text)
               .doc("The digest the bytes must have, as `sha256:<64 hex>`.\n\n"
                    "REQUIRED for a FILE and for a URL: it is the whole of an operator's evidence "
                    "about a package they did not build, so a mismatch is a refusal. OPTIONAL for "
                    "a REGISTRY id, and only there — the catalog carries the pin, was itself "
                    "signature- verified, and one given here that disagrees with it is a refusal "
                    "naming both."))
      .arg(Arg::option("registry_url", VK::Text).help(kRegistryUrlHelp));
}

// The handler side is plugin_check: `digest` goes through check_install_identity, `--repo` becomes
// the optional path that picks between fixture run and tree probe, and `--derived-names` is passed
// to both. The two options do not conflict, so `check <digest> --repo . --derived-names` is a
// valid call that probes the tree under that authority.
Command check() {
  return Command("check")
      .doc("Run C1, the conformance check — isolated runtime validation — and record the verdict. With `--repo`, "
           "run the package over that tree instead and record NOTHING.\n\n"
           "This executes the package, and it is the only command below `install` that does.\n"
           "Either way the package is staged alone: no capability grant, no other package\n"
           "beside it.\n\n"
           "Without `--repo`, the package's own declared `[[fixtures]]` are extracted twice\n"
           "through one worker and a verdict is written; `enable` refuses a package that has\n"
           "not passed this.\n\n"
           "With `--repo`, the fixtures are not touched and no verdict is read or written;\n"
           "`enable` still requires the verdict that this command earns without the option.")
      .arg(Arg::positional("digest", VK::Text).required().help(kDigestHelp))
      .arg(Arg::option("repo", VK::Path)
               .doc("Run the package over THIS TREE instead of over its own fixtures, and record "
                    "nothing.\n\n"
                    "This is isolated execution, and it answers a different question from the\n"
                    "fixture leg: what this package would do to your repository, not whether its\n"
                    "own facts are right. No verdict is written, no database is opened, and\n"
                    "`plugin enable` still requires the verdict that only the fixture leg can\n"
                    "earn."))
      .arg(Arg::flag("derived_names")
               .doc("Grade the package under `[capabilities] derived_names`, the derived-name authority.\n\n"
                    "This is the one authority that cannot wait for `enable`. Every other grant\n"
                    "is inert during a check, so the same fixtures give the same facts with or\n"
                    "without it; without this one the ABI validation refuses the whole file, so a\n"
                    "package whose fixtures contain a derived name could never pass C1, and\n"
                    "`enable` refuses a package that has not passed. The answer therefore has to\n"
                    "be available at check time, and the verdict records which answer the run\n"
                    "held.\n\n"
                    "Refused for a package whose manifest does not ask for it, by the same rule\n"
                    "that refuses a capability the manifest did not request."));
}

// Conflicts are declared once per pair. `--grant` names `capabilities` and `bridges`, and
// `--derived-names` names `grant`, so the whole request and the piecewise form cannot be mixed.
// The three piecewise options do combine with each other: `--capabilities x --bridges y
// --derived-names` parses, while `--grant requested --derived-names` does not.
Command enable() {
  // Neither form is required, so a bare `enable <digest>` parses and means an empty grant; a
  // script that expects capabilities has to name them. The list options take `a,b` or a repeated
  // option, while `--grant` is Text because its value can also be one of the two words `requested`
  // and `none`.
  return Command("enable")
      .doc("Approve an installed package for THIS project, with an explicit capability grant.\n\n"
           "With no `--grant` and no `--capabilities` the grant is empty: the\n"
           "searchable-but-inert default, stated rather than implied.\n\n"
           "# TWO SPELLINGS, ONE RESOLVER\n\n"
           "`--grant` is the spelling that `plugin add` and the MCP tool `plugin_add` take.\n"
           "`--capabilities` with `--bridges` is the low-level form, and the only one that can\n"
           "grant a subset. Both reach `plan_grant`, so `requested` cannot mean different\n"
           "things on different front ends: `--capabilities bridge_source` without `--bridges`\n"
           "is refused, for a pairing the operator never chose to break.")
      .arg(Arg::positional("digest", VK::Text).required().help(kDigestHelp))
      .arg(Arg::option("grant", VK::Text)
               .conflicts_with("capabilities")
               .conflicts_with("bridges")
               .doc("`requested`, `none`, or a comma-separated capability list.\n\n"
                    "`requested` resolves the COHERENT PAIR — the capabilities the manifest asked "
                    "for AND, when it asked for a bridge half, the bridges it declared."))
      .arg(Arg::option("capabilities", VK::List)
               .help("Resolver capabilities to grant, comma-separated or repeated. Must be a "
                     "subset of what the package's manifest requests"))
      .arg(Arg::option("bridges", VK::List)
               .help("Declared bridges to grant, as `<src lang>:<src ref kind>-><dst lang>:<dst "
                     "symbol kind>`"))
      .arg(Arg::flag("derived_names")
               .conflicts_with("grant")
               .doc("Grant `[capabilities] derived_names`, the derived-name authority.\n\n"
                    "An option of its own beside the other low-level grant options, not a name in\n"
                    "`--capabilities`: derived names are not a resolver capability. They open no\n"
                    "pool and are not in the closed `RESOLVER_CAPABILITIES` registry, whose job is\n"
                    "to refuse a name this host does not define. `--grant requested` grants them\n"
                    "too, since that word means the manifest's whole request and `[capabilities]\n"
                    "derived_names` stands in the same table as `[capabilities] resolver`; this\n"
                    "option is the spelling that can grant a subset, the role `--capabilities`\n"
                    "plays beside `--grant`."));
}

// --- project family ----------------------------------------------------------

Command status() {
  // No argument is declared, as with `retry`, `rollback` and `doctor`: these commands act on the
  // project the call is made for, and no digest can be given to narrow them.
  return Command("status").about(
      "What is installed, what this project has approved, which authority is in force, and what "
      "durable activation state owes");
}

Command update() {
  // `--check` can only take authority away. With `auto_apply = false` in the config it changes
  // nothing about applying; with `auto_apply = true` it holds the update back. There is no
  // opposite flag that would force an apply, and adding one would go round the test for unchanged
  // authority that the help describes.
  return Command("update")
      .doc("Unattended updates: check every `[update.\"<package id>\"]` entry in `.vossik.toml`, and APPLY the "
           "ones where nothing about the authority changed.\n\n"
           "# THE DELEGATION THIS COMMAND MAKES, AND WHAT BOUNDS IT\n\n"
           "Every other command of this family asks the operator; `update` does not. It may\n"
           "apply an update only where `vossik_indexer::update::assess_auto_apply` finds the\n"
           "authority UNCHANGED: the same anchored publisher key by fingerprint, a grant that\n"
           "is a subset of the one already in force, no new `[[displaces]]`, the same package\n"
           "id. Anything else is recorded, reported with the specific reason it stopped, and\n"
           "left for a human.\n\n"
           "# THE CHECK TAKES NO WRITER LOCK\n\n"
           "It reads the approval record, the package store and the project's manifest, and\n"
           "fetches over HTTP. It opens no database until something is actually being\n"
           "applied, which is what lets it run beside a live daemon.")
      .arg(Arg::flag("check").doc(
          "Check and record only. NEVER applies, whatever the config says.\n\n"
          "The `auto_apply = false` default already means \"notify only\"; this is the "
          "OPERATOR's override of a config that says otherwise, so a human can see what would "
          "happen before it does."));
}

// Which step runs is read from the index, not from the command line, so there is nothing to
// declare. A generation already in `ready` is promoted, for example, while one that is owed
// deletion is collected.
Command retry() {
  return Command("retry").doc(
      "Finish whatever durable state says an activation still owes.\n\n"
      "The generation state machine (eight states, with a crash matrix behind it) makes an\n"
      "interrupted activation resumable from the state recorded in the index, rather than\n"
      "guessed from file modification times. `retry` is the operator's handle on it:\n"
      "`generations::next_action` decides what is owed and this command does exactly that\n"
      "one thing — resume a build, re-run the gates, promote a generation that reached\n"
      "`ready` and was never switched to, or collect one that is owed deletion.\n\n"
      "`retry` is not a repeat of the last command. Retrying a failed build costs a new\n"
      "attempt identity, which is `plugin enable` again; `retry` drives the generation that\n"
      "already exists.");
}

Command rollback() {
  // This relies on retention: the superseded rows must still be in the index. The census gives
  // that as its reason for keeping superseded generations inside the bound; once one has been
  // collected, there is nothing left of it to switch back to.
  return Command("rollback").doc(
      "Switch back to the retained generation.\n\n"
      "EXECUTES NO PACKAGE. `promotion::rollback` takes no extractors, no plugin set and no "
      "project root, so there is no path from here to a parser — which is the generations' rule \"rollback "
      "requires no package execution while the superseded generation is retained\" made "
      "structural rather than promised.\n\n"
      "It does NOT withdraw the approval. An operator who wants the package gone runs `disable` "
      "or `remove`; this puts the INDEX back and leaves the record saying what it said.");
}

// Acts on this project's approval only. The package file stays in the store, and approvals by
// other projects still count, so a later `gc` keeps the package while another approval record
// names its digest.
Command disable() {
  return Command("disable")
      .about("Withdraw this project's approval. The package stays installed")
      .arg(Arg::positional("digest", VK::Text).required());
}

// The wider of the two withdrawals. The store belongs to the user and can serve several projects,
// while the approval withdrawn is this project's alone, so another project's record can go on
// naming a digest whose package has been deleted.
Command remove() {
  return Command("remove")
      .about("Delete a package from the user-scoped store, and withdraw this project's approval "
             "of it")
      .arg(Arg::positional("digest", VK::Text).required());
}

// Shares the plug-in state census with `gc`, so both read claims and unreadable inputs by the same
// rules. No repair flag is declared; a repair is a separate step that the finding names.
Command doctor() {
  return Command("doctor").doc(
      "Diagnose this project's plugin installation. READ ONLY.\n\n"
      "It is not `vossik doctor`, which grades the INDEX and may write. This grades the "
      "INSTALLATION — the worker binary and its handshake, the store against the approval "
      "record, C1 verdicts, generation state, the two quarantines, capability grants and "
      "bridges — and every non-`OK` finding names the repair.\n\n"
      "Exit code 1 when any finding is `FAIL`. A `WARN` does not flip it, for the reason `vossik "
      "doctor` gives: a warning that fails a script is a warning people stop reading.");
}

// The census decides which store files are claimed, and it knows one more ground than this help
// lists: an in-tree `.qar` in the project that requests the digest keeps the installed package
// too. A digest with no approval and no generation, but with its `.qar` in the project tree, is
// therefore retained with that reason.
Command gc() {
  // `--dry-run` is the only argument. There is no digest and no age limit to pass, so an operator
  // cannot use the command line to push out a file that the census holds. A signature or verdict
  // becomes collectable only when its package has no claim or is no longer in the store.
  return Command("gc")
      .doc("Reclaim generations and package bytes that nothing can reach.\n\n"
           "IT DEFINES NO RETENTION POLICY. The collectable generations are exactly the ones "
           "promotion already retired past `generations::SUPERSEDED_RETENTION_LIMIT` into "
           "`deleting`; the ACTIVE generation and everything inside the rollback bound are "
           "refused by `collect::collect_batch` itself, inside the transaction that reads their "
           "state. Package bytes go only when no approval record in the store names the digest "
           "AND no generation in this project's index does — and if either population cannot be "
           "READ, the whole store is retained and the report says which read failed.")
      .arg(Arg::flag("dry_run").help("Print the disclosure and the whole plan, and write nothing"));
}

// --- trust, sign, key, catalog -----------------------------------------------

Command trust() {
  // A group with no action of its own, hence subcommand_required(). Its `add` and `remove` are
  // built in place and are not the functions add() and remove() in this file, which belong to
  // packages. All three arguments of `trust add` are required, so a call without a fingerprint or
  // a label fails at the parser, before a key is looked at. `trust remove` asks for the
  // fingerprint and not the label, since the label is free text the operator chose and nothing
  // declared here makes it unique.
  return Command("trust")
      .doc("The operator's publisher trust store: which signing keys this machine anchors.\n\n"
           "THE USER FAMILY. These commands involve no project, no package and no grant — an\n"
           "anchor is a machine-wide statement about a publisher — so they take no root and\n"
           "print no reindex domain. `add` and `remove` still print a disclosure block\n"
           "(`UserDisclosure`), because they write under the user root.\n\n"
           "EVERYTHING HERE DECIDES WHETHER A PACKAGE LOADS. Signatures are verified at both\n"
           "doors of the store, when a package is installed and whenever it is loaded, so an\n"
           "empty trust store refuses every package however well signed, and `trust remove`\n"
           "stops a package at its next load rather than at its next install (see\n"
           "`TRUST_EFFECT`).")
      .subcommand_required()
      .help_when_bare()
      .subcommand(
          Command("add")
              .doc("Anchor a publisher key, under a label YOU choose.\n\n"
                   "`--fingerprint` IS REQUIRED and is `install --sha256`'s argument verbatim. It "
                   "is the whole of an operator's evidence about a key they did not generate, so "
                   "a mismatch is a refusal (`trust_fingerprint_mismatch`) and never a warning.\n\n"
                   "`--name` IS THE OPERATOR'S LABEL. It is not read from the key file and there "
                   "is no field in any format here through which a publisher could name "
                   "themselves — see `vossik_indexer::approval::TrustAnchor`.")
              .arg(Arg::positional("key_file", VK::Path)
                       .required()
                       .help("A file holding the 32-byte public key as 64 lowercase hex "
                             "characters, as `plugin key generate` writes to `<out>.pub`"))
              .arg(Arg::option("fingerprint", VK::Text)
                       .required()
                       .help("The fingerprint you obtained ELSEWHERE, as `sha256:<64 hex>`. "
                             "REQUIRED"))
              .arg(Arg::option("name", VK::Text)
                       .required()
                       .help("What you call this publisher. Shown wherever the anchor is")))
      .subcommand(Command("list").about("Every anchor this machine holds. READ ONLY"))
      .subcommand(Command("remove")
                      .about("Withdraw an anchor, by fingerprint")
                      .arg(Arg::positional("fingerprint", VK::Text)
                               .required()
                               .help("The `sha256:<64 hex>` fingerprint, as `trust list` prints "
                                     "it")));
}

Command sign() {
  // `--key` takes the secret file that `key generate` wrote, not the `.pub` beside it. With
  // `--raw` the input is not parsed as a container, so a malformed package is not noticed at this
  // point; without it, the signed identity comes from a file that did parse.
  return Command("sign")
      .doc("Sign a `.qar`, writing the detached `.qars` beside it.\n\n"
           "THE FILE FAMILY, like `pack`: it reads the file you name and writes the file you "
           "name. It touches no store, so it is not the user family either.")
      .arg(Arg::positional("package", VK::Path)
               .required()
               .help("The `.qar` to sign. Its install identity is what is signed — see "
                     "`vossik_package::signature::signed_statement`"))
      .arg(Arg::option("key", VK::Path)
               .required()
               .help("The secret key file, as `plugin key generate` wrote it"))
      .arg(Arg::option("out", VK::Path)
               .short_name('o')
               .help("Where to write. Defaults to `<package>.qars`"))
      .arg(Arg::flag("raw").help(
          "Sign arbitrary bytes directly by SHA-256 digest rather than parsing a .qar container"));
}

Command key() {
  // Here `out` is a required positional, where `pack` and `sign` have an optional `--out`: a key
  // pair has no input file from which a default name could be derived. `key generate k` gives `k`
  // for signing and `k.pub` for `trust add` and `key fingerprint`; the secret file is the wrong
  // half for both of these.
  return Command("key")
      .about("Publisher key material")
      .subcommand_required()
      .help_when_bare()
      .subcommand(
          Command("generate")
              .doc("Generate an Ed25519 publisher key pair.\n\n"
                   "Writes the secret seed to `<out>` (0600 on unix) and the public key to "
                   "`<out>.pub`, and prints the fingerprint — which is the argument the person "
                   "anchoring this key passes to `plugin trust add --fingerprint`.\n\n"
                   "THE FILE FAMILY: both paths are derived from the one you name, so this "
                   "writes nothing under the user root and has nothing to disclose about a "
                   "store. What it DOES have to say is that the secret is a secret, and it says "
                   "that on the way out rather than in a manual.")
              .arg(Arg::positional("out", VK::Path)
                       .required()
                       .help("Where to write the secret key. `<out>.pub` gets the public half")))
      .subcommand(
          Command("fingerprint")
              .doc("Print the fingerprint of a public key file.\n\n"
                   "THE ONE READ-ONLY WAY TO ASK WHAT A KEY IS. Otherwise a fingerprint is\n"
                   "learned only by doing something with the key: `key generate` prints it for a\n"
                   "key just made, `sign` for the key it signs with, `trust add` while it writes\n"
                   "the anchor. This lets an operator who was handed a `.pub` ask what they are\n"
                   "about to trust before committing to it.\n\n"
                   "It writes nothing, anywhere. A fingerprint is public information derived\n"
                   "from a public key; printing it grants and anchors nothing, and the output\n"
                   "says so rather than leaving the absence of a disclosure block to say it.\n\n"
                   "This does NOT tell you the key is the right one. A fingerprint computed from\n"
                   "the file at hand can only agree with itself; it is evidence only when\n"
                   "compared with a fingerprint that arrived by a different channel, which is\n"
                   "what `trust add --fingerprint` requires and why that option is mandatory\n"
                   "there.")
              .arg(Arg::positional("file", VK::Path)
                       .required()
                       .help("A public key file — the `.pub` written by `key generate`, or the "
                             "one published beside a release")));
}

// The handler side is plugin_catalog, which receives `source` as an optional string. The argument
// must stay optional: an omitted value lets the loader go through its fallback order, while a
// required one would leave no way to ask for the compiled-in catalogue.
Command catalog() {
  // The help speaks of verifying a signature, which holds for a URL or a path. For the compiled-in
  // catalogue there is no `.sig`, and plugin_catalog prints `(none)` with the reason, so a script
  // that looks for a verifying key has to expect both forms.
  return Command("catalog")
      .doc("Read the distribution catalog, VERIFY ITS SIGNATURE, and report what it says. Read "
           "only.\n\n"
           "# WHY THIS COMMAND EXISTS\n\n"
           "A signature that is produced and never verified is a gate that cannot fail. The\n"
           "release process builds the catalog file `distribution/registry.v1.json`, signs it\n"
           "and publishes both; its staging step runs this command, which takes the same code\n"
           "path as `plugin add <id>`, so a `.sig` that does not verify stops the release.\n\n"
           "# THE USER FAMILY, AND IT WRITES NOTHING\n\n"
           "It opens the operator's trust store to learn who signed the catalog, through\n"
           "`TrustSet::load`, the one place where the built-in anchors are folded in, so\n"
           "`plugin trust remove` reaches this door too. It writes nothing anywhere, so it owes\n"
           "no disclosure block under either family's rule.")
      .arg(Arg::positional("source", VK::Text)
               .doc("A URL or a local path. OMITTED is the common case: `TAVU_REGISTRY_PATH`, "
                    "then `TAVU_REGISTRY_URL`, then the catalog compiled into this binary.\n\n"
                    "A URL or a path REQUIRES `<source>.sig` beside it. There is no flag that "
                    "accepts an unsigned catalog, for the reason `plugin add` has no "
                    "`--allow-unsigned`."));
}

}  // namespace

Command PluginCommand::augment_subcommands(Command plugin) {
  // The result of the chain is dropped and `plugin` itself returned, so this depends on
  // subcommand() changing the object it is called on. The order of the calls is the order of the
  // help. A builder function not listed here produces no command, however complete it is.
  plugin.subcommand(pack())
      .subcommand(inspect())
      .subcommand(validate())
      .subcommand(digest())
      .subcommand(add())
      .subcommand(install())
      .subcommand(check())
      .subcommand(enable())
      .subcommand(status())
      .subcommand(update())
      .subcommand(retry())
      .subcommand(rollback())
      .subcommand(disable())
      .subcommand(remove())
      .subcommand(doctor())
      .subcommand(gc())
      .subcommand(trust())
      .subcommand(sign())
      .subcommand(key())
      .subcommand(catalog());
  return plugin;
}

}  // namespace vossik::cli
