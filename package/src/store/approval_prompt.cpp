#include <cstdio>

#include <fmt/format.h>

#include "vossik/package/approval_prompt.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::package {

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
  std::fflush(stdout);
}

ApprovalAnswer read_approval_answer(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  const std::string answer = platform::ascii_lower(line);
  if (answer == "a" || answer == "approve") return ApprovalAnswer::kApprove;
  if (answer == "i" || answer == "inert") return ApprovalAnswer::kInert;
  return ApprovalAnswer::kNo;
}

}  // namespace vossik::package
