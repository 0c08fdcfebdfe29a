/*
 * Turns the text of an expectation file into an Expectation, or into the first refusal met. The
 * text passes the size and depth limits, the TOML parser, the record reader and the format number,
 * in that order. Checker then tests the values that the reader takes as plain strings. Grading
 * unwraps positions and parents without testing them again, so a check loosened here can break it
 * there.
 */
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "expectation/expectation_internal.hpp"
#include "vossik/abi/record.hpp"
#include "vossik/package/manifest.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::package {
namespace {

using abi::LineCol;
using abi::ReasonCode;
using abi::Refusal;

// These are the words `grade_decoy` looks for. A kind added only here would be accepted and then
// watch nothing.
constexpr std::array<std::string_view, 3> kDecoyKinds = {"symbol", "ref", "import"};

bool is_role_name(std::string_view name) {
  return std::any_of(abi::ROLE_NAMES.begin(), abi::ROLE_NAMES.end(),
                     [&](const abi::RoleName& r) { return r.name == name; });
}

bool is_ref_kind(std::string_view kind) {
  return std::any_of(abi::REF_KINDS.begin(), abi::REF_KINDS.end(),
                     [&](const abi::RefKind& r) { return r.name == kind; });
}

// An optional "+", then decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // `std::from_chars` takes no leading plus, so one is removed first: `+7` reads as 7, while `+`
  // and `++7` fail the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Used for messages only: segments `os` and `path` read as `os::path`.
std::string join_module(const std::vector<std::string>& segments) {
  return fmt::format("{}", fmt::join(segments, "::"));
}

// The value checks of one table, in the order of its records; the first
// failing message, or none.
class Checker {
 public:
  // Keeps a view, so the label must outlive the checker.
  explicit Checker(std::string_view label) : label_(label) {}

  // The kind and the empty name are tested first, so the later messages can name the symbol.
  std::optional<Refusal> symbol(const ExpectSymbol& s) const {
    if (!abi::in_table(abi::SYMBOL_KINDS, s.kind)) return fail(fmt::format("symbol kind `{}`", s.kind));
    if (s.visibility && !abi::in_table(abi::VISIBILITIES, *s.visibility))
      return fail(fmt::format("visibility `{}`", *s.visibility));
    if (s.name.empty()) return fail("a symbol with an empty name");
    if (auto error = position_error(s.at)) return fail(fmt::format("symbol `{}` at: {}", s.name, *error));
    if (s.decl) {
      // Splits at the first dash. In `3:1-5:2-6:1` the second part is `5:2-6:1`, whose column is
      // not a number, so a third position is refused.
      const std::size_t dash = s.decl->find('-');
      if (dash == std::string::npos)
        return fail(fmt::format("symbol `{}` decl: expected `line:col-line:col`", s.name));
      for (auto part : {std::string_view(*s.decl).substr(0, dash), std::string_view(*s.decl).substr(dash + 1)})
        if (auto error = position_error(part)) return fail(fmt::format("symbol `{}` decl: {}", s.name, *error));
    }
    if (s.parent) {
      auto parent = parse_parent_ref(*s.parent);
      if (!parent.ok()) return fail(fmt::format("symbol `{}` parent: {}", s.name, parent.error()));
    }
    // A `no_` flag written as false is the same as no flag; only true conflicts with a value.
    // Grading depends on this, since both together would demand two different texts for one
    // attribute.
    if (s.parent && s.no_parent) return both(s.name, "parent");
    if (s.signature && s.no_signature) return both(s.name, "signature");
    if (s.doc && s.no_doc) return both(s.name, "doc");
    return std::nullopt;
  }

