#include "walk/walker_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/paths_internal.hpp"
#include "files/fs_util_internal.hpp"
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

void warn_entry_error(const Error& e) {
  VOSSIK_WARN(kTarget, "walker entry error (file/dir skipped)", log::field("error", e));
}

// The name rules of the walk, which need no I/O: names that are not UTF-8,
// skip directories, hidden entries. A link is judged by its name alone.
bool name_passes(const IgnoreContext& ctx, std::string_view name, bool is_dir, bool is_symlink) {
  if (!platform::is_valid_utf8(name)) return false;
  if (is_symlink) {
    for (const auto& s : ctx.skip_names)
      if (s == name) return false;
    return name.empty() || name.front() != '.';
  }
  return !name_skip_reason(name, is_dir, ctx.skip_names);
}

}  // namespace

struct Walker::State {
  struct Frame {
    DirHandle dir;
    std::string path;  // the directory's path as the walk spells it
    std::string rel;   // relative to the context's root
    std::size_t depth = 0;
  };
  std::string below;  // the root relative to the bound
  // Records of the bound and of each directory down to the current one;
  // `recs` views `owned`.
  std::vector<std::shared_ptr<const DirectoryRecord>> owned;
  std::vector<const DirectoryRecord*> recs;
  std::vector<Frame> stack;
  std::vector<std::string> incomplete;
  bool use_cache = false;
  bool one_level = false;  // directories come back as entries instead of being entered

