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
//
// Beyond plain records: tuples (`Tuple`), records whose object carries a
// flattened group of further keys (`read_flattened`) and internally tagged
// enumerations (`read_tag` + `read_variant`). Both of the latter set entries
// aside and read them afterwards; an array too long inside such a value is
// refused as "expected <N> elements in sequence".
//
// The records of the replies are read by the field tables declared beside
// their structs (`vossik/daemon/records/wire_fields.hpp`): `RecordSpec`,
// `FlattenedSpec`, `Positional` and `Tagged` are made from them, so the
// reader and the daemon's writer cannot disagree on a name, an order or an
// absence rule.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vossik/daemon/records/wire_fields.hpp"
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

// Set while entries set aside by a flattened group or a tagged enumeration
// are read: an over-long array is then refused in the sequence wording.
class SetAsideScope {
 public:
  SetAsideScope();
  ~SetAsideScope();
  SetAsideScope(const SetAsideScope&) = delete;
  SetAsideScope& operator=(const SetAsideScope&) = delete;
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
struct U8 {
  using type = std::uint8_t;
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

// Room reserved ahead for a list: what one mebibyte holds, whatever length
// the reply claims.
template <class T>
std::size_t reserve_ahead(std::size_t length) {
  constexpr std::size_t cap = (std::size_t{1} << 20) / sizeof(T) + 1;
  return length < cap ? length : cap;
}

template <class K>
struct List {
  using type = std::vector<typename K::type>;
  static Result<type> read(Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    type out;
    out.reserve(reserve_ahead<typename K::type>(v.size()));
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
  std::string_view alias{};  // an older key the field also answers to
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

// The same, also answering to the older key `alias`; meeting both keys is a
// duplicate of the field.
template <class K, auto M>
constexpr FieldSpec<typename MemberOf<decltype(M)>::record> field_alias(std::string_view name, std::string_view alias,
                                                                        Absence absence = Absence::kRequired) {
  auto spec = field<K, M>(name, absence);
  spec.alias = alias;
  return spec;
}

// A record read here: `name` and `fields`. Records with a field table
// (`wire_fields.hpp`) have theirs made from it (below); the others
// specialise it.
template <class R>
struct RecordSpec;

// A record whose absent fields take fixed texts specialises this with
// `initial()`, the record those defaults start from.
template <class R>
struct ReadStart;

Error invalid_record_length(std::size_t position, std::string_view record, std::size_t field_count);
// An array of `length` elements where `expected` were wanted.
Error too_many_elements(std::size_t length, std::size_t expected);

// Reads the entries of object `v` that name one of `fields` into `record`,
// marking them in `filled`; every other entry goes to `rest` when given
// (in order, unread) or is passed over.
template <class R>
Status read_named_entries(Json& v, std::span<const FieldSpec<R>> fields, bool* filled, R& record, Json* rest) {
  for (auto& [key, value] : v.items()) {
    bool named = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name && (fields[i].alias.empty() || key != fields[i].alias)) continue;
      if (filled[i]) return Error("duplicate field `" + std::string(fields[i].name) + "`");
      filled[i] = true;
      named = true;
      VOSSIK_TRY(fields[i].read(value, record));
      break;
    }
    if (!named && rest != nullptr) (*rest)[key] = std::move(value);
  }
  return {};
}

// The first required field not met, in field order.
template <class R>
Status settle_absent(std::span<const FieldSpec<R>> fields, const bool* filled) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!filled[i] && fields[i].absence == Absence::kRequired)
      return Error("missing field `" + std::string(fields[i].name) + "`");
  }
  return {};
}

template <class R>
R initial_record() {
  if constexpr (requires { ReadStart<R>::initial(); }) {
    return ReadStart<R>::initial();
  } else {
    return R{};
  }
}

