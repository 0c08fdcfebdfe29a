/*
 * Cuts signatures, file paths, qualifiers and module names into the plain names that the resolver
 * compares. The functions share no state. module_segment_form and add_module_segments make the
 * same cut, one as SQL text and one in memory, both driven by kModuleSegmentSeparators, so a
 * change to one has to be made in the other. The views that directory_module_name and first_stems
 * return point into the path they were given.
 */
#include "resolve/keys/text_functions_internal.hpp"

#include <array>

#include "vossik/platform/ascii.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr int kMaxUnwraps = 6;

bool is_wrapper(std::string_view name) {
  return name == "Rc" || name == "Box" || name == "Arc" || name == "Result" || name == "Option";
}

}  // namespace

bool signature_returns_type(std::string_view signature, std::string_view type) {
  const auto arrow = signature.find("->");
  if (arrow == std::string_view::npos) return false;
  std::string_view r = signature.substr(arrow + 2);
  // The where clause and the body are cut away first, because the unwrapping below relies on the
  // closing '>' being the last character.
  if (auto w = r.find(" where"); w != std::string_view::npos) r = r.substr(0, w);
  if (auto b = r.find('{'); b != std::string_view::npos) r = r.substr(0, b);
  r = platform::trim_ascii_space(r);
  for (int i = 0; i < kMaxUnwraps; ++i) {
    const auto lt = r.find('<');
    std::string_view head = r.substr(0, lt == std::string_view::npos ? r.size() : lt);
    // Only the text before the first '<' is searched, so "std::rc::Rc<a::Node>" gives the head
    // "Rc" and the path inside the brackets is left for the next pass.
    if (auto colons = head.rfind("::"); colons != std::string_view::npos) head = head.substr(colons + 2);
    head = platform::trim_ascii_space(head);
    if (head == "Self" || head == type) return true;
    if (!is_wrapper(head) || r.empty() || r.back() != '>' || lt == std::string_view::npos) return false;
    std::string_view inner = r.substr(lt + 1, r.size() - lt - 2);
    // Only the first argument counts: "Result<Node, Error>" goes on with "Node". A cut inside
    // nested brackets leaves text such as "HashMap<K", whose head still reads "HashMap".
    if (auto comma = inner.find(','); comma != std::string_view::npos) inner = inner.substr(0, comma);
    r = platform::trim_ascii_space(inner);
  }
  return false;
}

std::optional<std::string_view> directory_module_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view dir = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  // Splits at the first dot, not the last, so that "index.d.ts" has the stem "index" and the
  // extension "d.ts" found in the list.
  const auto dot = file.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = file.substr(0, dot);
  const std::string_view ext = file.substr(dot + 1);
  static constexpr std::array<std::string_view, 9> kIndexExts = {"js", "ts", "jsx", "mjs", "cjs",
                                                                "tsx", "mts", "cts", "d.ts"};
  bool stands_for_dir = false;
  if (stem == "mod") stands_for_dir = ext == "rs";
  else if (stem == "__init__") stands_for_dir = ext == "py" || ext == "pyi";
  else if (stem == "index")
    for (auto e : kIndexExts) stands_for_dir = stands_for_dir || ext == e;
  if (!stands_for_dir) return std::nullopt;
  std::string_view last = dir;
  if (auto s = dir.rfind('/'); s != std::string_view::npos) last = dir.substr(s + 1);
  // A folder name with a dot would not be a single segment of a dotted key, and the other three
  // characters are GLOB metacharacters, so such folders give no module name.
  if (last.empty() || last.find_first_of("*.?[") != std::string_view::npos) return std::nullopt;
  return last;
}

std::optional<std::string> qualified_fqn_key(std::string_view qualifier, std::string_view name) {
  std::string_view q = platform::trim_ascii_space(qualifier);
  if (q.size() > 7 && q.substr(0, 8) == "global::") q.remove_prefix(8);
  std::string out;
  out.reserve(q.size() + name.size() + 1);
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == ':' && i + 1 < q.size() && q[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else if (q[i] == '/' || q[i] == '\\') {
      out.push_back('.');
    } else {
      out.push_back(q[i]);
    }
  }
  // Outer dots come from leading or trailing separators: "\App\Models" turns into ".App.Models",
  // and with the name "User" the key is "App.Models.User". A qualifier with nothing but separators
  // gives no key.
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos || name.empty()) return std::nullopt;
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  out.push_back('.');
  out.append(name);
  return out;
}

std::vector<std::string_view> first_stems(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    const std::string_view stem = piece.substr(0, piece.find('.'));
    // The search starts at the second character, so ".env" gives nothing; ".a.b" passes that test
    // but has an empty stem and is dropped too.
    if (piece.find('.', 1) != std::string_view::npos && !stem.empty()) out.push_back(stem);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (const auto dir = directory_module_name(path)) out.push_back(*dir);
  return out;
}

std::string module_segment_form(std::string_view column) {
  std::string inner(column);
  // No separator holds a quote, and SQLite reads no escape in a literal.
  for (const std::string_view sep : kModuleSegmentSeparators)
    inner = "REPLACE(" + inner + ", '" + std::string(sep) + "', '.')";
  return "('.' || " + inner + " || '.')";
}

void add_module_segments(std::string_view module, std::set<std::string>& out) {
  std::string dotted(module);
  for (const std::string_view sep : kModuleSegmentSeparators) {
    // Resumes after the dot just written, which is never a separator itself.
    for (std::size_t at = dotted.find(sep); at != std::string::npos; at = dotted.find(sep, at + 1))
      dotted.replace(at, sep.size(), ".");
  }
  std::size_t start = 0;
  for (std::size_t dot = dotted.find('.');; dot = dotted.find('.', start)) {
    const std::size_t end = dot == std::string::npos ? dotted.size() : dot;
    // Neighbouring separators leave empty pieces, which are skipped: "a::{b, c}" becomes
    // "a..b..c." and adds "a", "b" and "c".
    if (end > start) out.emplace(dotted.substr(start, end - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

}  // namespace vossik::indexer::resolve
