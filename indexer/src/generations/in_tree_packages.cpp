// The project's in-tree package requests: `<root>/.vossik/plugins/*.qar`.
#include <sys/stat.h>

#include <algorithm>

#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/store.hpp"

namespace vossik::indexer::generations {

namespace fs = std::filesystem;

namespace {

// The text after the last '.', none for "..", a name without '.', or a
// name whose only '.' is its first character.
bool has_qar_extension(const std::string& name) {
  // `a.tar.qar` passes because the last dot decides; `.qar` and `a.QAR` do not, as the dot may not
  // come first and case counts.
  if (name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "qar") == 0;
}

}  // namespace

std::vector<fs::path> list_in_tree_packages(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root / ".vossik" / "plugins", ec);
  // A project without the directory simply has no packages; this is not reported as an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_qar_extension(p.filename().string())) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed, while a directory named
    // `x.qar` is not.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(p);
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(out.begin(), out.end());
  return out;
}

// The digest is computed from the parsed container, so bytes that cannot be read or parsed end in
// a refusal naming the path.
Result<std::string, package::StoreRefusal> read_in_tree_package(const fs::path& path) {
  auto bytes = read_package_bounded(path);
  if (!bytes.ok()) return package::archive_refused_claim(path, bytes.error());
  auto container = package::read_container(*bytes);
  if (!container.ok()) return package::archive_refused_claim(path, container.error());
  return package::package_digest(*container);
}

// Each listed file gives one entry holding either a digest or a refusal, so one bad package does
// not hide the others.
std::vector<InTreePackage> read_in_tree_packages(const fs::path& root) {
  std::vector<InTreePackage> out;
  for (const fs::path& p : list_in_tree_packages(root)) {
    InTreePackage entry;
    entry.path = p;
    auto read = read_in_tree_package(p);
    if (read.ok()) entry.digest = std::move(read).value();
    else entry.refusal = std::move(read).error();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vossik::indexer::generations
