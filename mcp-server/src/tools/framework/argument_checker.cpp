/*
 * Compares a call's arguments with the tool's JSON schema and turns a failure into one error whose
 * hint tells the client how to repair the call. Each check returns nullopt both when the arguments
 * pass and when the schema gives it nothing firm to judge by. Names are sorted before reporting,
 * so the same call yields the same text. For an unknown name, the declared properties are scored
 * by spelling, alias and prefix, and the best three are offered.
 */
#include <algorithm>
#include <cstdint>
#include <tuple>

#include "support/text_trim_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::mcp_server {

// Each pair is the real property, then a name clients may use for it. Both must be lower case,
// since `score` compares them with lower-cased text. An alias may serve several properties, as
// `pattern` does for `query` and `path_glob`; only properties the tool declares are scored, so one
// table serves tools with different parameters.
const std::vector<ArgumentAlias> ARGUMENT_ALIASES{
    {"query", "name"},       {"query", "func"},       {"query", "term"},         {"query", "search"},
    {"query", "symbol"},     {"query", "pattern"},    {"query", "function"},     {"query", "symbol_name"},
    {"symbol_id", "id"},     {"symbol_id", "symid"},  {"symbol_id", "symbol"},   {"symbol_id", "sym_id"},
    {"symbol_id", "symbolid"}, {"path_glob", "glob"}, {"path_glob", "files"},    {"path_glob", "filter"},
    {"path_glob", "pattern"}, {"path_glob", "file_pattern"}, {"target", "path"}, {"target", "file"},
    {"target", "code"},      {"target", "filepath"},  {"target", "filename"},    {"target", "file_path"},
};

namespace {

// Caps the names that get the quadratic edit-distance comparison, and limits how much of an
// unknown name is echoed back in the hint.
constexpr std::size_t kNameLimit = 64;

// These keywords can change what a schema accepts beyond its plain `type` and `required`, so
// callers skip such a schema rather than refuse a call it might allow.
bool has_composition(const Json& schema) {
  if (!schema.is_object()) return false;
  for (const char* key : {"$ref", "oneOf", "anyOf", "allOf", "not"})
    if (schema.contains(key)) return true;
  return false;
}

// Touches only A-Z, so the bytes of multi-byte UTF-8 characters pass through unchanged. Separators
// stay too, unlike in `normalize_argument_name`.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decodes UTF-8 into code points so that one accented letter counts as one edit, not two. Bytes C3
// A9 give (3 << 6) | 0x29 = 0xE9.
std::u32string chars(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // A sequence cut short by the end of the string is taken as a single byte, which keeps `s[i +
    // k]` below in range.
    if (extra && i + extra >= s.size()) extra = 0;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += 1 + extra;
  }
  return out;
}

// Keeps two rows of the usual table: `prev[j]` is the distance between the characters of `a`
// handled so far and the first `j` of `b`. "limt" to "limit" gives 1.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in `prev`. With an empty `a` the loop never runs and the
  // starting row already holds the answer, the length of `b`.
  return prev[b.size()];
}

// Rates property `p` against an unknown name, lower being better: 0 for equal after normalisation,
// the edit distance plus one, 10 for an alias, 100 for a prefix, nullopt for no resemblance. The
// first rule that applies wins. `u` must already be lower-cased. The test on `nu` stops a name
// made only of separators from equalling another such name.
std::optional<std::uint32_t> score(const std::string& u, const std::string& nu, const std::string& p) {
  std::string l = ascii_lower(p);
  if (!nu.empty() && normalize_argument_name(p) == nu) return 0;
  std::u32string uc = chars(u), lc = chars(l);
  if (uc.size() <= kNameLimit && lc.size() <= kNameLimit) {
    std::size_t m = std::max(uc.size(), lc.size());
    // Short names tolerate fewer edits, or nearly all of them would match. For "limt" and "limit",
    // `m` is 5, the bound 2 and the distance 1, so the score is 2.
    std::size_t bound = m < 4 ? 1 : m < 8 ? 2 : 3;
    // The length difference is the least possible edit distance, so a gap above the bound rules
    // the pair out without filling the table. Subtracting the smaller size avoids unsigned
    // wrap-around.
    std::size_t gap = uc.size() > lc.size() ? uc.size() - lc.size() : lc.size() - uc.size();
    if (gap <= bound) {
      std::size_t d = levenshtein(uc, lc);
      if (d <= bound) return static_cast<std::uint32_t>(d + 1);
    }
  }
  for (const ArgumentAlias& alias : ARGUMENT_ALIASES)
    if (l == alias.property && u == alias.alias) return 10;
  const std::string& shorter = l.size() <= u.size() ? l : u;
  const std::string& longer = l.size() <= u.size() ? u : l;
  // Requires four bytes so that a fragment such as "id" does not match every longer name starting
  // with it. "project_name" reaches `project` here, its gap of 5 being over the bound of 3.
  if (shorter.size() >= 4 && longer.compare(0, shorter.size(), shorter) == 0) return 100;
  return std::nullopt;
}

