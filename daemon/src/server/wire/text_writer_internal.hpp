// Writes one record's JSON object straight into the reply text, member by
// member, with the same members and bytes the JSON tree of `ObjectWriter`
// serialises to: the short reads answer many calls a second, and building a
// tree only to serialise it at once cost them more than the query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::daemon::wire {

class TextObjectWriter {
 public:
  explicit TextObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  TextObjectWriter& put_text(std::string_view key, std::string_view value);
  TextObjectWriter& put_opt_text(std::string_view key, const std::optional<std::string>& value);
  TextObjectWriter& put_u32(std::string_view key, std::uint32_t value) { return put_u64(key, value); }
  TextObjectWriter& put_u64(std::string_view key, std::uint64_t value);
  TextObjectWriter& put_i64(std::string_view key, std::int64_t value);
  TextObjectWriter& put_opt_i64(std::string_view key, const std::optional<std::int64_t>& value);
  TextObjectWriter& put_bool(std::string_view key, bool value);
  // Writes the member's key: its value is appended to the returned text next.
  std::string& member(std::string_view key);

  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

// `[item, ...]`, each item written by `append`.
template <class Items, class F>
void append_list(std::string& out, const Items& items, F&& append) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    append(out, item);
  }
  out += ']';
}

}  // namespace vossik::daemon::wire
