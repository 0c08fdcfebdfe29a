// The store root and the atomic replacement of store files.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vossik/package/store_paths.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::package {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so an empty VOSSIK_HOME falls through to HOME.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

// VOSSIK_HOME wins and names the root itself, while HOME gets .vossik appended: /home/user gives
// /home/user/.vossik. Nothing is created here; that is left to ensure_store_dirs.
StoreResult<fs::path> resolve_user_store_root() {
  if (auto home = env_value("VOSSIK_HOME")) return fs::path(*home);
  if (auto profile = env_value("HOME")) {
    const fs::path dir(*profile);
    if (!dir.is_absolute())
      return StoreRefusal{"store_unavailable", fmt::format("home directory {} is not absolute", *profile)};
    return dir / ".vossik";
  }
  return StoreRefusal{"store_unavailable",
                      "no home directory: neither VOSSIK_HOME nor HOME is set"};
}

// Goes through create, write and commit in that order, and a failed step returns before the next,
// so content that was not fully written is never committed.
StoreCheck write_file_atomically(const fs::path& target, std::string_view bytes) {
  // A name of its own per writer: two processes writing one record must not
  // share a temporary file.
  auto file = platform::AtomicFile::create(target);
  if (!file.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("writing {}: {}", target.string(), file.error().root_cause())};
  if (Status written = file.value().write(bytes); !written.ok())
    return StoreRefusal{"store_unavailable",
                        fmt::format("writing {}: {}", target.string(), written.error().root_cause())};
  if (Status committed = file.value().commit(); !committed.ok()) {
    // rfind with position 0 tests for a prefix. This relies on the platform layer starting its
    // message with "renaming" when the rename step fails; with other wording the refusal would say
    // "writing" instead.
    const bool renaming = committed.error().message().rfind("renaming", 0) == 0;
    return StoreRefusal{"store_unavailable",
                        fmt::format("{} {}: {}", renaming ? "renaming into" : "writing",
                                    target.string(), committed.error().root_cause())};
  }
  return std::nullopt;
}

}  // namespace vossik::package