  std::optional<Refusal> ref(const ExpectRef& r) const {
    if (!is_ref_kind(r.kind)) return fail(fmt::format("ref kind `{}`", r.kind));
    if (r.name.empty()) return fail("a ref with an empty name");
    if (auto error = position_error(r.at)) return fail(fmt::format("ref `{}` at: {}", r.name, *error));
    // An empty list passes; grading reads it as a demand for no roles.
    if (r.roles)
      for (const auto& role : *r.roles)
        if (!is_role_name(role)) return fail(fmt::format("role `{}`", role));
    if (r.qualifier && r.no_qualifier) return both(r.name, "qualifier");
    if (r.receiver && r.no_receiver) return both(r.name, "receiver");
    // Comparing the optional with true or false means that a ref which leaves `qualified` unstated
    // breaks neither of these two rules.
    if (r.qualified == true && r.receiver)
      return fail(fmt::format("ref `{}` asserts a receiver on a qualified ref; "
                              "`fact.qualifier_contradiction` makes that undecodable",
                              r.name));
    if (r.qualified == false && r.qualifier)
      return fail(fmt::format("ref `{}` asserts a qualifier on an unqualified ref; "
                              "`fact.qualifier_contradiction` makes that undecodable",
                              r.name));
    return std::nullopt;
  }

  std::optional<Refusal> import(const ExpectImport& i) const {
    if (i.module.empty()) return fail("an import with no module segments");
    // Joined only after the empty test, so that the messages below have a module to name.
    const std::string module = join_module(i.module);
    if (auto error = position_error(i.at)) return fail(fmt::format("import `{}` at: {}", module, *error));
    if (i.alias && i.no_alias) return both(module, "alias");
    return std::nullopt;
  }

  std::optional<Refusal> diagnostic(const ExpectDiagnostic& d) const {
    // The code becomes the row key in grading, so a misspelt one is refused here instead of
    // showing up later as a diagnostic that was not emitted.
    if (!abi::in_table(abi::EXTRACT_DIAGNOSTICS, d.code))
      return fail(fmt::format("diagnostic code `{}`", d.code));
    if (d.at)
      if (auto error = position_error(*d.at)) return fail(fmt::format("diagnostic `{}` at: {}", d.code, *error));
    // The key is `at`, the text says `span`.
    if (d.at && d.no_span) return both(d.code, "span");
    return std::nullopt;
  }

  std::optional<Refusal> decoy(const Decoy& d) const {
    if (d.name.empty()) return fail("a decoy with an empty name");
    // Trimming first means a reason made of spaces counts as none. The reason is printed in the
    // mismatch when the decoy is hit.
    if (platform::trim_ascii_space(d.why).empty())
      return fail(fmt::format("decoy `{}` states no reason; a negative assertion nobody can review is not one",
                              d.name));
    // Leaving `kinds` out means all three tables, so an empty list must not pass for the same
    // thing.
    if (d.kinds) {
      for (const auto& kind : *d.kinds)
        if (!abi::in_table(kDecoyKinds, kind)) return fail(fmt::format("decoy kind `{}`", kind));
      if (d.kinds->empty())
        return fail(fmt::format("decoy `{}` names no fact table, so it forbids nothing", d.name));
    }
    return std::nullopt;
  }

 private:
  // Turns the result round: a valid position gives nothing, a bad one gives the parser's message.
  static std::optional<std::string> position_error(std::string_view text) {
    auto position = parse_line_col(text);
    if (position.ok()) return std::nullopt;
    return std::move(position).error();
  }

  Refusal fail(std::string_view message) const { return labelled_invalid_value(label_, message); }

  Refusal both(std::string_view name, std::string_view key) const {
    return fail(fmt::format("`{}` declares both `{}` and `no_{}`", name, key, key));
  }

  std::string_view label_;
};

// Stops at the first refusal, so a file with several bad records reports the earliest one in the
// table.
template <class Record, class Check>
std::optional<Refusal> check_each(const std::vector<Record>& records, Check check) {
  for (const auto& record : records)
    if (auto refusal = check(record)) return refusal;
  return std::nullopt;
}

}  // namespace

Refusal labelled_invalid_value(std::string_view label, std::string_view message) {
  return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {}, fmt::format("{}: {}", label, message)};
}

