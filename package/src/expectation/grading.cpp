/*
 * Grades the facts an extractor emitted for one source text against a parsed expectation. Both
 * sides are turned into rows of one key plus named attribute texts, so the comparison is plain
 * string equality. Rows renders the emitted facts, the `expected_` functions render the
 * expectation, and `grade_fact_table` pairs the two. Named parents and decoys need looser rules
 * and read the decoded facts directly. Findings from all these steps collect in one
 * ExpectationGrade, which also lists what the expectation left ungraded.
 */
#include "vossik/package/grading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vossik/abi/pos.hpp"
#include "vossik/package/toml_record.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace {

using abi::LineCol;

// Both sides write this text for a missing value. An expectation with `no_doc` therefore matches a
// symbol without a doc by ordinary equality.
constexpr std::string_view kNone = "<none>";

// Expected positions are parsed and then rendered again, so the spelling in the file does not
// matter: `+3: 07` and `3:7` both become `3:7`, the form emitted offsets take.
std::string render(LineCol position) { return fmt::format("{}:{}", position.line, position.column); }

// Positions of an expectation were validated by `parse_expectation`.
LineCol parsed(std::string_view text) { return parse_line_col(text).value(); }

// `["os", "path"]`.
std::string module_list_text(const std::vector<std::string>& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += ", ";
    // Quoting each segment keeps the one-segment list `["a, b"]` apart from the two-segment list
    // `["a", "b"]`.
    out += quote_string(segments[i]);
  }
  return out + "]";
}

// Folding names into bits drops their order and repeats. `render_roles` then writes them in table
// order, so both sides give one text for one set. A name outside ROLE_NAMES would add nothing
// here, but `parse_expectation` has already refused it.
std::uint32_t role_bits(const std::vector<std::string>& names) {
  std::uint32_t bits = 0;
  for (const auto& name : names)
    for (const auto& role : abi::ROLE_NAMES)
      if (role.name == name) bits |= role.bit;
  return bits;
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? *text : std::string(kNone);
}

// Keeps a reference to the facts and a view of the source, so both must outlive it. The line index
// is built once, and every offset is looked up in it.
class Rows {
 public:
  Rows(const abi::DecodedFacts& facts, std::string_view source)
      : facts_(facts), source_(source), index_(abi::build_abi_line_index(source)) {}

  std::string at(std::uint32_t offset) const { return render(abi::offset_to_line_col(index_, offset)); }
  LineCol position(std::uint32_t offset) const { return abi::offset_to_line_col(index_, offset); }

  // Must have the same form as the key in `expected_symbols`, kind, name, `@`, position, or no
  // pair would be found. The position is where the name starts, not where the declaration starts.
  std::string symbol_key(const abi::FactSymbol& s) const {
    return fmt::format("{} {}@{}", s.kind, s.name, at(s.name_start));
  }
  std::string ref_key(const abi::FactRef& r) const {
    return fmt::format("{} {}@{}", r.kind, r.name, at(r.span_start));
  }
  std::string import_key(const abi::FactImport& i) const {
    return fmt::format("{}@{}", module_list_text(i.segments), at(i.span_start));
  }

  // Fills in all five attributes for each symbol, so an expectation may state whichever it likes.
  // A parent is an index into the same symbol list: with 4 symbols, index 4 is out of range and
  // gives `<unresolvable>`, which does not satisfy an expected `no_parent`.
  std::vector<FactRow> emitted_symbols() const {
    std::vector<FactRow> rows;
    for (const auto& s : facts_.symbols) {
      std::string parent;
      if (!s.parent) {
        parent = kNone;
      } else if (*s.parent >= facts_.symbols.size()) {
        parent = "<unresolvable>";
      } else {
        const auto& p = facts_.symbols[*s.parent];
        parent = fmt::format("{}@{}", p.name, at(p.name_start));
      }
      rows.push_back({symbol_key(s),
                      {{"visibility", std::string(s.visibility)},
                       {"decl", fmt::format("{}-{}", at(s.span_start), at(s.span_end))},
                       {"parent", parent},
                       {"signature", optional_text(s.signature)},
                       {"doc", optional_text(s.doc)}}});
    }
    return rows;
  }

