// The refusal record every plug-in check returns (package files, manifests,
// worker responses, facts), and its one-line display.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vossik/abi/reason_code.hpp"

namespace vossik::abi {

struct Refusal {
  ReasonCode reason{};
  // The name of the limit constant (or limit key) that was broken.
  std::optional<std::string> limit;
  std::optional<std::uint64_t> limit_value;
  std::optional<std::uint64_t> observed;
  // What was seen: the offending field, entry path or value.
  std::optional<std::string> witness;

  bool operator==(const Refusal&) const = default;
};

// The reason's text; then " ({limit} = {limit_value}, observed {observed})"
// only when all three are present; then " at {witness}" when there is one:
//   package.too_large (MAX_LANGUAGES = 16, observed 17)
//   package.entry_missing at plugin.toml
std::string refusal_text(const Refusal& refusal);

// The same line for a refusal whose reason is already text (the signature
// refusals of the package format share this display).
std::string refusal_line(std::string_view reason, const std::optional<std::string>& limit,
                         const std::optional<std::uint64_t>& limit_value,
                         const std::optional<std::uint64_t>& observed,
                         const std::optional<std::string>& witness);

// A value, or the refusal that stopped it.
template <class T, class R = Refusal>
class [[nodiscard]] RefusalOr {
 public:
  RefusalOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  RefusalOr(R refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const R& error() const& { assert(!ok()); return std::get<1>(v_); }
  R&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, R> v_;
};

}  // namespace vossik::abi
