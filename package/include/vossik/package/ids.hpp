// Package ids (org.example.kotlin), lower-case identifiers (a language's
// local name, a grammar's exported name), language ids ("<package id>/<name>",
// the form in which a package language travels and is stored), language
// references (a language id or a built-in language's bare id), and version
// texts with their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {

using abi::Refusal;
using abi::RefusalOr;

inline constexpr std::uint64_t MAX_PACKAGE_ID_BYTES = 64;
inline constexpr std::uint64_t MAX_LANGUAGE_ID_BYTES = 96;

// The languages compiled into the programs, compared byte for byte.
inline constexpr std::string_view BUILTIN_LANGUAGES[] = {
    "rust", "python", "typescript", "javascript", "csharp", "php", "ruby"};

bool is_builtin_language(std::string_view text);

// At most 64 bytes; two or more "."-separated pieces, each a lower-case
// letter followed by lower-case letters, digits or "-".
RefusalOr<std::string> parse_package_id(std::string_view text);

// A lower-case letter followed by lower-case letters, digits or "_".
RefusalOr<std::string> parse_lower_identifier(std::string_view text);

// "<package id>/<identifier>", at most 96 bytes.
RefusalOr<std::string> qualify_language_id(std::string_view package_id, std::string_view identifier);

// The language ids of the manifest's languages, in declaration order.
RefusalOr<std::vector<std::string>> qualified_language_ids(const Manifest& manifest);

// A built-in language id as is, or a language id (bare names other than the
// built-in ones are reserved for them).
RefusalOr<std::string> parse_language_ref(std::string_view text);

struct PreReleaseId {
  bool numeric = false;
  std::string text;
};

// Semantic version parts held as their digit texts, so no length overflows.
struct Version {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<PreReleaseId> pre;
};

// Printable ASCII without spaces; build metadata (after the first "+") is
// dropped; core of exactly three digit texts without leading zeros; the
// pre-release part (after the first "-") split at "." with no further rule.
std::optional<Version> parse_version(std::string_view text);

// Semantic Versioning 2.0.0 precedence: -1, 0 or 1.
int compare_versions(const Version& a, const Version& b);

// Compares two digit texts as non-negative integers of any size.
int compare_digit_texts(std::string_view a, std::string_view b);

}  // namespace vossik::package
