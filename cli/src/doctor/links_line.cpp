// The linked-projects line: every `[[links]]` entry with where it leads and
// whether this user approved it for the project, and the command that
// approves each one that is held back. Nothing under a link is read.
#include <fmt/format.h>

#include "doctor/doctor_internal.hpp"
#include "vossik/indexer/config/config.hpp"

namespace vossik::cli::doctor {

DoctorCheck linked_projects_line(const std::filesystem::path& root) {
  constexpr std::string_view kLabel = "linked projects";
  namespace cfg = indexer::config;
  auto config = cfg::Config::load(root);
  if (!config.ok()) return DoctorCheck{kLabel, "not measured: " + config.error().one_line(), CheckStatus::Warn};
  if (config.value().links.empty()) return DoctorCheck{kLabel, "no [[links]] configured", CheckStatus::Ok};
  auto resolution = cfg::resolve_approved_links(config.value(), root);
  if (!resolution.ok())
    return DoctorCheck{kLabel, "refused: " + resolution.error().one_line(), CheckStatus::Fail};
  const cfg::LinkResolution& r = resolution.value();

  std::vector<std::string> parts;
  for (const auto& link : r.unapproved_links)
    parts.push_back(fmt::format("{} \u2192 {} NOT APPROVED, not followed: {}; approve with `{}`", link.name,
                                link.root.string(), link.reason, link.approve_command));
  for (const auto& link : r.resolved_links)
    parts.push_back(fmt::format("{} \u2192 {} approved", link.name, link.root.string()));
  for (const auto& link : r.skipped_links) parts.push_back(fmt::format("{} skipped ({})", link.name, link.reason));
  std::string detail;
  if (!r.unapproved_links.empty())
    detail = fmt::format("{} of {} not approved for this project: ", r.unapproved_links.size(),
                         config.value().links.size());
  for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? "; " : "") + parts[i];
  return DoctorCheck{kLabel, std::move(detail), r.unapproved_links.empty() ? CheckStatus::Ok : CheckStatus::Warn};
}

}  // namespace vossik::cli::doctor
