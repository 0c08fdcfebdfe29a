// The user package store: install, load, remove, list, staging directories.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "store/opening_internal.hpp"
#include "store/record_encoding_internal.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

StoreRefusal archive_refused(const fs::path& source, const abi::Refusal& refusal) {
  return StoreRefusal{"archive_refused", fmt::format("{}: {}", source.string(), refusal_text(refusal))};
}

StoreRefusal not_installed(const fs::path& root, std::string_view digest) {
  return StoreRefusal{"package_requested_not_installed",
                      fmt::format("{} is not in {}", digest, store_packages_dir(root).string())};
}

// The capped read tells only that the file is too big, so its size is asked for separately. If
// that query fails too, the refusal goes out without a size.
StoreRefusal too_large(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  abi::Refusal refusal{abi::ReasonCode::kPackageTooLarge, "MAX_PACKAGE_BYTES", MAX_PACKAGE_BYTES,
                       ec ? std::nullopt : std::optional<std::uint64_t>(size), std::nullopt};
  return archive_refused(path, refusal);
}

// An empty StoreCheck means success, here and in the callers, which is why they return as soon as
// the result holds a value.
StoreCheck create_store_dir(const fs::path& dir) {
  if (Status made = platform::create_private_dir(dir); !made.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("creating {}: {}", dir.string(), made.error().root_cause())};
  return std::nullopt;
}

}  // namespace

// Stops at the first refusal and leaves in place whatever was created before it. An existing root
// is taken as it is; the four subdirectories go through create_store_dir on every call.
StoreCheck ensure_store_dirs(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    // Missing parents become ordinary directories; only the root itself is made as a private one.
    // The error code is not read here, as create_store_dir on the next line gives the verdict. A
    // root such as "store" has an empty parent path, so there is nothing to create above it.
    if (!root.parent_path().empty()) fs::create_directories(root.parent_path(), ec);
    if (auto refused = create_store_dir(root)) return refused;
  }
  for (const fs::path& dir : {store_packages_dir(root), store_approvals_dir(root),
                              store_verdicts_dir(root), store_trust_dir(root)}) {
    if (auto refused = create_store_dir(dir)) return refused;
  }
  return std::nullopt;
}

// Containment is tested both ways: a root /home/user/.vossik is refused for the project
// /home/user, and so is a project that lies inside the store. On success the root is handed back
// unchanged.
StoreResult<fs::path> check_store_disjoint(const fs::path& root, const fs::path& project_root) {
  if (path_is_within(root, project_root) || path_is_within(project_root, root))
    return StoreRefusal{
        "store_not_user_scoped",
        fmt::format("the package store {} and the project {} are not disjoint; a project that can "
                    "write the store grants itself every capability",
                    root.string(), project_root.string())};
  return root;
}

// Every check runs before the first write, so a refused package leaves nothing in the store, not
// even new directories. The bytes and the signature are stored exactly as they were judged.
StoreResult<OpenedPackage> Store::install(const fs::path& source_path, std::string_view bytes,
                                          std::string_view pinned_digest) const {
  // The digest and the signature are judged before any manifest text is
  // parsed: nothing of an unsigned package is read beyond its container.
  auto container = read_container(bytes);
  if (!container.ok()) return archive_refused(source_path, container.error());
  const std::string digest = package_digest(container.value());
  // The digest is computed from the parsed container and compared with the one the caller pinned,
  // so the signature check below works on a digest that is known to match.
  if (digest != pinned_digest)
    return StoreRefusal{"digest_mismatch", fmt::format("{} is {}, not the pinned {}",
                                                       source_path.string(), digest, pinned_digest)};
  // The signature sits beside the package under the same name plus an "s": tool.qar goes with
  // tool.qars.
  const fs::path signature_path = source_path.string() + "s";
  auto signature = read_detached_signature(signature_path, digest);
  if (!signature.ok()) return std::move(signature).error();
  if (auto refused =
          check_signature_verdict(root_, first_party_, signature.value(), digest, signature_path))
    return std::move(*refused);

  // Reuses the container parsed above, so what is opened is the same data whose digest and
  // signature were accepted.
  auto opened = store_opening::open_read_container(source_path, container.value(), digest);
  if (!opened.ok()) return opened;

  if (auto refused = ensure_store_dirs(root_)) return std::move(*refused);
  if (auto refused = write_file_atomically(store_package_path(root_, digest), bytes))
    return std::move(*refused);
  // Written after the package. If this write is refused, the package file is already in place, and
  // get still needs a signature to load it.
  if (auto refused = write_file_atomically(store_signature_path(root_, digest), signature.value()))
    return std::move(*refused);
  return opened;
}

