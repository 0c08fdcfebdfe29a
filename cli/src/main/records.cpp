// Reading the parser's result into the command records, and their
// diagnostic text forms.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::cli {

namespace {

using cmdline::Matches;

// --- extraction helpers ------------------------------------------------------

Result<std::string> text(const Matches& m, std::string_view id) { return m.required_value(id); }

// A missing value comes back as the error from required_value, so callers wrap this in
// VOSSIK_TRY_ASSIGN; opt_path is the variant for arguments that may be absent.
Result<std::filesystem::path> path(const Matches& m, std::string_view id) {
  VOSSIK_TRY_ASSIGN(std::string v, m.required_value(id));
  return std::filesystem::path(std::move(v));
}

OptionalText opt_text(const Matches& m, std::string_view id) { return m.value(id); }

// Keeps an absent argument as an empty optional instead of an empty path, so the debug text can
// show None for it and callers can tell the two apart.
OptionalPath opt_path(const Matches& m, std::string_view id) {
  auto v = m.value(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(std::move(*v));
}

bool flag(const Matches& m, std::string_view id) { return m.flag(id); }

// The chosen subcommand of this level and its name.
Result<const Matches*> chosen(const Matches& m) { return m.required_subcommand(); }

// --- debug text helpers ------------------------------------------------------

std::string dq(std::string_view s) { return log::debug_quote(s); }
// Needed as an exact match: a std::string converts to both std::string_view and
// std::filesystem::path, so without this overload quoting the content of an optional string would
// be ambiguous.
std::string dq(const std::string& s) { return log::debug_quote(s); }
std::string dq(const std::filesystem::path& p) { return log::debug_quote(p.native()); }
// A bare string literal would land here and print as true, because pointer to bool is a built-in
// conversion and beats building a std::string_view. Pass text as std::string or std::string_view.
std::string dq(bool b) { return b ? "true" : "false"; }
// Takes exactly this width: a plain int would convert equally well to bool and to std::uint64_t,
// and the call would not compile.
std::string dq(std::uint64_t v) { return std::to_string(v); }
// The inner call finds just the overloads declared above this point, since argument-dependent
// lookup on standard types searches std and not this namespace. An overload for a new content type
// therefore has to stand before this template; an optional vector, for one, would not find the
// overload below.
template <class T>
std::string dq(const std::optional<T>& o) {
  if (!o) return "None";
  return "Some(" + dq(*o) + ")";
}
// An empty list gives "[]"; otherwise the items are quoted one by one, with ", " before each item
// but the first.
std::string dq(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += dq(std::string_view(v[i]));
  }
  return out + "]";
}

// "Name { a: x, b: y }", or "Name" without fields.
class Rec {
 public:
  explicit Rec(std::string name) : out_(std::move(name)) {}
  template <class T>
  Rec& f(std::string_view field, const T& value) {
    // The first field opens the brace and later ones add a comma. Rec("Gc") with dry_run set grows
    // from "Gc" to "Gc { dry_run: true", and str() supplies the closing " }".
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    out_ += dq(value);
    return *this;
  }
  // A field whose value is already in its text form.
  Rec& raw(std::string_view field, const std::string& value) {
    // Has to follow the same first-field rule as f, because both share first_ and can be mixed in
    // one chain.
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    // Appended untouched: dq would treat a finished nested record as a plain string and quote it.
    out_ += value;
    return *this;
  }
  // Closes the brace on a returned copy and leaves out_ open, so calling this does not end the
  // record. With no field added there is no brace to close, and the bare name is returned.
  std::string str() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// Wraps the text of an inner command in the name of the outer one: "Trust" around "List" gives
// "Trust(List)", and a further level gives "Plugin(Trust(List))".
std::string nested(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

}  // namespace

// --- LinkCommand -------------------------------------------------------------

Result<LinkCommand> LinkCommand::from_arg_matches(const Matches& m) {
  // Fails here when no subcommand was chosen at this level; the names compared below belong to
  // this level alone, so "add" and "remove" can mean other records in TrustCommand and
  // PluginCommand.
  VOSSIK_TRY_ASSIGN(const Matches* sub, chosen(m));
  const std::string& name = sub->name();
  if (name == "add") {
    Add a;
    // Fields are read in turn and the first missing one returns its error at once, dropping the
    // partly filled record; a LinkCommand is built only after all four are present.
    VOSSIK_TRY_ASSIGN(a.name, text(*sub, "name"));
    VOSSIK_TRY_ASSIGN(a.path, text(*sub, "path"));
    VOSSIK_TRY_ASSIGN(a.relationship, text(*sub, "relationship"));
    VOSSIK_TRY_ASSIGN(a.description, text(*sub, "description"));
    return LinkCommand{std::move(a)};
  }
  if (name == "list") return LinkCommand{List{flag(*sub, "json")}};
  if (name == "remove") {
    Remove r;
    VOSSIK_TRY_ASSIGN(r.name, text(*sub, "name"));
    return LinkCommand{std::move(r)};
  }
  if (name == "approve") {
    Approve a;
    VOSSIK_TRY_ASSIGN(a.name, text(*sub, "name"));
    return LinkCommand{std::move(a)};
  }
  // Reached when the parser accepted a name that has no branch above, so a subcommand added to the
  // parser needs a branch here too.
  return Matches::unrecognized_subcommand(name);
}

std::string debug_text(const LinkCommand& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever type is left. A new alternative that also has a name
        // field would compile and print as "Approve", so give it a branch of its own.
        if constexpr (std::is_same_v<T, LinkCommand::Add>)
          return Rec("Add")
              .f("name", std::string_view(x.name))
              .f("path", std::string_view(x.path))
              .f("relationship", std::string_view(x.relationship))
              .f("description", std::string_view(x.description))
              .str();
        else if constexpr (std::is_same_v<T, LinkCommand::List>)
          return Rec("List").f("json", x.json).str();
        else if constexpr (std::is_same_v<T, LinkCommand::Remove>)
          return Rec("Remove").f("name", std::string_view(x.name)).str();
        else
          return Rec("Approve").f("name", std::string_view(x.name)).str();
      },
      c.v);
}

