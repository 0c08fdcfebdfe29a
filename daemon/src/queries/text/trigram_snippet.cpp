#include "queries/text/trigram_snippet_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace vossik::daemon {

namespace {

std::atomic<std::uint64_t> by_character_count{0};

// The SQLite release whose `snippet()` this reproduces byte for byte; its
// rules for highlights at a window's edges changed in later releases.
constexpr int kReproducedRelease = 3040;

// A column's token positions turned out not to be its character positions.
constexpr int kNotByCharacter = -1;

struct Instance {
  int phrase = 0;
  int column = 0;
  int offset = 0;
};

// The excerpt as FTS5 assembles it: no value until the first piece, each
// piece cut at a NUL byte, a length below zero meaning "up to the NUL".
class Excerpt {
 public:
  void append(const char* z, long n) {
    if (z == nullptr) return;
    started_ = true;
    text_.append(z, n < 0 ? std::strlen(z) : strnlen(z, static_cast<std::size_t>(n)));
  }
  bool started() const { return started_; }
  const std::string& text() const { return text_; }

 private:
  bool started_ = false;
  std::string text_;
};

struct TokenSpans {
  std::vector<int> start;
  std::vector<int> end;
};

int collect_token(void* spans, int flags, const char*, int, int start, int end) {
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  try {
    auto* s = static_cast<TokenSpans*>(spans);
    s->start.push_back(start);
    s->end.push_back(end);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each character's first byte, characters read as the tokenizer reads them
// (a byte from 0xC0 up takes every continuation byte after it); false at a
// NUL byte, where the tokenizer stops.
bool character_starts(const char* text, int bytes, std::vector<int>& starts) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  starts.reserve(static_cast<std::size_t>(bytes));
  int i = 0;
  while (i < bytes) {
    if (u[i] == 0) return false;
    starts.push_back(i);
    if (u[i++] >= 0xC0) {
      while (i < bytes && (u[i] & 0xC0) == 0x80) ++i;
    }
  }
  return true;
}

// FTS5's sentence starts: token 0, and each token whose start follows at
// least one blank after a '.' or ':'.
std::vector<int> sentence_starts(const char* text, const std::vector<int>& token_starts, std::size_t count) {
  std::vector<int> first;
  if (count == 0) return first;
  first.push_back(0);
  auto ends_sentence_before = [&](int at) {
    int i = at - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = text[i];
      if (!is_blank(c)) break;
    }
    return i != at - 1 && (c == '.' || c == ':');
  };
  // One pass over the bytes while the starts ascend; the last byte that was
  // not blank stands for the scan back over the blanks.
  int scanned = 0;
  char last_solid = 0;
  bool solid_seen = false;
  for (std::size_t k = 1; k < count; ++k) {
    const int at = token_starts[k];
    bool starts_sentence = false;
    if (at >= scanned) {
      for (; scanned < at; ++scanned) {
        if (!is_blank(text[scanned])) {
          last_solid = text[scanned];
          solid_seen = true;
        }
      }
      starts_sentence = at > 0 && is_blank(text[at - 1]) && solid_seen && (last_solid == '.' || last_solid == ':');
    } else {
      starts_sentence = ends_sentence_before(at);
    }
    if (starts_sentence) first.push_back(static_cast<int>(k));
  }
  return first;
}

// One column of the current row.
struct Column {
  const char* text = nullptr;
  int bytes = 0;
  int size = 0;                // tokens, as the index records them
  bool by_character = false;   // token k starts at character k
  std::vector<int> starts;     // by character: each character's first byte
  TokenSpans spans;            // otherwise: every token's bytes
  std::optional<std::vector<int>> sentences;

  int token_count() const { return by_character ? size : static_cast<int>(spans.start.size()); }
  int token_start(int k) const { return by_character ? starts[static_cast<std::size_t>(k)] : spans.start[k]; }
};

// What one call reads of the current row, each part once.
class Row {
 public:
  Row(const Fts5ExtensionApi* api, Fts5Context* fts, SnippetTokens mode) : api_(api), fts_(fts), mode_(mode) {}

