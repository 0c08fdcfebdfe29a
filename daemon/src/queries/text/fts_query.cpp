#include "queries/text/fts_query_internal.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "queries/text/text_rules_internal.hpp"
#include "queries/text/text_verify_internal.hpp"
#include "vossik/core/unicode_text.hpp"
#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace uni = core::unicode;

namespace {

// The trigram tokenizer matches nothing shorter.
constexpr std::size_t kTrigramMinimum = 3;
constexpr std::string_view kSpecials = "():{},*+^-";

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    uni::next_code_point(text, i);
    ++n;
  }
  return n;
}

bool is_prefix_word(std::string_view word) {
  if (word.size() < 2 || word.back() != '*') return false;
  std::string_view head = word.substr(0, word.size() - 1);
  if (head.find('*') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < head.size()) {
    char32_t c = uni::next_code_point(head, i);
    if (c != U'_' && !uni::is_alphabetic(c) && !uni::is_numeric(c)) return false;
  }
  return true;
}

std::string as_phrase(std::string_view trimmed) {
  std::string phrase = "\"";
  for (char c : trimmed) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

// The query alone when it is a short term, else nothing: how a query run
// as one phrase is judged.
std::vector<std::string> short_as_phrase(std::string_view text) {
  if (char_count(text) < kTrigramMinimum) return {std::string(text)};
  return {};
}

struct Token {
  enum Kind { kWord, kPhrase, kSpecial } kind;
  std::string text;
};

std::vector<Token> tokenize(std::string_view q) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < q.size()) {
    std::size_t start = i;
    char32_t c = uni::next_code_point(q, i);
    if (uni::is_white_space(c)) continue;
    if (c == U'"') {
      // Up to the next quote that is not doubled; an unclosed phrase ends the query.
      std::string phrase;
      while (i < q.size()) {
        if (q[i] == '"') {
          if (i + 1 < q.size() && q[i + 1] == '"') {
            phrase += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        phrase += q[i++];
      }
      tokens.push_back({Token::kPhrase, std::move(phrase)});
      continue;
    }
    if (c < 0x80 && kSpecials.find(static_cast<char>(c)) != std::string_view::npos) {
      tokens.push_back({Token::kSpecial, std::string(1, static_cast<char>(c))});
      continue;
    }
    std::size_t end = i;
    while (end < q.size()) {
      std::size_t next = end;
      char32_t d = uni::next_code_point(q, next);
      if (uni::is_white_space(d) || d == U'"' || (d < 0x80 && kSpecials.find(static_cast<char>(d)) != std::string_view::npos))
        break;
      end = next;
    }
    tokens.push_back({Token::kWord, std::string(q.substr(start, end - start))});
    i = end;
  }
  return tokens;
}

bool is_special(const Token& t, char c) { return t.kind == Token::kSpecial && t.text[0] == c; }

// Calls `fn` with each word and phrase an expression searches for, in order:
// not the operator words, column lists and names, or NEAR distances.
template <typename Fn>
void for_each_searched_term(std::string_view trimmed, Fn&& fn) {
  const std::vector<Token> tokens = tokenize(trimmed);
  bool in_braces = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::kSpecial) {
      if (t.text == "{") in_braces = true;
      if (t.text == "}") in_braces = false;
      continue;
    }
    // A column list, a column name, or the distance of a NEAR group.
    if (in_braces) continue;
    if (k + 1 < tokens.size() && is_special(tokens[k + 1], ':')) continue;
    if (k > 0 && is_special(tokens[k - 1], ',')) continue;
    if (t.kind == Token::kWord && is_fts_operator_word(t.text)) continue;
    if (t.kind == Token::kPhrase && t.text.empty()) continue;
    fn(t.text);
  }
}

std::vector<std::string> short_terms_of_expression(std::string_view trimmed) {
  std::vector<std::string> out;
  for_each_searched_term(trimmed, [&](const std::string& text) {
    if (char_count(text) < kTrigramMinimum) out.push_back(text);
  });
  return out;
}

// What one search asks of the index: its terms and the three-character
// sequences they hold.
struct QuerySize {
  std::size_t terms = 0;
  std::size_t sequences = 0;
  void add(std::string_view term) {
    ++terms;
    const std::size_t n = char_count(term);
    if (n >= kTrigramMinimum) sequences += n - (kTrigramMinimum - 1);
  }
};

// The query searched as one phrase.
QuerySize phrase_size(std::string_view trimmed) {
  QuerySize size;
  size.add(trimmed);
  return size;
}

// The query searched as an expression: the terms `for_each_searched_term`
// gives.
QuerySize expression_size(std::string_view trimmed) {
  QuerySize size;
  for_each_searched_term(trimmed, [&](const std::string& text) { size.add(text); });
  return size;
}

