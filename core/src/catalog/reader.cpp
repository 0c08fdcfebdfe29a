// The catalogue reader: the strict JSON reader with closed record key sets
// checked as each key is met, and types and required keys checked as each
// record's closing brace is read.
#include <charconv>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "vossik/core/catalog.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::core {
namespace {

using Json = nlohmann::ordered_json;

// Where in the document an object sits. kOther stands for each position without rules of its own,
// and whatever lies below it is kOther too.
enum class Node {
  kCatalog, kVossik, kPlatforms, kArchivesMap, kPlatformBinary, kPluginsMap, kPlugin,
  kPublisher, kVersionsMap, kVersion, kCapabilities, kOther
};

// The shape a field's value must have. The optional kinds for strings, u64 and records also take
// null; kOptStrings does not, so such a list may be missing but not null.
enum class Kind { kString, kOptString, kU32, kOptU64, kBool, kStrings, kOptStrings, kRecord, kOptRecord, kMap, kPlatformSet };

// One permitted key of a record. `required` governs only a missing key; whether null passes is
// decided by `kind`.
struct FieldSpec {
  std::string_view key;
  Kind kind;
  bool required;
  std::string_view record = {};  // expected text for records and maps
};

// The closed key set of one record. The order of `fields` shows in messages: it is the order in
// which expected keys are listed and missing ones are looked for.
struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
};

// Each required key here and in the tables below is read by build() without a further check.
// Dropping `required` or changing a kind therefore needs a matching change there.
const RecordSpec kCatalogSpec{"RegistryCatalog",
                              {{"$schema", Kind::kOptString, false},
                               {"schema_version", Kind::kU32, true},
                               {"generated_at_epoch_seconds", Kind::kOptU64, false},
                               {"vossik", Kind::kRecord, true, "struct VossikBinaries"},
                               {"plugins", Kind::kMap, true, "a map"}}};
const RecordSpec kVossikSpec{"VossikBinaries",
                             {{"version", Kind::kString, true},
                              {"tag", Kind::kString, true},
                              {"binaries", Kind::kStrings, true},
                              {"platforms", Kind::kPlatformSet, true, "internally tagged enum PlatformSet"}}};
const RecordSpec kBinarySpec{"PlatformBinary",
                             {{"archive", Kind::kString, true},
                              {"sha256", Kind::kString, true},
                              {"libc", Kind::kOptString, false},
                              {"url", Kind::kString, true}}};
const RecordSpec kPluginSpec{"PluginEntry",
                             {{"id", Kind::kString, true},
                              {"name", Kind::kOptString, false},
                              {"claims", Kind::kStrings, true},
                              {"publisher", Kind::kRecord, true, "struct PublisherEntry"},
                              {"latest_version", Kind::kString, true},
                              {"versions", Kind::kMap, true, "a map"}}};
const RecordSpec kPublisherSpec{"PublisherEntry",
                                {{"name", Kind::kString, true}, {"fingerprint", Kind::kString, true}}};
const RecordSpec kVersionSpec{"PluginVersionEntry",
                              {{"package_digest", Kind::kString, true},
                               {"extraction_identity", Kind::kString, true},
                               {"archive", Kind::kString, true},
                               {"signature", Kind::kString, true},
                               {"url", Kind::kString, true},
                               {"signature_url", Kind::kString, true},
                               {"derived_names", Kind::kBool, true},
                               {"capabilities", Kind::kOptRecord, false, "struct CapabilitiesEntry"}}};
const RecordSpec kCapabilitiesSpec{"CapabilitiesEntry",
                                   {{"resolver", Kind::kOptStrings, false},
                                    {"bridges", Kind::kOptStrings, false}}};

// Moves one step down from `node`. For the path plugins, "x", versions, "1.0" the nodes are
// kPluginsMap, kPlugin, kVersionsMap and kVersion.
Node step(Node node, const JsonPathStep& s) {
  // No record or map sits inside an array, so an element has no rules and neither has what it
  // contains.
  if (s.index) return Node::kOther;
  const std::string_view m = s.member;
  switch (node) {
    case Node::kCatalog:
      return m == "vossik" ? Node::kVossik : m == "plugins" ? Node::kPluginsMap : Node::kOther;
    case Node::kVossik: return m == "platforms" ? Node::kPlatforms : Node::kOther;
    case Node::kPlatforms: return m == "archives" ? Node::kArchivesMap : Node::kOther;
    // In a map the member name is data, an archive key, a plugin id or a version, so any name
    // leads to the same record node.
    case Node::kArchivesMap: return Node::kPlatformBinary;
    case Node::kPluginsMap: return Node::kPlugin;
    case Node::kPlugin:
      return m == "publisher" ? Node::kPublisher : m == "versions" ? Node::kVersionsMap : Node::kOther;
    case Node::kVersionsMap: return Node::kVersion;
    case Node::kVersion: return m == "capabilities" ? Node::kCapabilities : Node::kOther;
    default: return Node::kOther;
  }
}

