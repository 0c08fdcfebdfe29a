/*
 * Builds the text that asks for an approval, writes it to standard output and turns a typed line
 * into an answer. Reading the line is left to the caller, and anything not recognised as approve
 * or inert counts as no.
 */
#include <cstdio>

#include <fmt/format.h>

#include "vossik/package/approval_prompt.hpp"

#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::package {

// Each row starts with its own newline and pads its label to 20 columns, so "publisher" is
// followed by 11 spaces.
std::string render_approval_prompt(const ApprovalPrompt& prompt) {
  std::string out = prompt.enable_report;
  out += fmt::format("\n{:<20}{} [{}]", "publisher", prompt.publisher, prompt.fingerprint);
  for (const std::string& consequence : prompt.consequences) out += fmt::format("\n{:<20}{}", "approving will", consequence);
  out += fmt::format("\n{:<20}{}", "what this means", prompt.explanation);
  return out;
}

std::string approval_prompt_text(const ApprovalPrompt& prompt) {
  return render_approval_prompt(prompt) +
         "\n\n[a] approve as requested   [i] install inert, grant nothing   [n] no\nEnter alone is NO.\n";
}

void print_approval_prompt(const ApprovalPrompt& prompt) {
  const std::string text = approval_prompt_text(prompt);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed so that the question is visible before the caller waits for input.
  std::fflush(stdout);
}

ApprovalAnswer read_approval_answer(std::string_view line) {
  // Unicode white space at both ends: a no-break space pasted around "a"
  // still approves, as at the terminal.
  for (;;) {
    std::size_t next = 0;
    if (line.empty() || !core::unicode::is_white_space(core::unicode::next_code_point(line, next))) break;
    line.remove_prefix(next);
  }
  for (;;) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. For "a" plus a
    // no-break space (61 C2 A0), start goes from 3 to 1, and both bytes are removed together.
    std::size_t start = line.size();
    while (start > 0 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) break;
    --start;
    std::size_t at = start;
    if (!core::unicode::is_white_space(core::unicode::next_code_point(line, at)) || at != line.size()) break;
    line.remove_suffix(line.size() - start);
  }
  const std::string answer = platform::ascii_lower(line);
  if (answer == "a" || answer == "approve") return ApprovalAnswer::kApprove;
  if (answer == "i" || answer == "inert") return ApprovalAnswer::kInert;
  return ApprovalAnswer::kNo;
}

}  // namespace vossik::package
