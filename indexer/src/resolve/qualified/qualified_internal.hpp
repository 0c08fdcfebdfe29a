// The pure parts of the qualified-name tier: the analysis of one qualifier
// into its first and last segments and its relative flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

struct Pass;

struct QualifierInfo {
  std::string q_last;
  std::string q_first;
  bool is_relative = false;
  bool same_file_only = false;
  bool operator==(const QualifierInfo&) const = default;
};

// None for a qualifier with pattern characters or without a segment that is
// not relative either.
std::optional<QualifierInfo> analyse_qualifier(std::string_view qualifier);

// The root-scope predicate over the qualifier `qi.qualifier`, the language
// `qk.lang` and a candidate file column: the file lies in the package the
// qualifier names, or that package imports the file's package, or the
// qualifier names no package root at all.
std::string qual_root_scope_sql(std::string_view file_column);

// The package an import's module reaches from its file's root in that
// predicate (its first piece, separators and dashes folded); "" for a
// relative module, whose reach is its own root's. A file under a root whose
// imports reach a package add the pair (root, package) to what the
// predicate reads, so a file whose every such package another file of its
// directory imports too can go without moving it.
std::string import_reach_piece(std::string_view module);

// Copies of one tree side by side: where some candidate files of
// temp.<scands> are twins in another copy of candidates in the copy of a
// group's own file (as `CopyPreference` tells them, the qualifier the import
// text), the candidates that stay for the groups of that file, written to
// temp.<keeps> (ref_file_id, qualifier, lang, name, sid) with the candidate
// columns of temp.<scands> the decision passes test (is_method, is_field,
// file_id, vis_local and `member_only`, an expression over temp.<scands>);
// a group with no such row keeps every candidate, one with only a row of sid
// 0 none. Whether it holds any row.
db::IndexResult<bool> qual_copy_keeps(Pass& pass, std::string_view scands, std::string_view member_only,
                                      std::string_view keeps);

}  // namespace vossik::indexer::resolve
