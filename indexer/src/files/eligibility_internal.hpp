// How a file is indexed, decided from its path alone (built-in extractor,
// plug-in package, text only, or not at all), and the content checks that go
// with it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/files/eligibility.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/plugins/extract.hpp"

namespace vossik::indexer::files {

inline constexpr std::size_t BINARY_SNIFF_BYTES = 8192;

inline constexpr std::array<std::string_view, 81> BINARY_EXTENSIONS = {
    "exe",  "dll",  "so",    "dylib", "a",    "lib",  "obj",    "o",      "bin",  "pdb",  "ilk",
    "iobj", "ipdb", "zip",   "gz",    "tgz",  "bz2",  "xz",     "tar",    "7z",   "rar",  "jar",
    "war",  "ear",  "nupkg", "vsix",  "snupkg", "png", "jpg",   "jpeg",   "gif",  "ico",  "bmp",
    "webp", "tiff", "tif",   "svg",   "psd",  "ai",   "eps",    "pdf",    "mp3",  "mp4",  "wav",
    "ogg",  "mov",  "avi",   "mkv",   "flac", "webm", "ttf",    "otf",    "woff", "woff2", "eot",
    "doc",  "docx", "xls",   "xlsx",  "ppt",  "pptx", "odt",    "ods",    "odp",  "db",   "sqlite",
    "sqlite3", "mdb", "accdb", "class", "pyc", "pyo", "rmeta",  "rlib",   "wasm", "iso",  "img",
    "dmg",  "pkg",  "deb",   "rpm"};

inline constexpr std::array<std::string_view, 92> TEXT_EXTENSIONS = {
    "xaml",     "axaml",     "csproj",   "vbproj",   "fsproj",     "sln",      "props",
    "targets",  "config",    "resx",     "ruleset",  "nuspec",     "xml",      "xsd",
    "xslt",     "html",      "htm",      "cshtml",   "razor",      "vue",      "svelte",
    "vbhtml",   "haml",      "erb",      "handlebars", "hbs",      "ejs",      "pug",
    "twig",     "liquid",    "css",      "scss",     "sass",       "less",     "stylus",
    "styl",     "json",      "json5",    "jsonc",    "toml",       "yaml",     "yml",
    "ini",      "cfg",       "conf",     "env",      "properties", "tsv",      "csv",
    "sql",      "ddl",       "graphql",  "gql",      "proto",      "md",       "markdown",
    "mdx",      "rst",       "txt",      "text",     "adoc",       "asciidoc", "tex",
    "rtf",      "sh",        "bash",     "zsh",      "fish",       "ps1",      "psm1",
    "psd1",     "bat",       "cmd",      "make",     "mk",         "cmake",    "ninja",
    "bazel",    "bzl",       "dataset",  "datasource", "edmx",     "diagram",  "diagrams",
    "tt",       "t4",        "pubxml",   "settings", "myapp",      "manifest", "appxmanifest",
    "vsixmanifest"};


// The extension: the file name's text after its last '.', unless that '.'
// is its first character. None for no file name, "..", a dot-file or a name
// without '.'; "" for a name ending in '.'. Raw bytes (maybe not UTF-8).
std::optional<std::string> path_extension(const std::filesystem::path& path);

// No extension, a non-UTF-8 one, or one of TEXT_EXTENSIONS (lower-cased) and
// not of BINARY_EXTENSIONS.
bool is_text_only_candidate(const std::filesystem::path& path);

// The language label of a text-only file: the lower-cased extension, or
// "text" when there is none or it is not UTF-8.
std::string file_extension_lower(const std::filesystem::path& path);

// Zero byte among the first BINARY_SNIFF_BYTES bytes, unless the content
// starts with a UTF-16 or UTF-8 byte-order mark.
bool looks_binary(std::string_view bytes);



}  // namespace vossik::indexer::files