// Replays the path from the root on each call, so no state is kept between the reader's callbacks.
// The empty path is the catalogue itself.
Node classify(std::span<const JsonPathStep> path) {
  Node node = Node::kCatalog;
  for (const auto& s : path) node = step(node, s);
  return node;
}

// Null means that the keys are not checked one by one as they are met: maps take any key, and what
// kPlatforms may hold depends on its `state`, which can come after the other keys.
const RecordSpec* spec_of(Node node) {
  switch (node) {
    case Node::kCatalog: return &kCatalogSpec;
    case Node::kVossik: return &kVossikSpec;
    case Node::kPlatformBinary: return &kBinarySpec;
    case Node::kPlugin: return &kPluginSpec;
    case Node::kPublisher: return &kPublisherSpec;
    case Node::kVersion: return &kVersionSpec;
    case Node::kCapabilities: return &kCapabilitiesSpec;
    default: return nullptr;
  }
}

bool is_map(Node node) {
  return node == Node::kArchivesMap || node == Node::kPluginsMap || node == Node::kVersionsMap;
}

// One key reads `a`, two read `a` or `b`, and three or more read one of `a`, `b`, `c`.
std::string expectation(const std::vector<std::string_view>& keys) {
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", keys[i]);
  return out;
}

std::string unknown_field(std::string_view key, const RecordSpec& spec) {
  std::vector<std::string_view> keys;
  for (const auto& f : spec.fields) keys.push_back(f.key);
  return fmt::format("unknown field `{}`, expected {}", key, expectation(keys));
}

// Names a value for an error message. Scalars are shown with their content, while arrays and
// objects are named by shape alone, which keeps the message short however large they are.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: {
      std::string quoted = "string ";
      append_json_string(quoted, value.get_ref<const std::string&>());
      return quoted;
    }
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Reports the first element that is not a string. strings_of() relies on this check, as its
// conversion throws on any other type.
std::optional<std::string> check_strings(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  for (const auto& element : value)
    if (!element.is_string()) return invalid_type(element, "a string");
  return std::nullopt;
}

std::optional<std::string> check_unsigned(const Json& value, std::uint64_t max, std::string_view word) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max)
      return fmt::format("invalid value: integer `{}`, expected {}", value.get<std::uint64_t>(), word);
    return std::nullopt;
  }
  // is_number_integer() is true for unsigned numbers as well, so this test must follow the
  // unsigned branch. What gets here is held as signed, such as -1, and is refused whatever its
  // value.
  if (value.is_number_integer())
    return fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), word);
  return invalid_type(value, word);
}

// Returns the refusal text, or none when the value fits. Objects are checked only for being
// objects here, since their content was checked when their own closing brace was read.
std::optional<std::string> check_field(const FieldSpec& field, const Json& value) {
  switch (field.kind) {
    case Kind::kString: return value.is_string() ? std::nullopt : std::optional(invalid_type(value, "a string"));
    case Kind::kOptString:
      return value.is_string() || value.is_null() ? std::nullopt : std::optional(invalid_type(value, "a string"));
    case Kind::kU32: return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    case Kind::kOptU64:
      if (value.is_null()) return std::nullopt;
      return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    case Kind::kBool: return value.is_boolean() ? std::nullopt : std::optional(invalid_type(value, "a boolean"));
    case Kind::kStrings:
    // Null is refused for both kinds; an optional list differs only in that its key may be left
    // out.
    case Kind::kOptStrings: return check_strings(value);
    case Kind::kRecord:
    case Kind::kMap:
    case Kind::kPlatformSet:
      return value.is_object() ? std::nullopt : std::optional(invalid_type(value, field.record));
    case Kind::kOptRecord:
      return value.is_object() || value.is_null() ? std::nullopt
                                                  : std::optional(invalid_type(value, field.record));
  }
  // Every kind returns inside the switch; this line serves only a value outside the enumeration.
  return std::nullopt;
}

