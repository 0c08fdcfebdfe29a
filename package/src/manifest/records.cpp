// The manifest's records described once each: key order (which is also the
// order of the positional form and of the undeclared-key message), reader and
// presence of every key.

#include "vossik/package/manifest_records.hpp"

namespace vossik::package {
namespace {

constexpr Presence kRequired = Presence::kRequired;
// Absent from a table: unset; still needed in the positional form.
constexpr Presence kOptional = Presence::kOptional;
// Absent anywhere, trailing positions included: the default stays.
constexpr Presence kDefaulted = Presence::kDefaulted;

// Declared early because the claim, displace and capabilities layouts call these two before their
// definitions further down.
const RecordLayout<KeyList>& key_list_layout();
const RecordLayout<BridgeDecl>& bridge_decl_layout();

// The value from read_enum is cast straight to ClaimTier, so the order of these strings has to
// follow the values of the enumerators: "declarative" stands at 0 and "executable" at 1. A new
// tier goes at the matching place in both.
ReadResult<ClaimTier> read_claim_tier(const toml::node& node) {
  auto index = read_enum(node, {"declarative", "executable"});
  if (!index.ok()) return std::move(index).error();
  return static_cast<ClaimTier>(index.value());
}

// The layout is built on the first call and lives until the program ends, so callers may keep the
// reference. Rows are positions too: a positional Package with three entries fills id, version and
// license, and the last three members keep their defaults. Moving or inserting a row changes what
// existing positional data means, while a new defaulted key at the end leaves the earlier
// positions alone.
const RecordLayout<Package>& package_layout() {
  static const RecordLayout<Package> layout{
      "Package",
      {field("id", kRequired, &Package::id, read_string),
       field("version", kRequired, &Package::version, read_string),
       field("license", kRequired, &Package::license, read_string),
       field("description", kDefaulted, &Package::description, read_string),
       field("authors", kDefaulted, &Package::authors, read_string_list),
       field("homepage", kDefaulted, &Package::homepage, read_string)}};
  return layout;
}

// The required keys come before the defaulted ones, so the shortest positional form has four
// entries and ends at host_max. Each number is read by itself; the layout relates no minimum to
// its maximum.
const RecordLayout<Abi>& abi_layout() {
  static const RecordLayout<Abi> layout{
      "Abi",
      {field("fact_major", kRequired, &Abi::fact_major, read_u16),
       field("fact_minor_min", kRequired, &Abi::fact_minor_min, read_u16),
       field("host_min", kRequired, &Abi::host_min, read_u16),
       field("host_max", kRequired, &Abi::host_max, read_u16),
       field("guest_min", kDefaulted, &Abi::guest_min, read_u16),
       field("guest_max", kDefaulted, &Abi::guest_max, read_u16),
       field("features", kDefaulted, &Abi::features, read_string_list)}};
  return layout;
}

const RecordLayout<Grammar>& grammar_layout() {
  static const RecordLayout<Grammar> layout{
      "Grammar",
      {field("artifact", kRequired, &Grammar::artifact, read_string),
       field("exported_name", kRequired, &Grammar::exported_name, read_string),
       field("ts_abi_min", kRequired, &Grammar::ts_abi_min, read_u16),
       field("ts_abi_max", kRequired, &Grammar::ts_abi_max, read_u16)}};
  return layout;
}

const RecordLayout<Language>& language_layout() {
  static const RecordLayout<Language> layout{
      "Language",
      {field("id", kRequired, &Language::id, read_string),
       field("display_name", kDefaulted, &Language::display_name, read_string)}};
  return layout;
}

// The include key must be present, yet the keys inside a KeyList are all defaulted, so an include
// table with no keys still reads. Without exclude, that member keeps its default.
const RecordLayout<ClaimDecl>& claim_decl_layout() {
  static const RecordLayout<ClaimDecl> layout{
      "ClaimDecl",
      {field("language", kRequired, &ClaimDecl::language, read_string),
       field("tier", kRequired, &ClaimDecl::tier, read_claim_tier),
       field("component", kRequired, &ClaimDecl::component, read_string),
       field("include", kRequired, &ClaimDecl::include, record_reader(key_list_layout())),
       field("exclude", kDefaulted, &ClaimDecl::exclude, record_reader(key_list_layout()))}};
  return layout;
}

const RecordLayout<DisplaceDecl>& displace_decl_layout() {
  static const RecordLayout<DisplaceDecl> layout{
      "DisplaceDecl",
      {field("builtin", kRequired, &DisplaceDecl::builtin, read_string),
       field("keys", kRequired, &DisplaceDecl::keys, record_reader(key_list_layout()))}};
  return layout;
}

// This record may be empty, as its three keys are defaulted. A bridge that is listed has to be
// complete, though, because bridge_decl_layout defaults nothing.
const RecordLayout<Capabilities>& capabilities_layout() {
  static const RecordLayout<Capabilities> layout{
      "Capabilities",
      {field("resolver", kDefaulted, &Capabilities::resolver, read_string_list),
       field("bridges", kDefaulted, &Capabilities::bridges, record_list_reader(bridge_decl_layout())),
       field("derived_names", kDefaulted, &Capabilities::derived_names, read_bool)}};
  return layout;
}

// A limit missing from a table stays unset instead of failing the read, but the positional form
// needs all six. Only max_decoded_bytes is read as 64 bits, so it can go past 4294967295, the
// largest 32-bit value.
const RecordLayout<ManifestLimits>& limits_layout() {
  static const RecordLayout<ManifestLimits> layout{
      "ManifestLimits",
      {field("max_symbols", kOptional, &ManifestLimits::max_symbols, read_u32),
       field("max_refs", kOptional, &ManifestLimits::max_refs, read_u32),
       field("max_imports", kOptional, &ManifestLimits::max_imports, read_u32),
       field("max_diagnostics", kOptional, &ManifestLimits::max_diagnostics, read_u32),
       field("max_string_bytes", kOptional, &ManifestLimits::max_string_bytes, read_u32),
       field("max_decoded_bytes", kOptional, &ManifestLimits::max_decoded_bytes, read_u64)}};
  return layout;
}

const RecordLayout<Fixture>& fixture_layout() {
  static const RecordLayout<Fixture> layout{
      "Fixture",
      {field("input", kRequired, &Fixture::input, read_string),
       field("expected", kDefaulted, &Fixture::expected, read_string)}};
  return layout;
}

const RecordLayout<Dependency>& dependency_layout() {
  static const RecordLayout<Dependency> layout{
      "Dependency",
      {field("id", kRequired, &Dependency::id, read_string),
       field("digest", kRequired, &Dependency::digest, read_string)}};
  return layout;
}

// Building this layout calls the functions of the nested ones, so the first call sets up the whole
// tree, down to KeyList through ClaimDecl. The nesting must stay free of cycles: a layout that
// reached itself would re-enter the initialisation of its own static, which C++ leaves undefined.
// The first six keys are required and the other five may be left off the end.
const RecordLayout<Manifest>& manifest_layout() {
  static const RecordLayout<Manifest> layout{
      "Manifest",
      {field("package_format", kRequired, &Manifest::package_format, read_u16),
       field("package", kRequired, &Manifest::package, record_reader(package_layout())),
       field("abi", kRequired, &Manifest::abi, record_reader(abi_layout())),
       field("grammar", kRequired, &Manifest::grammar, record_reader(grammar_layout())),
       field("languages", kRequired, &Manifest::languages, record_list_reader(language_layout())),
       field("claims", kRequired, &Manifest::claims, record_list_reader(claim_decl_layout())),
       field("capabilities", kDefaulted, &Manifest::capabilities,
             record_reader(capabilities_layout())),
       field("limits", kDefaulted, &Manifest::limits, record_reader(limits_layout())),
       field("fixtures", kDefaulted, &Manifest::fixtures, record_list_reader(fixture_layout())),
       field("dependencies", kDefaulted, &Manifest::dependencies,
             record_list_reader(dependency_layout())),
       field("displaces", kDefaulted, &Manifest::displaces,
             record_list_reader(displace_decl_layout()))}};
  return layout;
}

// Shared by include and exclude of a claim and by keys of a displace entry, so a key added here
// appears in all three.
const RecordLayout<KeyList>& key_list_layout() {
  static const RecordLayout<KeyList> layout{
      "KeyList",
      {field("extensions", kDefaulted, &KeyList::extensions, read_string_list),
       field("names", kDefaulted, &KeyList::names, read_string_list),
       field("names_ignore_case", kDefaulted, &KeyList::names_ignore_case, read_string_list),
       field("suffixes", kDefaulted, &KeyList::suffixes, read_string_list),
       field("suffixes_ignore_case", kDefaulted, &KeyList::suffixes_ignore_case, read_string_list)}};
  return layout;
}

// Unlike tier in a claim, values such as scope and ambiguity go through read_string and are not
// matched against a list of words here.
const RecordLayout<BridgeDecl>& bridge_decl_layout() {
  static const RecordLayout<BridgeDecl> layout{
      "BridgeDecl",
      {field("source_language", kRequired, &BridgeDecl::source_language, read_string),
       field("source_ref_kind", kRequired, &BridgeDecl::source_ref_kind, read_string),
       field("destination_language", kRequired, &BridgeDecl::destination_language, read_string),
       field("destination_symbol_kind", kRequired, &BridgeDecl::destination_symbol_kind,
             read_string),
       field("scope", kRequired, &BridgeDecl::scope, read_string),
       field("name_map", kRequired, &BridgeDecl::name_map, read_string),
       field("ambiguity", kRequired, &BridgeDecl::ambiguity, read_string),
       field("evidence", kRequired, &BridgeDecl::evidence, read_string)}};
  return layout;
}

}  // namespace

// The root of a TOML document is a table, so the positional form can only appear in the records
// below it, which are reached through the readers in manifest_layout.
ReadResult<Manifest> read_manifest_table(const toml::table& root) {
  return read_record_table(root, manifest_layout());
}

}  // namespace vossik::package