const char* article(std::string_view type_name) {
  return !type_name.empty() && std::string_view("aeiou").find(type_name.front()) != std::string_view::npos ? "an"
                                                                                                           : "a";
}

// An integer satisfies "number", but not the reverse: 3.5 is refused where the schema asks for
// "integer".
bool matches(const Json& value, const std::string& type_name) {
  std::string name = json_type_name(value);
  return name == type_name || (type_name == "number" && name == "integer");
}

ToolError refusal(std::string code, std::string query, std::vector<std::string> suggestions, std::string hint) {
  ToolError e = tool_error_with_hint(tool_error_with_query(tool_error_new(std::move(code)), query), hint);
  e.did_you_mean = std::move(suggestions);
  return e;
}

// Brings its own leading space and full stop, so the caller can append it blindly; it is empty
// when no example can be made.
std::string example_part(std::string_view name, const std::vector<std::string>& types,
                         const std::optional<std::string>& items) {
  auto example = list_example_text(types, items);
  if (!example) return {};
  return " Example: `" + std::string(name) + ": " + *example + "`.";
}

// Without a single element type the result is nullopt, and `check_argument_types` then leaves the
// elements of a list unchecked.
std::optional<std::string> items_type(const Json& property) {
  auto items = property.find("items");
  if (items == property.end()) return std::nullopt;
  return single_type_name(*items);
}

}  // namespace

std::vector<std::string> suggest_argument_names(std::string_view unknown, const std::vector<std::string>& properties) {
  std::string u = ascii_lower(unknown);
  std::string nu = normalize_argument_name(unknown);
  std::vector<std::tuple<std::uint32_t, std::size_t, std::string>> candidates;
  for (const std::string& p : properties)
    if (auto s = score(u, nu, p)) candidates.emplace_back(*s, p.size(), p);
  // Tuples order by score, then shorter name, then alphabet. For "symbol" with both `query` and
  // `symbol_id` declared, `symbol_id` scores 4 by edit distance and comes before `query`, an alias
  // at 10.
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) out.push_back(std::get<2>(candidates[i]));
  return out;
}

std::optional<ToolError> check_unknown_arguments(std::string_view tool, const Json& schema, const Json& arguments) {
  if (!schema.is_object() || !arguments.is_object()) return std::nullopt;
  auto additional = schema.find("additionalProperties");
  // Runs only when the keyword is absent or exactly false. Absence is treated as closed here,
  // stricter than JSON Schema's own default; true or a subschema means extra names are welcome.
  if (additional != schema.end() && !(additional->is_boolean() && !additional->get<bool>())) return std::nullopt;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object() || properties->empty()) return std::nullopt;
  std::vector<std::string> unknown;
  // Names with a leading underscore are let through unreported, and the type check skips them as
  // well.
  for (const auto& [name, value] : arguments.items())
    if (name.rfind('_', 0) != 0 && !properties->contains(name)) unknown.push_back(name);
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::vector<std::string> accepted;
  for (const auto& [name, value] : properties->items()) accepted.push_back(name);
  std::sort(accepted.begin(), accepted.end());

  std::string listed;
  // Quotes at most five names: with seven unknown, the text lists five and adds " (and 2 more)".
  for (std::size_t i = 0; i < unknown.size() && i < 5; ++i)
    listed += (i ? ", `" : "`") + truncate_with_ellipsis(unknown[i], kNameLimit) + "`";
  std::string more = unknown.size() > 5 ? " (and " + std::to_string(unknown.size() - 5) + " more)" : "";
  std::string accepted_text;
  for (const std::string& name : accepted) accepted_text += (accepted_text.empty() ? "" : ", ") + name;
  std::string hint = "`" + std::string(tool) + "` has no " + listed + " argument" + (unknown.size() > 1 ? "s" : "") +
                     more +
                     ". Unknown arguments are REJECTED, never ignored: a dropped filter would have returned the "
                     "UNFILTERED answer, which looks exactly like a filtered one. Accepted: " +
                     accepted_text + ".";
  // Suggestions cover just the first unknown name in sorted order; for the others the client has
  // the accepted list in the hint.
  return refusal("unknown_argument", truncate_with_ellipsis(unknown.front(), kNameLimit),
                 suggest_argument_names(unknown.front(), accepted), std::move(hint));
}

