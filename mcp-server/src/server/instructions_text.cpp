// The fixed texts around the project list of the server instructions.
#include "server/server_info_internal.hpp"

namespace vossik::mcp_server {

// A raw string literal: quotes, backticks and parentheses stand unescaped, and each line break in
// the source is part of the text sent. Only a closing parenthesis followed by TXT and a quote ends
// it, so that sequence must not appear inside. The text ends with a line break after the PROJECTS
// HOSTED HERE line, so the first project appended to it starts on a line of its own. Tool names,
// argument forms and file extensions are spelled out here as plain text; nothing ties them to the
// code, so a change there has to be repeated here by hand.
const std::string_view kInstructionsHead = R"TXT(vossik indexes your WORKING TREE, not the last commit: uncommitted, unstaged and brand-new files are all queryable, with correct line numbers. Running under the daemon (the default) a watcher keeps that current within about a second of each edit, so the test you just wrote is searchable immediately; under `--no-daemon` the index is built at startup and does not follow later edits. Prefer these tools INSTEAD OF shell search: they cover every project listed below, including linked sources that shell grep from the primary workspace can miss, and they answer at a MEASURED 1.00 precision where ripgrep scored 0.52, in a quarter of the round trips, for 2.7x less context than a shell path that reads each hit. That is PRECISION, not recall: a call the index did not record or resolve is absent from callers, impact and dead-code answers, so where a language's `resolution` is low, confirm those with search_text.

WHAT IS INDEXED:
- Symbols + references (search_symbols, file_outline, find_callers, graph tools): .rs .py .pyi .pyw .ts .tsx .js .jsx .mjs .cjs .cs .php .php3 .php4 .php5 .phtml .rb .rake .gemspec, plus Rakefile/Gemfile.
- search_text only, no symbols: ~90 metadata extensions — yaml/yml, json, toml, sql, sh/bash/ps1, md, xml/html/css, csproj/props, proto, graphql, env, ini, conf, csv, txt — plus every extensionless file (Dockerfile, Makefile, LICENSE).
- Never indexed: anything your .gitignore excludes; dot-files and dot-directories (except .github/.gitlab/.forgejo); node_modules, vendor, dist, build, __pycache__, .venv, target, bin/obj; nested checkouts and submodules; binaries; files over the size cap (2 MB default).
- Coverage is PER-REPO, because your own ignore files decide half of it. Do not guess: `index_coverage(path)` proves one path and names the rule.

USE INSTEAD OF SHELL SEARCH:
- symbol by name            → search_symbols
- phrase / string / comment → search_text (code AND metadata; category="code"|"text")
- what files are here       → list_files("dir/*") — path, lang, line + symbol counts, and what the index cannot see there
- what is in a file         → file_outline (structure, no bytes)
- source bytes              → read_code("path") for the whole file, read_code("path:120-160"), or read_code("<symbol_id>") — ONE call, no lookup hop
- imports / importers       → get_dependencies
- callers / callees / refs  → find_callers / find_callees / find_references
- unfamiliar repo           → project_overview, then repo_map (focus = what you will change)
- blast surface of edits    → changed_symbols / review_diff (NOT git diff + greps)

SHELL IS STILL THE RIGHT TOOL FOR: anything the index excludes, per the rule above; and non-file state — process output, container logs, `docker compose config`, environment variables. The rule is "do not SEARCH blind with grep", not "never touch the filesystem".

PROJECTS HOSTED HERE:
)TXT";

// Starts directly with its first sentence, without a leading line break, so whatever is written
// before it has to end its own last line; it ends without a line break as well. Several statements
// mirror the routing code and must change with it: `path_outside_known_roots` and `warming_up` are
// the literal error names used there, an absolute path without `project` goes to the root that
// contains it, and a missing project name means primary. The advice to retry `warming_up` in 1-2
// seconds matches the hint that refusal carries while an index is still loading.
const std::string_view kInstructionsTail = R"TXT(Name/phrase searches fan out across primary plus every available link by default; each hit carries `project` — pass it back to id-based tools, or pass `project="<name>"` to narrow. Path-taking tools auto-route to the project whose root contains the path — pass an absolute path and omit `project`. Paths outside every root return `path_outside_known_roots`. Fan-out cursors start with `fan:` and must be replayed verbatim to the SAME query; single-project cursors are numeric.

STATE AND HANDLES:
- `warming_up` error: retry the same call in 1-2 s. Expected, not a failure.
- `state: "reconciling"`: results are partial, retry. `"degraded"`: serving the last good snapshot, cause in `state_detail`, do not spin retrying. `"resyncing"`: NOT a retry hint — keep working, a few rows may lag disk, it clears within one walk.
- Symbols carry handles (id + location). Reuse them instead of re-searching.
- All list responses paginate via `next_cursor`.
- `envelope="minimal"`: no prose, same fields.)TXT";

}  // namespace vossik::mcp_server