// Repeats the digest and signature checks of install on each load, because files and trust anchors
// can change after installation. A key denied since then stops a package that was installed under
// it.
StoreResult<OpenedPackage> Store::get(std::string_view digest) const {
  const fs::path path = store_package_path(root_, digest);
  auto bytes = store_records::read_record_file(path, MAX_PACKAGE_BYTES);
  if (!bytes.ok()) {
    // EFBIG marks a file over MAX_PACKAGE_BYTES. Any other read error is reported as not
    // installed.
    if (bytes.error().sys_errno() == EFBIG) return too_large(path);
    return not_installed(root_, digest);
  }
  auto container = read_container(bytes.value());
  if (!container.ok()) return archive_refused(path, container.error());
  const std::string actual = package_digest(container.value());
  // The store files packages under their digest, so the content must hash back to the name it was
  // found by.
  if (actual != digest)
    return StoreRefusal{"digest_mismatch", fmt::format("{} holds {} and is filed under {}",
                                                       path.string(), actual, digest)};
  const fs::path signature_path = store_signature_path(root_, digest);
  auto signature = read_detached_signature(signature_path, digest);
  if (!signature.ok()) return std::move(signature).error();
  if (auto refused =
          check_signature_verdict(root_, first_party_, signature.value(), digest, signature_path))
    return std::move(*refused);
  return store_opening::open_read_container(path, container.value(), actual);
}

// The package goes first: if that fails, its signature is still there and the pair stays whole.
// The result of the second unlink is ignored, since a signature left alone loads nothing.
StoreCheck remove_store_package(const fs::path& root, std::string_view digest) {
  const fs::path path = store_package_path(root, digest);
  if (::unlink(path.c_str()) != 0) {
    // errno is saved at once, because the calls that build the message may overwrite it.
    const int err = errno;
    if (err == ENOENT) return not_installed(root, digest);
    return StoreRefusal{"store_unavailable",
                        fmt::format("removing {}: {}", path.string(), std::strerror(err))};
  }
  ::unlink(store_signature_path(root, digest).c_str());
  return std::nullopt;
}

// One bad archive does not stop the listing: it goes into failures with its path and the loop
// moves on. A store without a packages directory lists as empty.
StoreListing list_store_packages(const fs::path& root) {
  StoreListing listing;
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(store_packages_dir(root), ec);
  if (ec) return listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".qar") paths.push_back(it->path());
  }
  // Directory iteration has no defined order, so sorting the paths makes the order of failures
  // repeatable. The packages are sorted by digest further down.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    auto bytes = store_records::read_record_file(path, MAX_PACKAGE_BYTES);
    if (!bytes.ok()) {
      listing.failures.emplace_back(
          path, StoreRefusal{"store_unavailable", fmt::format("reading {}: {}", path.string(),
                                                              bytes.error().root_cause())});
      continue;
    }
    auto opened = open_package_archive(path, bytes.value());
    if (!opened.ok()) {
      listing.failures.emplace_back(path, std::move(opened).error());
      continue;
    }
    listing.packages.push_back(std::move(opened).value());
  }
  std::stable_sort(listing.packages.begin(), listing.packages.end(),
                   [](const OpenedPackage& a, const OpenedPackage& b) { return a.digest < b.digest; });
  return listing;
}

// The process id keeps processes apart, the atomic counter keeps threads and attempts apart, and
// the clock part helps when a process id is used again.
Result<fs::path> create_staging_dir() {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temp = platform::temp_directory();
  const auto pid = static_cast<long long>(::getpid());
  int last_error = 0;
  fs::path last_path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t n = counter.fetch_add(1);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Only the part below one second is kept: 1700000000123456789 ns gives 123456789. A clock set
    // before 1970 gives 0, so the name never contains a minus sign from a negative remainder.
    const long long ns =
        since.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
    last_path = temp / fmt::format("vossik-plugin-stage.{}.{}.{}", pid, n, ns);
    // Created here or not at all: an existing directory is never reused.
    if (::mkdir(last_path.c_str(), 0700) == 0) return last_path;
    // Any mkdir error leads to another attempt, up to 16; the error returned describes the last
    // path tried.
    last_error = errno;
  }
  return Error::from_errno(fmt::format("creating staging directory {}", last_path.string()), last_error);
}

}  // namespace vossik::package
