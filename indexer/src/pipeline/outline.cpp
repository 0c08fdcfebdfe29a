/*
 * Serialises an extraction's symbols and imports into one byte string and hashes it with xxh3_128,
 * so outputs that agree in the fields written here get the same outline hash.
 */
#include <cstring>

#include "pipeline/tasks_internal.hpp"

namespace vossik::indexer::pipeline {

namespace {

// Lowest byte first whatever the machine's byte order: 258 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" give
// different bytes.
void put_str(std::string& out, std::string_view s) {
  out.push_back('\x01');
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// An absent string is the single byte 00, an empty one 01 followed by four zero bytes.
void put_opt(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out.push_back('\x00');
    return;
  }
  put_str(out, *s);
}

}  // namespace

std::string outline_bytes(const plugins::ExtractOutput& output) {
  std::string out;
  out.reserve(16 + output.symbols.size() * 48 + output.imports.size() * 24);
  put_u32(out, static_cast<std::uint32_t>(output.symbols.size()));
  for (const auto& s : output.symbols) {
    put_str(out, s.name);
    put_str(out, s.kind);
    put_opt(out, s.signature);
    put_str(out, plugins::visibility_word(s.visibility));
    if (!s.parent) {
      out.push_back('\x00');
    } else {
      out.push_back('\x01');
      put_u32(out, static_cast<std::uint32_t>(*s.parent));
    }
  }
  put_u32(out, static_cast<std::uint32_t>(output.imports.size()));
  for (const auto& imp : output.imports) {
    put_str(out, imp.module);
    put_opt(out, imp.alias);
  }
  return out;
}

files::ContentHash outline_hash(const plugins::ExtractOutput& output) {
  return files::xxh3_128(outline_bytes(output));
}

}  // namespace vossik::indexer::pipeline
