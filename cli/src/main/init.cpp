// `vossik init`: the default project configuration.
#include <sys/stat.h>

#include <ostream>

#include "dispatch_internal.hpp"
#include "rules/rules_internal.hpp"
#include "vossik/indexer/config/config.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::cli {

Status run_init(const std::filesystem::path& root, bool force, bool no_rules, Streams io) {
  const std::filesystem::path config = root / indexer::config::kConfigFileName;
  const std::string shown = config.string();

  // Anything at the path counts, a directory or a dangling link included.
  struct stat st {};
  if (::lstat(config.c_str(), &st) == 0 && !force)
    return Error(shown + " already exists; pass --force to overwrite");

  // Replaced atomically so that a crash never leaves half a configuration;
  // the daemon and the other programs read this file at any time.
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  Status written =
      platform::write_file_atomic(config, indexer::config::kDefaultConfigText, options);
  if (!written.ok()) {
    const Error& e = written.error();
    return Error(e.root_cause(), e.sys_errno()).context("writing default config to " + shown);
  }
  io.out << "wrote " << shown << "\n";

  if (!no_rules) return rules::apply_rule_files(root, force, io.out);
  return ok_status();
}

}  // namespace vossik::cli