  void push_record(std::shared_ptr<const DirectoryRecord> rec) {
    recs.push_back(rec.get());
    owned.push_back(std::move(rec));
  }
  void pop_frame() {
    stack.pop_back();
    owned.pop_back();
    recs.pop_back();
  }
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

Result<Walker> Walker::over(const fs::path& root) {
  auto r = over(build_ignore_context(root), root);
  if (r.ok()) r->state_->use_cache = false;
  return r;
}

Result<Walker> Walker::over(std::shared_ptr<const IgnoreContext> ctx, const fs::path& start) {
  auto rel = relative_below(start, ctx->root);
  bool outside = !rel;
  if (rel && !rel->empty()) {
    for (std::string_view comp : split_path(*rel))
      if (comp == "..") outside = true;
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
  state->push_record(directory_record(*ctx, dir));
  const std::string full = join_rel(state->below, *rel);
  if (!full.empty()) {
    for (std::string_view comp : split_path(full)) {
      if (!dir.empty() && dir.back() != '/') dir.push_back('/');
      dir.append(comp);
      state->push_record(directory_record(*ctx, dir));
    }
  }
  Walker::State::Frame frame;
  frame.dir.reset(d);
  frame.path = start.native();
  frame.rel = *rel;
  frame.depth = 0;
  state->stack.push_back(std::move(frame));
  return Walker(std::move(state), std::move(ctx));
}

int Walker::open_subdirectory(const std::string& name, const std::string& path, std::string& rel) {
  auto& st = *state_;
  const IgnoreContext& ctx = *ctx_;
  // Never through a link: the entry may have been replaced since it was listed.
  const int fd = ::openat(::dirfd(st.stack.back().dir.get()), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Gone, or no longer a directory, since it was listed.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return -1;
    warn_entry_error(Error::from_errno("listing " + path, errno));
    st.incomplete.push_back(std::move(rel));
    return -1;
  }
  if (has_repo_marker_at(fd)) {
    ::close(fd);
    VOSSIK_INFO(kTarget,
                "skipping nested git checkout (worktree/submodule/clone); index it as its own project with "
                "`vossik link add`",
                log::field("path", path));
    return -1;
  }
  if (!ctx.extra.empty() && ctx.extra.matched(rel, true) == IgnoreMatch::Ignore) {
    ::close(fd);
    return -1;
  }
  return fd;
}

DirectoryStart::~DirectoryStart() { let_go(); }

void DirectoryStart::let_go() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::shared_ptr<const DirectoryRecord> Walker::record_at(int fd, const std::string& path) const {
  return state_->use_cache ? directory_record_at(*ctx_, fd, path) : build_directory_record_at(*ctx_, fd, path);
}

Result<Walker> Walker::one_level(const fs::path& root) {
  VOSSIK_TRY_ASSIGN(Walker w, over(root));
  w.state_->one_level = true;
  return w;
}

namespace {

// The directory `rel` below the context's root, opened one component at a
// time and never through a link, as the walk itself reaches it.
int open_below_root(const IgnoreContext& ctx, const std::string& rel) {
  int fd = ::open(ctx.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::string_view comp : split_path(rel)) {
    if (fd < 0) break;
    const int next = ::openat(fd, std::string(comp).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

}  // namespace

Result<Walker> Walker::one_level(std::shared_ptr<const IgnoreContext> ctx, DirectoryStart& start) {
  if (start.fd < 0) start.fd = open_below_root(*ctx, start.rel);
  if (start.fd < 0) return Error::from_errno("listing " + start.path, errno);
  DIR* d = ::fdopendir(start.fd);
  if (d == nullptr) return Error::from_errno("listing " + start.path, errno);
  start.fd = -1;
  auto state = std::make_unique<Walker::State>();
  state->use_cache = start.use_cache;
  state->one_level = true;
  state->below = root_below_bound(*ctx);
  for (auto& rec : start.records) state->push_record(std::move(rec));
  start.records.clear();
  Walker::State::Frame frame;
  frame.dir.reset(d);
  frame.path = start.path;
  frame.rel = start.rel;
  frame.depth = 0;
  state->stack.push_back(std::move(frame));
  return Walker(std::move(state), std::move(ctx));
}

bool Walker::enter_directory(const std::string& name, std::string path, std::string rel, std::size_t depth) {
  auto& st = *state_;
  const int fd = open_subdirectory(name, path, rel);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    warn_entry_error(Error::from_errno("listing " + path, errno));
    st.incomplete.push_back(std::move(rel));
    return false;
  }
  // The cache is keyed by the walk's own spelling of the path, which is
  // normal below a normal start.
  st.push_record(record_at(fd, path));
  Walker::State::Frame frame;
  frame.dir.reset(d);
  frame.path = std::move(path);
  frame.rel = std::move(rel);
  frame.depth = depth;
  st.stack.push_back(std::move(frame));
  return true;
}

int Walker::stat_in_last_directory(const char* name, struct stat& out) const {
  // The entry's directory is still the top frame: `next()` returns a file
  // before it leaves or enters any directory.
  const auto& st = *state_;
  if (st.stack.empty()) return ENOENT;
  return ::fstatat(::dirfd(st.stack.back().dir.get()), name, &out, 0) == 0 ? 0 : errno;
}

std::optional<WalkEntry> Walker::next() {
  auto& st = *state_;
  const IgnoreContext& ctx = *ctx_;
  while (!st.stack.empty()) {
    auto& top = st.stack.back();
    errno = 0;
    struct dirent* de = ::readdir(top.dir.get());
    if (de == nullptr) {
      if (errno != 0) {
        warn_entry_error(Error::from_errno("listing " + top.path, errno));
        st.incomplete.push_back(top.rel);
      }
      st.pop_frame();
      continue;
    }
    const char* raw = de->d_name;
    if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
    const std::string name(raw);
    std::string path = top.path;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += name;
    std::string rel = join_rel(top.rel, name);
    const std::size_t depth = top.depth + 1;

    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb {};
      if (::fstatat(::dirfd(top.dir.get()), raw, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        warn_entry_error(Error::from_errno("reading the type of " + path, errno));
        st.incomplete.push_back(std::move(rel));
        continue;
      }
      if (S_ISDIR(sb.st_mode)) type = DT_DIR;
      else if (S_ISLNK(sb.st_mode)) type = DT_LNK;
      else if (S_ISREG(sb.st_mode)) type = DT_REG;
      else type = DT_FIFO;  // any other kind: never read
    }
    const bool is_dir = type == DT_DIR;
    const bool is_symlink = type == DT_LNK;

    // The ignore files first, then the walk's own rules; a dropped directory
    // is never listed.
    if (decide_ignore_files(ctx, st.recs, join_rel(st.below, rel), is_dir) == IgnoreMatch::Ignore) continue;
    if (!name_passes(ctx, name, is_dir, is_symlink)) continue;
    if (is_dir && st.one_level) {
      const int fd = open_subdirectory(name, path, rel);
      if (fd < 0) continue;
      auto start = std::make_shared<DirectoryStart>();
      start->fd = fd;
      start->records = st.owned;
      start->records.push_back(record_at(fd, path));
      start->use_cache = st.use_cache;
      start->path = path;
      start->rel = rel;
      WalkEntry entry;
      entry.path = std::move(path);
      entry.rel = std::move(rel);
      entry.depth = depth;
      entry.directory = std::move(start);
      return entry;
    }
    if (is_dir) {
      enter_directory(name, std::move(path), std::move(rel), depth);
      continue;
    }
    if (!ctx.extra.empty() && ctx.extra.matched(rel, false) == IgnoreMatch::Ignore) continue;
    if (type != DT_REG) continue;  // links, FIFOs, sockets, devices
    WalkEntry entry;
    entry.path = std::move(path);
    entry.rel = std::move(rel);
    entry.depth = depth;
    entry.is_regular = true;
    return entry;
  }
  return std::nullopt;
}

}  // namespace vossik::indexer::files
