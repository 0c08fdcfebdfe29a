// `vossik rules`: refresh (or check) the agent rule files and the skill file.
#include <iomanip>
#include <ostream>

#include "rules/rules_internal.hpp"

namespace vossik::cli::rules {

namespace {

// LeftAlone yields nothing here because run prints that row itself, with the reason.
std::string_view shown_state(const RuleFilePlan& plan) {
  switch (plan.status) {
    case RuleFileStatus::kCurrent: return "current";
    case RuleFileStatus::kMissing: return "MISSING \u2014 never written";
    case RuleFileStatus::kStale: return "STALE \u2014 rules have changed since this was written";
    case RuleFileStatus::kLeftAlone: return "";
  }
  return "";
}

}  // namespace

Result<int> run(const std::filesystem::path& root, bool check, bool force, bool hooks, Streams io) {
  if (hooks) {
    // Refused before anything is written; the argument parser accepts the two flags together.
    if (check) return Error("`--hooks` installs; it has nothing to check. Run it without --check.");
    VOSSIK_TRY_ASSIGN(bool already, install_blast_radius_hook(root));
    if (already)
      io.out << "hook already installed and registered\n";
    else
      io.out << "\ninstalled " << kHookScriptPath << "\nregistered it in " << kHookSettingsPath << "\n";
  }

  // This plan serves the report: apply_rule_files makes its own, so these statuses describe the
  // files as they were before the write.
  VOSSIK_TRY_ASSIGN(std::vector<RuleFilePlan> plans, plan_rule_files(root, force));
  std::vector<std::string> pending;
  for (const RuleFilePlan& plan : plans)
    if (plan.text) pending.push_back(plan.path);

  if (check) {
    for (const RuleFilePlan& plan : plans) {
      // Pads to 36 columns; the longest path, `.github/copilot-instructions.md`, has 31
      // characters.
      io.out << std::left << std::setw(36) << plan.path << " ";
      if (plan.status == RuleFileStatus::kLeftAlone)
        io.out << "left alone \u2014 " << kLeftAloneReason;
      else
        io.out << shown_state(plan);
      io.out << "\n";
    }
    // LeftAlone files carry no text, so they never make the check fail; the skill file is not
    // looked at either.
    if (pending.empty()) return 0;
    // Flushes the table first so that it comes before the summary when both streams end at one
    // terminal.
    io.out.flush();
    std::string list;
    for (const std::string& path : pending) list += (list.empty() ? "" : ", ") + path;
    io.err << "\n" << pending.size() << " agent rule file(s) out of date: " << list
           << "\nrun `vossik rules` to refresh them\n";
    return 1;
  }

  VOSSIK_TRY(apply_rule_files(root, force, io.out));
  VOSSIK_TRY(write_skill_file(root, force, io.out));
  // apply_rule_files prints only what it wrote, so the skipped files are named here, from the
  // earlier plan.
  for (const RuleFilePlan& plan : plans)
    if (plan.status == RuleFileStatus::kLeftAlone)
      io.out << "left alone " << plan.path << " \u2014 " << kLeftAloneReason << "\n";
  if (pending.empty()) io.out << "agent rules already current (" << plans.size() << " files)\n";
  return 0;
}

}  // namespace vossik::cli::rules
