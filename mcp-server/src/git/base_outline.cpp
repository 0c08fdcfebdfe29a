#include "git/base_outline_internal.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <list>
#include <memory>
#include <unordered_map>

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
// How far the prefetch reads past the caller, and its threads at most.
constexpr std::size_t kPrefetchAhead = 16;
constexpr unsigned kPrefetchWorkers = 4;

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

// Outlines parsed before, by blob and path: an outline is a function of the
// two (the path picks the grammar), and the base side of a diff stays the
// same from one call to the next until a commit moves it. Bounded by the
// symbols held; the least recently used go first.
class OutlineCache {
 public:
  std::optional<std::vector<BaseSymbol>> find(const std::string& oid, const std::string& path) {
    std::lock_guard lock(mu_);
    auto found = index_.find(key(oid, path));
    if (found == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->outline;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    index_.clear();
    held_ = 0;
  }
  void add(const std::string& oid, const std::string& path, const std::vector<BaseSymbol>& outline) {
    if (outline.size() > kSymbols) return;
    std::lock_guard lock(mu_);
    std::string k = key(oid, path);
    if (index_.contains(k)) return;
    entries_.push_front(Entry{k, outline});
    index_.emplace(std::move(k), entries_.begin());
    held_ += outline.size() + 1;
    while (held_ > kSymbols || entries_.size() > kFiles) {
      held_ -= entries_.back().outline.size() + 1;
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

 private:
  static constexpr std::size_t kSymbols = 200000;
  static constexpr std::size_t kFiles = 8192;
  struct Entry {
    std::string key;
    std::vector<BaseSymbol> outline;
  };
  static std::string key(const std::string& oid, const std::string& path) { return oid + '\0' + path; }

  std::mutex mu_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t held_ = 0;
};

OutlineCache& outline_cache() {
  static OutlineCache cache;
  return cache;
}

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

void forget_kept_outlines() { outline_cache().clear(); }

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

BaseOutlinePrefetch::BaseOutlinePrefetch(const std::filesystem::path& root, const std::string& base,
                                         std::vector<std::optional<Request>> requests)
    : base_(base), reader_(root, MAX_FILE_BYTES) {
  // Nothing to read for a refused base or a file that cannot have symbols.
  if (check_git_ref(base)) return;
  for (std::size_t position = 0; position < requests.size(); ++position) {
    if (requests[position] && requests[position]->symbols_possible)
      jobs_.push_back(Job{position, std::move(*requests[position]), false, std::nullopt});
  }
  const unsigned workers = std::min<std::size_t>({jobs_.size(), kPrefetchWorkers, platform::processor_count()});
  for (unsigned i = 0; i < workers; ++i) {
    auto thread = platform::Thread::spawn(
        "vossik-outline", [this] { work(); }, platform::ThreadOptions{plugins::kParseThreadStackBytes});
    if (!thread.ok()) break;
    workers_.push_back(std::move(thread).value());
  }
}

BaseOutlinePrefetch::~BaseOutlinePrefetch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& worker : workers_) (void)worker.join();
}

void BaseOutlinePrefetch::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (next_ < jobs_.size() && next_ < cursor_ + kPrefetchAhead); });
    if (stopping_) return;
    Job& job = jobs_[next_++];
    // One reader serves every worker; its reads are short beside a parse.
    std::optional<GitBlob> blob = reader_.read_blob(base_ + ":./" + job.request.path);
    lock.unlock();
    std::optional<std::vector<BaseSymbol>> outline;
    if (blob && !blob->oid.empty()) outline = outline_cache().find(blob->oid, job.request.path);
    if (blob && !outline) {
      outline = parse_outline(job.request.path, blob->bytes);
      // Only what parsed is kept: a parse that ran out of its budget may
      // succeed the next time.
      if (outline && !blob->oid.empty()) outline_cache().add(blob->oid, job.request.path, *outline);
    }
    lock.lock();
    job.outline = std::move(outline);
    job.done = true;
    cv_.notify_all();
  }
}

std::optional<std::vector<BaseSymbol>> BaseOutlinePrefetch::take(std::size_t position) {
  std::unique_lock lock(mu_);
  while (cursor_ < jobs_.size() && jobs_[cursor_].position < position) ++cursor_;
  cv_.notify_all();
  if (cursor_ == jobs_.size() || jobs_[cursor_].position != position) return std::nullopt;
  Job& job = jobs_[cursor_];
  if (workers_.empty()) {
    // No thread could start: read and parse here, as a single read does.
    std::optional<std::string> bytes = reader_.read(base_ + ":./" + job.request.path);
    if (!bytes) return std::nullopt;
    return outline_parse_task(job.request.path, std::move(*bytes));
  }
  cv_.wait(lock, [&] { return job.done; });
  ++cursor_;
  cv_.notify_all();
  return std::move(job.outline);
}

}  // namespace vossik::mcp_server