  int load() {
    const int phrases = api_->xPhraseCount(fts_);
    for (int p = 0; p < phrases; ++p) phrase_size_.push_back(api_->xPhraseSize(fts_, p));
    seen_.assign(static_cast<std::size_t>(std::max(phrases, 0)), 0);
    int count = 0;
    int rc = api_->xInstCount(fts_, &count);
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
      Instance in;
      rc = api_->xInst(fts_, i, &in.phrase, &in.column, &in.offset);
      if (rc == SQLITE_OK) instances_.push_back(in);
    }
    for (std::size_t i = 1; i < instances_.size(); ++i) {
      const Instance& a = instances_[i - 1];
      const Instance& b = instances_[i];
      if (b.column < a.column || (b.column == a.column && b.offset < a.offset)) in_order_ = false;
    }
    columns_.resize(static_cast<std::size_t>(std::max(api_->xColumnCount(fts_), 0)));
    return rc;
  }

  const std::vector<Instance>& instances() const { return instances_; }
  int phrase_size(int phrase) const { return phrase_size_[static_cast<std::size_t>(phrase)]; }

  // The column's text, size and token starts, read on first use.
  int column(int index, Column*& out) {
    if (index < 0 || static_cast<std::size_t>(index) >= columns_.size()) return SQLITE_RANGE;
    auto& slot = columns_[static_cast<std::size_t>(index)];
    if (!slot) {
      Column c;
      int rc = api_->xColumnText(fts_, index, &c.text, &c.bytes);
      if (rc == SQLITE_OK) rc = api_->xColumnSize(fts_, index, &c.size);
      if (rc != SQLITE_OK) return rc;
      if (mode_ == SnippetTokens::by_character && c.text != nullptr) {
        c.by_character =
            character_starts(c.text, c.bytes, c.starts) && std::max<int>(static_cast<int>(c.starts.size()) - 2, 0) == c.size;
        if (!c.by_character) c.starts = {};
      }
      if (!c.by_character && c.text != nullptr) {
        rc = api_->xTokenize(fts_, c.text, c.bytes, &c.spans, collect_token);
        if (rc != SQLITE_OK) return rc;
      }
      slot = std::move(c);
    }
    out = &*slot;
    return SQLITE_OK;
  }

  const std::vector<int>& sentences(Column& c) {
    if (!c.sentences) {
      c.sentences = c.by_character ? sentence_starts(c.text, c.starts, static_cast<std::size_t>(c.size))
                                   : sentence_starts(c.text, c.spans.start, c.spans.start.size());
    }
    return *c.sentences;
  }

  struct Window {
    int score = 0;
    int first = -1;
    int last = 0;
  };

  // FTS5's score of the `tokens` positions from `pos` in `column`: 1000 for
  // each phrase's first instance there, 1 for each further one.
  Window score(int column, int pos, int tokens) {
    Window w;
    const long long end = static_cast<long long>(pos) + tokens;
    if (++stamp_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      stamp_ = 1;
    }
    auto count = [&](const Instance& in) {
      auto& seen = seen_[static_cast<std::size_t>(in.phrase)];
      w.score += seen == stamp_ ? 1 : 1000;
      seen = stamp_;
      if (w.first < 0) w.first = in.offset;
      w.last = in.offset + phrase_size(in.phrase);
    };
    if (in_order_) {
      auto it = std::lower_bound(instances_.begin(), instances_.end(), std::pair{column, pos},
                                 [](const Instance& in, std::pair<int, int> key) {
                                   return in.column < key.first || (in.column == key.first && in.offset < key.second);
                                 });
      for (; it != instances_.end() && it->column == column && it->offset < end; ++it) count(*it);
    } else {
      for (const Instance& in : instances_) {
        if (in.column == column && in.offset >= pos && in.offset < end) count(in);
      }
    }
    return w;
  }

  // The end of token `k` of a by-character column: the tokenizer's own end
  // for the three characters from k.
  int character_token_end(const Column& c, int k, int& end) {
    const int from = c.starts[static_cast<std::size_t>(k)];
    const int to = static_cast<std::size_t>(k) + 3 < c.starts.size() ? c.starts[static_cast<std::size_t>(k) + 3] : c.bytes;
    TokenSpans one;
    const int rc = api_->xTokenize(fts_, c.text + from, to - from, &one, collect_token);
    if (rc != SQLITE_OK) return rc;
    if (one.start.size() != 1 || one.start[0] != 0) return kNotByCharacter;
    end = from + one.end[0];
    return SQLITE_OK;
  }

