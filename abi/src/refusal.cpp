/*
 * Turns a refusal into one line of text: refusal_text looks up the wire text of the reason and
 * passes the fields to refusal_line, which adds only the parts that are present.
 */
#include "vossik/abi/refusal.hpp"

#include <fmt/format.h>

namespace vossik::abi {

std::string refusal_line(std::string_view reason, const std::optional<std::string>& limit,
                         const std::optional<std::uint64_t>& limit_value,
                         const std::optional<std::uint64_t>& observed,
                         const std::optional<std::string>& witness) {
  std::string out(reason);
  // All three must be set, or the whole parenthesis is dropped. Presence counts, not value, so a
  // limit of 0 is still shown.
  if (limit && limit_value && observed)
    out += fmt::format(" ({} = {}, observed {})", *limit, *limit_value, *observed);
  if (witness) out += fmt::format(" at {}", *witness);
  return out;
}

std::string refusal_text(const Refusal& refusal) {
  return refusal_line(reason_code_str(refusal.reason), refusal.limit, refusal.limit_value,
                      refusal.observed, refusal.witness);
}

}  // namespace vossik::abi
