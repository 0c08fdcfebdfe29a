/*
 * Decides what each agent rule file should hold, then writes the ones that differ. plan_rule_files
 * reads each path of rule_files() beneath the root and attaches new text only where a write is
 * due. apply_rule_files builds that plan in full before it writes, so a read error or a path
 * leading outside the project stops it before the first write. The skill file goes through
 * write_skill_file instead, with no plan and a different rule for existing content.
 */
#include <ostream>

#include "rules/beneath_root_internal.hpp"
#include "rules/rules_internal.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::cli::rules {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& root, std::string_view relative) { return (root / relative).string(); }

// An empty start makes the block the whole text plus a final newline, so the next plan finds the
// markers, rebuilds the same bytes and reports Current.
std::string block_file_text() { return upsert_marker_block("", agent_rules_body()); }

std::string status_debug_text(const RuleFilePlan& plan) {
  switch (plan.status) {
    case RuleFileStatus::kCurrent: return "Current";
    case RuleFileStatus::kMissing: return "Missing";
    case RuleFileStatus::kStale: return "Stale";
    case RuleFileStatus::kLeftAlone: return "LeftAlone(\"" + std::string(kLeftAloneReason) + "\")";
  }
  return "";
}

// Reads the file beneath the root; a path leading outside fails the plan.
Result<std::optional<std::string>> read_beneath(const fs::path& root, std::string_view relative) {
  VOSSIK_TRY_ASSIGN(fs::path resolved, resolve_beneath(root, relative));
  Result<std::optional<std::string>> text = read_text_if_present(resolved);
  if (!text.ok()) return std::move(text).error().context("reading " + shown(root, relative));
  return text;
}

}  // namespace

Result<std::vector<RuleFilePlan>> plan_rule_files(const fs::path& root, bool force) {
  std::vector<RuleFilePlan> plans;
  for (const RuleFile& file : rule_files()) {
    RuleFilePlan plan;
    plan.path = std::string(file.path);
    VOSSIK_TRY_ASSIGN(std::optional<std::string> existing, read_beneath(root, file.path));
    if (file.owned) {
      // Only the Cursor path gets front matter; another owned path added to the table gets the
      // bare guidance.
      const std::string owned = file.path == ".cursor/rules/vossik.mdc" ? cursor_rules_text()
                                                                       : std::string(agent_rules_body());
      if (!existing) {
        plan.status = RuleFileStatus::kMissing;
        plan.text = owned;
      } else if (*existing == owned) {
        plan.status = RuleFileStatus::kCurrent;
      } else {
        // An owned file is compared byte for byte, so a user's edit there is overwritten even
        // without force.
        plan.status = RuleFileStatus::kStale;
        plan.text = owned;
      }
    } else if (!existing) {
      plan.status = RuleFileStatus::kMissing;
      plan.text = block_file_text();
    } else {
      const bool has_markers = existing->find(kStartMarker) != std::string::npos &&
                               existing->find(kEndMarker) != std::string::npos;
      const bool mentions = existing->find("vossik") != std::string::npos;
      // A file that mentions vossik but lacks either marker is left to its user unless force is
      // given. An empty file mentions nothing, so it gains the block as Stale, not Missing.
      if (force || has_markers || !mentions) {
        std::string updated = upsert_marker_block(*existing, agent_rules_body());
        if (updated == *existing) {
          plan.status = RuleFileStatus::kCurrent;
        } else {
          plan.status = RuleFileStatus::kStale;
          plan.text = std::move(updated);
        }
      } else {
        plan.status = RuleFileStatus::kLeftAlone;
      }
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

Status apply_rule_files(const fs::path& root, bool force, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(std::vector<RuleFilePlan> plans, plan_rule_files(root, force));
  for (const RuleFilePlan& plan : plans) {
    if (!plan.text) {
      VOSSIK_DEBUG("vossik_cli::rules", "no change for " + shown(root, plan.path) + ": " + status_debug_text(plan));
      continue;
    }
    VOSSIK_TRY(write_beneath(root, plan.path, *plan.text, "writing rules to"));
    out << (plan.status == RuleFileStatus::kMissing ? "wrote " : "updated ") << shown(root, plan.path) << "\n";
  }
  return ok_status();
}

Status write_skill_file(const fs::path& root, bool force, std::ostream& out) {
  const std::string path = shown(root, kSkillFilePath);
  const std::string_view document = core::skill_document();
  // Without force an existing skill file is never replaced, even when it is out of date. With
  // force it is not read here at all, so an identical file is still written and reported as
  // "wrote".
  if (!force) {
    VOSSIK_TRY_ASSIGN(std::optional<std::string> existing, read_beneath(root, kSkillFilePath));
    if (existing) {
      if (*existing == document)
        out << "agent skill already current " << path << "\n";
      else
        out << "left alone " << path
            << " \u2014 it differs from the shipped skill; re-run with --force to replace it\n";
      return ok_status();
    }
  }
  VOSSIK_TRY(write_beneath(root, kSkillFilePath, document, "writing skill to"));
  out << "wrote " << path << "\n";
  return ok_status();
}

}  // namespace vossik::cli::rules