// --- TrustCommand ------------------------------------------------------------

Result<TrustCommand> TrustCommand::from_arg_matches(const Matches& m) {
  // The matches passed in are those of `trust` itself, already picked by PluginCommand; this call
  // goes one level deeper to the action under it.
  VOSSIK_TRY_ASSIGN(const Matches* sub, chosen(m));
  const std::string& name = sub->name();
  if (name == "add") {
    Add a;
    VOSSIK_TRY_ASSIGN(a.key_file, path(*sub, "key_file"));
    VOSSIK_TRY_ASSIGN(a.fingerprint, text(*sub, "fingerprint"));
    VOSSIK_TRY_ASSIGN(a.name, text(*sub, "name"));
    return TrustCommand{std::move(a)};
  }
  if (name == "list") return TrustCommand{List{}};
  if (name == "remove") {
    Remove r;
    VOSSIK_TRY_ASSIGN(r.fingerprint, text(*sub, "fingerprint"));
    return TrustCommand{std::move(r)};
  }
  return Matches::unrecognized_subcommand(name);
}

std::string debug_text(const TrustCommand& c) {
  // The explicit std::string return type is required: std::visit needs one type for all
  // alternatives, and the List branch returns a string literal.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TrustCommand::Add>)
          return Rec("Add")
              .f("key_file", x.key_file)
              .f("fingerprint", std::string_view(x.fingerprint))
              .f("name", std::string_view(x.name))
              .str();
        else if constexpr (std::is_same_v<T, TrustCommand::List>)
          return "List";
        else
          return Rec("Remove").f("fingerprint", std::string_view(x.fingerprint)).str();
      },
      c.v);
}

// --- KeyCommand --------------------------------------------------------------

Result<KeyCommand> KeyCommand::from_arg_matches(const Matches& m) {
  // Works one level below `plugin key`, in the same way as TrustCommand does below `plugin trust`.
  VOSSIK_TRY_ASSIGN(const Matches* sub, chosen(m));
  const std::string& name = sub->name();
  if (name == "generate") {
    Generate g;
    VOSSIK_TRY_ASSIGN(g.out, path(*sub, "out"));
    return KeyCommand{std::move(g)};
  }
  if (name == "fingerprint") {
    Fingerprint f;
    VOSSIK_TRY_ASSIGN(f.file, path(*sub, "file"));
    return KeyCommand{std::move(f)};
  }
  return Matches::unrecognized_subcommand(name);
}

std::string debug_text(const KeyCommand& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Both fields are paths and pick the path overload of dq, which quotes the native form of
        // the path.
        if constexpr (std::is_same_v<T, KeyCommand::Generate>)
          return Rec("Generate").f("out", x.out).str();
        else
          return Rec("Fingerprint").f("file", x.file).str();
      },
      c.v);
}

