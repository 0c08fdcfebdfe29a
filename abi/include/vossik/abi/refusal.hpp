// The refusal record every plug-in check returns (package files, manifests,
// worker responses, facts), and its one-line display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vossik/abi/reason_code.hpp"
#include "vossik/platform/error.hpp"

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
using RefusalOr = Result<T, R>;

}  // namespace vossik::abi