// Types are checked first, in the document's order, then missing keys in the order of the spec. A
// record with both a wrong type and a missing key thus reports the wrong type.
std::optional<std::string> check_record(const RecordSpec& spec, const Json& object) {
  for (const auto& [key, value] : object.items()) {
    // A key that matches no field passes silently here, because the on_key callback has already
    // refused it.
    for (const auto& f : spec.fields)
      if (f.key == key)
        if (auto refused = check_field(f, value)) return refused;
  }
  for (const auto& f : spec.fields)
    if (f.required && !object.contains(f.key)) return fmt::format("missing field `{}`", f.key);
  return std::nullopt;
}

// Checks the object whose permitted key depends on `state`: "measured" goes with `archives`,
// "unmeasured" with `reason`. It needs the whole object, so it runs at the closing brace and
// `state` may stand anywhere in it.
std::optional<std::string> check_platform_set(const Json& object) {
  if (!object.contains("state")) return std::string("missing field `state`");
  const Json& state = object["state"];
  if (!state.is_string()) return invalid_type(state, "variant identifier");
  const std::string& s = state.get_ref<const std::string&>();
  if (s != "measured" && s != "unmeasured")
    return fmt::format("unknown variant `{}`, expected `measured` or `unmeasured`", s);
  const bool measured = s == "measured";
  const std::string_view key = measured ? "archives" : "reason";
  // With state "measured", a `reason` key gives "unknown field `reason`, expected `archives`".
  // Such a stray key is reported before the missing `archives`, which is looked for after the
  // loop.
  for (const auto& [name, value] : object.items()) {
    if (name == "state") continue;
    if (name != key) return fmt::format("unknown field `{}`, expected `{}`", name, key);
    if (measured && !value.is_object()) return invalid_type(value, "a map");
    if (!measured && !value.is_string()) return invalid_type(value, "a string");
  }
  if (!object.contains(key)) return fmt::format("missing field `{}`", key);
  return std::nullopt;
}

// Must be called for a map node only, as the last arm of the choice takes any other node for the
// versions map. Keys are not looked at, and an empty map passes.
std::optional<std::string> check_map(Node node, const Json& object) {
  const std::string_view expected = node == Node::kArchivesMap ? "struct PlatformBinary"
                                    : node == Node::kPluginsMap ? "struct PluginEntry"
                                                                : "struct PluginVersionEntry";
  for (const auto& [name, value] : object.items())
    if (!value.is_object()) return invalid_type(value, expected);
  return std::nullopt;
}

// Gives an empty list for a value that is not an array. The elements must be strings already, or
// get() throws.
std::vector<std::string> strings_of(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& e : value) out.push_back(e.get<std::string>());
  return out;
}

// A missing key and an explicit null both become none. The contains() test has to come first:
// operator[] on a const object must not be given a key that is absent.
std::optional<std::string> opt_string(const Json& object, std::string_view key) {
  if (!object.contains(key) || object[std::string(key)].is_null()) return std::nullopt;
  return object[std::string(key)].get<std::string>();
}