template <class R>
Result<R> read_record(Json& v) {
  constexpr std::string_view name = RecordSpec<R>::name;
  const auto& fields = RecordSpec<R>::fields;
  constexpr std::size_t n = std::size(RecordSpec<R>::fields);
  R record = initial_record<R>();
  const std::span<const FieldSpec<R>> all(fields);
  if (v.is_object()) {
    bool filled[n] = {};
    VOSSIK_TRY(read_named_entries<R>(v, all, filled, record, nullptr));
    VOSSIK_TRY(settle_absent<R>(all, filled));
    return record;
  }
  if (v.is_array()) {
    const std::size_t length = v.size();
    for (std::size_t i = 0; i < length && i < n; ++i) VOSSIK_TRY(fields[i].read(v[i], record));
    if (length > n) return too_many_elements(length, n);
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

// A record whose object also carries the keys of a flattened group:
// `FlattenedSpec<R>` gives `name`, `fields` (its own) and `group`. Read from
// an object only; the group reads the entries its own fields left over.
template <class R>
struct FlattenedSpec;

template <class R>
Result<R> read_flattened(Json& v) {
  using Spec = FlattenedSpec<R>;
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(Spec::name));
  R record{};
  const std::span<const FieldSpec<R>> own(Spec::fields);
  const std::span<const FieldSpec<R>> group(Spec::group);
  bool own_filled[std::size(Spec::fields)] = {};
  Json rest = Json::object();
  VOSSIK_TRY(read_named_entries<R>(v, own, own_filled, record, &rest));
  VOSSIK_TRY(settle_absent<R>(own, own_filled));
  SetAsideScope set_aside;
  bool group_filled[std::size(Spec::group)] = {};
  VOSSIK_TRY(read_named_entries<R>(rest, group, group_filled, record, nullptr));
  VOSSIK_TRY(settle_absent<R>(group, group_filled));
  return record;
}

template <class R>
struct Flat {
  using type = R;
  static Result<type> read(Json& v) { return read_flattened<R>(v); }
};

// A tuple of N values, read by position from an array of exactly N.
template <class... Ks>
struct Tuple {
  using type = std::tuple<typename Ks::type...>;
  static Result<type> read(Json& v) {
    constexpr std::size_t n = sizeof...(Ks);
    const std::string expected = "a tuple of size " + std::to_string(n);
    if (!v.is_array()) return invalid_type(v, expected);
    type out;
    Status status;
    std::size_t i = 0;
    auto one = [&](auto kind, auto& slot) {
      if (!status.ok()) return;
      if (i >= v.size()) {
        status = Error("invalid length " + std::to_string(v.size()) + ", expected " + expected);
        return;
      }
      auto item = decltype(kind)::read(v[i++]);
      if (!item.ok()) {
        status = std::move(item).error();
        return;
      }
      slot = std::move(item).value();
    };
    std::apply([&](auto&... slots) { (one(Ks{}, slots), ...); }, out);
    if (!status.ok()) return std::move(status).error();
    if (v.size() > n) return too_many_elements(v.size(), n);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Internally tagged enumerations: the variant named by the string value of a
// tag key among the variant's own keys (object), or by element 0 (array).

struct TaggedEnumSpec {
  std::string_view name;                       // the enumeration, for messages
  std::string_view tag;                        // the tag key
  std::span<const std::string_view> variants;  // in declaration order
  bool last_catches_all = false;               // any other text names the last variant
  // The variants' own names for the length messages (`Enum::Variant`), in
  // the order of `variants`.
  std::span<const std::string_view> variant_names;
};

// The chosen variant with the entries (object) or the elements after the tag
// (array) set aside for it.
struct TaggedValue {
  std::size_t variant = 0;
  Json rest;
};

Result<TaggedValue> read_tag(Json& v, const TaggedEnumSpec& spec);

// Reads variant `R` (its `fields` table, no `name` needed) from the
// set-aside entries or elements of `tagged`.
template <class R>
Result<R> read_variant(TaggedValue& tagged, const TaggedEnumSpec& spec, std::span<const FieldSpec<R>> fields) {
  SetAsideScope set_aside;
  R record{};
  if (tagged.rest.is_object()) {
    bool filled[32] = {};
    VOSSIK_TRY(read_named_entries<R>(tagged.rest, fields, filled, record, nullptr));
    VOSSIK_TRY(settle_absent<R>(fields, filled));
    return record;
  }
  Json& elements = tagged.rest;
  const std::size_t n = fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= elements.size())
      return Error("invalid length " + std::to_string(i) + ", expected struct variant " + std::string(spec.name) +
                   "::" + std::string(spec.variant_names[tagged.variant]) + " with " + std::to_string(n) + " elements");
    VOSSIK_TRY(fields[i].read(elements[i], record));
  }
  if (elements.size() > n) return too_many_elements(elements.size(), n);
  return record;
}

// ---------------------------------------------------------------------------
// Records read by their field tables (`vossik/daemon/records/wire_fields.hpp`):
// each member is read as the client type its type names, unless the field
// names another (`read_as`).

// A count the daemon writes unsigned into a signed record member.
struct U64Signed {
  using type = std::int64_t;
  static Result<type> read(Json& v) {
    VOSSIK_TRY_ASSIGN(std::uint64_t n, U64::read(v));
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(v, "u64");
    return static_cast<std::int64_t>(n);
  }
};

template <class R>
struct Positional;
template <class V>
struct Tagged;

// The client type a member of type `T` is read as; `As` (a `read_as` tag)
// names another for the scalar inside.
template <class T, class As>
constexpr auto client_type_of() {
  using std::is_same_v;
  using std::type_identity;
  if constexpr (wire_detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    if constexpr (is_same_v<As, read_as::Present>) return client_type_of<V, read_as::Member>();
    else return type_identity<Opt<typename decltype(client_type_of<V, As>())::type>>();
  } else if constexpr (wire_detail::IsVector<T>::value) {
    return type_identity<List<typename decltype(client_type_of<typename T::value_type, As>())::type>>();
  } else if constexpr (wire_detail::IsTextMap<T>::value) {
    return type_identity<Map<typename decltype(client_type_of<typename T::mapped_type, As>())::type>>();
  } else if constexpr (is_same_v<As, read_as::U32>) {
    return type_identity<U32>();
  } else if constexpr (is_same_v<As, read_as::Usize>) {
    return type_identity<Usize>();
  } else if constexpr (is_same_v<As, read_as::Unsigned>) {
    return type_identity<U64Signed>();
  } else if constexpr (is_same_v<T, std::string>) {
    return type_identity<Text>();
  } else if constexpr (is_same_v<T, bool>) {
    return type_identity<Flag>();
  } else if constexpr (is_same_v<T, double>) {
    return type_identity<F64>();
  } else if constexpr (is_same_v<T, std::uint8_t>) {
    return type_identity<U8>();
  } else if constexpr (is_same_v<T, std::uint32_t>) {
    return type_identity<U32>();
  } else if constexpr (is_same_v<T, std::uint64_t>) {
    return type_identity<U64>();
  } else if constexpr (is_same_v<T, std::int32_t>) {
    return type_identity<I32>();
  } else if constexpr (is_same_v<T, std::int64_t>) {
    return type_identity<I64>();
  } else if constexpr (is_same_v<T, Json>) {
    return type_identity<Raw>();
  } else if constexpr (is_same_v<T, std::pair<std::string, std::uint64_t>>) {
    return type_identity<TextCount>();
  } else if constexpr (WireTagged<T>) {
    return type_identity<Tagged<T>>();
  } else if constexpr (WireRecord<T>::form == WireForm::kFlattened) {
    return type_identity<Flat<T>>();
  } else if constexpr (WireRecord<T>::form == WireForm::kPositional) {
    return type_identity<Positional<T>>();
  } else {
    return type_identity<Rec<T>>();
  }
}
template <class T, class As>
using ClientType = typename decltype(client_type_of<T, As>())::type;

template <class F>
constexpr Absence absence_of(const F& f) {
  switch (f.missing) {
    case Missing::kRequired: return Absence::kRequired;
    case Missing::kDefault: return Absence::kDefault;
    case Missing::kObjectOnly: return Absence::kObjectOnly;
    case Missing::kByOmission: break;
  }
  return f.omit == Omit::kNever && f.written_if == nullptr ? Absence::kRequired : Absence::kDefault;
}

// The reader's entry for one field of a table.
template <class F>
constexpr FieldSpec<typename F::record> spec_of(const F& f) {
  using K = ClientType<typename F::member_type, typename F::read_type>;
  auto spec = field<K, F::member>(f.name, absence_of(f));
  spec.alias = f.alias;
  return spec;
}

// The fields of `R`'s table whose `set_aside` is `Group`, in table order.
template <class R, bool Group>
constexpr auto table_fields() {
  constexpr std::size_t n = std::apply(
      [](const auto&... f) { return (std::size_t{0} + ... + (f.set_aside == Group ? 1 : 0)); }, WireRecord<R>::fields);
  std::array<FieldSpec<R>, n> out{};
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((f.set_aside == Group ? (out[i++] = spec_of(f), 0) : 0), ...); },
             WireRecord<R>::fields);
  return out;
}

