// The block an operator reads before approving a package for a project, and
// the answer read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vossik::package {

struct ApprovalPrompt {
  std::string enable_report;  // already rendered, may span several lines
  std::string publisher;      // the verifying anchor's name
  std::string fingerprint;    // or the builder's note that the key did not parse
  std::vector<std::string> consequences;
  std::string explanation;
};

// Lines joined by single line feeds, none after the last; labels padded to
// 20 columns.
std::string render_approval_prompt(const ApprovalPrompt& prompt);
// The block, an empty line, the answer line and "Enter alone is NO.".
std::string approval_prompt_text(const ApprovalPrompt& prompt);
void print_approval_prompt(const ApprovalPrompt& prompt);

enum class ApprovalAnswer { kApprove, kInert, kNo };
// "a"/"approve", "i"/"inert" (trimmed, ASCII case-folded); anything else is no.
ApprovalAnswer read_approval_answer(std::string_view line);

}  // namespace vossik::package
