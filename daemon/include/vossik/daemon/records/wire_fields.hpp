// The one declaration of each record's wire form: a field table right
// after the record's struct, from which the daemon writes the record, the
// daemon client reads it and the MCP server writes the members it passes on.
//
//   template <>
//   struct WireRecord<UseHandle> : WireTable<UseHandle> {
//     static constexpr std::string_view name = "UseHandle";
//     static constexpr auto fields = std::tuple{
//         field<&R::path>("path"),
//         field<&R::symbol>("symbol", kOmitAbsent),
//     };
//   };
//
// A field is its wire name, its member, when the writer leaves it out
// (`Omit`: `kAlways`, `kOmitAbsent`, `kOmitEmpty`, `kOmitFalse`, `kOmitZero`,
// or only while another member allows it, `only_if`) and what a reader
// makes of a reply without it (`Missing`; by default an error unless the
// writer may leave it out). Members are written and read in table order; a
// reader also takes an older name (`also_named`). The member's type says how
// its value is written: texts, booleans, numbers (NaN and infinities as
// null), `std::optional` (null when absent), lists, pairs (two-element
// arrays), maps by text, records with a table of their own (objects, or
// arrays for a positional record), `std::variant`s with a `WireVariant`
// (objects tagged by their first member) and JSON values held as they are.
// Where a reader takes the value as another client type than the member's
// own, the field names it (`read_as`).
//
// `write_wire` drives any writer with the interface of
// `core::JsonTextWriter` (`begin_object`, `key`, `string`, …);
// `wire_json.hpp` builds a JSON value with it, and the daemon's client makes
// its readers from the same tables (`status/record_reader_internal.hpp`).
// A table that does not fit its members (an omission rule its type cannot
// hold, a set-aside member outside a flattened record) does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vossik::daemon {

// When the writer leaves a member out.
enum class Omit : std::uint8_t {
  kNever,     // always written; an absent optional as null
  kIfAbsent,  // an absent optional
  kIfEmpty,   // an empty list or text
  kIfFalse,   // false
  kIfZero,    // zero
};

// What a reader makes of a reply that does not carry the member.
enum class Missing : std::uint8_t {
  kByOmission,  // kRequired for a member always written, else kDefault
  kRequired,    // an error, in the object and the array form
  kDefault,     // the record's default, in both forms
  kObjectOnly,  // the default when an object lacks it; an array must hold its place
};

// How a record is laid out.
enum class WireForm : std::uint8_t {
  kObject,      // an object; a reader also takes the array of its members by position
  kFlattened,   // an object whose set-aside members a reader takes after the others (objects only)
  kPositional,  // an array of exactly its members, by position (a tuple)
};

// The client type a reader takes a value as, where it is not the member's own.
namespace read_as {
struct Member {};    // the member's own type
struct U32 {};       // a number within u32, kept in a wider member
struct Usize {};     // a count of the range of u64, named "usize" in errors
struct Unsigned {};  // an unsigned number, kept in a signed member
struct Present {};   // an optional member whose value must be there (null is refused)
}  // namespace read_as

namespace wire_detail {
template <class>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using record = C;
  using type = T;
};
template <auto M>
using MemberType = typename MemberPointer<decltype(M)>::type;

}  // namespace wire_detail

template <class R, auto M, class As>
struct WireField {
  using record = R;
  using member_type = wire_detail::MemberType<M>;
  using read_type = As;
  static constexpr auto member = M;

  std::string_view name;
  Omit omit = Omit::kNever;
  Missing missing = Missing::kByOmission;
  std::string_view alias{};                 // an older name a reader also takes
  bool (*written_if)(const R&) = nullptr;   // the member is written only when this holds
  bool set_aside = false;                   // a flattened record's later group

  constexpr WireField also_named(std::string_view older) const {
    WireField f = *this;
    f.alias = older;
    return f;
  }
  constexpr WireField only_if(bool (*holds)(const R&)) const {
    WireField f = *this;
    f.written_if = holds;
    return f;
  }
  constexpr WireField flattened() const {
    WireField f = *this;
    f.set_aside = true;
    return f;
  }
};

// What every table derives from: `R` names the record, `field` declares a
// member.
template <class T>
struct WireTable {
  using R = T;
  static constexpr WireForm form = WireForm::kObject;

  static constexpr Omit kAlways = Omit::kNever;
  static constexpr Omit kOmitAbsent = Omit::kIfAbsent;
  static constexpr Omit kOmitEmpty = Omit::kIfEmpty;
  static constexpr Omit kOmitFalse = Omit::kIfFalse;
  static constexpr Omit kOmitZero = Omit::kIfZero;
  static constexpr Missing kMissingIsError = Missing::kRequired;
  static constexpr Missing kMissingIsDefault = Missing::kDefault;
  static constexpr Missing kMissingInObject = Missing::kObjectOnly;

  template <auto M, class As = read_as::Member>
  static constexpr WireField<T, M, As> field(std::string_view name, Omit omit = Omit::kNever,
                                             Missing missing = Missing::kByOmission) {
    return {name, omit, missing};
  }
};

// Specialised beside each record: `name`, `fields` and, where it is not an
// object, `form`.
template <class R>
struct WireRecord;

