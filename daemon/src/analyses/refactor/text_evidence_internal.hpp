// Evidence the index cannot give for rename and delete: where a symbol's
// name is written in file text without a reference row that explains it.
// The work is bounded by a window of 200 candidate files from the full-text
// table; the window record says what it covered. Also the small vocabulary
// both engines share: reason ranks, role words and the scope text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/daemon/records/ref_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::uint64_t kTextCandidateLimit = 200;
inline constexpr std::size_t kTextEvidenceListCap = 20;
inline constexpr std::size_t kTrigramMinimum = 3;

inline constexpr std::string_view kEvidenceScopeSemantics =
    "static in-project evidence; unresolved, external, and dynamic uses may be absent";
// How to confirm what the delete and rename evidence says; clients put the
// same texts into replies of daemons that left them out.
inline constexpr std::string_view kSafeDeleteAdvice = "Verify deletion with a build and compiler/IDE find-references.";
inline constexpr std::string_view kCheckRenameAdvice = "Verify rename with a build and compiler/IDE find-references.";

struct TextEvidence {
  TextCandidateWindow window;
  std::vector<std::string> text_occurrence_files;
  std::vector<UncoveredOccurrence> uncovered_occurrences;
  bool truncated = false;
  bool scanned = false;
};

Result<TextEvidence> collect_text_evidence(indexer::db::Connection& conn, const GenerationScope& scope,
                                           const std::string& name, const std::vector<std::string>& known_paths);

TextCandidateWindow text_window_semantics(std::uint64_t examined, std::uint64_t available, bool saturated);

// (line, whole-word occurrences) per line holding one, ascending; bytes,
// case-sensitive, word bytes are ASCII letters, digits, "_" and "$".
std::vector<std::pair<std::uint32_t, std::uint32_t>> word_occurrence_lines(std::string_view text,
                                                                          std::string_view name);
std::uint64_t count_word_occurrences(std::string_view text, std::string_view name);

// 0 (most severe) .. 9; the engines sort their reasons stably by it.
int reason_rank(std::string_view reason);
void sort_reasons(std::vector<std::string>& reasons);
// "test" for a reference with the test role bit, else "production".
std::string role_name(std::int64_t roles);

// The references bound to the symbol bound as ?1, with their files: a
// query's head, which each engine's conditions and order follow.
inline constexpr std::string_view kBoundUseRows =
    "SELECT f.path, r.start_line, r.kind, r.roles FROM refs r JOIN files f ON f.id = r.file_id WHERE r.target_id = ?1";
// Each row of `rows` (a statement headed by kBoundUseRows) as a use handle.
Result<std::vector<UseHandle>> read_bound_uses(sql::Stmt& rows);

}  // namespace vossik::daemon