abi::RefusalOr<LineCol, std::string> parse_line_col(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string("expected `line:col`");
  const auto line = parse_u32(platform::trim_ascii_space(text.substr(0, colon)));
  if (!line) return std::string("line is not a number");
  const auto column = parse_u32(platform::trim_ascii_space(text.substr(colon + 1)));
  if (!column) return std::string("col is not a number");
  if (*line == 0 || *column == 0) return std::string("line and col are 1-based");
  return LineCol{*line, *column};
}

// The first `@` ends the name. `Foo` gives a name without a position, `Foo@3:7` gives both, and
// `@3:7` and `Foo@` are refused.
abi::RefusalOr<ParentRef, std::string> parse_parent_ref(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    if (text.empty()) return std::string("empty parent name");
    return ParentRef{std::string(text), std::nullopt};
  }
  if (at == 0) return std::string("empty parent name");
  auto position = parse_line_col(text.substr(at + 1));
  if (!position.ok()) return std::move(position).error();
  return ParentRef{std::string(text.substr(0, at)), *position};
}

abi::RefusalOr<Expectation> parse_expectation(std::string_view text, std::string_view label) {
  // The size and depth limits come before the parser, so a text over either one is never handed to
  // it.
  if (text.size() > MAX_MANIFEST_BYTES)
    return Refusal{ReasonCode::kPackageTooLarge, "MAX_MANIFEST_BYTES", MAX_MANIFEST_BYTES, text.size(),
                   std::string(label)};
  const std::uint64_t depth = estimate_toml_depth(text);
  if (depth > MAX_MANIFEST_DEPTH)
    return Refusal{ReasonCode::kManifestMalformed, "MAX_MANIFEST_DEPTH", MAX_MANIFEST_DEPTH, depth,
                   std::string(label)};
  // The document is kept in a local because the reader below works on its root table. Errors from
  // both steps are turned into refusals that carry the label.
  auto document = TomlDocument::parse(text);
  if (!document.ok()) return package_error_with_name(reader_error_refusal(document.error().message), label);
  auto read = read_expectation_table(document.value().root());
  if (!read.ok()) return package_error_with_name(reader_error_refusal(read.error().message), label);
  Expectation e = std::move(read).value();

  // Compared only after the whole table has been read, so a file the reader cannot read is refused
  // for that, whatever its format number.
  if (e.expect_format != EXPECT_FORMAT)
    return Refusal{ReasonCode::kPackageFormatUnsupported, "EXPECT_FORMAT", EXPECT_FORMAT, e.expect_format,
                   std::string(label)};
  const Checker checker(label);
  // A missing table is skipped. The tables are checked in a fixed order, so a bad symbol is
  // reported before a bad ref wherever they stand in the file.
  if (e.symbols)
    if (auto r = check_each(*e.symbols, [&](const auto& s) { return checker.symbol(s); })) return std::move(*r);
  if (e.refs)
    if (auto r = check_each(*e.refs, [&](const auto& x) { return checker.ref(x); })) return std::move(*r);
  if (e.imports)
    if (auto r = check_each(*e.imports, [&](const auto& i) { return checker.import(i); })) return std::move(*r);
  if (e.diagnostics)
    if (auto r = check_each(*e.diagnostics, [&](const auto& d) { return checker.diagnostic(d); }))
      return std::move(*r);
  if (auto r = check_each(e.absent, [&](const auto& d) { return checker.decoy(d); })) return std::move(*r);
  // Presence is what counts: an empty `symbols` list is enough, since it asserts that the
  // malformed input yields no symbols.
  if (e.malformed_source && !e.symbols && !e.diagnostics)
    return labelled_invalid_value(label,
                                  "`malformed_source` is declared but neither `symbols` nor `diagnostics` "
                                  "is present, so nothing about the malformed input is graded");
  return e;
}

}  // namespace vossik::package