// Turns the checked document into the catalogue's types. It tests only for optional parts and
// reads the rest directly, so it may run only after read_json() has accepted the text with the
// callbacks of read_catalog().
RegistryCatalog build(const Json& root) {
  RegistryCatalog c;
  c.schema = opt_string(root, "$schema");
  c.schema_version = root["schema_version"].get<std::uint32_t>();
  if (root.contains("generated_at_epoch_seconds") && !root["generated_at_epoch_seconds"].is_null())
    c.generated_at_epoch_seconds = root["generated_at_epoch_seconds"].get<std::uint64_t>();
  const Json& v = root["vossik"];
  c.vossik.version = v["version"].get<std::string>();
  c.vossik.tag = v["tag"].get<std::string>();
  c.vossik.binaries = strings_of(v["binaries"]);
  const Json& p = v["platforms"];
  // check_platform_set() has let through just two states, each with its own key, so the else
  // branch can read `reason` without asking.
  if (p["state"] == "measured") {
    PlatformsMeasured measured;
    for (const auto& [key, a] : p["archives"].items())
      measured.archives[key] = PlatformBinary{a["archive"].get<std::string>(), a["sha256"].get<std::string>(),
                                              opt_string(a, "libc"), a["url"].get<std::string>()};
    c.vossik.platforms = std::move(measured);
  } else {
    c.vossik.platforms = PlatformsUnmeasured{p["reason"].get<std::string>()};
  }
  for (const auto& [id, e] : root["plugins"].items()) {
    PluginEntry entry;
    entry.id = e["id"].get<std::string>();
    entry.name = opt_string(e, "name");
    entry.claims = strings_of(e["claims"]);
    entry.publisher = PublisherEntry{e["publisher"]["name"].get<std::string>(),
                                     e["publisher"]["fingerprint"].get<std::string>()};
    entry.latest_version = e["latest_version"].get<std::string>();
    for (const auto& [version, ve] : e["versions"].items()) {
      PluginVersionEntry out;
      out.package_digest = ve["package_digest"].get<std::string>();
      out.extraction_identity = ve["extraction_identity"].get<std::string>();
      out.archive = ve["archive"].get<std::string>();
      out.signature = ve["signature"].get<std::string>();
      out.url = ve["url"].get<std::string>();
      out.signature_url = ve["signature_url"].get<std::string>();
      out.derived_names = ve["derived_names"].get<bool>();
      // Absent or null capabilities stay none, while {} gives an entry with two empty lists. The
      // writer keeps the two cases apart as well.
      if (ve.contains("capabilities") && !ve["capabilities"].is_null()) {
        const Json& cap = ve["capabilities"];
        CapabilitiesEntry caps;
        // Testing for the key is enough here, since a null list has been refused by
        // check_strings().
        if (cap.contains("resolver")) caps.resolver = strings_of(cap["resolver"]);
        if (cap.contains("bridges")) caps.bridges = strings_of(cap["bridges"]);
        out.capabilities = std::move(caps);
      }
      entry.versions[version] = std::move(out);
    }
    // Plugins are stored under their key in the map, and from here on they are iterated by
    // ascending id, not in the document's order.
    c.plugins[id] = std::move(entry);
  }
  return c;
}

}  // namespace

// Sets up three callbacks, lets read_json() parse and check in one pass, and converts the result
// at the end. In each callback `path` leads to the object concerned, and a returned text refuses
// the document.
CatalogReadResult read_catalog(std::string_view text) {
  JsonReadOptions options;
  options.on_repeated_key = [](std::span<const JsonPathStep> path, std::string_view) {
    // A repeated plugin id, version or archive key replaces the earlier value; in a record, and
    // anywhere else, a repeated key is refused.
    return is_map(classify(path)) ? RepeatedKey::kKeepLast : RepeatedKey::kRefuse;
  };
  options.on_key = [](std::span<const JsonPathStep> path, std::string_view key) -> std::optional<std::string> {
    const RecordSpec* spec = spec_of(classify(path));
    // No spec means that any key is accepted at this point; on_object_end looks at maps and at the
    // platform set as a whole.
    if (spec == nullptr) return std::nullopt;
    for (const auto& f : spec->fields)
      if (f.key == key) return std::nullopt;
    return unknown_field(key, *spec);
  };
  // Inner objects close before outer ones, so a fault deep inside is reported ahead of one in the
  // record around it, even when the outer one stands earlier in the text.
  options.on_object_end = [](std::span<const JsonPathStep> path, const Json& object) -> std::optional<std::string> {
    const Node node = classify(path);
    if (node == Node::kPlatforms) return check_platform_set(object);
    if (is_map(node)) return check_map(node, object);
    if (const RecordSpec* spec = spec_of(node)) return check_record(*spec, object);
    return std::nullopt;
  };
  JsonReadResult json = read_json(text, options);
  if (!json.ok()) return CatalogReadResult{std::nullopt, json.error()};
  // The catalogue's record check runs only when an object at the root closes. A root such as [] or
  // 3 passes the callbacks and has to be refused here, before build() reads members from it.
  if (!json.value().is_object()) {
    JsonReadError error;
    error.detail = invalid_type(json.value(), "struct RegistryCatalog");
    // The error is placed at the last character of the value, so trailing JSON white space is cut
    // off first; otherwise the position would fall on a later, blank line.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    // Walks over each byte before the last one, a line feed starting a new line at column 0; the
    // increment after the loop then steps onto the last byte. For "[1]\n", `end` is 3, the loop
    // adds 2 and the final step 1, which points at the "]". Columns count bytes, not characters.
    for (std::size_t i = 0; i + 1 < end; ++i) {
      if (text[i] == '\n') {
        ++error.line;
        error.column = 0;
      } else {
        ++error.column;
      }
    }
    ++error.column;
    return CatalogReadResult{std::nullopt, error};
  }
  return CatalogReadResult{build(json.value()), std::nullopt};
}

}  // namespace vossik::core
