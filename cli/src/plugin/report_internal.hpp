// The report form every `vossik plugin` command shares: a lower-case label
// padded to 20 columns (one space after a longer one), then the value; lists
// joined or "(none)"; the closing stability line; paths as printed.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::cli::plugin {

inline constexpr std::string_view ABI_STABILITY_STATEMENT =
    "EXPERIMENTAL: the plugin ABI and the `.qar` package format are experimental and may change "
    "incompatibly in any release. A package is pinned to ONE thing \xE2\x80\x94 the host fact-ABI "
    "major it brackets in `[abi].host_min`/`host_max` \xE2\x80\x94 and to nothing else. NO "
    "compatibility is promised or implied by vossik's semantic version, in either direction: a "
    "patch release may refuse a package a previous patch accepted, and a major release may accept "
    "one unchanged.";

inline constexpr std::size_t LABEL_COLUMNS = 20;

// "{label padded to 20}{value}" without the line feed.
std::string labelled(std::string_view label, std::string_view value);
// The same with a line feed, written to `out`.
void print_labelled(std::ostream& out, std::string_view label, std::string_view value);
// A continuation line: 20 spaces, then the value and a line feed.
void print_continued(std::ostream& out, std::string_view value);

// "abi_stability       {statement}\n".
std::string stability_line();

// The items joined by `separator`, or "(none)" for no item.
std::string join_or_none(const std::vector<std::string>& items, std::string_view separator = ", ");
std::string join(const std::vector<std::string>& items, std::string_view separator);

// A path as every message shows it (Linux paths carry no prefix to strip).
std::string path_display_string(const std::filesystem::path& path);

// Text a package provides (a manifest field, an entry path, the witness of a
// refusal of it) as a terminal is given it: every character outside
// printable ASCII becomes one "?", so a hostile container cannot send escape
// sequences or NULs to whoever reads the report.
std::string shown(std::string_view package_text);
// A refusal's one-line text, shown that way.
std::string shown_refusal(const abi::Refusal& refusal);

// `text` in double quotes, escaped as a TOML string.
std::string quoted_text(std::string_view text);

// The shape of an install identity or key fingerprint: "sha256:" and
// exactly 64 characters 0-9 a-f.
bool is_sha256_identity(std::string_view text);
// "`{text}` is not an install identity; expected `sha256:<64 lowercase hex>`".
Error not_an_install_identity(std::string_view text);

}  // namespace vossik::cli::plugin
