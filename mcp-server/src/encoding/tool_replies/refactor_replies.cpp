/*
 * Writes the daemon's refactoring and impact records as JSON text. Most go out whole through one
 * template; the impact reply adds members of its own, and the dependency reply drops one first.
 */
#include "encoding/tool_replies/refactor_replies_internal.hpp"

#include "encoding/reply/compact_writer_internal.hpp"

namespace vossik::mcp_server {

namespace {

std::string start_text() {
  std::string text;
  text.reserve(128);
  return text;
}

// The record in its wire form, as the daemon sent it.
template <class R>
std::string write_record(const R& record) {
  std::string text = start_text();
  CompactWriter w(text);
  daemon::write_wire(w, record);
  return text;
}

}  // namespace

std::string write_safe_delete_reply(const daemon::SafeDeleteResp& r) { return write_record(r); }

std::string write_check_rename_reply(const daemon::CheckRenameResp& r) { return write_record(r); }

std::string write_change_impact_reply(const daemon::ChangeImpactResp& r, const TestRoleCut& cut) {
  std::string text = start_text();
  CompactWriter w(text);
  w.begin_object();
  // Writes only the record's members, not a whole object as `write_wire` does, so the cut's
  // members can follow in the same object.
  daemon::write_wire_members(w, r);
  w.member_uint("test_role_dependents_total", cut.total);
  w.member_uint("test_role_dependents_cap", cut.cap);
  w.member("test_role_dependents_truncated", cut.truncated);
  if (cut.omitted != 0) w.member_uint("test_role_dependents_omitted", cut.omitted);
  w.end_object();
  return text;
}

std::string write_explain_dependency_reply(const daemon::ExplainDependencyResp& r) {
  // The record is const, so dropping `missing` takes a copy, made only when there is something to
  // clear.
  if (!r.missing.empty()) {
    daemon::ExplainDependencyResp without = r;
    without.missing.clear();
    return write_record(without);
  }
  return write_record(r);
}

std::string write_resolution_gaps_reply(const daemon::ResolutionGapsResp& r) { return write_record(r); }

}  // namespace vossik::mcp_server