  // A `rel_qualifier` carried by the fact wins; the source text under `qualifier_span` is used
  // only without one.
  std::vector<FactRow> emitted_refs() const {
    std::vector<FactRow> rows;
    for (const auto& r : facts_.refs) {
      const std::string qualifier = r.rel_qualifier ? std::string(*r.rel_qualifier)
                                                    : span_text_or_none(source_, r.qualifier_span);
      rows.push_back({ref_key(r),
                      {{"roles", render_roles(r.roles)},
                       {"qualified", r.qualified ? "true" : "false"},
                       {"qualifier", qualifier},
                       {"receiver", span_text_or_none(source_, r.context_span)}}});
    }
    return rows;
  }

  std::vector<FactRow> emitted_imports() const {
    std::vector<FactRow> rows;
    for (const auto& i : facts_.imports) rows.push_back({import_key(i), {{"alias", optional_text(i.alias)}}});
    return rows;
  }

  // The position is an attribute here and not part of the key, because an expected diagnostic may
  // leave it out. Only the start of the span is compared.
  std::vector<FactRow> emitted_diagnostics() const {
    std::vector<FactRow> rows;
    for (const auto& d : facts_.diagnostics) {
      std::string key = d.name ? std::string(*d.name) : fmt::format("<unknown vossik {}>", d.code);
      rows.push_back({std::move(key), {{"at", d.span ? at(d.span->start) : std::string(kNone)}}});
    }
    return rows;
  }

  const abi::DecodedFacts& facts() const { return facts_; }

 private:
  const abi::DecodedFacts& facts_;
  std::string_view source_;
  abi::AbiLineIndex index_;
};

