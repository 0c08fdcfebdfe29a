#include "git/base_outline_internal.hpp"

#include <tree_sitter/api.h>

#include <memory>

#include "git/git_runner_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/plugins/parse_share.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {
namespace {

// Bytes of the file its language is judged by.
constexpr std::size_t kHeadBytes = 512;

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

std::optional<std::vector<BaseSymbol>> parse_outline(const std::filesystem::path& path, const std::string& content) {
  if (!platform::is_valid_utf8(content)) return std::nullopt;
  const std::string_view head = std::string_view(content).substr(0, kHeadBytes);
  plugins::ExtractorHandle chosen;
  for (auto& extractor : plugins::builtin_extractors()) {
    if (extractor->handles(path, head)) {
      chosen = extractor;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const TSLanguage* grammar = chosen->grammar(path);
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (grammar == nullptr || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
  // Base content is as untrusted as the work tree: it parses under the same
  // share and budget as an indexed file.
  const plugins::ParseShare share(content.size());
  auto parsed = plugins::parse_within_budget(parser.get(), content, plugins::parse_budget_for(content.size()));
  auto* tree = std::get_if<plugins::TreePtr>(&parsed);
  if (tree == nullptr || *tree == nullptr) return std::nullopt;
  plugins::ExtractOutput extracted;
  try {
    extracted = chosen->extract(tree->get(), content);
  } catch (...) {
    return std::nullopt;
  }
  std::vector<BaseSymbol> outline;
  outline.reserve(extracted.symbols.size());
  for (auto& symbol : extracted.symbols) {
    outline.push_back(BaseSymbol{std::move(symbol.name), std::move(symbol.kind), std::move(symbol.signature),
                                 std::string(plugins::visibility_word(symbol.visibility)), symbol.start_line});
  }
  return outline;
}

}  // namespace

std::optional<std::vector<BaseSymbol>> outline_parse_task(const std::filesystem::path& path, std::string content) {
  std::optional<std::vector<BaseSymbol>> outline;
  auto thread = platform::Thread::spawn(
      "vossik-outline", [&] { outline = parse_outline(path, content); },
      platform::ThreadOptions{plugins::kParseThreadStackBytes});
  if (!thread.ok()) return std::nullopt;
  if (!thread->join().ok()) return std::nullopt;
  return outline;
}

std::optional<std::vector<BaseSymbol>> read_base_outline(const std::filesystem::path& root, const std::string& base,
                                                         const std::string& path, bool symbols_possible) {
  if (!symbols_possible) return std::nullopt;
  if (check_git_ref(base)) return std::nullopt;
  auto bytes = git_cat_blob(root, base + ":./" + path, MAX_FILE_BYTES);
  if (!bytes) return std::nullopt;
  return outline_parse_task(path, std::move(*bytes));
}

}  // namespace vossik::mcp_server
