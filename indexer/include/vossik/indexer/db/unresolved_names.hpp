// Which names' unresolved references each commit of this process changed.
// A reader keeps what it grouped of a name's unresolved references (their
// kinds, qualifiers and counts) for one state of the index; a commit of a
// saved file changes the unresolved references of a few hundred names and
// leaves the other 264,000 names' (mixed corpus) as they were, so what was
// kept of those holds for the state it made.
//
// The writer's connection notes, through temporary triggers on `refs`,
// every (name, language) whose unresolved rows it inserted, deleted, bound,
// unbound or changed in a column the groups read, and each commit that
// renews the content revision links the nonce before it to the nonce it
// committed with those names (or with "every name" when it changed more
// than a bound of rows, as a full pass does). Commits of other processes, and
// of connections that note nothing, leave no link: what was kept across
// one of them is read again. A link whose commit rolled back names a nonce
// no reader ever sees.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

// A name's key: "<name>\0<language>".
using UnresolvedNameKeys = std::unordered_set<std::string>;
std::string unresolved_name_key(std::string_view name, std::string_view lang);

// Has `conn` note the names its commits change from now on (the daemon's
// writer, once it serves). Does nothing on an index without `refs`.
IndexStatus start_unresolved_name_journal(Connection& conn);

// The keys whose unresolved references differ between the state
// `from_nonce` and the later state `to_nonce` of the index `incarnation`:
// empty for equal nonces, the union along a chain of noted links, none
// when no such chain is known or a commit on it changed every name.
std::optional<std::shared_ptr<const UnresolvedNameKeys>> unresolved_names_changed_between(
    const std::string& incarnation, const std::string& from_nonce, const std::string& to_nonce);

// Links the commit that takes the index `incarnation` from `before_nonce`
// to `after_nonce` with the names `conn` noted since its last link, and
// starts noting afresh: what a renewal of the content revision on a
// noting connection does (inside the committing transaction).
IndexStatus link_noted_unresolved_names(Connection& conn, const std::string& incarnation,
                                        const std::string& before_nonce, const std::string& after_nonce);

// Notes a link; `changed` none means every name.
void note_unresolved_names_changed(const std::string& incarnation, const std::string& before_nonce,
                                   const std::string& after_nonce,
                                   std::optional<std::shared_ptr<const UnresolvedNameKeys>> changed);

}  // namespace vossik::indexer::db