// Adds an attribute only for what the entry states; anything unstated is not compared.
// `parse_expectation` refuses a value together with its `no_` flag, so no attribute is added
// twice. A named parent is left to `grade_parents`, since its position may be omitted and text
// equality cannot express that.
std::vector<FactRow> expected_symbols(const std::vector<ExpectSymbol>& entries) {
  std::vector<FactRow> rows;
  for (const auto& e : entries) {
    FactRow row{fmt::format("{} {}@{}", e.kind, e.name, render(parsed(e.at))), {}};
    auto& a = row.attributes;
    if (e.visibility) a.emplace_back("visibility", *e.visibility);
    if (e.decl) {
      // The parser has checked that the dash exists. In `3:1-5:2` it is at index 3, giving `3:1`
      // and `5:2`.
      const std::size_t dash = e.decl->find('-');
      a.emplace_back("decl", fmt::format("{}-{}", render(parsed(e.decl->substr(0, dash))),
                                         render(parsed(e.decl->substr(dash + 1)))));
    }
    if (e.no_parent) a.emplace_back("parent", kNone);
    if (e.signature) a.emplace_back("signature", *e.signature);
    if (e.no_signature) a.emplace_back("signature", kNone);
    if (e.doc) a.emplace_back("doc", *e.doc);
    if (e.no_doc) a.emplace_back("doc", kNone);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FactRow> expected_refs(const std::vector<ExpectRef>& entries) {
  std::vector<FactRow> rows;
  for (const auto& e : entries) {
    FactRow row{fmt::format("{} {}@{}", e.kind, e.name, render(parsed(e.at))), {}};
    auto& a = row.attributes;
    // An empty list is still an assertion: it renders as `[]` and is compared, while a missing
    // `roles` key adds no attribute.
    if (e.roles) a.emplace_back("roles", render_roles(role_bits(*e.roles)));
    if (e.qualified) a.emplace_back("qualified", *e.qualified ? "true" : "false");
    if (e.qualifier) a.emplace_back("qualifier", *e.qualifier);
    if (e.no_qualifier) a.emplace_back("qualifier", kNone);
    if (e.receiver) a.emplace_back("receiver", *e.receiver);
    if (e.no_receiver) a.emplace_back("receiver", kNone);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FactRow> expected_imports(const std::vector<ExpectImport>& entries) {
  std::vector<FactRow> rows;
  for (const auto& e : entries) {
    FactRow row{fmt::format("{}@{}", module_list_text(e.module), render(parsed(e.at))), {}};
    if (e.alias) row.attributes.emplace_back("alias", *e.alias);
    if (e.no_alias) row.attributes.emplace_back("alias", kNone);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FactRow> expected_diagnostics(const std::vector<ExpectDiagnostic>& entries) {
  std::vector<FactRow> rows;
  for (const auto& e : entries) {
    FactRow row{e.code, {}};
    if (e.at) row.attributes.emplace_back("at", render(parsed(*e.at)));
    if (e.no_span) row.attributes.emplace_back("at", kNone);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The expected attributes need only be a subset of the emitted ones. Name and value must both be
// equal, and an expectation without attributes is met by any row.
bool satisfies(const FactRow& emitted, const FactRow& expected) {
  return std::all_of(expected.attributes.begin(), expected.attributes.end(), [&](const auto& want) {
    return std::find(emitted.attributes.begin(), emitted.attributes.end(), want) != emitted.attributes.end();
  });
}

// Grades only the entries that name a parent. It finds the symbol by name, kind and position, the
// same parts that make up the row key.
void grade_parents(const std::vector<ExpectSymbol>& entries, const Rows& rows, ExpectationGrade& grade) {
  const auto& symbols = rows.facts().symbols;
  for (const auto& e : entries) {
    if (!e.parent) continue;
    const ParentRef parent = parse_parent_ref(*e.parent).value();
    const LineCol at = parsed(e.at);
    const auto found = std::find_if(symbols.begin(), symbols.end(), [&](const abi::FactSymbol& s) {
      return s.name == e.name && s.kind == e.kind && rows.position(s.name_start) == at;
    });
    // `grade_fact_table` has already reported a symbol that was not emitted, so it is not counted
    // again here.
    if (found == symbols.end()) continue;
    const std::string subject = fmt::format("symbol {} {}@{}: expected parent {}", e.kind, e.name, render(at), *e.parent);
    if (!found->parent || *found->parent >= symbols.size()) {
      grade.record_mismatch(subject + ", got <none>");
      continue;
    }
    const abi::FactSymbol& p = symbols[*found->parent];
    // A parent given as `Foo` accepts that name at any position; `Foo@3:7` also needs the name to
    // start at 3:7.
    if (p.name == parent.name && (!parent.position || rows.position(p.name_start) == *parent.position)) continue;
    grade.record_mismatch(fmt::format("{}, got {}@{}", subject, p.name, rows.at(p.name_start)));
  }
}

// Records one mismatch for each emitted fact that carries the forbidden name. Names must be equal
// in full, and a decoy without `kinds` watches all three kinds.
void grade_decoy(const Decoy& decoy, const Rows& rows, ExpectationGrade& grade) {
  auto watches = [&](std::string_view kind) {
    return !decoy.kinds || std::find(decoy.kinds->begin(), decoy.kinds->end(), kind) != decoy.kinds->end();
  };
  std::vector<std::string> hits;
  const auto& facts = rows.facts();
  if (watches("symbol"))
    for (const auto& s : facts.symbols)
      if (s.name == decoy.name) hits.push_back("symbol " + rows.symbol_key(s));
  if (watches("ref"))
    for (const auto& r : facts.refs)
      if (r.name == decoy.name) hits.push_back("ref " + rows.ref_key(r));
  // An import is hit when any one segment or the alias is the name, and counts once even if both
  // are.
  if (watches("import"))
    for (const auto& i : facts.imports)
      if (std::find(i.segments.begin(), i.segments.end(), decoy.name) != i.segments.end() ||
          i.alias == decoy.name)
        hits.push_back("import " + rows.import_key(i));
  for (const auto& hit : hits)
    grade.record_mismatch(fmt::format("decoy `{}` emitted a fact \xE2\x80\x94 {}. It must not, because: {}",
                                      decoy.name, hit, decoy.why));
}

}  // namespace

// The count keeps rising after the list is full, so `mismatch_count` can exceed the number of
// texts kept.
void ExpectationGrade::record_mismatch(std::string text) {
  ++mismatch_count;
  if (mismatches.size() < MAX_GRADE_MISMATCHES) mismatches.push_back(std::move(text));
}

std::string render_roles(std::uint32_t bits) {
  std::string out = "[";
  for (const auto& role : abi::ROLE_NAMES) {
    if ((bits & role.bit) == 0) continue;
    // The string starts as `[`, so a size above 1 means a role has been written and a comma is
    // due. Bits without a name in the table leave no trace.
    if (out.size() > 1) out += ',';
    out += role.name;
  }
  return out + "]";
}

std::string span_text_or_none(std::string_view source, const std::optional<abi::ByteSpan>& range) {
  if (!range) return std::string(kNone);
  const std::size_t start = std::min<std::size_t>(range->start, source.size());
  const std::size_t end = std::clamp<std::size_t>(range->end, start, source.size());
  return platform::lossy_utf8(source.substr(start, end - start));
}

// Pairs rows in two passes, exact matches first, then leftovers by key alone. Take one key with
// emitted values a, b and expected values c, a. The first pass gives a to its own entry, and c is
// then compared with b: one mismatch. Pairing in list order would report two.
void grade_fact_table(std::string_view table, const std::vector<FactRow>& expected,
                      const std::vector<FactRow>& emitted, ExpectationGrade& grade) {
  // An emitted row can serve one expectation only, so a fact expected twice must also be emitted
  // twice.
  std::vector<bool> taken(emitted.size(), false);
  std::vector<const FactRow*> aside;
  for (const auto& want : expected) {
    bool matched = false;
    for (std::size_t i = 0; i < emitted.size(); ++i) {
      if (taken[i] || emitted[i].key != want.key) continue;
      if (!want.attributes.empty() && (emitted[i].attributes.empty() || !satisfies(emitted[i], want))) continue;
      taken[i] = true;
      matched = true;
      break;
    }
    if (!matched) aside.push_back(&want);
  }
  // Each leftover takes the first free row with its key, and every differing attribute is a
  // mismatch of its own. With no such row left there is a single mismatch for the whole entry.
  for (const FactRow* want : aside) {
    std::size_t i = 0;
    while (i < emitted.size() && (taken[i] || emitted[i].key != want->key)) ++i;
    if (i == emitted.size()) {
      grade.record_mismatch(fmt::format("{} {}: expected, not emitted", table, want->key));
      continue;
    }
    taken[i] = true;
    for (const auto& [name, value] : want->attributes) {
      const auto& attributes = emitted[i].attributes;
      const auto got = std::find_if(attributes.begin(), attributes.end(),
                                    [&](const auto& a) { return a.first == name; });
      const std::string_view got_value = got == attributes.end() ? kNone : std::string_view(got->second);
      if (got != attributes.end() && got->second == value) continue;
      grade.record_mismatch(fmt::format("{} {}: expected {} = {}, got {}", table, want->key, name, value, got_value));
    }
  }
  // Rows nobody claimed are mismatches too. A table that is present but empty therefore rejects
  // every emitted fact of its kind.
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    if (taken[i]) continue;
    grade.record_mismatch(fmt::format(
        "{} {}: emitted, not expected \xE2\x80\x94 the table is present, so it is graded exhaustively", table,
        emitted[i].key));
  }
}

// The expectation must come from `parse_expectation`, because positions and parents are unwrapped
// here without a check. `source` must be the text that the offsets in `facts` refer to.
ExpectationGrade grade_expectation(const Expectation& expectation, const abi::DecodedFacts& facts,
                                   std::string_view source) {
  ExpectationGrade grade;
  const Rows rows(facts, source);
  if (expectation.symbols) {
    grade_fact_table("symbol", expected_symbols(*expectation.symbols), rows.emitted_symbols(), grade);
    grade_parents(*expectation.symbols, rows, grade);
  }
  if (expectation.refs) grade_fact_table("ref", expected_refs(*expectation.refs), rows.emitted_refs(), grade);
  if (expectation.imports)
    grade_fact_table("import", expected_imports(*expectation.imports), rows.emitted_imports(), grade);
  if (expectation.diagnostics)
    grade_fact_table("diagnostic", expected_diagnostics(*expectation.diagnostics), rows.emitted_diagnostics(),
                     grade);
  // Decoys are graded even when the matching table is missing. A fact that is both unexpected in
  // its table and named by a decoy counts as two mismatches.
  for (const auto& decoy : expectation.absent) grade_decoy(decoy, rows, grade);

  const std::pair<std::string_view, bool> tables[] = {{"symbols", expectation.symbols.has_value()},
                                                      {"refs", expectation.refs.has_value()},
                                                      {"imports", expectation.imports.has_value()},
                                                      {"diagnostics", expectation.diagnostics.has_value()}};
  // Only a missing table is noted here; an empty one has been graded.
  for (const auto& [table, given] : tables) {
    if (given) continue;
    grade.not_graded.push_back(fmt::format(
        "{0}: no `{0}` table in the expectation, so the extractor's {0} were neither matched nor bounded", table));
  }
  if (expectation.absent.empty())
    grade.not_graded.push_back(
        "negative_assertions: the expectation declares no `[[absent]]` decoy, so nothing here shows the "
        "extractor can decline to emit a fact");

  // Counts what the expectation states, not what matched: 2 symbols and 3 refs give 5. Decoys are
  // counted apart.
  auto count = [](const auto& table) -> std::uint64_t { return table ? table->size() : 0; };
  grade.expected_fact_count = count(expectation.symbols) + count(expectation.refs) +
                              count(expectation.imports) + count(expectation.diagnostics);
  grade.decoy_count = expectation.absent.size();
  return grade;
}

}  // namespace vossik::package