// --- PluginCommand -----------------------------------------------------------

Result<PluginCommand> PluginCommand::from_arg_matches(const Matches& m) {
  VOSSIK_TRY_ASSIGN(const Matches* sub_ptr, chosen(m));
  const Matches& s = *sub_ptr;
  const std::string& name = s.name();
  using P = PluginCommand;
  if (name == "pack") {
    Pack x;
    VOSSIK_TRY_ASSIGN(x.dir, path(s, "dir"));
    // Optional arguments and flags are assigned directly since their readers have no error to pass
    // on; only required values go through VOSSIK_TRY_ASSIGN.
    x.out = opt_path(s, "out");
    x.expect_digest = opt_text(s, "expect_digest");
    return P{std::move(x)};
  }
  if (name == "inspect") {
    Inspect x;
    VOSSIK_TRY_ASSIGN(x.package, path(s, "package"));
    x.json = flag(s, "json");
    return P{std::move(x)};
  }
  if (name == "validate") {
    Validate x;
    VOSSIK_TRY_ASSIGN(x.package, path(s, "package"));
    return P{std::move(x)};
  }
  if (name == "digest") {
    Digest x;
    VOSSIK_TRY_ASSIGN(x.package, path(s, "package"));
    return P{std::move(x)};
  }
  if (name == "add") {
    // Every text argument is optional here, the source included, so this branch returns no error
    // of its own. Code that uses the record must handle an empty source, unlike with Install,
    // which requires one.
    Add x;
    x.source = opt_text(s, "source");
    x.sha256 = opt_text(s, "sha256");
    x.signature_url = opt_text(s, "signature_url");
    x.registry_url = opt_text(s, "registry_url");
    x.grant = opt_text(s, "grant");
    x.yes = flag(s, "yes");
    return P{std::move(x)};
  }
  if (name == "install") {
    Install x;
    VOSSIK_TRY_ASSIGN(x.source, text(s, "source"));
    x.sha256 = opt_text(s, "sha256");
    x.registry_url = opt_text(s, "registry_url");
    return P{std::move(x)};
  }
  if (name == "check") {
    Check x;
    VOSSIK_TRY_ASSIGN(x.digest, text(s, "digest"));
    x.repo = opt_path(s, "repo");
    x.derived_names = flag(s, "derived_names");
    return P{std::move(x)};
  }
  if (name == "enable") {
    Enable x;
    VOSSIK_TRY_ASSIGN(x.digest, text(s, "digest"));
    x.grant = opt_text(s, "grant");
    // These two become lists, not optionals, and print in brackets; with no entries the text shows
    // "[]" where an absent grant shows None.
    x.capabilities = s.values("capabilities");
    x.bridges = s.values("bridges");
    x.derived_names = flag(s, "derived_names");
    return P{std::move(x)};
  }
  // Within this member function Status means the nested record, which hides the namespace's Status
  // result type that run_init and run_watch return.
  if (name == "status") return P{Status{}};
  if (name == "update") return P{Update{flag(s, "check")}};
  if (name == "retry") return P{Retry{}};
  if (name == "rollback") return P{Rollback{}};
  if (name == "disable") {
    Disable x;
    VOSSIK_TRY_ASSIGN(x.digest, text(s, "digest"));
    return P{std::move(x)};
  }
  if (name == "remove") {
    Remove x;
    VOSSIK_TRY_ASSIGN(x.digest, text(s, "digest"));
    return P{std::move(x)};
  }
  if (name == "doctor") return P{Doctor{}};
  if (name == "gc") return P{Gc{flag(s, "dry_run")}};
  if (name == "trust") {
    // Hands over the matches of `trust`, not those of `plugin`. For `plugin trust add`, Commands
    // consumes "plugin", this function "trust" and TrustCommand "add"; passing m would make the
    // inner reader see "trust" as its action and reject it.
    VOSSIK_TRY_ASSIGN(TrustCommand t, TrustCommand::from_arg_matches(s));
    return P{Trust{std::move(t)}};
  }
  if (name == "sign") {
    Sign x;
    // With both required values missing, the package is the one reported, because it is read
    // first.
    VOSSIK_TRY_ASSIGN(x.package, path(s, "package"));
    VOSSIK_TRY_ASSIGN(x.key, path(s, "key"));
    x.out = opt_path(s, "out");
    x.raw = flag(s, "raw");
    return P{std::move(x)};
  }
  if (name == "key") {
    VOSSIK_TRY_ASSIGN(KeyCommand k, KeyCommand::from_arg_matches(s));
    return P{Key{std::move(k)}};
  }
  if (name == "catalog") return P{Catalog{opt_text(s, "source")}};
  return Matches::unrecognized_subcommand(name);
}

