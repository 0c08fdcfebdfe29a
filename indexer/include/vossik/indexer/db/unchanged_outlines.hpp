// Which commits of this process left every file row and every symbol as
// they were but for the symbols' reference counts. A resolve pass changes
// references, those counts and the edges and nothing else of the files or
// the symbols, but it renews the content revision like any commit, so an
// answer kept for one state and read only from the files and the symbols'
// other columns (the distinct symbol names) holds for the states such
// passes made after it.
//
// Each such commit is noted as a link from the revision's nonce before it
// to the nonce it committed; a nonce is random and renewed by every commit,
// so the links name states exactly. Commits of other processes, and those
// that changed files or symbols, leave no link: an answer kept across one
// of them is read again. A link whose commit rolled back names a nonce no
// reader ever sees.
#pragma once

#include <string>

namespace vossik::indexer::db {

// Notes that the commit taking the index `incarnation` from `before_nonce`
// to `after_nonce` changed no file row and no symbol but its reference count.
void note_outline_kept(const std::string& incarnation, const std::string& before_nonce,
                       const std::string& after_nonce);

// Whether the files and the symbols of the state `to_nonce` are those of the
// state `from_nonce`: equal nonces, or a chain of noted links between them.
bool outline_kept_between(const std::string& incarnation, const std::string& from_nonce,
                          const std::string& to_nonce);

}  // namespace vossik::indexer::db