std::optional<std::string> refusal_of(const QuerySize& size) {
  if (size.terms > MAX_TEXT_QUERY_TERMS) {
    return "the query holds " + std::to_string(size.terms) + " search terms, more than the " +
           std::to_string(MAX_TEXT_QUERY_TERMS) +
           " one text search takes (words and quoted phrases; OR, AND, NOT and NEAR are no terms): every term is "
           "weighed against every file it matches, and a larger query outlasts its time on a large index. Split it "
           "into several searches.";
  }
  if (size.sequences > MAX_TEXT_QUERY_SEQUENCES) {
    return "the query asks the full-text index for " + std::to_string(size.sequences) +
           " three-character sequences, more than the " + std::to_string(MAX_TEXT_QUERY_SEQUENCES) +
           " one text search looks up (a term of n characters holds n-2 of them): a larger query outlasts its time "
           "on a large index. Shorten its phrases, or split it into several searches.";
  }
  return std::nullopt;
}

// One per process, made on first use; its connection is used only under `lock`.
struct FtsQueryParser {
  std::mutex lock;
  bool poisoned = false;
  std::optional<indexer::db::Connection> conn;
  std::string failure;
};

FtsQueryParser& fts_query_parser() {
  // Kept until the process ends; concurrent first callers wait for the one creation.
  static FtsQueryParser* parser = [] {
    auto* p = new FtsQueryParser;
    auto opened = open_fts_query_parser();
    if (opened.ok()) {
      p->conn.emplace(std::move(opened).value());
    } else {
      p->failure = opened.error().message();
    }
    return p;
  }();
  return *parser;
}

// The MATCH text of `trimmed` (an expression candidate) on the process's
// parser.
Result<std::optional<std::string>> parsed_match_text(std::string_view trimmed) {
  FtsQueryParser& parser = fts_query_parser();
  std::unique_lock held(parser.lock);
  if (parser.poisoned) return Error("FTS query parser lock poisoned");
  if (!parser.conn) return Error("FTS query parser unavailable: " + parser.failure);
  try {
    return fts_match_text(*parser.conn, trimmed);
  } catch (...) {
    // A holder that ended abnormally leaves the connection in an unknown state.
    parser.poisoned = true;
    throw;
  }
}

}  // namespace

bool looks_like_fts_expression(std::string_view q) {
  if (q.find_first_of("\"():") != std::string_view::npos) return true;
  const std::vector<std::string> words = split_white_space(q);
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_prefix_word(w); })) return true;
  return words.size() >= 3 && !is_fts_operator_word(words.front()) && !is_fts_operator_word(words.back()) &&
         std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_fts_operator_word(w); });
}

std::optional<std::string> fts_match_text(indexer::db::Connection& conn, std::string_view query) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(query);
  if (trimmed.empty()) return std::nullopt;
  if (looks_like_fts_expression(trimmed)) {
    // FTS5 reports a syntax error, or a column the table lacks, when stepping.
    auto probe = conn.query_optional_int64("SELECT rowid FROM files_fts WHERE files_fts MATCH ?1 LIMIT 1",
                                           std::string(trimmed));
    if (probe.ok()) return std::string(trimmed);
  }
  return as_phrase(trimmed);
}

Result<indexer::db::Connection> open_fts_query_parser() {
  auto conn = indexer::db::Connection::open_in_memory();
  if (!conn.ok()) return Error(conn.error().message());
  auto made = conn->execute_batch("CREATE VIRTUAL TABLE files_fts USING fts5(path, content, tokenize='trigram');");
  if (!made.ok()) return Error(made.error().message());
  return std::move(conn).value();
}

Result<std::vector<std::string>> short_fts_terms(std::string_view query) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(query);
  if (trimmed.empty()) return std::vector<std::string>{};
  if (!looks_like_fts_expression(trimmed)) return short_as_phrase(trimmed);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> match, parsed_match_text(trimmed));
  if (match != trimmed) return short_as_phrase(trimmed);
  if (auto phrase = unquote_fts_phrase(trimmed)) return short_as_phrase(*phrase);
  return short_terms_of_expression(trimmed);
}

Result<std::optional<std::string>> oversized_text_query(std::string_view query) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(query);
  if (trimmed.empty()) return std::optional<std::string>();
  if (!looks_like_fts_expression(trimmed)) return refusal_of(phrase_size(trimmed));
  // Judged before anything parses it: parsing a query of many thousand
  // terms is itself work.
  if (auto refused = refusal_of(expression_size(trimmed))) return refused;
  VOSSIK_TRY_ASSIGN(std::optional<std::string> match, parsed_match_text(trimmed));
  if (match != trimmed) return refusal_of(phrase_size(trimmed));
  return std::optional<std::string>();
}

}  // namespace vossik::daemon