std::string debug_text(const PluginCommand& c) {
  using P = PluginCommand;
  // Trust and Key hold a whole command of their own, so their text comes from that command's
  // debug_text and is wrapped by nested; the others list their fields or, without any, return the
  // bare name.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::Pack>)
          return Rec("Pack").f("dir", x.dir).f("out", x.out).f("expect_digest", x.expect_digest).str();
        else if constexpr (std::is_same_v<T, P::Inspect>)
          return Rec("Inspect").f("package", x.package).f("json", x.json).str();
        else if constexpr (std::is_same_v<T, P::Validate>)
          return Rec("Validate").f("package", x.package).str();
        else if constexpr (std::is_same_v<T, P::Digest>)
          return Rec("Digest").f("package", x.package).str();
        else if constexpr (std::is_same_v<T, P::Add>)
          return Rec("Add")
              .f("source", x.source)
              .f("sha256", x.sha256)
              .f("signature_url", x.signature_url)
              .f("registry_url", x.registry_url)
              .f("grant", x.grant)
              .f("yes", x.yes)
              .str();
        else if constexpr (std::is_same_v<T, P::Install>)
          return Rec("Install")
              .f("source", std::string_view(x.source))
              .f("sha256", x.sha256)
              .f("registry_url", x.registry_url)
              .str();
        else if constexpr (std::is_same_v<T, P::Check>)
          return Rec("Check")
              .f("digest", std::string_view(x.digest))
              .f("repo", x.repo)
              .f("derived_names", x.derived_names)
              .str();
        else if constexpr (std::is_same_v<T, P::Enable>)
          return Rec("Enable")
              .f("digest", std::string_view(x.digest))
              .f("grant", x.grant)
              .f("capabilities", x.capabilities)
              .f("bridges", x.bridges)
              .f("derived_names", x.derived_names)
              .str();
        else if constexpr (std::is_same_v<T, P::Status>)
          return "Status";
        else if constexpr (std::is_same_v<T, P::Update>)
          return Rec("Update").f("check", x.check).str();
        else if constexpr (std::is_same_v<T, P::Retry>)
          return "Retry";
        else if constexpr (std::is_same_v<T, P::Rollback>)
          return "Rollback";
        else if constexpr (std::is_same_v<T, P::Disable>)
          return Rec("Disable").f("digest", std::string_view(x.digest)).str();
        else if constexpr (std::is_same_v<T, P::Remove>)
          return Rec("Remove").f("digest", std::string_view(x.digest)).str();
        else if constexpr (std::is_same_v<T, P::Doctor>)
          return "Doctor";
        else if constexpr (std::is_same_v<T, P::Gc>)
          return Rec("Gc").f("dry_run", x.dry_run).str();
        else if constexpr (std::is_same_v<T, P::Trust>)
          return nested("Trust", debug_text(x.command));
        else if constexpr (std::is_same_v<T, P::Sign>)
          return Rec("Sign").f("package", x.package).f("key", x.key).f("out", x.out).f("raw", x.raw).str();
        else if constexpr (std::is_same_v<T, P::Key>)
          return nested("Key", debug_text(x.command));
        else
          return Rec("Catalog").f("source", x.source).str();
      },
      c.v);
}

// Decided by the type of the record alone, never by its field values. Add needs a project while
// Install does not; the trust, key, signing, catalog and package file commands give false as well.
bool needs_project(const PluginCommand& c) {
  using P = PluginCommand;
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // An alternative missing from this list silently counts as not needing a project, so
        // decide this for each new subcommand; the compiler will not ask.
        return std::is_same_v<T, P::Add> || std::is_same_v<T, P::Check> ||
               std::is_same_v<T, P::Enable> || std::is_same_v<T, P::Status> ||
               std::is_same_v<T, P::Update> || std::is_same_v<T, P::Retry> ||
               std::is_same_v<T, P::Rollback> || std::is_same_v<T, P::Disable> ||
               std::is_same_v<T, P::Remove> || std::is_same_v<T, P::Doctor> ||
               std::is_same_v<T, P::Gc>;
      },
      c.v);
}

