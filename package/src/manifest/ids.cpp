/*
 * Parses and compares the identifiers used in manifests: package ids, language ids and versions. A
 * package id is dotted, a language name is a single word, and the two joined by a slash form a
 * qualified language id. The parsers return the accepted text unchanged or a refusal that carries
 * the offending text, while qualify_language_id checks just the joined length and relies on
 * callers to validate the parts. Versions are kept as digit strings, so comparing them needs no
 * integer conversion and cannot overflow.
 */
#include "vossik/package/ids.hpp"

#include <algorithm>

namespace vossik::package {
namespace {

using abi::ReasonCode;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Refusal invalid_value(std::string_view witness) {
  return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {}, std::string(witness)};
}

// A piece starts with a lowercase letter and continues with lowercase letters, digits or hyphens,
// so my-tool2 passes and 2tool does not.
bool is_id_piece(std::string_view piece) {
  if (piece.empty() || !is_lower(piece.front())) return false;
  return std::all_of(piece.begin() + 1, piece.end(),
                     [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Gives at least one piece and keeps empty ones: a..b yields a, an empty piece and b. The views
// point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    // When no separator is left, at is npos and the length becomes huge; substr shortens it to the
    // rest of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

bool is_builtin_language(std::string_view text) {
  return std::find(std::begin(BUILTIN_LANGUAGES), std::end(BUILTIN_LANGUAGES), text) !=
         std::end(BUILTIN_LANGUAGES);
}

RefusalOr<std::string> parse_package_id(std::string_view text) {
  if (text.size() > MAX_PACKAGE_ID_BYTES)
    return Refusal{ReasonCode::kPackageTooLarge, "MAX_PACKAGE_ID_BYTES", MAX_PACKAGE_ID_BYTES,
                   text.size(), std::string(text)};
  const auto pieces = split(text, '.');
  // Two pieces are the minimum, so demo is refused and demo.tools is accepted. Leading, trailing
  // or doubled dots produce an empty piece, which is_id_piece rejects.
  if (pieces.size() < 2 || !std::all_of(pieces.begin(), pieces.end(), is_id_piece))
    return invalid_value(text);
  return std::string(text);
}

// Language names allow an underscore where package id pieces allow a hyphen, and dots are refused.
RefusalOr<std::string> parse_lower_identifier(std::string_view text) {
  if (text.empty() || !is_lower(text.front()) ||
      !std::all_of(text.begin() + 1, text.end(),
                   [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }))
    return invalid_value(text);
  return std::string(text);
}

RefusalOr<std::string> qualify_language_id(std::string_view package_id, std::string_view identifier) {
  std::string id = std::string(package_id) + "/" + std::string(identifier);
  // The limit covers the package id, the slash and the name together, so two parts that are valid
  // alone can still be refused.
  if (id.size() > MAX_LANGUAGE_ID_BYTES)
    return Refusal{ReasonCode::kPackageTooLarge, "MAX_LANGUAGE_ID_BYTES", MAX_LANGUAGE_ID_BYTES,
                   id.size(), id};
  return id;
}

RefusalOr<std::vector<std::string>> qualified_language_ids(const Manifest& manifest) {
  auto package_id = parse_package_id(manifest.package.id);
  if (!package_id.ok()) return std::move(package_id).error();
  std::vector<std::string> ids;
  for (const auto& language : manifest.languages) {
    auto name = parse_lower_identifier(language.id);
    if (!name.ok()) return std::move(name).error();
    auto id = qualify_language_id(*package_id, *name);
    if (!id.ok()) return std::move(id).error();
    ids.push_back(std::move(id).value());
  }
  return ids;
}

RefusalOr<std::string> parse_language_ref(std::string_view text) {
  // Builtin names come first because they have no slash and would otherwise be refused as reserved
  // below.
  if (is_builtin_language(text)) return std::string(text);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return Refusal{ReasonCode::kManifestLanguageReserved, {}, {}, {}, std::string(text)};
  const std::string_view package = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  // A second slash gets a refusal that shows the whole reference, whereas the parsers below report
  // just the part they were given.
  if (name.find('/') != std::string_view::npos) return invalid_value(text);
  auto package_id = parse_package_id(package);
  if (!package_id.ok()) return std::move(package_id).error();
  auto identifier = parse_lower_identifier(name);
  if (!identifier.ok()) return std::move(identifier).error();
  return qualify_language_id(*package_id, *identifier);
}

std::optional<Version> parse_version(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; }))
    return std::nullopt;
  // Build metadata is dropped before the dash is searched for, because it may contain dashes
  // itself: 1.0.0+a-b has no pre-release part. Versions that differ only after the plus therefore
  // compare equal.
  text = text.substr(0, text.find('+'));
  const std::size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
    // A single 0 is a valid part, but 01 is not.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
  }
  Version version{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), {}};
  if (dash != std::string_view::npos) {
    // Only the first dash separates, so 1.0.0-rc-1.2 has the pre-release ids rc-1 and 2, of which
    // the second is numeric.
    for (auto id : split(text.substr(dash + 1), '.')) {
      const bool numeric = !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
      version.pre.push_back(PreReleaseId{numeric, std::string(id)});
    }
  }
  return version;
}

// Compares numbers of any length as text. Once leading zeros are gone, the longer text is the
// larger number: 007 becomes 7, which is shorter than 10 and so smaller. Equal lengths compare
// digit by digit.
int compare_digit_texts(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int compare_versions(const Version& a, const Version& b) {
  if (int c = compare_digit_texts(a.major, b.major)) return c;
  if (int c = compare_digit_texts(a.minor, b.minor)) return c;
  if (int c = compare_digit_texts(a.patch, b.patch)) return c;
  // With equal core numbers, a version that has a pre-release part ranks below the one without, so
  // 1.0.0-rc comes before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  const std::size_t shared = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const PreReleaseId& x = a.pre[i];
    const PreReleaseId& y = b.pre[i];
    int c = 0;
    if (x.numeric && y.numeric) {
      c = compare_digit_texts(x.text, y.text);
    } else if (x.numeric != y.numeric) {
      // Numeric ids rank below textual ones; two numeric ids compare by value, so rc.2 comes
      // before rc.10.
      c = x.numeric ? -1 : 1;
    } else {
      c = sign(x.text.compare(y.text));
    }
    if (c != 0) return c;
  }
  // When all shared ids are equal, the shorter list ranks lower: 1.0.0-rc comes before 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace vossik::package
