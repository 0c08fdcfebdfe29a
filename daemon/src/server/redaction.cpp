#include "server/redaction_internal.hpp"

namespace vossik::daemon {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Drops the quote of the raw input, keeping what follows its closing quote
// when the reader's position (" at line L column C") comes after it.
std::string without_last_read(std::string_view text) {
  constexpr std::string_view kQuote = "; last read: ";
  constexpr std::string_view kPosition = "' at line ";
  const auto at = text.find(kQuote);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  const auto position = text.rfind(kPosition);
  if (position != std::string_view::npos && position > at) out += text.substr(position + 1);
  return out;
}

}  // namespace

std::string redact_request_text(std::string_view text) {
  const std::string cut = without_last_read(text);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    std::size_t run = 0;
    while (i + run < cut.size() && is_hex(cut[i + run])) ++run;
    if (run >= kRedactedHexRun) {
      out += "<redacted>";
    } else {
      out.append(cut, i, run);
    }
    i += run;
    if (run == 0) out += cut[i++];
  }
  return out;
}

}  // namespace vossik::daemon
