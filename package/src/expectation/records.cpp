// The expectation file's records described once each (key order, reader and
// presence of every key).

#include "expectation/expectation_internal.hpp"

namespace vossik::package {
namespace {

// In the layouts below, kOptional marks single values and lists that an entry may leave unstated.
// The `no_` flags, the lists of records and `malformed_source` are kDefaulted.
constexpr Presence kRequired = Presence::kRequired;
constexpr Presence kOptional = Presence::kOptional;
constexpr Presence kDefaulted = Presence::kDefaulted;

// The layout is a function-local static: built on the first call, then shared by reference for the
// rest of the program. TOML has no null, so a missing `doc` says nothing about the doc, and
// `no_doc` is the way to assert that there is none.
const RecordLayout<ExpectSymbol>& symbol_layout() {
  static const RecordLayout<ExpectSymbol> layout{
      "ExpectSymbol",
      {field("kind", kRequired, &ExpectSymbol::kind, read_string),
       field("name", kRequired, &ExpectSymbol::name, read_string),
       field("at", kRequired, &ExpectSymbol::at, read_string),
       field("decl", kOptional, &ExpectSymbol::decl, read_string),
       field("visibility", kOptional, &ExpectSymbol::visibility, read_string),
       field("parent", kOptional, &ExpectSymbol::parent, read_string),
       field("no_parent", kDefaulted, &ExpectSymbol::no_parent, read_bool),
       field("signature", kOptional, &ExpectSymbol::signature, read_string),
       field("no_signature", kDefaulted, &ExpectSymbol::no_signature, read_bool),
       field("doc", kOptional, &ExpectSymbol::doc, read_string),
       field("no_doc", kDefaulted, &ExpectSymbol::no_doc, read_bool)}};
  return layout;
}

// `qualified` is kOptional although it is a bool, because it has three states: true, false and not
// asserted. A default of false would turn silence into a claim.
const RecordLayout<ExpectRef>& ref_layout() {
  static const RecordLayout<ExpectRef> layout{
      "ExpectRef",
      {field("kind", kRequired, &ExpectRef::kind, read_string),
       field("name", kRequired, &ExpectRef::name, read_string),
       field("at", kRequired, &ExpectRef::at, read_string),
       field("roles", kOptional, &ExpectRef::roles, read_string_list),
       field("qualified", kOptional, &ExpectRef::qualified, read_bool),
       field("qualifier", kOptional, &ExpectRef::qualifier, read_string),
       field("no_qualifier", kDefaulted, &ExpectRef::no_qualifier, read_bool),
       field("receiver", kOptional, &ExpectRef::receiver, read_string),
       field("no_receiver", kDefaulted, &ExpectRef::no_receiver, read_bool)}};
  return layout;
}

// `module` is a list of segments, not one dotted string; grading compares it segment by segment as
// part of the row key.
const RecordLayout<ExpectImport>& import_layout() {
  static const RecordLayout<ExpectImport> layout{
      "ExpectImport",
      {field("module", kRequired, &ExpectImport::module, read_string_list),
       field("at", kRequired, &ExpectImport::at, read_string),
       field("alias", kOptional, &ExpectImport::alias, read_string),
       field("no_alias", kDefaulted, &ExpectImport::no_alias, read_bool)}};
  return layout;
}

// `at` is optional here, unlike in the three records above, since a diagnostic may have no span.
const RecordLayout<ExpectDiagnostic>& diagnostic_layout() {
  static const RecordLayout<ExpectDiagnostic> layout{
      "ExpectDiagnostic",
      {field("code", kRequired, &ExpectDiagnostic::code, read_string),
       field("at", kOptional, &ExpectDiagnostic::at, read_string),
       field("no_span", kDefaulted, &ExpectDiagnostic::no_span, read_bool)}};
  return layout;
}

// The reader can only require that `why` is there; Checker also refuses a blank one.
const RecordLayout<Decoy>& decoy_layout() {
  static const RecordLayout<Decoy> layout{
      "Decoy",
      {field("name", kRequired, &Decoy::name, read_string),
       field("why", kRequired, &Decoy::why, read_string),
       field("kinds", kOptional, &Decoy::kinds, read_string_list)}};
  return layout;
}

// Calls the other layout functions while it is being built, so they are ready in time without
// relying on initialization order. For the four fact tables, missing and empty differ: a missing
// one goes ungraded, an empty one allows no facts.
const RecordLayout<Expectation>& expectation_layout() {
  static const RecordLayout<Expectation> layout{
      "Expectation",
      {field("expect_format", kRequired, &Expectation::expect_format, read_u16),
       field("symbols", kDefaulted, &Expectation::symbols, record_list_reader(symbol_layout())),
       field("refs", kDefaulted, &Expectation::refs, record_list_reader(ref_layout())),
       field("imports", kDefaulted, &Expectation::imports, record_list_reader(import_layout())),
       field("diagnostics", kDefaulted, &Expectation::diagnostics,
             record_list_reader(diagnostic_layout())),
       field("absent", kDefaulted, &Expectation::absent, record_list_reader(decoy_layout())),
       field("malformed_source", kDefaulted, &Expectation::malformed_source, read_bool)}};
  return layout;
}

}  // namespace

// Settles keys and types only. `parse_expectation` must still check the values before they are
// graded.
ReadResult<Expectation> read_expectation_table(const toml::table& root) {
  return read_record_table(root, expectation_layout());
}

}  // namespace vossik::package
