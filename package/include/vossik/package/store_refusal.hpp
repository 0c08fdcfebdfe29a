// The refusal of every user-store, trust and record operation: a stable
// snake_case reason code and a witness that names the path, digest or value
// at fault first and says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vossik/platform/error.hpp"

namespace vossik::package {

struct StoreRefusal {
  std::string reason;
  std::string witness;

  // "{reason}: {witness}".
  std::string text() const;
  bool operator==(const StoreRefusal&) const = default;
};

template <class T>
using StoreResult = Result<T, StoreRefusal>;

// A check with no value: nothing, or the refusal.
using StoreCheck = std::optional<StoreRefusal>;

// The remedy appended to refusals of unsigned or untrusted packages.
inline constexpr std::string_view kUnsignedPackageHint =
    "if the publisher ships a `.qars`, put it beside the `.qar` and re-run `vossik plugin install "
    "<file.qar> --sha256 <digest>` \xE2\x80\x94 the BYTES do not change, so the digest and any "
    "recorded conformance verdict both survive. Otherwise sign it yourself: `vossik plugin key "
    "generate <keyfile>`, `vossik plugin sign <file.qar> --key <keyfile>`, `vossik plugin trust add "
    "<keyfile>.pub --fingerprint <fp> --name <label>`";

}  // namespace vossik::package
