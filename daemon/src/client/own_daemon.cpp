// Which daemon a client may talk to. A registration is a file in the
// project's tree, and a repository can commit one naming any live process
// and any local listener; so it is used only when the files of `.vossik/`
// are this user's own and owner-only, and its process is proved, from what
// the kernel shows, to be this user's daemon holding this root's lock and
// listening on the recorded port. Nothing is sent to a port before that.
#include "client/own_daemon_internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include "identity/daemon_identity_internal.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace fs = std::filesystem;

namespace {

// The files of `.vossik/` that decide what a client attaches to or serves.
// Every one of them is created owner-only by our programs (the index
// through its open, which also restricts its sidecars, the registration
// and the lock by the daemon); the log, the exit record and the project's
// in-tree plug-in packages are not among them.
constexpr std::array<std::string_view, 5> kOwnerOnlyFiles = {"daemon.toml", "daemon.lock", "index.db",
                                                              "index.db-wal", "index.db-shm"};

std::mutex proof_mutex;
ScopedDaemonProof::Proof* proof_override = nullptr;  // guarded by proof_mutex

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// What is wrong with `path` for a file (or the directory) this user's
// programs made, or nothing. Only what a checkout can bring in is judged
// here: a link, a file or directory of the checking-out user and its umask,
// or of another user. Anything else (a directory where a file belongs, a
// `.vossik` that is a link or a file) is refused by the reader or the index
// open with its own words.
std::optional<std::string> not_ours(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // absent (or unreadable: the open will say)
  if (directory && !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!directory && S_ISLNK(st.st_mode)) return path.string() + " is a symbolic link";
  if (!directory && !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::getuid())
    return path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(::getuid()) + ")";
  if (!directory && (st.st_mode & 077) != 0)
    return path.string() + " can be read or written by others (mode " + mode_text(st.st_mode) + ")";
  return std::nullopt;
}

IdentityAnswer system_proof(const fs::path& root, const Registration& registration) {
  if (!platform::is_valid_pid(registration.pid))
    return {DaemonAnswer::No, "pid " + std::to_string(registration.pid) + " names no other process"};
  auto handle = platform::ProcessHandle::open(registration.pid);
  if (!handle.ok()) {
    if (handle.error().sys_errno() == ESRCH)
      return {DaemonAnswer::No, "pid " + std::to_string(registration.pid) + " has exited"};
    return {DaemonAnswer::Unknown, handle.error().one_line()};
  }
  return prove_serving_daemon(*handle, root / ".vossik" / "daemon.lock", registration.port);
}

IdentityAnswer prove(const fs::path& root, const Registration& registration) {
  {
    std::lock_guard lock(proof_mutex);
    if (proof_override != nullptr) return (*proof_override)(root, registration);
  }
  return system_proof(root, registration);
}

}  // namespace

ScopedDaemonProof::ScopedDaemonProof(Proof proof) : proof_(std::move(proof)) {
  std::lock_guard lock(proof_mutex);
  previous_ = proof_override;
  proof_override = &proof_;
}

ScopedDaemonProof::~ScopedDaemonProof() {
  std::lock_guard lock(proof_mutex);
  proof_override = previous_;
}

Status state_dir_is_ours(const fs::path& root) {
  const fs::path dir = root / ".vossik";
  std::optional<std::string> problem = not_ours(dir, true);
  if (!problem) {
    for (std::string_view name : kOwnerOnlyFiles)
      if ((problem = not_ours(dir / name, false))) break;
  }
  if (!problem) return ok_status();
  std::string remove = "rm -f";
  for (std::string_view name : kOwnerOnlyFiles) remove += " " + quoted(dir / name);
  return Error("refusing to use " + dir.string() + ": " + *problem +
               ", and vossik makes its daemon registration, lock and index owner-only (mode 0600) for the user who "
               "runs it. This .vossik/ was not made by vossik for you \u2014 most likely it came with the repository "
               "(a commit that holds .vossik/), and what it says about a daemon or an index cannot be trusted. "
               "Delete those files (" +
               remove + "; the index is rebuilt from the working tree) and retry");
}

Result<DaemonLookup> look_up_own_daemon(const fs::path& root) {
  VOSSIK_TRY(state_dir_is_ours(root));
  DaemonLookup out;
  out.path = registration_path(root);
  VOSSIK_TRY_ASSIGN(out.read, read_registration(root));
  if (out.read.kind != RegistrationRead::Kind::Present) return out;
  IdentityAnswer proof = prove(root, out.read.registration);
  if (proof.answer == DaemonAnswer::Yes) {
    out.kind = DaemonLookup::Kind::Own;
  } else {
    out.kind = DaemonLookup::Kind::Stale;
    out.why = std::move(proof.why);
  }
  return out;
}

std::string DaemonLookup::stale_text() const {
  const Registration& r = read.registration;
  return "the daemon registration at " + path.string() + " (pid " + std::to_string(r.pid) +
         ", port " + std::to_string(r.port) + ") is stale or not this project's daemon: " + why +
         "; nothing was sent to port " + std::to_string(r.port);
}

std::optional<std::string> stale_notice_once(const DaemonLookup& lookup) {
  if (lookup.kind != DaemonLookup::Kind::Stale) return std::nullopt;
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::uint32_t, std::uint16_t, std::uint64_t>> said;
  const Registration& r = lookup.read.registration;
  std::lock_guard lock(mutex);
  if (!said.emplace(lookup.path.string(), r.pid, r.port, r.started_at_unix_s).second) return std::nullopt;
  return lookup.stale_text();
}

}  // namespace vossik::daemon
