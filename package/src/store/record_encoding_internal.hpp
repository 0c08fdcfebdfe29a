// The store records' TOML: our own emitter (toml++'s formatter sorts keys)
// and the lenient reading of one record file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vossik/package/toml_record.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::package::store_records {

struct EncodeError {
  std::string message;
};

// A table whose keys keep the order they are added in.
class TomlRecord {
 public:
  void string(std::string_view key, std::string_view text);
  void opt_string(std::string_view key, const std::optional<std::string>& text);
  void boolean(std::string_view key, bool value);
  void u32(std::string_view key, std::uint32_t value);
  // A value above the largest TOML integer makes the rendering fail.
  void u64(std::string_view key, std::uint64_t value);
  void string_seq(std::string_view key, const std::vector<std::string>& texts);
  void records(std::string_view key, std::vector<TomlRecord> entries);

  // The document: each table's value lines in declared order, then its
  // non-empty lists of records as `[[path]]` sections, each after an empty
  // line. Fails with "out-of-range value for u64 type".
  Result<std::string, EncodeError> render() const;

 private:
  struct Field;
  void render_into(const std::string& path, std::string& out) const;
  std::vector<Field> fields_;
  bool out_of_range_ = false;
};

struct TomlRecord::Field {
  std::string key;
  // A value line already rendered, or a list of records.
  std::variant<std::string, std::vector<TomlRecord>> value;
};

// A TOML basic string with the escapes it needs.

// Bounded read of a regular file (non-blocking open, so a FIFO cannot hang).
inline constexpr std::uint64_t kRecordFileCap = 1 << 20;
Result<std::string> read_record_file(const std::filesystem::path& path,
                                     std::uint64_t cap = kRecordFileCap);

// "{message} at line L column C" when the error has a place.
std::string reader_message(const ReadError& error);

// Parses `text` (UTF-8, a leading byte-order mark skipped) and reads its root
// table as one record; the error is the reader's one-line message.
template <class R>
Result<R, std::string> decode_record(std::string_view text, const RecordLayout<R>& layout) {
  auto doc = TomlDocument::parse(text);
  if (!doc.ok()) return reader_message(name_duplicate_key_table(std::move(doc).error(), text));
  auto record = read_record_table(doc.value().root(), layout);
  if (!record.ok()) return reader_message(record.error());
  return std::move(record).value();
}

}  // namespace vossik::package::store_records
