/*
 * Builds errors from errno values and renders their message chain, headline first, as one line or
 * as a list of causes.
 */
#include "vossik/platform/error.hpp"

#include <cstring>

namespace vossik {

Error Error::from_errno(std::string what, int err) {
  Error e(std::strerror(err), err);
  return std::move(e).context(std::move(what));
}

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

// Needs a nonempty chain. A single cause is printed without a number.
std::string Error::multi_line() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    " + chain_[1] + "\n";
    return out;
  }
  // Cause numbers start at 0, so a chain of three prints causes 0 and 1.
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += "    " + std::to_string(i - 1) + ": " + chain_[i] + "\n";
  }
  return out;
}

}  // namespace vossik
