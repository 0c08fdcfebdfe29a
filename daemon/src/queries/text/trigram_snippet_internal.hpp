// The text search's excerpts: FTS5's `snippet()` for the trigram-tokenised
// `files_fts`, computed without tokenising each whole file.
//
// FTS5's own function tokenises the excerpt's column twice from its first
// byte to its last (once for sentence starts, once to highlight), and the
// trigram tokenizer makes a token of every character: most of a text
// search's time went to the excerpts of its page's largest files. Under
// trigrams token k starts at character k, so the sentence starts come from
// one pass over the bytes and only the excerpt's own tokens go through the
// tokenizer. The choice of window, its highlights and its ellipses follow
// FTS5's rules to the byte; a column where token positions are not
// character positions (a NUL byte, a size the index disagrees with) is
// tokenised whole, as FTS5 does.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace vossik::daemon {

// How the installed function finds token offsets.
enum class SnippetTokens {
  by_character,  // character positions where they hold, the whole column where not
  whole_column,  // every token through the tokenizer, always
};

// Installs the excerpt function on `db` under `name`. FTS5 looks its
// auxiliary functions up newest first, so the name "snippet" serves every
// later `snippet(...)` of this connection. False, with nothing installed,
// when FTS5 cannot be reached or the library is not the SQLite release
// whose excerpts this reproduces (3.40): that library's own `snippet()`
// then answers.
bool install_snippet_function(sqlite3* db, const char* name, SnippetTokens tokens);

// `install_snippet_function(db, "snippet", SnippetTokens::by_character)`.
bool install_trigram_snippet(sqlite3* db);

// Excerpts made so far by this process without tokenising a whole column.
std::uint64_t snippets_by_character();

}  // namespace vossik::daemon
