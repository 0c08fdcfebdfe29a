// The one declaration of each RPC method's request parameters: a record
// with a table right after it, from which the daemon client writes a
// request's `params` and the dispatcher reads them back
// (`method_params_internal.hpp` holds every method's).
//
//   struct ImportsOfParams {
//     std::string path;
//     std::uint64_t limit = 50;
//     std::uint64_t offset = 0;
//   };
//   template <>
//   struct ParamTable<ImportsOfParams> : ParamsOf<ImportsOfParams> {
//     static constexpr auto params = std::tuple{
//         required<&R::path>("path"),
//         param<&R::limit>("limit"),
//         param<&R::offset>("offset"),
//     };
//   };
//
// A parameter is its name, its member and whether the call needs it. The
// client writes every parameter in table order, an absent optional as null
// unless the table leaves it out (`kOmitAbsent`). The dispatcher reads them
// in table order and the first refusal ends the call before anything is
// read from the index. A `required` parameter missing or of another type is
// refused; a `param` of another JSON type counts as absent and the member
// keeps its initialiser, the record's default; a `presence` is whether the
// key is there at all, whatever its value, and is written only when true.
// `params` that is not an object has no members at all. By member type:
//
//   std::string              required: "missing string param `<key>`"
//                            param: a JSON string
//   std::int64_t             required: an integer in the signed 64-bit range,
//                            else "missing i64 param `<key>`"
//   std::uint64_t            a non-negative integer
//   std::uint32_t            the low 32 bits of a non-negative integer
//     (and in an optional)
//   std::optional<std::string>  a JSON string
//   bool                     only the literal true
//   std::optional<bool>      none when the key is absent, else whether it
//                            is the literal true
//   std::vector<std::int64_t>   required: "missing array param `<key>`" when
//                            no array, "`<key>` must be an array of i64" at
//                            the first other element; param: the elements
//                            in the signed 64-bit range
//   std::vector<std::string> required: "missing array param `<key>`",
//                            "`<key>` must be an array of strings"
//   std::vector<LineRange>   the elements that are arrays starting with two
//                            non-negative integers, each its low 32 bits
//   std::optional<ResolutionFilter>  "resolved" or "name_fallback", else
//                            "`<key>` must be \"resolved\" or
//                            \"name_fallback\", got `<text>`"; any other
//                            JSON type is none
//
// A parameter may name a `check` the dispatcher runs on its value as soon as
// it is read, before the later parameters (a text query too large to run).
// A table whose rules do not fit its members does not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/protocol_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

namespace requests {

using Json = nlohmann::ordered_json;

// Whether a call needs the parameter.
enum class Need : std::uint8_t {
  kRequired,  // refused when missing or of another type
  kOptional,  // of another type it counts as absent
  kPresence,  // whether the key is there at all
};

// How the client writes an absent optional.
enum class Send : std::uint8_t {
  kAlways,      // as null
  kOmitAbsent,  // not at all
};

template <class>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using record = C;
  using type = T;
};
template <auto M>
using MemberType = typename MemberPointer<decltype(M)>::type;
template <auto M>
using MemberRecord = typename MemberPointer<decltype(M)>::record;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The member types a call may require.
template <class T>
inline constexpr bool kRequirable = std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                                    std::is_same_v<T, std::vector<std::int64_t>> ||
                                    std::is_same_v<T, std::vector<std::string>>;

// The member types an optional parameter may have.
template <class T>
inline constexpr bool kOptionalType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::optional<std::uint32_t>> || std::is_same_v<T, std::optional<std::string>> ||
    std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>> ||
    std::is_same_v<T, std::vector<std::int64_t>> || std::is_same_v<T, std::vector<LineRange>> ||
    std::is_same_v<T, std::optional<ResolutionFilter>>;

template <auto M>
struct ParamField {
  using member_type = MemberType<M>;
  static constexpr auto member = M;

  std::string_view name;
  Need need = Need::kOptional;
  Send send = Send::kAlways;
  // Run on the value once it is read; a refusal ends the call.
  std::optional<rpc::RpcError> (*check)(const member_type&) = nullptr;

  constexpr ParamField checked(std::optional<rpc::RpcError> (*refuse)(const member_type&)) const {
    ParamField f = *this;
    f.check = refuse;
    return f;
  }
};

// What every table derives from: `R` names the record, `required`, `param`
// and `presence` declare a member.
template <class T>
struct ParamsOf {
  using R = T;
  static constexpr Send kOmitAbsent = Send::kOmitAbsent;

