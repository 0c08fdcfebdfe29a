/*
 * Answers a listing request with one page of index rows matching a glob, each row measured against
 * the file on disk, plus the files of one directory that the index does not hold.
 * `list_files_handler` runs the steps in order: route to a project, check the glob, decode the
 * cursor, fetch the page, measure its rows, scan the directory, encode the next cursor. Rows and
 * scan use the same backend and project root. Refusals and daemon errors end the call without a
 * partial reply, while a file that could not be measured stays listed with a named reason.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "encoding/tool_replies/file_listing_replies_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "support/cursors_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "support/walk_classifier_internal.hpp"
#include "tools/files/file_listing_texts_internal.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "tools/framework/tools_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/unique_fd.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::mcp_server {

// The arguments as decoded by the definition below.
struct ListFilesArgs {
  std::string path_glob;
  std::optional<std::string> project;
  std::uint64_t limit = 50;
  std::optional<std::string> cursor;
};

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPageCap = 200;
// Compared with `>` before each file is read, so the file that crosses it is still measured. Four
// files of 2,097,152 bytes add up to 8,388,608, one byte over, and the fifth row is then listed
// without being read.
constexpr std::uint64_t kMeasureBudget = 8'388'607;
constexpr std::uint64_t kPerFileMeasureLimit = 2'097'152;
constexpr std::size_t kReadBuffer = 65'536;
constexpr std::uint64_t kScanEntryCap = 500;
constexpr std::uint64_t kScanSubtreeCap = 500;
constexpr std::size_t kScanFindingCap = 50;

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Components split at both separators.
std::vector<std::string_view> glob_components(std::string_view glob) {
  // The pass at `i == glob.size()` closes the last component, so even an empty glob gives one
  // part. Empty components are kept: `a//b` gives `a`, an empty part and `b`. The views point into
  // the caller's text, which has to outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= glob.size(); ++i) {
    if (i == glob.size() || glob[i] == '/' || glob[i] == '\\') {
      parts.push_back(glob.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<ToolError> check_path_glob(std::string_view glob) {
  bool refused = glob.starts_with('/') || glob.starts_with('\\') || (glob.size() >= 2 && is_drive_letter(glob[0]) && glob[1] == ':');
  // Whole components are compared, so `a..b` passes while `src/../x` and `src\..\x` are refused.
  // Splitting at both separators is what catches the second spelling.
  for (std::string_view part : glob_components(glob)) refused = refused || part == "..";
  if (!refused) return std::nullopt;
  return tool_error_with_hint(tool_error_with_query(tool_error_new("invalid_path_glob"), glob),
                              texts::kInvalidPathGlobHint);
}

// Lines and bytes of one listed file, or why they were not measured.
struct Measure {
  // Once this is set the counts are not to be used: `bytes` can hold the part that was read before
  // the limit or an error ended the loop.
  std::optional<std::string> unmeasured;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

Measure measure_file(const fs::path& root, const std::string& path) {
  Measure m;
  auto resolved = safe_resolve(root, path);
  platform::UniqueFd fd = resolved ? open_regular_beneath(root, *resolved) : platform::UniqueFd();
  if (!fd) {
    m.unmeasured = "not_readable";
    return m;
  }
  static thread_local std::vector<char> buffer(kReadBuffer);
  std::uint64_t newlines = 0;
  char last = '\n';
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // An interrupted read has transferred nothing, so the same chunk is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) break;
    if (n < 0) {
      m.unmeasured = "not_readable";
      return m;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    m.bytes += got;
    newlines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
    last = buffer[got - 1];
    // Tested after the chunk is added: a file of exactly 2,097,152 bytes is measured, one byte
    // more ends the read. The test uses the bytes read and not the size in the metadata, so a file
    // that grows meanwhile is cut off here too.
    if (m.bytes > kPerFileMeasureLimit) {
      m.unmeasured = "too_large_to_measure";
      return m;
    }
  }
  // A final line without a newline counts too: `a\nb` has one newline and ends in `b`, giving 2,
  // while `a\n` gives 1 and an empty file 0.
  m.lines = newlines + (m.bytes > 0 && last != '\n' ? 1 : 0);
  return m;
}

ListedFile listed_row(const daemon::FileListRow& row) {
  ListedFile out;
  out.path = row.path;
  out.lang = row.lang;
  // A kind other than `code` is reported as `text`, and its symbol count stays unset with a reason
  // beside it, so it cannot be read as a measured zero.
  out.indexed_as = row.kind == "code" ? "code" : "text";
  if (out.indexed_as == "code") out.symbols = row.symbols;
  else out.symbols_unmeasured = "symbol_blind";
  return out;
}

// The glob's literal directory: the components before the first one with a
// wildcard, or all but the last when none has one.
std::string literal_prefix(std::string_view glob) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= glob.size(); ++i) {
    if (i == glob.size() || glob[i] == '/') {
      parts.push_back(glob.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t keep = parts.size() - 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find_first_of("*?[") != std::string_view::npos) {
      keep = i;
      break;
    }
  }
  std::string prefix;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) prefix += '/';
    prefix += parts[i];
  }
  return prefix;
}

// The prefix as the index spells paths: "." and empty components dropped.
std::string index_spelling(std::string_view prefix) {
  std::string out;
  // The scan matches rows by exact string, so `./src//a` has to become `src/a`; otherwise files
  // the index holds would be reported as missing from it.
  for (std::string_view part : glob_components(prefix)) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool is_directory_entry(int dir_fd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some filesystems do not fill in `d_type`, and then the entry is looked up without following
  // links. On either path a symlink to a directory does not count as a directory and goes on to be
  // checked like a file.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct ScanOutcome {
  std::optional<std::string> unmeasured;
  std::vector<NotIndexedFile> not_indexed;
  NotIndexedScan scan;
};

// The files of the glob's directory that the index does not hold, each with
// the walker's reason for leaving it out.
std::variant<ScanOutcome, ToolError> not_indexed_scan(std::uint64_t page_size, std::string_view glob,
                                                      const fs::path& root, daemon::IndexBackend& backend) {
  ScanOutcome out;
  if (page_size == 0) {
    out.unmeasured = "count_only";
    return out;
  }
  const std::string prefix = literal_prefix(glob);
  const std::string spelled = index_spelling(prefix);
  std::optional<fs::path> dir = spelled.empty() ? std::optional<fs::path>(root) : safe_resolve(root, spelled);
  struct stat st {};
  if (!dir || ::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.unmeasured = "glob_prefix_not_a_directory";
    return out;
  }
  // Counted first: a large subtree (the whole project for "*") is refused
  // without the index listing 500 rows only to have them dropped.
  const std::string subtree_glob = spelled.empty() ? "*" : spelled + "/*";
  auto counted = backend.list_files(subtree_glob, 0, 0);
  if (!counted.ok()) return map_daemon_call_error(counted.error());
  if (counted->total > kScanSubtreeCap) {
    out.unmeasured = "subtree_too_large";
    return out;
  }
  auto subtree = backend.list_files(subtree_glob, kScanSubtreeCap, 0);
  if (!subtree.ok()) return map_daemon_call_error(subtree.error());
  // The index may have grown between the two calls. Above 500 the rows would be incomplete, and
  // indexed files absent from the set would show up as not indexed. A total of exactly 500 still
  // fits.
  if (subtree->total > kScanSubtreeCap) {
    out.unmeasured = "subtree_too_large";
    return out;
  }
  std::set<std::string, std::less<>> indexed;
  for (const auto& row : subtree->rows) indexed.insert(row.path);
  const WalkClassifier rules = build_walk_classifier(root);

  out.scan.directory = prefix;
  DIR* listing = ::opendir(dir->c_str());
  if (listing == nullptr) {
    // An empty scan, as the walker would see nothing there either.
    VOSSIK_DEBUG(kServerTarget, "list_files: directory could not be read for the not-indexed scan",
                 log::field("directory", dir->string()), log::field("errno", errno));
    return out;
  }
  std::uint64_t entries = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Subdirectories and indexed files count as well, so this bounds the entries visited and not
    // the findings. Entry 501 sets the flag; a directory of exactly 500 is read in full.
    if (++entries > kScanEntryCap) {
      out.scan.entries_capped = true;
      break;
    }
    if (is_directory_entry(::dirfd(listing), entry)) continue;
    if (!platform::is_valid_utf8(name)) continue;
    // Copied, because `name` points into the entry, which the next `readdir` may overwrite.
    std::string rel = spelled.empty() ? std::string(name) : spelled + "/" + std::string(name);
    if (indexed.count(rel) > 0) continue;
    // Checked before adding, so the flag means that a 51st file was found. The 50 kept are the
    // first ones the filesystem returned, not the first by name, because sorting comes after the
    // loop.
    if (out.not_indexed.size() == kScanFindingCap) {
      out.scan.truncated = true;
      break;
    }
    const WalkState state = classify_walk_path(*rules, rel);
    std::string reason = walk_excludes(state) ? std::string(walk_state_name(state)) : "not_walker_excluded";
    out.not_indexed.push_back({std::move(rel), std::move(reason)});
  }
  ::closedir(listing);
  std::sort(out.not_indexed.begin(), out.not_indexed.end(),
            [](const NotIndexedFile& a, const NotIndexedFile& b) { return a.path < b.path; });
  return out;
}

ToolOutcome list_files_handler(const ToolCall& call, const ListFilesArgs& args) {
  auto routed = route_project(call.server, args.project);
  if (!routed.ok()) return std::move(routed).error();
  const RoutedProject& project = routed.value();
  const std::string& glob = args.path_glob;
  if (auto refused = check_path_glob(glob)) return std::move(*refused);

  // Read once, before the rows are fetched, and used both to decode the incoming cursor and to
  // encode the next one. The next cursor therefore carries an index state no newer than the rows
  // it follows.
  const std::optional<std::string> token = read_snapshot_token(*project.backend, project.name);
  auto offset = decode_page_cursor(args.cursor, token);
  if (auto* refused = std::get_if<ToolError>(&offset)) return std::move(*refused);
  const std::uint64_t start = std::get<std::uint64_t>(offset);
  const std::uint64_t page_size = std::min(args.limit, kPageCap);

  auto page = project.backend->list_files(glob, page_size, start);
  if (!page.ok()) return map_daemon_call_error(page.error());

  ListFilesReply reply;
  reply.total = page->total;
  reply.results.reserve(page->rows.size());
  std::uint64_t measured = 0;
  for (const auto& row : page->rows) {
    ListedFile out = listed_row(row);
    if (measured > kMeasureBudget) {
      out.disk_unmeasured = "measure_budget_exhausted";
    } else {
      Measure m = measure_file(project.root, row.path);
      if (m.unmeasured) {
        out.disk_unmeasured = std::move(m.unmeasured);
      } else {
        out.bytes = m.bytes;
        // A file has no more lines than bytes, and its bytes are capped, so with the present
        // limits neither this clamp nor the saturating sum below takes effect. They keep the
        // arithmetic in range if the limits are raised.
        out.lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.lines, std::numeric_limits<std::uint32_t>::max()));
        measured = m.bytes > std::numeric_limits<std::uint64_t>::max() - measured ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : measured + m.bytes;
      }
    }
    reply.results.push_back(std::move(out));
  }

  // Runs whatever `start` is, so later pages of a glob carry a scan of the same directory too. A
  // daemon error in it replaces the whole reply, rows already measured included.
  auto scan = not_indexed_scan(page_size, glob, project.root, *project.backend);
  if (auto* refused = std::get_if<ToolError>(&scan)) return std::move(*refused);
  ScanOutcome& outcome = std::get<ScanOutcome>(scan);
  if (outcome.unmeasured) {
    reply.not_indexed_unmeasured = std::move(outcome.unmeasured);
  } else {
    reply.not_indexed = std::move(outcome.not_indexed);
    reply.not_indexed_scan = std::move(outcome.scan);
  }
  // Takes the capped `page_size`, not `args.limit`. With a limit of 1000 a page holds at most 200
  // rows, and a cursor that advanced by 1000 would skip 800.
  reply.next_cursor = encode_page_cursor(start, page_size, reply.total, token);
  return reply_outcome(list_files_reply(reply));
}

}  // namespace

const ToolDefinition& list_files_tool() {
  // Built on the first call and shared by later ones, so the returned reference stays valid for
  // the life of the program.
  static const ToolDefinition tool = define_tool<ListFilesArgs, &list_files_handler>(
      "list_files",
      "List the files that are HERE — use INSTEAD OF `ls`, `find` and `wc -l`. Answers \"what is in this "
      "directory\", which `search_text` (\"what matches this\") structurally cannot. Returns one row per indexed file "
      "matching `path_glob`, ordered by path, with `path`, `lang`, `indexed_as`, `symbols`, and `lines`/`bytes` "
      "measured from disk for this reply (the index stores no line count).\n\n"
      "`indexed_as: \"code\"` = a language extractor parsed the file and `symbols` is a real population; `\"text\"` = "
      "FTS5 only, symbol-blind: `symbols` is then absent with `symbols_unmeasured`, NEVER a `0` that would read as "
      "\"declares nothing\". `disk_unmeasured` likewise replaces `lines`/`bytes` and names one of `not_readable` (a "
      "finding on an indexed row, not a blank), `measure_budget_exhausted` (this reply's read budget ran out first) "
      "or `too_large_to_measure` (over the file-size limit; the row proves the file is indexed, so this is NOT the "
      "`too_large` of `index_coverage`).\n\n"
      "`path_glob` is an SQLite GLOB in which `*` CROSSES `/`: `src/*` is recursive and `src/*.rs` also matches "
      "`src/a/b.rs`.\n\n"
      "`results` lists the index, so a file without a row cannot appear in it. `not_indexed` is the second "
      "population: files on disk the index cannot see at all, measured by reading ONE directory (the glob's literal "
      "prefix, named in `not_indexed_scan.directory`) and asking the index which of its entries it holds. An empty "
      "`not_indexed` is a measurement; when no scan ran the list is absent and `not_indexed_unmeasured` says why "
      "(`count_only`, `glob_prefix_not_a_directory`, `subtree_too_large`). Each entry carries a walker `reason`, or "
      "`not_walker_excluded` when the walk alone proved nothing — `index_coverage(path)` gives the full verdict for "
      "one path.\n\n"
      "`limit=0` is count-only. Serves a single project, picked by `project`; there is NO fan-out.",
      required<&ListFilesArgs::path_glob>(
          "path_glob",
          "SQLite GLOB over project-relative paths. `*` CROSSES `/`, so\n`src/*` is recursive; anchor with "
          "the extension (`src/*.rs`) or\na deeper prefix to narrow."),
      optional<&ListFilesArgs::project>(
          "project",
          "Which project to list. Defaults to \"primary\"; unlike search_symbols/search_text this does NOT fan "
          "out.").trimmed(),
      defaulted<&ListFilesArgs::limit>("limit", 50),
      optional<&ListFilesArgs::cursor>("cursor", "Opaque pagination cursor from `next_cursor`."));
  return tool;
}

}  // namespace vossik::mcp_server