 private:
  const Fts5ExtensionApi* api_;
  Fts5Context* fts_;
  SnippetTokens mode_;
  std::vector<int> phrase_size_;
  std::vector<Instance> instances_;
  bool in_order_ = true;
  std::vector<unsigned> seen_;
  unsigned stamp_ = 0;
  std::vector<std::optional<Column>> columns_;
};

// The instances of one column with overlapping ones merged, in order.
class MergedInstances {
 public:
  MergedInstances(const Row& row, int column) : row_(row), column_(column) { next(); }

  int start() const { return start_; }
  int end() const { return end_; }

  void next() {
    start_ = end_ = -1;
    const auto& all = row_.instances();
    for (; i_ < all.size(); ++i_) {
      const Instance& in = all[i_];
      if (in.column != column_) continue;
      const int last = in.offset - 1 + row_.phrase_size(in.phrase);
      if (start_ < 0) {
        start_ = in.offset;
        end_ = last;
      } else if (in.offset <= end_) {
        end_ = std::max(end_, last);
      } else {
        break;
      }
    }
  }

 private:
  const Row& row_;
  int column_;
  std::size_t i_ = 0;
  int start_ = -1;
  int end_ = -1;
};

struct Arguments {
  int column = 0;
  std::string open;
  std::string close;
  std::string ellipsis;
  int tokens = 0;
};

// Highlights the window [range_start, range_start + tokens) of `c` as FTS5
// does while it tokenises the column, visiting only the positions where it
// acts: the window's ends and the merged instances' ends.
int highlight(Row& row, const Column& c, int column, int range_start, int column_size, const Arguments& args,
              Excerpt& out) {
  const int range_end = range_start + args.tokens - 1;
  // A window that ends at token 0 is no window to FTS5: the whole column is
  // highlighted.
  const bool windowed = range_end > 0;
  MergedInstances merged(row, column);
  if (range_start > 0) out.append(args.ellipsis.c_str(), -1);
  while (merged.start() >= 0 && merged.start() < range_start) merged.next();

  const int count = c.token_count();
  int rc = SQLITE_OK;
  auto token_end = [&](int k) {
    if (!c.by_character) return c.spans.end[static_cast<std::size_t>(k)];
    int end = 0;
    rc = row.character_token_end(c, k, end);
    return end;
  };
  int offset = 0;
  int p = windowed ? range_start : 0;
  const int last = windowed ? std::min(range_end, count - 1) : count - 1;
  while (p >= 0 && p <= last) {
    if (windowed && range_start != 0 && p == range_start) offset = c.token_start(p);
    if (p == merged.start()) {
      out.append(c.text + offset, c.token_start(p) - offset);
      out.append(args.open.c_str(), -1);
      offset = c.token_start(p);
    }
    if (p == merged.end()) {
      if (windowed && merged.start() < range_start) out.append(args.open.c_str(), -1);
      const int end = token_end(p);
      if (rc != SQLITE_OK) return rc;
      out.append(c.text + offset, end - offset);
      out.append(args.close.c_str(), -1);
      offset = end;
      merged.next();
    }
    if (windowed && p == range_end) {
      const int end = token_end(p);
      if (rc != SQLITE_OK) return rc;
      out.append(c.text + offset, end - offset);
      offset = end;
      if (p >= merged.start() && p < merged.end()) out.append(args.close.c_str(), -1);
    }
    int next = last + 1;
    if (windowed && range_end > p) next = std::min(next, range_end);
    if (merged.start() > p) next = std::min(next, merged.start());
    if (merged.end() > p) next = std::min(next, merged.end());
    p = next;
  }
  if (range_end >= column_size - 1) {
    out.append(c.text + offset, c.bytes - offset);
  } else {
    out.append(args.ellipsis.c_str(), -1);
  }
  return SQLITE_OK;
}

