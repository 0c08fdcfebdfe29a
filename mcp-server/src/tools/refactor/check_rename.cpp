/*
 * Checks whether a symbol can take a new name and returns the backend's collision and edit-site
 * report; nothing is renamed here. The name passes through increasingly specific checks: first
 * against rules that need no index, then against the language of the symbol itself, which takes a
 * lookup. Only a name that survives them reaches the rename query, and that query is also what
 * reports an unknown symbol.
 */
#include <fmt/format.h>

#include "encoding/tool_replies/refactor_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "tools/refactor/refactor_texts_internal.hpp"
#include "vossik/core/language_naming.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/text_routines.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct CheckRenameArgs {
  // The 0 is only the initial value; the definition marks the argument as required.
  std::int64_t symbol_id = 0;
  // Not trimmed by the definition, unlike `project`, so surrounding spaces reach the identifier
  // checks as part of the name.
  std::string new_name;
  std::optional<std::string> project;
};

namespace {

// The three refusals of a name share one error code and differ only in the hint, so a client can
// match on `invalid_new_name` whichever check fired.
ToolError new_name_refusal(std::string_view hint) {
  return tool_error_with_hint(tool_error_new("invalid_new_name"), hint);
}

// The order of the checks decides which error a call with several problems gets: the id first,
// then the general name rule, routing, the lookup and the language rules. The same id is used for
// the lookup and the rename query, on the same backend.
ToolOutcome check_rename_handler(const ToolCall& call, const CheckRenameArgs& args) {
  const std::int64_t symbol_id = args.symbol_id;
  if (auto refused = invalid_symbol_id_error(symbol_id)) return std::move(*refused);
  const std::string& new_name = args.new_name;
  // Before any index query: a name no language could take. Ruby's rule is the
  // widest (one trailing "?", "!" or "="), so a name it refuses is refused.
  if (!daemon::is_identifier_for_lang("ruby", new_name) && !daemon::is_identifier_for_lang("", new_name))
    return new_name_refusal(texts::kNewNameNotIdentifierHint);

  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  // A plain reference into `routed`, which therefore has to stay alive until the last query below.
  daemon::IndexBackend& backend = *routed.value().backend;

  // Needed only for the symbol's language. A failed call is an error, while a successful call with
  // no row lets the handler go on.
  auto row = backend.get_symbol(symbol_id);
  if (!row.ok()) return map_daemon_call_error(row.error());
  // No row: the rename query below reports the missing symbol.
  if (row.value() && !daemon::is_identifier_for_lang(row.value()->lang, new_name)) {
    // For example, `save!` gets past the general check through the Ruby rule, but for a Python
    // symbol it is refused here, with the language named in the hint.
    const std::string& lang = row.value()->lang;
    const bool ruby = core::builtin_language_name(lang) == std::optional<std::string_view>("ruby");
    // The arguments fill the placeholders by position: name, language, suffix. All three are text,
    // so swapping them would compile and produce a misleading hint.
    return new_name_refusal(fmt::format(texts::kNewNameNotIdentifierInLangHint, new_name, lang,
                                        ruby ? texts::kRubyNameSuffix : texts::kPlainNameSuffix));
  }
  // A name of identifier characters may still be none the language takes:
  // `class` or `1abc` in Python would leave code that no longer parses.
  if (row.value()) {
    // The result is the reason for a refusal, so an empty result means the name is accepted.
    if (auto why = daemon::identifier_refusal(row.value()->lang, new_name))
      return new_name_refusal(fmt::format(texts::kNewNameNotNameInLangHint, new_name, row.value()->lang, *why));
  }

  auto answered = backend.check_rename(symbol_id, new_name);
  if (!answered.ok()) return map_daemon_call_error(answered.error());
  // Success without a value means the id has no symbol, which also covers the missing row passed
  // over above.
  if (!answered.value()) return symbol_not_found_error(symbol_id);
  return reply_outcome(tool_text_reply(write_check_rename_reply(*answered.value())));
}

}  // namespace

// The handler and its argument struct are bound here as template arguments, and the definition is
// created once on first use.
const ToolDefinition& check_rename_tool() {
  static const ToolDefinition tool = define_tool<CheckRenameArgs, &check_rename_handler>(
      "check_rename",
      "Before renaming — use INSTEAD OF `grep -r <old>`. Detects same-language collisions and ambiguity injection, "
      "then returns the edit manifest plus the FTS text-occurrence files that require a manual audit. The manifest "
      "has TWO denominators: `edit_sites_total` counts the sites that resolved; `same_name_unresolved` counts the "
      "same-name refs that did not — the sites a rename would miss and the manifest cannot list. Text hits may be "
      "literals/config, comments or docs; they are NOT proven runtime uses.\n\n"
      "`evidence_incomplete` replaces `clean` when the index holds a file whose extractor reported an incomplete "
      "extraction, or could not be asked: an edit site past a cut was never extracted, so the manifest cannot list "
      "it; `evidence_gaps` tells which. `clean` is derived: present if and only if every row of `evidence_channels` "
      "reads `clear`, so a channel that never ran (`dark`) or was cut (`capped`) withholds it. "
      "`uncovered_occurrences` lists, per line, the occurrences the index does not explain (a `nameof(X)`, a "
      "`::class`, a dependency-injection string). An absent block means a daemon that never measured it "
      "(`text_window_unavailable`), never that the window was fine.",
      required<&CheckRenameArgs::symbol_id>("symbol_id", "The symbol you intend to rename."),
      required<&CheckRenameArgs::new_name>("new_name", "The proposed new name (identifier characters only)."),
      optional<&CheckRenameArgs::project>("project").trimmed());
  return tool;
}

}  // namespace vossik::mcp_server