std::optional<ToolError> check_required_arguments(std::string_view tool, const Json& schema, const Json& arguments) {
  if (!schema.is_object() || has_composition(schema)) return std::nullopt;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array() || required->empty()) return std::nullopt;
  std::vector<std::string> missing;
  for (const Json& name : *required) {
    // One entry that is not a string makes the whole list unusable, so nothing is enforced rather
    // than a part of it.
    if (!name.is_string()) return std::nullopt;
    // Arguments that are not an object count as supplying nothing, so all required names are
    // missing. A name present with a null value counts as supplied; whether null fits is left to
    // the type check.
    if (!arguments.is_object() || !arguments.contains(name.get<std::string>())) missing.push_back(name.get<std::string>());
  }
  if (missing.empty()) return std::nullopt;
  std::sort(missing.begin(), missing.end());
  // The alphabetically first missing name gets the type and example, while the rest are merely
  // listed. This reference points into `missing`, which must not change from here on.
  const std::string& first = missing.front();

  std::vector<std::string> types;
  std::optional<std::string> items;
  auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) {
    auto property = properties->find(first);
    if (property != properties->end() && !has_composition(*property)) {
      types = schema_type_names(*property).value_or(std::vector<std::string>{});
      if (property->is_object()) items = items_type(*property);
    }
  }
  // The emptiness test matters, since `describe_expected_type` would word an empty list as "null".
  std::string type_part = types.empty() ? "" : " (" + describe_expected_type(types, items) + ")";
  std::string also;
  for (std::size_t i = 1; i < missing.size(); ++i) also += (i > 1 ? ", `" : "`") + missing[i] + "`";
  if (!also.empty()) also = " Also missing: " + also + ".";
  std::string hint = "`" + std::string(tool) + "` requires `" + first + "`" + type_part + ". It was not supplied." +
                     example_part(first, types, items) + also +
                     " A missing required argument is REJECTED, never defaulted: an argument the server chose for "
                     "you would have answered a question you did not ask, which looks exactly like an answer to the "
                     "one you did.";
  return refusal("missing_required_argument", first, {}, std::move(hint));
}

// Reports the first mistyped argument in name order and stops there. Undeclared names, composed
// schemas and properties without a readable `type` are passed over.
std::optional<ToolError> check_argument_types(std::string_view tool, const Json& schema, const Json& arguments) {
  if (!schema.is_object() || !arguments.is_object()) return std::nullopt;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object() || properties->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, value] : arguments.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.rfind('_', 0) == 0) continue;
    auto property = properties->find(name);
    if (property == properties->end() || has_composition(*property)) continue;
    auto types = schema_type_names(*property);
    if (!types) continue;
    std::optional<std::string> items = items_type(*property);
    const Json& value = arguments[name];
    auto matches_any = [&](const Json& v) {
      return std::any_of(types->begin(), types->end(), [&](const std::string& t) { return matches(v, t); });
    };
    std::string mismatch;
    // Separates a wrong value from a wrong element inside a proper list; only the former can earn
    // the one-element-list note.
    bool value_itself = false;
    if (!matches_any(value)) {
      std::string found = json_type_name(value);
      mismatch = ", not " + std::string(article(found)) + " " + found;
      value_itself = true;
    } else if (value.is_array() && !value.empty() && items) {
      // Stops at the first bad element and gives its zero-based index: [1, "x"] where integers are
      // wanted yields "; element 1 is a string".
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (matches(value[i], *items)) continue;
        std::string found = json_type_name(value[i]);
        mismatch = "; element " + std::to_string(i) + " is " + article(found) + " " + found;
        break;
      }
    }
    if (mismatch.empty()) continue;
    std::string found = json_type_name(value);
    // The note helps a client that sent "a" where ["a"] was wanted. Null is left out because it is
    // no value to wrap in a list.
    bool note = value_itself && std::find(types->begin(), types->end(), "array") != types->end() &&
                found != "array" && found != "null";
    std::string hint = "`" + std::string(tool) + "`'s `" + name + "` takes " + describe_expected_type(*types, items) +
                       mismatch + "." + example_part(name, *types, items) +
                       (note ? std::string(SINGLE_VALUE_NOTE) : std::string()) +
                       " A mistyped argument is REJECTED, never coerced or ignored: an argument that did not take "
                       "effect would have returned the UNFILTERED answer, which looks exactly like a filtered one.";
    return refusal("invalid_argument_type", name, {}, std::move(hint));
  }
  return std::nullopt;
}

// Edits the arguments in place, and only string values of parameters marked `trimmed`; anything
// else is untouched.
void normalise_arguments(const ToolDefinition& tool, Json& arguments) {
  if (!arguments.is_object()) return;
  for (const Param& param : tool.params) {
    if (!param.trimmed) continue;
    auto value = arguments.find(param.name);
    if (value == arguments.end() || !value->is_string()) continue;
    const std::string& text = value->get_ref<const std::string&>();
    const std::string_view trimmed = platform::trim_unicode_whitespace(text);
    // Trimming can only shorten, so equal sizes mean no change. `trimmed` may view the text held
    // by `*value`, so a full copy is made before the assignment replaces it.
    if (trimmed.size() != text.size()) *value = std::string(trimmed);
  }
}

}  // namespace vossik::mcp_server
