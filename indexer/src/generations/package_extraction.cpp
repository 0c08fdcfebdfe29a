// A worker's facts for one file turned into the extraction output the
// built-in extractors produce.
#include <algorithm>

#include "vossik/abi/pos.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::generations {

namespace {

// Marks a reference whose name was derived; it is combined with the worker's own role bits in
// extract_with_package.
inline constexpr std::uint32_t DERIVED_NAME_ROLE = 524288;  // bit 19

// The part after the last '/' or '\', cut before its last '.' unless that
// '.' is its first character; none for a path ending in a separator.
std::optional<std::string_view> file_stem(std::string_view path) {
  // Both separators are searched. `src/a.tar.gz` gives `a.tar`, `.profile` stays whole because its
  // only dot is at position 0, and `src/` gives no stem.
  auto sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name.empty()) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// Text outside the four listed words, the empty string included, becomes File, so the function has
// no failure case.
plugins::Visibility visibility_of(std::string_view text) {
  if (text == "exported") return plugins::Visibility::Exported;
  if (text == "module") return plugins::Visibility::Module;
  if (text == "local") return plugins::Visibility::Local;
  if (text == "unknown") return plugins::Visibility::Unknown;
  return plugins::Visibility::File;
}

// The slice when it is in range, not reversed and valid UTF-8 on its own.
std::optional<std::string> span_text(std::string_view text, const std::optional<abi::ByteSpan>& span) {
  // The reversed check comes before the subtraction below, which would otherwise wrap around, and
  // the upper bound keeps substr in range. A span with equal ends passes and gives an empty
  // string, which differs from no value.
  if (!span || span->end < span->start || span->end > text.size()) return std::nullopt;
  std::string_view slice = text.substr(span->start, span->end - span->start);
  // A span can cut a multi-byte character in half, so the slice is checked by itself even if the
  // whole text is valid.
  if (!platform::is_valid_utf8(slice)) return std::nullopt;
  return std::string(slice);
}

// An attribute line is dropped when another declaration ends or starts
// between it and the symbol's own first line.
void clear_interrupted_attribute_lines(std::vector<plugins::RawSymbol>& symbols) {
  // Two separately sorted lists let each symbol be tested by binary search instead of against each
  // other symbol.
  std::vector<std::uint32_t> starts, ends;
  starts.reserve(symbols.size());
  ends.reserve(symbols.size());
  for (const auto& s : symbols) {
    starts.push_back(s.start_line);
    ends.push_back(s.end_line);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  auto any_in = [](const std::vector<std::uint32_t>& lines, std::uint32_t lo, std::uint32_t hi) {
    auto it = std::lower_bound(lines.begin(), lines.end(), lo);
    return it != lines.end() && *it < hi;
  };
  for (auto& s : symbols) {
    // When the attribute and the symbol share a line, the range is empty and the attribute line
    // stays.
    if (!s.attr_start_line) continue;
    const std::uint32_t a = *s.attr_start_line;
    if (any_in(ends, a, s.start_line) || any_in(starts, a, s.start_line)) s.attr_start_line.reset();
  }
}

}  // namespace

// Converts facts item by item, keeping their order and number. `text` must be the bytes the worker
// extracted from, because the spans are offsets into it and every line and column is computed from
// them.
plugins::ExtractOutput extract_with_package(const abi::DecodedFacts& facts, std::string_view text,
                                            std::string_view path) {
  const abi::AbiLineIndex index = abi::build_abi_line_index(text);
  const auto stem = file_stem(path);
  plugins::ExtractOutput out;
  out.symbols.reserve(facts.symbols.size());
  bool any_attribute = false;
  for (const abi::FactSymbol& f : facts.symbols) {
    plugins::RawSymbol s;
    if (f.parent) s.parent = *f.parent;
    // A symbol that takes its name from the file uses the path's stem; if the path has none, the
    // name in the fact is used.
    s.name = f.file_named && stem ? std::string(*stem) : f.name;
    s.kind = std::string(f.kind);
    s.signature = f.signature;
    s.doc = f.doc;
    // Only the line of the region's start is kept, and the pass after the loop may still drop it.
    if (f.region) {
      s.attr_start_line = abi::offset_to_line_col(index, f.region->start).line;
      any_attribute = true;
    }
    const abi::LineCol start = abi::offset_to_line_col(index, f.span_start);
    const abi::LineCol end = abi::offset_to_line_col(index, f.span_end);
    s.start_line = start.line;
    s.start_col = start.column;
    s.end_line = end.line;
    s.end_col = end.column;
    s.is_extension = false;
    s.visibility = visibility_of(f.visibility);
    out.symbols.push_back(std::move(s));
  }
  // The pass compares each symbol with the others, so it needs the complete list; it is skipped
  // when no symbol has an attribute line.
  if (any_attribute) clear_interrupted_attribute_lines(out.symbols);

  out.refs.reserve(facts.refs.size());
  for (const abi::FactRef& f : facts.refs) {
    plugins::ExtractedRef r;
    r.name = f.name;
    r.kind = std::string(f.kind);
    // The qualifier field serves two purposes. For a qualified reference it holds the explicit
    // relative qualifier, or failing that the text of the qualifier span; for an unqualified one
    // it holds the context text. Readers need `qualified` to tell them apart.
    if (f.qualified) {
      r.qualifier = f.rel_qualifier ? std::optional<std::string>(std::string(*f.rel_qualifier))
                                    : span_text(text, f.qualifier_span);
    } else {
      r.qualifier = span_text(text, f.context_span);
    }
    const abi::LineCol start = abi::offset_to_line_col(index, f.span_start);
    const abi::LineCol end = abi::offset_to_line_col(index, f.span_end);
    r.start_line = start.line;
    r.start_col = start.column;
    r.end_line = end.line;
    r.end_col = end.column;
    // The derived flag is added with a bitwise or, so the role bits sent by the worker are kept.
    r.roles = f.roles | (f.derived_name ? DERIVED_NAME_ROLE : 0);
    r.qualified = f.qualified;
    out.refs.push_back(std::move(r));
  }

  out.imports.reserve(facts.imports.size());
  for (const abi::FactImport& f : facts.imports) {
    plugins::ExtractedImport i;
    // Segments are joined with dots and none at the ends: `a`, `b`, `c` become `a.b.c`, and an
    // empty list leaves the module name empty.
    for (std::size_t k = 0; k < f.segments.size(); ++k) {
      if (k) i.module += '.';
      i.module += f.segments[k];
    }
    i.alias = f.alias;
    i.line = abi::offset_to_line_col(index, f.span_start).line;
    out.imports.push_back(std::move(i));
  }
  return out;
}

// Returns each code once per file, which is what lets measure_package_against_tree count files by
// adding one per code.
std::vector<std::string> diagnostic_codes(const abi::DecodedFacts& facts) {
  std::vector<std::string> codes;
  codes.reserve(facts.diagnostics.size());
  // A code without a name still gets a stable text: code 7 becomes `extract.#7`.
  for (const abi::FactDiagnostic& d : facts.diagnostics)
    codes.push_back(d.name ? std::string(*d.name) : "extract.#" + std::to_string(d.code));
  // Sorting is needed for unique, which removes only neighbouring duplicates. The order is by
  // text, so `extract.#10` comes before `extract.#2`.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

}  // namespace vossik::indexer::generations
