/*
 * Turns one ParseJob into at most one message for the writer. The file is read and hashed first;
 * content the snapshot already holds yields a Touch, and other valid UTF-8 text goes to the
 * built-in extractor or the plug-in host and yields Facts. An extraction that fails still yields
 * Facts, carrying the failure text in place of an output. Read errors, oversized files and invalid
 * UTF-8 send nothing.
 */
#include <tree_sitter/api.h>

#include <exception>

#include "files/paths_internal.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "pipeline/tasks_internal.hpp"
#include "resolve/python/python_imports_internal.hpp"
#include "vossik/plugins/parse_guard.hpp"
#include "vossik/plugins/parse_share.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::pipeline {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::index";

// One parser per pool thread, reset before every file so that each parse
// behaves like one on a fresh parser.
struct ThreadParser {
  TSParser* parser = ts_parser_new();
  ~ThreadParser() { ts_parser_delete(parser); }
};

TSParser* thread_parser() {
  thread_local ThreadParser p;
  // tree-sitter resumes a parse that was stopped early unless the parser is reset, so without this
  // a file stopped by its budget could leak into the next file on the thread.
  ts_parser_reset(p.parser);
  return p.parser;
}

std::variant<plugins::ExtractOutput, std::string> extract_builtin(const ParseJob& job,
                                                                  const std::filesystem::path& abs_path,
                                                                  const plugins::LanguageExtractor& ex,
                                                                  std::string_view text) {
  const TSLanguage* lang = ex.grammar(abs_path);
  TSParser* parser = thread_parser();
  if (lang == nullptr || !ts_parser_set_language(parser, lang)) {
    // A missing grammar is reported as version 0 through the same message.
    const std::uint32_t v = lang ? ts_language_abi_version(lang) : 0;
    return "set_language failed: Incompatible language version " + std::to_string(v) + ". Expected minimum " +
           std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + ", maximum " +
           std::to_string(TREE_SITTER_LANGUAGE_VERSION);
  }
  // The share is held until the tree is gone (declared first, dropped last).
  const plugins::ParseShare share(text.size());
  auto parsed = plugins::parse_within_budget(parser, text, plugins::parse_budget_for(text.size()));
  // The string alternative says why the parse was stopped; it becomes the file's failure text.
  if (auto* stopped = std::get_if<std::string>(&parsed)) return std::move(*stopped);
  const plugins::TreePtr& tree = std::get<plugins::TreePtr>(parsed);
  if (tree == nullptr) return std::string(kParserReturnedNone);
  plugins::ExtractOutput out;
  try {
    out = ex.extract(tree.get(), text);
  } catch (...) {
    // Whatever the extractor throws ends here as a failure of this one file, so it doesn't leave
    // the task and disturb the parallel loop.
    return std::string(kExtractPanicked);
  }
  // tree-sitter recovers from syntax errors and still gives a tree, so error nodes are only logged
  // and the output is kept.
  if (ts_node_has_error(ts_tree_root_node(tree.get())))
    VOSSIK_DEBUG(kTarget, "tree has errors but extract succeeded", log::field("path", job.rel_path));
  return out;
}

}  // namespace

Result<std::optional<FileUpdate>> parse_file(const ParseJob& job, const FileSnapshot& snapshot) {
  const std::uint64_t limit = job.size_limit;
  const std::filesystem::path abs_path(job.abs_path);
  VOSSIK_TRY_ASSIGN(std::optional<std::string> read, files::read_file_capped(abs_path, limit));
  if (!read) return std::optional<FileUpdate>();
  std::string bytes = std::move(*read);
  // Exactly `limit` bytes still pass: with a limit of 100, a read of 100 goes on and one of 101 is
  // dropped.
  if (bytes.size() > limit) {
    VOSSIK_WARN(kTarget, "file grew past size limit between walk and read; skipping",
                log::field("path", job.rel_path));
    return std::optional<FileUpdate>();
  }
  const files::ContentHash hash = files::xxh3_128(bytes);

  std::string lang;
  if (const auto* b = std::get_if<BuiltinRoute>(&job.route)) lang = std::string(b->extractor->language_id(abs_path));
  else lang = std::get<PackageRoute>(job.route).component;

  // Tested before the UTF-8 check and the extraction, so unchanged content costs only the read and
  // the hash, and the writer gets just the new stat fields.
  if (parse_hash_unchanged(snapshot, job.rel_path, lang, hash)) {
    return std::optional<FileUpdate>(FileUpdate::make_touch(job_touch(job, std::move(lang), false)));
  }
  if (!platform::is_valid_utf8(bytes)) {
    // The stored row (if any) stays as it was; say so, or the stale facts
    // would have no trace at all.
    VOSSIK_DEBUG(kTarget, "source file is not valid UTF-8; its stored row is left as it was",
                 log::field("path", job.rel_path));
    return std::optional<FileUpdate>();
  }

  // Taken now because `lang` is moved from on the next line.
  const bool python = lang == "python";
  FileFacts facts = job_facts(job, std::move(lang), std::move(bytes), hash, false);
  // `bytes` has been moved into the facts, so from here the text is read through this reference,
  // which holds only until `facts` itself is moved into the message.
  const std::string& text = facts.content;
  if (const auto* b = std::get_if<BuiltinRoute>(&job.route)) {
    facts.extraction = extract_builtin(job, abs_path, *b->extractor, text);
  } else {
    const auto& pr = std::get<PackageRoute>(job.route);
    // Without a host the file still gets Facts with a failure text, rather than being dropped.
    if (!job.host) {
      facts.extraction = std::string("package refused: host.worker_unavailable (no plugin service lane is running)");
    } else {
      auto reply = job.host->extract(pr.package, job.rel_path, text);
      if (auto* refusal = std::get_if<generations::PackageRefusal>(&reply)) {
        // A code `x` with detail `y` reads "package refused: x (y)".
        std::string msg = "package refused: " + refusal->code;
        if (refusal->detail) msg += " (" + *refusal->detail + ")";
        facts.extraction = std::move(msg);
      } else {
        auto& ok = std::get<generations::PackageExtraction>(reply);
        facts.extraction = std::move(ok.output);
        facts.diagnostic_codes = std::move(ok.diagnostic_codes);
      }
    }
  }
  // A failed extraction has no output and so leaves the outline hash unset.
  if (const auto* out = facts.output()) facts.outline_hash = outline_hash(*out);
  // A rewrite's writer compares them with the stored text's (1.5 ms for a
  // 28 KB module): on the writer's one thread, 0.7 of the 10.5 s that 5,000
  // rewrites took it in the benchmark's branch switch. A file with no row
  // yet (every file of a first index) has nothing to compare.
  if (python && !snapshot.empty() && text.size() == job.size)
    facts.python_facts = std::make_shared<const resolve::ModuleFacts>(resolve::read_python_module_facts(text));
  return std::optional<FileUpdate>(FileUpdate::make_facts(std::move(facts)));
}

void parse_task(const ParseJob& job, const FileSnapshot& snapshot, UpdateSender& sender) {
  auto span = VOSSIK_DEBUG_SPAN(kTarget, "parse_task", log::field("path", job.rel_path));
  auto entered = span.enter();
  auto r = parse_file(job, snapshot);
  if (!r.ok()) {
    VOSSIK_WARN(kTarget, "parse task failed", log::field("path", job.rel_path), log::field("error", r.error()));
    return;
  }
  // An empty result is no error: parse_file has chosen to leave the stored row alone.
  if (!r.value()) return;
  (void)sender.send(std::move(*r.value()));
}

}  // namespace vossik::indexer::pipeline
