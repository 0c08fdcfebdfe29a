// Fixture expectation files: a TOML document shipped beside a fixture input
// that states which symbols, references, imports and diagnostics the
// package's extractor must produce for it, and which facts it must not
// produce. The records are read as written; `parse_expectation` then checks
// every value, so grading can read positions and parent references again
// without failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/pos.hpp"
#include "vossik/abi/refusal.hpp"

namespace vossik::package {

inline constexpr std::uint16_t EXPECT_FORMAT = 1;

struct ExpectSymbol {
  std::string kind;
  std::string name;
  std::string at;  // "line:col" where the name starts
  std::optional<std::string> decl;  // "line:col-line:col"
  std::optional<std::string> visibility;
  std::optional<std::string> parent;  // "Name" or "Name@line:col"
  bool no_parent = false;
  std::optional<std::string> signature;
  bool no_signature = false;
  std::optional<std::string> doc;
  bool no_doc = false;
};

struct ExpectRef {
  std::string kind;
  std::string name;
  std::string at;
  std::optional<std::vector<std::string>> roles;
  std::optional<bool> qualified;
  std::optional<std::string> qualifier;
  bool no_qualifier = false;
  std::optional<std::string> receiver;
  bool no_receiver = false;
};

struct ExpectImport {
  std::vector<std::string> module;
  std::string at;
  std::optional<std::string> alias;
  bool no_alias = false;
};

struct ExpectDiagnostic {
  std::string code;
  std::optional<std::string> at;
  bool no_span = false;
};

// A fact that must not be emitted.
struct Decoy {
  std::string name;
  std::string why;
  std::optional<std::vector<std::string>> kinds;  // absent: all three
};

struct Expectation {
  std::uint16_t expect_format = 0;
  // A table that is given, even empty, is graded exhaustively; an absent one
  // is not graded.
  std::optional<std::vector<ExpectSymbol>> symbols;
  std::optional<std::vector<ExpectRef>> refs;
  std::optional<std::vector<ExpectImport>> imports;
  std::optional<std::vector<ExpectDiagnostic>> diagnostics;
  std::vector<Decoy> absent;
  bool malformed_source = false;
};

struct ParentRef {
  std::string name;
  std::optional<abi::LineCol> position;
};

// The expectation text and a label (the entry path of the file) that every
// refusal names.
abi::RefusalOr<Expectation> parse_expectation(std::string_view text, std::string_view label);

// "line:col", both 1-based u32 numbers with optional spaces and "+"; or one
// of "expected `line:col`", "line is not a number", "col is not a number",
// "line and col are 1-based".
abi::RefusalOr<abi::LineCol, std::string> parse_line_col(std::string_view text);

// "Name" or "Name@line:col"; or "empty parent name" or a position message.
abi::RefusalOr<ParentRef, std::string> parse_parent_ref(std::string_view text);

// "manifest.invalid_value" at "{label}: {message}".
abi::Refusal labelled_invalid_value(std::string_view label, std::string_view message);

}  // namespace vossik::package