  template <auto M>
  static constexpr ParamField<M> required(std::string_view name) {
    static_assert(kRequirable<MemberType<M>>, "a call cannot require a member of this type");
    return {name, Need::kRequired};
  }
  template <auto M>
  static constexpr ParamField<M> param(std::string_view name, Send send = Send::kAlways) {
    static_assert(kOptionalType<MemberType<M>>, "no optional parameter has a member of this type");
    return {name, Need::kOptional, send};
  }
  template <auto M>
  static constexpr ParamField<M> presence(std::string_view name) {
    static_assert(std::is_same_v<MemberType<M>, bool>, "a presence is held in a bool");
    return {name, Need::kPresence};
  }
};

// Specialised beside each record of parameters: `params`, a tuple of its
// fields in wire order.
template <class R>
struct ParamTable;

template <class T>
concept HasParamTable = requires { ParamTable<T>::params; };

// The value readers and writers of the member types (request_params.cpp).
// `v` is nullptr when the key is absent; a refusal's text when the call is
// refused.
std::optional<std::string> read_required(const Json* v, std::string_view key, std::string& out);
std::optional<std::string> read_required(const Json* v, std::string_view key, std::int64_t& out);
std::optional<std::string> read_required(const Json* v, std::string_view key, std::vector<std::int64_t>& out);
std::optional<std::string> read_required(const Json* v, std::string_view key, std::vector<std::string>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::string& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::uint64_t& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::uint32_t& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::optional<std::uint32_t>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::optional<std::string>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, bool& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::optional<bool>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::vector<std::int64_t>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key, std::vector<LineRange>& out);
std::optional<std::string> read_optional(const Json* v, std::string_view key,
                                         std::optional<ResolutionFilter>& out);

Json value_json(const std::vector<LineRange>& ranges);
Json value_json(ResolutionFilter filter);
template <class T>
Json value_json(const T& value) {
  return Json(value);
}

// The member `key` of `params`, nullptr when absent or when `params` is no object.
const Json* member_of(const Json& params, std::string_view key);

}  // namespace requests

// The request's `params`, every parameter in table order.
template <class P>
  requires requests::HasParamTable<P>
requests::Json params_json(const P& record) {
  using requests::Json;
  Json params = Json::object();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          using T = typename F::member_type;
          const T& value = record.*F::member;
          if constexpr (std::is_same_v<T, bool>) {
            if (f.need == requests::Need::kPresence && !value) return;
            params[std::string(f.name)] = value;
          } else if constexpr (requests::IsOptional<T>::value) {
            if (value) params[std::string(f.name)] = requests::value_json(*value);
            else if (f.send == requests::Send::kAlways) params[std::string(f.name)] = nullptr;
          } else {
            params[std::string(f.name)] = requests::value_json(value);
          }
        };
        (one(field), ...);
      },
      requests::ParamTable<P>::params);
  return params;
}

// The record a request's `params` give, or the first refusal in table order
// (`kInvalidParams` with the reader's text, or a check's own).
template <class P>
  requires requests::HasParamTable<P>
Result<P, rpc::RpcError> read_params(const requests::Json& params) {
  P record{};
  std::optional<rpc::RpcError> refused;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (refused) return;
          using F = std::remove_cvref_t<decltype(f)>;
          auto& out = record.*F::member;
          const requests::Json* v = requests::member_of(params, f.name);
          std::optional<std::string> text;
          if (f.need == requests::Need::kPresence) {
            if constexpr (std::is_same_v<typename F::member_type, bool>) out = v != nullptr;
          } else if (f.need == requests::Need::kRequired) {
            if constexpr (requests::kRequirable<typename F::member_type>)
              text = requests::read_required(v, f.name, out);
          } else {
            if constexpr (requests::kOptionalType<typename F::member_type>)
              text = requests::read_optional(v, f.name, out);
          }
          if (text) refused = rpc::RpcError{rpc::kInvalidParams, std::move(*text), std::nullopt};
          else if (f.check != nullptr) refused = f.check(out);
        };
        (one(field), ...);
      },
      requests::ParamTable<P>::params);
  if (refused) return std::move(*refused);
  return record;
}

// The wire name of member `M` in its record's table, for the texts that
// name it.
template <auto M>
consteval std::string_view param_name() {
  using P = requests::MemberRecord<M>;
  std::string_view name;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::member)>, decltype(M)>) {
            if (F::member == M) name = f.name;
          }
        };
        (one(field), ...);
      },
      requests::ParamTable<P>::params);
  if (name.empty()) throw "the member is no parameter of the table";
  return name;
}

}  // namespace vossik::daemon