template <class R>
  requires WireRecorded<R> && (WireRecord<R>::form != WireForm::kFlattened)
struct RecordSpec<R> {
  static constexpr std::string_view name = WireRecord<R>::name;
  static constexpr auto fields = table_fields<R, false>();
};

template <class R>
  requires WireRecorded<R> && (WireRecord<R>::form == WireForm::kFlattened)
struct FlattenedSpec<R> {
  static constexpr std::string_view name = WireRecord<R>::name;
  static constexpr auto fields = table_fields<R, false>();
  static constexpr auto group = table_fields<R, true>();
};

// A positional record: an array of exactly its fields, read as a tuple.
template <class R>
struct Positional {
  using type = R;
  static Result<type> read(Json& v) {
    const auto& fields = RecordSpec<R>::fields;
    constexpr std::size_t n = std::size(RecordSpec<R>::fields);
    const std::string expected = "a tuple of size " + std::to_string(n);
    if (!v.is_array()) return invalid_type(v, expected);
    R record{};
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size()) return Error("invalid length " + std::to_string(v.size()) + ", expected " + expected);
      VOSSIK_TRY(fields[i].read(v[i], record));
    }
    if (v.size() > n) return too_many_elements(v.size(), n);
    return record;
  }
};

// A `std::variant` with a `WireVariant`: its alternatives are records read
// from what the tag set aside.
template <class V>
struct Tagged {
  using type = V;
  static constexpr std::size_t kAlternatives = std::variant_size_v<V>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kAlternatives> names(std::index_sequence<I...>) {
    return {WireRecord<std::variant_alternative_t<I, V>>::name...};
  }
  static constexpr auto kNames = names(std::make_index_sequence<kAlternatives>());
  static constexpr TaggedEnumSpec kSpec{WireVariant<V>::name, WireVariant<V>::tag, WireVariant<V>::tags,
                                        WireVariant<V>::last_catches_all, kNames};

  template <std::size_t I>
  static Result<type> alternative(TaggedValue& tagged) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (I + 1 < kAlternatives) {
      if (tagged.variant != I) return alternative<I + 1>(tagged);
    }
    VOSSIK_TRY_ASSIGN(A value, read_variant<A>(tagged, kSpec, std::span(RecordSpec<A>::fields)));
    return type(std::in_place_index<I>, std::move(value));
  }

  static Result<type> read(Json& v) {
    VOSSIK_TRY_ASSIGN(TaggedValue tagged, read_tag(v, kSpec));
    return alternative<0>(tagged);
  }
};

}  // namespace vossik::daemon::status