// FTS5's choice of excerpt: the best-scoring window over the instances of
// the asked column (every column below 0), each window tried at its
// instance and at the start of the instance's sentence.
int make_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, const Arguments& args, SnippetTokens mode,
                 std::optional<std::string>& result) {
  Row row(api, fts, mode);
  int rc = row.load();
  int best_column = args.column >= 0 ? args.column : 0;
  int best_start = 0;
  int best_score = 0;
  int best_size = 0;
  const int columns = api->xColumnCount(fts);
  for (int i = 0; rc == SQLITE_OK && i < columns; ++i) {
    if (args.column >= 0 && args.column != i) continue;
    Column* c = nullptr;
    rc = row.column(i, c);
    if (rc != SQLITE_OK) break;
    for (const Instance& in : row.instances()) {
      if (in.column != i) continue;
      if (in.offset > c->size) return SQLITE_CORRUPT_VTAB;
      const Row::Window at = row.score(i, in.offset, args.tokens);
      if (at.score > best_score) {
        long long adjusted = at.first - (args.tokens - (at.last - at.first)) / 2;
        if (adjusted + args.tokens > c->size) adjusted = c->size - args.tokens;
        best_score = at.score;
        best_column = i;
        best_start = static_cast<int>(std::max<long long>(adjusted, 0));
        best_size = c->size;
      }
      if (c->size > args.tokens) {
        const std::vector<int>& first = row.sentences(*c);
        if (first.empty()) continue;
        // The last sentence start at or before the instance.
        const int sentence = *(std::upper_bound(first.begin() + 1, first.end(), in.offset) - 1);
        if (sentence < in.offset) {
          const int score = row.score(i, sentence, args.tokens).score + (sentence == 0 ? 120 : 100);
          if (score > best_score) {
            best_score = score;
            best_column = i;
            best_start = sentence;
            best_size = c->size;
          }
        }
      }
    }
  }
  if (rc != SQLITE_OK) return rc;
  Column* c = nullptr;
  rc = row.column(best_column, c);
  if (rc != SQLITE_OK) return rc;
  if (best_size == 0) best_size = c->size;
  if (c->text == nullptr) {
    result.reset();
    return SQLITE_OK;
  }
  Excerpt out;
  rc = highlight(row, *c, best_column, best_start, best_size, args, out);
  if (rc != SQLITE_OK) return rc;
  if (c->by_character) by_character_count.fetch_add(1, std::memory_order_relaxed);
  if (out.started()) result = out.text();
  else result.reset();
  return SQLITE_OK;
}

const char* text_argument(sqlite3_value* v) {
  const auto* z = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return z != nullptr ? z : "";
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int count,
                      sqlite3_value** values) {
  if (count != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function snippet()", -1);
    return;
  }
  const auto mode = static_cast<SnippetTokens>(reinterpret_cast<std::uintptr_t>(api->xUserData(fts)));
  try {
    Arguments args;
    args.column = sqlite3_value_int(values[0]);
    args.open = text_argument(values[1]);
    args.close = text_argument(values[2]);
    args.ellipsis = text_argument(values[3]);
    args.tokens = sqlite3_value_int(values[4]);
    std::optional<std::string> result;
    int rc = make_snippet(api, fts, args, mode, result);
    // Positions the tokenizer disagrees with: the whole column, as FTS5 reads it.
    if (rc == kNotByCharacter) rc = make_snippet(api, fts, args, SnippetTokens::whole_column, result);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
    } else if (result) {
      sqlite3_result_text(ctx, result->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_result_null(ctx);
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

}  // namespace

bool install_snippet_function(sqlite3* db, const char* name, SnippetTokens tokens) {
  if (sqlite3_libversion_number() / 1000 != kReproducedRelease) return false;
  fts5_api* api = fts5_of(db);
  if (api == nullptr || api->iVersion < 2) return false;
  void* mode = reinterpret_cast<void*>(static_cast<std::uintptr_t>(tokens));
  return api->xCreateFunction(api, name, mode, snippet_function, nullptr) == SQLITE_OK;
}

bool install_trigram_snippet(sqlite3* db) { return install_snippet_function(db, "snippet", SnippetTokens::by_character); }

std::uint64_t snippets_by_character() { return by_character_count.load(std::memory_order_relaxed); }

}  // namespace vossik::daemon