// --- Commands ----------------------------------------------------------------

Result<Commands> Commands::from_arg_matches(const Matches& m) {
  VOSSIK_TRY_ASSIGN(const Matches* sub_ptr, chosen(m));
  const Matches& s = *sub_ptr;
  const std::string& name = s.name();
  // The braces fill the record by position. Swapping two flags here, or reordering them in the
  // struct, still compiles and exchanges their meaning; the same holds for Rules and Query below.
  if (name == "init") return Commands{Init{flag(s, "force"), flag(s, "no_rules")}};
  if (name == "rules")
    return Commands{Rules{flag(s, "check"), flag(s, "force"), flag(s, "hooks")}};
  if (name == "query")
    return Commands{Query{opt_text(s, "tool"), opt_text(s, "args"), flag(s, "list"),
                          opt_path(s, "db")}};
  if (name == "index") return Commands{Index{opt_path(s, "db")}};
  if (name == "watch") {
    Watch w;
    w.db = opt_path(s, "db");
    // An absent value is an error here, so the default of 200 must already come from the parser.
    // The record cannot show whether the user typed 200, which is why effective_debounce_ms lets a
    // configured value replace it.
    VOSSIK_TRY_ASSIGN(w.debounce_ms, s.required_u64("debounce_ms"));
    return Commands{std::move(w)};
  }
  if (name == "doctor") return Commands{Doctor{opt_path(s, "db")}};
  if (name == "link") {
    VOSSIK_TRY_ASSIGN(LinkCommand l, LinkCommand::from_arg_matches(s));
    return Commands{Link{std::move(l)}};
  }
  if (name == "plugin") {
    // An error from the inner reader is returned as is, so a missing argument several levels down
    // surfaces unchanged from Cli::from_arg_matches.
    VOSSIK_TRY_ASSIGN(PluginCommand p, PluginCommand::from_arg_matches(s));
    return Commands{Plugin{std::move(p)}};
  }
  return Matches::unrecognized_subcommand(name);
}

std::string debug_text(const Commands& c) {
  using C = Commands;
  // With no database given and the default delay, Watch prints as "Watch { db: None, debounce_ms:
  // 200 }". Plugin is the unnamed last case, so a new alternative with a command field would print
  // under that name.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, C::Init>)
          return Rec("Init").f("force", x.force).f("no_rules", x.no_rules).str();
        else if constexpr (std::is_same_v<T, C::Rules>)
          return Rec("Rules").f("check", x.check).f("force", x.force).f("hooks", x.hooks).str();
        else if constexpr (std::is_same_v<T, C::Query>)
          return Rec("Query").f("tool", x.tool).f("args", x.args).f("list", x.list).f("db", x.db).str();
        else if constexpr (std::is_same_v<T, C::Index>)
          return Rec("Index").f("db", x.db).str();
        else if constexpr (std::is_same_v<T, C::Watch>)
          return Rec("Watch").f("db", x.db).f("debounce_ms", x.debounce_ms).str();
        else if constexpr (std::is_same_v<T, C::Doctor>)
          return Rec("Doctor").f("db", x.db).str();
        else if constexpr (std::is_same_v<T, C::Link>)
          return nested("Link", debug_text(x.command));
        else
          return nested("Plugin", debug_text(x.command));
      },
      c.v);
}

// --- Cli ---------------------------------------------------------------------

Result<Cli> Cli::from_arg_matches(const Matches& m) {
  // The global options are read from the top-level matches, and the same matches then go to
  // Commands, which steps down to the subcommand itself.
  OptionalPath root = opt_path(m, "root");
  OptionalText log = opt_text(m, "log");
  bool log_json = flag(m, "log_json");
  VOSSIK_TRY_ASSIGN(Commands command, Commands::from_arg_matches(m));
  return Cli{std::move(root), std::move(log), log_json, std::move(command)};
}

std::string debug_text(const Cli& c) {
  // The command goes in through raw because it is already text. A dry-run collection without
  // global options gives "Cli { root: None, log: None, log_json: false, command: Plugin(Gc {
  // dry_run: true }) }".
  return Rec("Cli")
      .f("root", c.root)
      .f("log", c.log)
      .f("log_json", c.log_json)
      .raw("command", debug_text(c.command))
      .str();
}

}  // namespace vossik::cli
