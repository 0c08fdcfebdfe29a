#include "walk/walker_internal.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "walk/fs_util_internal.hpp"
#include "walk/ignore_chain_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::indexer::files {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vossik_indexer::index";

struct DirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

struct Walker::State {
  struct Frame {
    DirHandle dir;
    std::string path;  // the directory's path as the walk spells it
    std::string rel;   // relative to the context's root
    std::size_t depth = 0;
  };
  std::string below;  // the root relative to the bound
  // Records of the bound and of each directory down to the current one.
  std::vector<std::shared_ptr<const DirectoryRecord>> recs;
  std::vector<Frame> stack;
  std::vector<std::string> incomplete;
  bool use_cache = false;
};

Walker::Walker(std::unique_ptr<State> state, std::shared_ptr<const IgnoreContext> ctx)
    : state_(std::move(state)), ctx_(std::move(ctx)) {}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

const std::vector<std::string>& Walker::incomplete_paths() const { return state_->incomplete; }

bool Walker::walk_incomplete_under(std::string_view stored_path) const {
  for (const auto& p : state_->incomplete) {
    if (p.empty() || stored_path == p) return true;
    if (stored_path.size() > p.size() && stored_path.substr(0, p.size()) == p && stored_path[p.size()] == '/')
      return true;
  }
  return false;
}

Result<Walker> build_walker(const fs::path& root) {
  auto r = build_walker_in(build_ignore_context(root), root);
  if (r.ok()) r->state_->use_cache = false;
  return r;
}

Result<Walker> build_walker_in(std::shared_ptr<const IgnoreContext> ctx, const fs::path& start) {
  auto rel = relative_below(start, ctx->root);
  bool outside = !rel;
  for (std::string_view r = rel ? std::string_view(*rel) : std::string_view(); !outside && !r.empty();) {
    auto slash = r.find('/');
    if (r.substr(0, slash) == "..") outside = true;
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  if (outside)
    return Error("walk start " + start.native() + " is not below the project root " + ctx->root.native());
  DIR* d = ::opendir(start.c_str());
  if (d == nullptr) return Error::from_errno("listing " + start.native(), errno);
  auto state = std::make_unique<Walker::State>();
  state->use_cache = true;
  state->below = root_below_bound(*ctx);
  // Records from the bound down to the start directory.
  std::string dir = ctx->repo.bound.native();
  state->recs.push_back(directory_record(*ctx, dir));
  const std::string full = join_rel(state->below, *rel);
  std::size_t pos = 0;
  while (pos < full.size()) {
    auto slash = full.find('/', pos);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir.append(full.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    state->recs.push_back(directory_record(*ctx, dir));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  Walker::State::Frame frame;
  frame.dir.reset(d);
  frame.path = start.native();
  frame.rel = *rel;
  frame.depth = 0;
  state->stack.push_back(std::move(frame));
  return Walker(std::move(state), std::move(ctx));
}

bool walk_entry_filter(const IgnoreContext& ctx, const WalkEntry& entry) {
  if (entry.depth == 0) return true;
  std::string name = entry.path.filename().native();
  if (name.empty()) name = entry.path.native();
  if (!platform::is_valid_utf8(name)) return false;
  const bool hidden_attribute = false;  // no such attribute here
  bool is_dir = false;
  if (entry.is_symlink) {
    for (const auto& s : ctx.skip_names)
      if (s == name) return false;
    if ((!name.empty() && name.front() == '.') || hidden_attribute) return false;
  } else {
    is_dir = entry.is_directory;
    if (name_skip_reason(name, is_dir, hidden_attribute, ctx.skip_names)) return false;
    if (is_dir && has_repo_marker(entry.path)) {
      VOSSIK_INFO(kTarget,
                  "skipping nested git checkout (worktree/submodule/clone); index it as its own project with "
                  "`vossik link add`",
                  log::field("path", entry.path));
      return false;
    }
  }
  if (ctx.extra.empty()) return true;
  return ctx.extra.matched_path(entry.path, is_dir) != IgnoreMatch::Ignore;
}

std::optional<WalkEntry> next_walk_entry(Walker& walker) {
  auto& st = *walker.state_;
  const IgnoreContext& ctx = *walker.ctx_;
  while (!st.stack.empty()) {
    auto& top = st.stack.back();
    errno = 0;
    struct dirent* de = ::readdir(top.dir.get());
    if (de == nullptr) {
      if (errno != 0) {
        Error e = Error::from_errno("listing " + top.path, errno);
        VOSSIK_WARN(kTarget, "walker entry error (file/dir skipped)", log::field("error", e));
        st.incomplete.push_back(top.rel);
      }
      st.stack.pop_back();
      st.recs.pop_back();
      continue;
    }
    const char* raw = de->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    const std::string name(raw);
    WalkEntry entry;
    std::string path = top.path;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += name;
    entry.path = path;
    entry.depth = top.depth + 1;
    const std::string rel = join_rel(top.rel, name);

    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb {};
      if (::lstat(path.c_str(), &sb) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        Error e = Error::from_errno("reading the type of " + path, errno);
        VOSSIK_WARN(kTarget, "walker entry error (file/dir skipped)", log::field("error", e));
        st.incomplete.push_back(rel);
        continue;
      }
      if (S_ISDIR(sb.st_mode)) type = DT_DIR;
      else if (S_ISLNK(sb.st_mode)) type = DT_LNK;
      else if (S_ISREG(sb.st_mode)) type = DT_REG;
      else type = DT_FIFO;  // any other kind: never read
    }
    entry.is_directory = type == DT_DIR;
    entry.is_symlink = type == DT_LNK;
    entry.is_regular = type == DT_REG;

    // The ignore files first, then the walk filter; a dropped directory is
    // never listed.
    std::vector<const DirectoryRecord*> recs;
    recs.reserve(st.recs.size());
    for (const auto& r : st.recs) recs.push_back(r.get());
    if (decide_ignore_files(ctx, recs, join_rel(st.below, rel), entry.is_directory) == IgnoreMatch::Ignore)
      continue;
    if (!walk_entry_filter(ctx, entry)) continue;

    if (entry.is_directory) {
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) {
        if (errno == ENOENT) continue;
        Error e = Error::from_errno("listing " + path, errno);
        VOSSIK_WARN(kTarget, "walker entry error (file/dir skipped)", log::field("error", e));
        st.incomplete.push_back(rel);
        continue;
      }
      Walker::State::Frame frame;
      frame.dir.reset(d);
      frame.path = std::move(path);
      frame.rel = rel;
      frame.depth = entry.depth;
      st.recs.push_back(st.use_cache ? directory_record(ctx, frame.path)
                                     : build_directory_record(ctx, frame.path, nullptr));
      st.stack.push_back(std::move(frame));
      continue;
    }
    if (!entry.is_regular) continue;  // links, FIFOs, sockets, devices
    return entry;
  }
  return std::nullopt;
}

}  // namespace vossik::indexer::files
