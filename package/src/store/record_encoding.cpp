/*
 * Builds TOML text for the store's records and helps with reading them back. The adders append
 * fields to an ordered list, with values already rendered except for nested records, and render
 * walks that list recursively. A number too big for TOML only sets a flag, which render checks
 * before it writes anything.
 */
#include <fmt/format.h>

#include <limits>

#include "store/record_encoding_internal.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::package::store_records {


void TomlRecord::string(std::string_view key, std::string_view text) {
  fields_.push_back(Field{std::string(key), toml_basic_string(text)});
}

void TomlRecord::opt_string(std::string_view key, const std::optional<std::string>& text) {
  if (text) string(key, *text);
}

void TomlRecord::boolean(std::string_view key, bool value) {
  fields_.push_back(Field{std::string(key), std::string(value ? "true" : "false")});
}

void TomlRecord::u32(std::string_view key, std::uint32_t value) {
  fields_.push_back(Field{std::string(key), std::to_string(value)});
}

void TomlRecord::u64(std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit: 9223372036854775807 passes, one more sets the flag. The field
  // is added either way, and the failure shows up in render.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    out_of_range_ = true;
  fields_.push_back(Field{std::string(key), std::to_string(value)});
}

void TomlRecord::string_seq(std::string_view key, const std::vector<std::string>& texts) {
  std::string line;
  // None or one text stays on a single line, as [] or ["a"]. Two or more get a line each with a
  // trailing comma, which TOML allows in arrays.
  if (texts.size() < 2) {
    line = "[";
    if (!texts.empty()) line += toml_basic_string(texts.front());
    line += "]";
  } else {
    line = "[\n";
    for (const auto& text : texts) line += "    " + toml_basic_string(text) + ",\n";
    line += "]";
  }
  fields_.push_back(Field{std::string(key), std::move(line)});
}

void TomlRecord::records(std::string_view key, std::vector<TomlRecord> entries) {
  // render looks only at its own record's flag, so an overflow in a nested record has to be
  // carried up here.
  for (const auto& entry : entries)
    if (entry.out_of_range_) out_of_range_ = true;
  fields_.push_back(Field{std::string(key), std::move(entries)});
}

// Two passes are needed: after a [[...]] header, plain key lines belong to that section, so this
// table's own values must come first. A list b inside an entry of list a becomes [[a.b]].
void TomlRecord::render_into(const std::string& path, std::string& out) const {
  for (const auto& field : fields_) {
    if (const auto* line = std::get_if<std::string>(&field.value)) {
      out += field.key + " = " + *line + "\n";
    } else if (std::get<std::vector<TomlRecord>>(field.value).empty()) {
      out += field.key + " = []\n";
    }
  }
  for (const auto& field : fields_) {
    const auto* entries = std::get_if<std::vector<TomlRecord>>(&field.value);
    if (entries == nullptr || entries->empty()) continue;
    const std::string child = path.empty() ? field.key : path + "." + field.key;
    for (const auto& entry : *entries) {
      out += "\n[[" + child + "]]\n";
      entry.render_into(child, out);
    }
  }
}

Result<std::string, EncodeError> TomlRecord::render() const {
  if (out_of_range_) return EncodeError{"out-of-range value for u64 type"};
  std::string out;
  render_into("", out);
  return out;
}

Result<std::string> read_record_file(const std::filesystem::path& path, std::uint64_t cap) {
  return platform::read_regular_file_capped(path, cap);
}

std::string reader_message(const ReadError& error) {
  if (!error.span || error.span->begin.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.span->begin.line,
                     error.span->begin.column);
}

}  // namespace vossik::package::store_records
