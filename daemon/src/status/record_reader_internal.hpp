// One table-driven reader for every record a client reads from a daemon's
// reply. A record is a table of fields (name, client type, absence rule) in
// declared order; the reader accepts the object form (members by name, any
// order, unknown names skipped) and the array form (members by position),
// and its error texts are the fixed ones callers and users see:
// "invalid type: <found>, expected <what>", "invalid value: …",
// "invalid length <n>, expected …", "missing field `<f>`",
// "duplicate field `<f>`".
//
// Readers consume the value they are given (strings and nested values are
// moved out), so a 16 MiB result is never copied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/platform/error.hpp"

namespace vossik::daemon::status {

using Json = nlohmann::ordered_json;

// What an absent field becomes.
enum class Absence {
  kRequired,    // an error in both forms
  kDefault,     // the record's default (0, empty list, none) in both forms
  kObjectOnly,  // none when the key is absent from an object; the array form must hold its position
};

// How the found value is named in "invalid type" texts.
std::string found_text(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);
Error invalid_value(const Json& v, std::string_view expected);

// Set while a record is read straight from response text: an array longer
// than its record is then refused the way a text reader sees it.
class TextPathScope {
 public:
  TextPathScope();
  ~TextPathScope();
  TextPathScope(const TextPathScope&) = delete;
  TextPathScope& operator=(const TextPathScope&) = delete;
  static bool active();

 private:
  bool previous_;
};

// ---------------------------------------------------------------------------
// Client types. Each has `type` and `static Result<type> read(Json&)`.

struct U64 {
  using type = std::uint64_t;
  static constexpr std::string_view name = "u64";
  static Result<type> read(Json& v);
};
// A machine-size count: the range of u64, its own name in errors.
struct Usize {
  using type = std::uint64_t;
  static constexpr std::string_view name = "usize";
  static Result<type> read(Json& v);
};
struct U32 {
  using type = std::uint32_t;
  static Result<type> read(Json& v);
};
struct I32 {
  using type = std::int32_t;
  static Result<type> read(Json& v);
};
struct I64 {
  using type = std::int64_t;
  static Result<type> read(Json& v);
};
struct F64 {
  using type = double;
  static Result<type> read(Json& v);
};
struct Text {
  using type = std::string;
  static Result<type> read(Json& v);
};
struct Flag {
  using type = bool;
  static Result<type> read(Json& v);
};
// Any JSON value, taken as it is.
struct Raw {
  using type = Json;
  static Result<type> read(Json& v) { return std::move(v); }
};
// A pair of text and count, as a two-element array.
struct TextCount {
  using type = std::pair<std::string, std::uint64_t>;
  static Result<type> read(Json& v);
};

// JSON null gives none; anything else is read as K.
template <class K>
struct Opt {
  using type = std::optional<typename K::type>;
  static Result<type> read(Json& v) {
    if (v.is_null()) return type();
    auto inner = K::read(v);
    if (!inner.ok()) return std::move(inner).error();
    return type(std::move(inner).value());
  }
};

template <class K>
struct List {
  using type = std::vector<typename K::type>;
  static Result<type> read(Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    type out;
    out.reserve(v.size());
    for (Json& element : v) {
      auto item = K::read(element);
      if (!item.ok()) return std::move(item).error();
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

// Text keys, held sorted; a key given twice keeps its later value.
template <class K>
struct Map {
  using type = std::map<std::string, typename K::type>;
  static Result<type> read(Json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    type out;
    for (auto& [key, value] : v.items()) {
      auto item = K::read(value);
      if (!item.ok()) return std::move(item).error();
      out.insert_or_assign(key, std::move(item).value());
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Records

template <class R>
struct FieldSpec {
  std::string_view name;
  Absence absence;
  Status (*read)(Json& value, R& record);
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
};

// The field of record member `M`, read as client type `K`.
template <class K, auto M>
constexpr FieldSpec<typename MemberOf<decltype(M)>::record> field(std::string_view name,
                                                                  Absence absence = Absence::kRequired) {
  using R = typename MemberOf<decltype(M)>::record;
  return {name, absence, [](Json& value, R& record) -> Status {
            auto read = K::read(value);
            if (!read.ok()) return std::move(read).error();
            record.*M = std::move(read).value();
            return {};
          }};
}

// Each record read here specialises this with `name` and `fields`.
template <class R>
struct RecordSpec;

Error invalid_record_length(std::size_t position, std::string_view record, std::size_t field_count);
Error too_many_elements(std::size_t length);

template <class R>
Result<R> read_record(Json& v) {
  constexpr std::string_view name = RecordSpec<R>::name;
  const auto& fields = RecordSpec<R>::fields;
  constexpr std::size_t n = std::size(RecordSpec<R>::fields);
  R record{};
  if (v.is_object()) {
    bool filled[n] = {};
    for (auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (key.size() != fields[i].name.size() || key != fields[i].name) continue;
        if (filled[i]) return Error("duplicate field `" + std::string(fields[i].name) + "`");
        filled[i] = true;
        VOSSIK_TRY(fields[i].read(value, record));
        break;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!filled[i] && fields[i].absence == Absence::kRequired)
        return Error("missing field `" + std::string(fields[i].name) + "`");
    }
    return record;
  }
  if (v.is_array()) {
    const std::size_t length = v.size();
    for (std::size_t i = 0; i < length && i < n; ++i) VOSSIK_TRY(fields[i].read(v[i], record));
    if (length > n) return too_many_elements(length);
    for (std::size_t i = length; i < n; ++i) {
      if (fields[i].absence != Absence::kDefault) return invalid_record_length(i, name, n);
    }
    return record;
  }
  return invalid_type(v, "struct " + std::string(name));
}

template <class R>
struct Rec {
  using type = R;
  static Result<type> read(Json& v) { return read_record<R>(v); }
};

}  // namespace vossik::daemon::status
