// The fixed texts of the reply encodings and their disclosures, in one place
// so each can be held against what agents were told to expect. Templates
// carry their placeholders as "{}"; the functions that fill them sit beside
// their callers.
#pragma once

#include <string_view>

namespace vossik::mcp_server::texts {

// Evidence gaps.
inline constexpr std::string_view kLineNamedNone =
    "PARTIAL SOURCES: {} file(s) behind this answer were extracted INCOMPLETELY, so a count is a LOWER BOUND and an "
    "absent row is not evidence of absence. `partial_sources` lists those this reply names; an EMPTY list there is "
    "the MEASUREMENT that it names none. To learn which, call `resolution_gaps`.";
// Takes two values in order: the file count, then a whole sentence that says where the list is, a
// place that kTailCensus and kTailGaps both fit. In the escaped bytes, the space after `\x94` must
// stay: a hex escape runs on for as long as hex digits follow, so a letter such as `a` right
// behind it would be swallowed.
inline constexpr std::string_view kLineIndex =
    "PARTIAL SOURCES: {} file(s) in the index(es) behind this answer were produced by an extractor that reported an "
    "INCOMPLETE extraction, so symbols and references past the cut were never written. Anything derived from them is "
    "short by an unknown amount: a count is a LOWER BOUND and an absent row is not evidence of absence \xE2\x80\x94 "
    "including for files this reply does not name, because the rows that would have named them are the rows that "
    "are missing. `partial_sources` lists the ones this reply does name, and an EMPTY list there is the MEASUREMENT "
    "that it names none of them. {} `index_coverage(path)` reports what ONE named file's producer said.";
// Says "below" and "on this reply", so it is true only of a reply that carries
// `partial_source_census` itself.
inline constexpr std::string_view kTailCensus =
    "`partial_source_census` below enumerates every one of them, on this reply.";
// The counterpart for a reply without the census: it sends the reader to another call, and admits
// that the list there may be cut while its total is not.
inline constexpr std::string_view kTailGaps =
    "To learn WHICH files they are, call `resolution_gaps`, whose reply enumerates every one of them \xE2\x80\x94 "
    "capped, with an exact total beside the cut.";
// Has no placeholder and states no number, unlike kLineIndex; the count is left to the field it
// names, so text and field cannot disagree.
inline constexpr std::string_view kLineCensus =
    "PARTIAL SOURCE CENSUS: `partial_source_census` carries the whole enumeration for this index and its own "
    "`semantics`; `partial_sources_in_index` beside it is the same count.";
// The placeholder takes the projects that could not answer. Keeping this apart from a zero count
// matters, since a project that was never measured may still hold incomplete files.
inline constexpr std::string_view kLineUnmeasured =
    "PARTIAL SOURCES UNMEASURED in project(s) {}: that index could not be asked whether any producer reported an "
    "incomplete extraction \xE2\x80\x94 an older daemon, or a schema with no active generation. This is NOT the "
    "measurement that there are none.";
// The zero here comes from what is recorded, not from what the code does: a constant used in fifty
// places as a bare identifier leaves no reference row, so its count is 0 just as for an unused
// one.
inline constexpr std::string_view kLinePopulation =
    "UNMEASURED POPULATION for {}: this index records no reference kind that captures a USE of a symbol of that kind "
    "and language (such a symbol is used as a bare identifier, which the extractors do not record; an `import` "
    "naming it is not a use). A `0` in this reply is therefore STRUCTURAL \xE2\x80\x94 the counter had an empty "
    "population \xE2\x80\x94 and is not evidence of dead code. `search_text` on the name, and `find_references` for "
    "the ref kinds that are recorded, are the channels that can separate unused from unrecorded.";
// The population line belongs to `no_use_reference_channel`; each other
// reason a daemon gives has its own.
inline constexpr std::string_view kLineGenerated =
    "USES MAY BE GENERATED for {}: the declaration carries a leading attribute/decorator block, and this index "
    "parses declarations, never what an annotation expands to or registers \xE2\x80\x94 so a call that the "
    "annotation's framework makes reaches no extractor. The uses the index did record are listed as always "
    "(`find_callers`, `find_references`); what this withholds is the name-fallback count, because a `0` there would "
    "not be evidence that nothing else uses the symbol. Read what the annotation does, or `search_text` the name.";
// Keeps a reason code unknown to this server from being explained with the wording of a known one.
// It claims no cause, just that the zero was not measured.
inline constexpr std::string_view kLineUnrecognisedReason =
    "UNMEASURED for {}: the answering daemon withheld the name-fallback count for a reason this server does not "
    "know, so no `0` in this reply is a measured absence of uses.";
// A floor in numbers: if the traversal reaches 3 dependents and 2 same-name references stayed
// unresolved, the reply shows 3, and the true figure may be higher. The escaped quotes keep the
// marker spelled as the reader will find it.
inline constexpr std::string_view kLineFallback =
    "UNFOLLOWED NAME-FALLBACK for {} - same-name refs that resolved to NOTHING, so this resolved-edge traversal could "
    "not follow them. Every count here is a FLOOR; an EMPTY one is NOT the measurement that nothing depends on the "
    "symbol. Traversing them would fabricate impact. `find_callers` lists the sites, marked `resolution: "
    "\"name_fallback\"`.";
// The three values are positional: who downgraded, what was removed, what was added. The first and
// last already stand in backticks, while the middle one does not, so its filler brings any quoting
// it needs.
inline constexpr std::string_view kLineDowngrade =
    "VERDICT DOWNGRADED: `{}` removed {} from `reasons` and added `{}`, because its contract is never to report an "
    "absence verdict over incomplete evidence.";
// For the case where no project answered at all. As soon as one has, there is a total to report
// and this text would be false.
inline constexpr std::string_view kCensusUnmeasured =
    "NOT MEASURED: no project could be asked whether any producer reported an incomplete extraction \xE2\x80\x94 an "
    "older daemon, or a schema with no active generation. There is therefore no list and no total, and this is NEVER "
    "the measurement that there are none. `unmeasured` names who could not answer.";
// Needs at least one project that answered. With two projects, one reporting none and the other
// listed in `unmeasured`, the zero speaks for the first alone.
inline constexpr std::string_view kCensusZero =
    "`sources: []` beside `total: 0` is a MEASUREMENT, not an absence: every project that answered reported no "
    "incomplete extraction. A non-empty `unmeasured` means the zero does not cover those projects.";
// The list and the total can differ: with a cap of 100 and 130 partial sources in one project, 100
// rows are shown, `total` says 130 and `truncated` is true.
inline constexpr std::string_view kCensusAll =
    "`sources` is EVERY partial source in every project that answered \xE2\x80\x94 the population `partial_sources` "
    "shows a reply-scoped subset of. `total` is counted over the predicate and stays EXACT past the per-project "
    "`cap`, so `truncated: false` is the MEASUREMENT that nothing was cut. Each row carries its producer's own "
    "diagnostic codes.";

// Freshness explanations, by what the comparison covered.
inline constexpr std::string_view kFreshDefault =
    "No lag was found, but the comparison was cut short or had no index revision to compare against, so this does "
    "not establish that results reflect current content.";
// A lag of 2 found before the budget ran out means at least 2, and a file missing from the count
// may simply not have been reached.
inline constexpr std::string_view kFreshCutShort =
    "The comparison was CUT SHORT (`incomplete: true`: a file, probe or time budget ran out, or an entry could not be "
    "read). The lag it counts is a FLOOR, files it did not reach are unmeasured, and no file's results are "
    "established as current.";
// Complete but without names: `changed` 1, `added` 0 and `deleted` 2 say that three files lag, not
// which. A reader can therefore trust the index as a whole except for three unknown files.
inline constexpr std::string_view kFreshCompleteUnnamed =
    "The comparison covered every indexed file (`incomplete: false`): only the `changed` + `added` + `deleted` files "
    "lag, and every other file's indexed metadata matched disk, so results over it reflect its current content. This "
    "daemon does not name which paths lag.";
// Rests on two conditions together, full coverage and named paths. If the comparison had been cut
// short, a path absent from `lagging_paths` would prove nothing.
inline constexpr std::string_view kFreshCompleteNamed =
    "The comparison covered every indexed file (`incomplete: false`). Results over files not listed in "
    "`lagging_paths` reflect their current content; only the listed paths lag.";

// Committed changes that no resolve pass has covered yet.
inline constexpr std::string_view kResolutionPending =
    "Resolution is PENDING: the files in `files` (`files_waiting` in all) were written since the last resolve pass, "
    "and `names_waiting` names and `paths_waiting` paths (a deleted or moved file among them) changed their "
    "definitions. Until the next pass commits, references in those files and into what they define keep their "
    "earlier decisions or have none, so a resolved count here is NOT final: a name those changes introduced may "
    "count 0 resolved while its uses wait. Ask again in a few seconds.";

// Withheld name-fallback counts, by the daemon's reason code.
inline constexpr std::string_view kUnmeasuredNoUseChannel =
    "no_use_reference_channel; this index records no reference kind that captures a USE of a symbol of this kind and "
    "language (a const, static, module or impl is used as a bare identifier, and an `import` naming it is not a use), "
    "so `total: 0` is the absence of reference ROWS, not measured absence of uses \xE2\x80\x94 search_text on the "
    "name is the channel that can tell them apart";
// Begins with the bare reason code and a semicolon, as its neighbours do, so the code can be read
// off before the prose. There is no placeholder, as the text names no symbol.
inline constexpr std::string_view kUnmeasuredGenerated =
    "uses_may_be_generated; this declaration carries a leading attribute/decorator block and this index parses "
    "declarations, never expansions, so a call site the expansion generates reaches no extractor \xE2\x80\x94 "
    "`total: 0` is the absence of reference ROWS, not measured absence of uses. Read what the annotation expands to, "
    "or search_text on the name";
// The code in front is this client's own word for an unknown reason; it does not pass on what the
// daemon sent.
inline constexpr std::string_view kUnmeasuredUnrecognised =
    "unrecognised_unmeasured_reason; the answering daemon suppressed this symbol's name-fallback count for a reason "
    "this client does not know, so `total: 0` is not a measured absence of uses";

// Two refusals.
inline constexpr std::string_view kWholeWordExpressionHint =
    "whole_word=true filters by ONE literal spelling, and this query is an FTS5 expression \xE2\x80\x94 `(a OR b)`, "
    "`foo*`, `a AND b`, `col:x` match by a rule, so there is no spelling to put word boundaries around. Re-run each "
    "arm on its own with whole_word=true, or drop whole_word to search the expression as written. A plain literal or "
    "a single quoted phrase is filtered exactly as before.";
// Refusing is the honest answer here, because rows returned without the split would look filtered
// when they were not.
inline constexpr std::string_view kResolutionFilterUnavailableHint =
    "The answering daemon reported no resolved/name-fallback split, so a `resolution` filter could not be applied "
    "honestly. Re-run without it, or restart the daemon to upgrade it.";

}  // namespace vossik::mcp_server::texts
