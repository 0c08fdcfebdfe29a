// A record's wire form as a JSON value, from its field table
// (`wire_fields.hpp`): what the daemon answers with where a reply is
// rewritten or added to after it was built, and what the MCP server's JSON
// blocks carry of a record they pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/wire_fields.hpp"

namespace vossik::daemon {

// The writer `write_wire` drives to build a value: members are appended in
// the order written (a record never writes a member twice), with room
// reserved for the members and elements the walk announces.
class WireJsonWriter {
 public:
  void begin_object(std::size_t members = 0);
  void end_object() { open_.pop_back(); }
  void begin_array(std::size_t elements = 0);
  void end_array() { open_.pop_back(); }
  // `name` is read when the member's value comes, so it must last until then.
  void key(std::string_view name) { key_ = name; }
  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // NaN and infinities become null.
  void number(double value);
  void json(const nlohmann::ordered_json& value);

  nlohmann::ordered_json finish() { return std::move(root_); }

 private:
  nlohmann::ordered_json& add(nlohmann::ordered_json value);

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;
  std::string_view key_;
};

template <class T>
nlohmann::ordered_json wire_json(const T& value) {
  WireJsonWriter w;
  write_wire(w, value);
  return w.finish();
}

}  // namespace vossik::daemon
