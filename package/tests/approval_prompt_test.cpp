// The approval prompt, the answer reader, the language condition and the
// package check's diagnostics summary.
#include <gtest/gtest.h>

#include "vossik/package/approval_prompt.hpp"
#include "vossik/package/diagnostics_summary.hpp"
#include "vossik/package/language_condition.hpp"

namespace vossik::package {
namespace {

// Labels are padded to 20 columns, and the leading block is printed as given. Each consequence
// gets its own line, in order.
TEST(ApprovalPrompt, LayoutAndAnswerLine) {
  ApprovalPrompt prompt{"grants              member_candidate\nreindex             3 file(s)", "Acme", "sha256:ab",
                        {"install it", "run it"}, "you trust Acme"};
  EXPECT_EQ(render_approval_prompt(prompt),
            "grants              member_candidate\nreindex             3 file(s)\n"
            "publisher           Acme [sha256:ab]\n"
            "approving will      install it\n"
            "approving will      run it\n"
            "what this means     you trust Acme");
  // Without consequences their lines vanish altogether. The full prompt text also adds a blank
  // line, the choices and a final newline, which the plain rendering leaves out.
  prompt.consequences.clear();
  EXPECT_EQ(approval_prompt_text(prompt),
            "grants              member_candidate\nreindex             3 file(s)\n"
            "publisher           Acme [sha256:ab]\n"
            "what this means     you trust Acme\n\n"
            "[a] approve as requested   [i] install inert, grant nothing   [n] no\nEnter alone is NO.\n");
}

// Surrounding blanks, Unicode ones included, and letter case are ignored, but the word must match
// whole: "ap" is no short form of approve. Whatever is not recognised, an empty line included,
// counts as no.
TEST(ApprovalPrompt, Answers) {
  struct Case {
    const char* line;
    ApprovalAnswer answer;
  } cases[] = {{" A\n", ApprovalAnswer::kApprove}, {"approve", ApprovalAnswer::kApprove},
               {"I", ApprovalAnswer::kInert},     {"inert ", ApprovalAnswer::kInert},
               {"", ApprovalAnswer::kNo},         {"yes", ApprovalAnswer::kNo},
               {"ap", ApprovalAnswer::kNo},       {"\u00a0a\u3000", ApprovalAnswer::kApprove},
               {"\u2003inert\u00a0\n", ApprovalAnswer::kInert}, {"\u00e9", ApprovalAnswer::kNo}};
  for (const auto& c : cases) EXPECT_EQ(read_approval_answer(c.line), c.answer) << c.line;
}

TEST(LentRoutines, LanguageConditionAndDiagnostics) {
  // The GLOB half also matches ids that end in /php, whatever package stands before the slash.
  EXPECT_EQ(lang_in_condition("st.lang", {"php"}), "((st.lang = 'php' OR st.lang GLOB '*/php'))");
  EXPECT_EQ(lang_in_condition("c", {"php", "ruby"}), "((c = 'php' OR c GLOB '*/php') OR (c = 'ruby' OR c GLOB '*/ruby'))");
  // An empty list has to give a condition that is false for every row, not an empty string that
  // would break the query around it.
  EXPECT_EQ(lang_in_condition("c", {}), "0");
  DiagnosticsSummary summary{10, 2, {}};
  EXPECT_EQ(render_diagnostics_summary(summary),
            std::vector<std::string>{"diagnostics         2 of 10 extracted file(s) reported an extraction diagnostic"});
  // Index 1 is the line after the heading; the entry's count comes first, then its kind and its
  // first file.
  summary.entries = {{"missing_node", "src/a.x", 3}};
  EXPECT_EQ(render_diagnostics_summary(summary)[1], "  3 \xC3\x97 missing_node \xE2\x80\x94 first at src/a.x");
}

}  // namespace
}  // namespace vossik::package