// Specialised beside each `std::variant` that crosses the wire: its `name`,
// the `tag` member, each alternative's tag text (`tags`, in alternative
// order; each alternative is a record with a table of its own, whose name
// the reader's messages give) and whether any tag a reader does not know
// names the last alternative.
template <class V>
struct WireVariant;

template <class T>
concept WireRecorded = requires { WireRecord<T>::fields; };
template <class T>
concept WireTagged = requires { WireVariant<T>::tag; };

namespace wire_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// A JSON value held as it is (the value of an error's `data`): written by
// the writer's own `json`.
template <class T>
concept JsonValue = requires {
  typename T::object_t;
  typename T::array_t;
  typename T::string_t;
};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(WireRecord<R>::fields)>>;
}

// Whether an omission rule can hold for a member of type T.
template <class T>
constexpr bool omission_fits(Omit omit) {
  switch (omit) {
    case Omit::kNever: return true;
    case Omit::kIfAbsent: return IsOptional<T>::value;
    case Omit::kIfEmpty: return requires(const T& v) { v.empty(); };
    case Omit::kIfFalse: return std::is_same_v<T, bool>;
    case Omit::kIfZero: return std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
  }
  return false;
}

// A table whose rules fit its members and its form.
template <class R>
consteval bool table_is_sound() {
  constexpr WireForm form = WireRecord<R>::form;
  return std::apply(
      [](const auto&... f) {
        auto one = [](const auto& field) {
          using F = std::remove_cvref_t<decltype(field)>;
          using T = typename F::member_type;
          if (!omission_fits<T>(field.omit)) return false;
          if (field.set_aside && form != WireForm::kFlattened) return false;
          if (form == WireForm::kPositional && (field.omit != Omit::kNever || field.written_if != nullptr))
            return false;
          return true;
        };
        (void)one;  // a table without fields uses it nowhere
        return (one(f) && ...);
      },
      WireRecord<R>::fields);
}

template <class W>
void open_object(W& w, std::size_t members) {
  if constexpr (requires { w.begin_object(members); }) w.begin_object(members);
  else w.begin_object();
}

template <class W>
void open_array(W& w, std::size_t elements) {
  if constexpr (requires { w.begin_array(elements); }) w.begin_array(elements);
  else w.begin_array();
}

template <class T, class R, auto M, class As>
bool is_written(const WireField<R, M, As>& f, const R& record) {
  if (f.written_if != nullptr && !f.written_if(record)) return false;
  const T& v = record.*M;
  switch (f.omit) {
    case Omit::kNever: return true;
    case Omit::kIfAbsent:
      if constexpr (IsOptional<T>::value) return v.has_value();
      break;
    case Omit::kIfEmpty:
      if constexpr (requires { v.empty(); }) return !v.empty();
      break;
    case Omit::kIfFalse:
      if constexpr (std::is_same_v<T, bool>) return v;
      break;
    case Omit::kIfZero:
      if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return v != 0;
      break;
  }
  return true;
}

}  // namespace wire_detail

template <class W, class T>
void write_wire(W& w, const T& value);

// The record's members, into an object the caller opened (and may add to).
template <class W, class R>
  requires WireRecorded<R>
void write_wire_members(W& w, const R& record) {
  static_assert(wire_detail::table_is_sound<R>(), "a field's omission rule does not fit its member or form");
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using T = typename std::remove_cvref_t<decltype(field)>::member_type;
          if (!wire_detail::is_written<T>(field, record)) return;
          w.key(field.name);
          write_wire(w, record.*(std::remove_cvref_t<decltype(field)>::member));
        };
        (void)one;  // a table without fields uses it nowhere
        (one(f), ...);
      },
      WireRecord<R>::fields);
}

// Any value the tables describe.
template <class W, class T>
void write_wire(W& w, const T& value) {
  using namespace wire_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) write_wire(w, *value);
    else w.null();
  } else if constexpr (IsVector<T>::value) {
    open_array(w, value.size());
    for (const auto& element : value) write_wire(w, element);
    w.end_array();
  } else if constexpr (IsPair<T>::value) {
    open_array(w, 2);
    write_wire(w, value.first);
    write_wire(w, value.second);
    w.end_array();
  } else if constexpr (IsTextMap<T>::value) {
    open_object(w, value.size());
    for (const auto& [key, element] : value) {
      w.key(key);
      write_wire(w, element);
    }
    w.end_object();
  } else if constexpr (JsonValue<T>) {
    w.json(value);
  } else if constexpr (WireTagged<T>) {
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          open_object(w, field_count<A>() + 1);
          w.key(WireVariant<T>::tag);
          w.string(WireVariant<T>::tags[value.index()]);
          write_wire_members(w, alternative);
          w.end_object();
        },
        value);
  } else if constexpr (WireRecord<T>::form == WireForm::kPositional) {
    static_assert(table_is_sound<T>(), "a positional record writes every member");
    open_array(w, field_count<T>());
    std::apply([&](const auto&... f) { (write_wire(w, value.*(std::remove_cvref_t<decltype(f)>::member)), ...); },
               WireRecord<T>::fields);
    w.end_array();
  } else {
    open_object(w, field_count<T>());
    write_wire_members(w, value);
    w.end_object();
  }
}

}  // namespace vossik::daemon
