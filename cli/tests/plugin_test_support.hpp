// The `vossik plugin` commands as a user meets them: the built program run
// in a temporary directory with its own user store, a small package tree to
// pack, and the whole output compared with paths substituted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_test_support.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/trust.hpp"
#include "vossik/package/verdict.hpp"
#include "vossik/plugin_supervisor/handshake.hpp"
#include "vossik/testing/demo_package.hpp"

namespace vossik::cli::testing {

inline const std::string kStabilityLine =
    "abi_stability       EXPERIMENTAL: the plugin ABI and the `.qar` package format are experimental and may "
    "change incompatibly in any release. A package is pinned to ONE thing \xE2\x80\x94 the host fact-ABI major it "
    "brackets in `[abi].host_min`/`host_max` \xE2\x80\x94 and to nothing else. NO compatibility is promised or "
    "implied by vossik's semantic version, in either direction: a patch release may refuse a package a previous "
    "patch accepted, and a major release may accept one unchanged.\n";

using vossik::testing::kDemoManifest;

// `text` with every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Lines of `text` that start with `label`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& label) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(label, 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The value of the first line labelled `label` (20-column labels).
inline std::string value_of(const std::string& text, const std::string& label) {
  auto found = lines_with(text, label);
  for (const auto& line : found) {
    // A label of 20 characters or more is followed by one space.
    const std::size_t column = std::max<std::size_t>(20, label.size() + 1);
    if (line.size() >= column && line.substr(0, label.size()) == label &&
        line.find_first_not_of(' ', label.size()) >= column)
      return line.substr(column);
  }
  return "<no " + label + " line>";
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A temporary home with a user store (`VOSSIK_HOME`) and a work directory
// that lies inside no project.
class PluginSandbox {
 public:
  PluginSandbox() {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(tmp_.path() / "tmp");
  }
  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path store() const { return tmp_.path() / "store"; }
  fs::path work() const { return tmp_.path() / "work"; }

  RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {},
                std::vector<std::string> extra_env = {}) const {
    extra_env.push_back("VOSSIK_HOME=" + store().string());
    extra_env.push_back("TMPDIR=" + (tmp_.path() / "tmp").string());
    return run_vossik(args, cwd.empty() ? work() : cwd, home(), extra_env);
  }

  // A package tree under `work()/name` with the demo manifest.
  fs::path package_tree(const std::string& name, const std::string& manifest = kDemoManifest,
                        const std::string& grammar = "grammar-bytes") const {
    const fs::path dir = work() / name;
    write_file(dir / "plugin.toml", manifest);
    write_file(dir / "grammar.wasm", grammar);
    write_file(dir / "extractor.wasm", "extractor-bytes");
    return dir;
  }

  // `text` with the sandbox path written as "<T>".
  std::string shown(const std::string& text) const { return replace_all(text, root().string(), "<T>"); }

 private:
  TempDir tmp_;
};

// Generates the signing key `acme.key` (and `acme.key.pub`) in the sandbox's
// work directory and trusts it under the name Acme; its fingerprint.
inline std::string trusted_key(const PluginSandbox& box) {
  const RunResult key = box.run({"plugin", "key", "generate", "acme.key"});
  EXPECT_EQ(key.status, 0) << key.err;
  const std::string fingerprint = value_of(key.out, "key_fingerprint");
  const RunResult trusted =
      box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", fingerprint, "--name", "Acme"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  return fingerprint;
}

// The built program linked into a directory of its own, so what lies beside
// it is the test's to choose: nothing, or the supervisor's scripted worker
// as `vossik-plugin-host`.
class ProgramCopy {
 public:
  explicit ProgramCopy(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    link_or_copy(fs::path(VOSSIK_BINARY_DIR) / "bin" / "vossik", program());
  }
  fs::path program() const { return dir_ / "vossik"; }
  const fs::path& dir() const { return dir_; }

#ifdef VOSSIK_FAKE_PLUGIN_HOST
  // The scripted worker beside the program. It answers `--abi-report` with
  // the file named by FAKE_PLUGIN_HOST_REPORT (see `fake_worker_env`),
  // precompiles by copying the module unless the module (its script) says
  // `precompile exit <code>`, and serves requests as the script says.
  void add_fake_worker() const { link_or_copy(VOSSIK_FAKE_PLUGIN_HOST, dir_ / "vossik-plugin-host"); }
#endif

 private:
  static void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  fs::path dir_;
};

#ifdef VOSSIK_FAKE_PLUGIN_HOST
// Writes the scripted worker's build report (this build's own identity, so
// the two pair) into the sandbox; the environment entry that points the
// worker at it.
inline std::string fake_worker_env(const PluginSandbox& box) {
  const plugin_supervisor::AbiReport ours = plugin_supervisor::engine_identity();
  const fs::path file = box.root() / "worker-report.txt";
  write_file(file, "version=" + ours.version + "\nengine=" + ours.engine + "\nengine_flags=" + ours.engine_flags +
                       "\nreport=" + std::to_string(ours.report) + "\nfact_major=" + std::to_string(ours.fact_major) +
                       "\nfact_minor=" + std::to_string(ours.fact_minor) +
                       "\nguest_major=" + std::to_string(ours.guest_major) +
                       "\nrequest_major=" + std::to_string(ours.request_major) + "\n");
  return "FAKE_PLUGIN_HOST_REPORT=" + file.string();
}
#endif

// Runs the program copy in `cwd` with the sandbox's home, store and
// temporary directory (`env` may name another VOSSIK_HOME).
inline RunResult run_copy(const ProgramCopy& copy, const PluginSandbox& box, const std::vector<std::string>& args,
                          const fs::path& cwd, std::vector<std::string> env = {}) {
  platform::SpawnOptions o;
  o.argv.push_back(copy.program().string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  env.insert(env.begin(), {"HOME=" + box.home().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
                           "TMPDIR=" + (box.root() / "tmp").string()});
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("VOSSIK_HOME=", 0) == 0; }))
    env.push_back("VOSSIK_HOME=" + box.store().string());
  o.env = env;
  o.cwd = cwd;
  return run_captured(std::move(o));
}

inline std::string digest_of_bytes(const std::string& bytes) {
  auto container = package::read_container(bytes);
  return container.ok() ? package::package_digest(container.value()) : std::string("<not a container>");
}

// A project with a signed, trusted, installed package and a passing
// conformance verdict for it.
class ProjectFixture {
 public:
  explicit ProjectFixture(const std::string& manifest = kDemoManifest, const std::string& name = "pkg") {
    write_file(project() / ".vossik.toml", "");
    write_file(project() / "src" / "a.demo", "demo source\n");
    trusted_key(box);
    add_package(manifest, name);
  }

  // Packs, signs, installs and grades one more package; its digest.
  std::string add_package(const std::string& manifest, const std::string& name) {
    box.package_tree(name, manifest, "grammar " + name);
    return install_tree(name);
  }

  // Packs, signs, installs and grades the package tree `box.work()/name`.
  std::string install_tree(const std::string& name) {
    EXPECT_EQ(box.run({"plugin", "pack", name}).status, 0);
    EXPECT_EQ(box.run({"plugin", "sign", name + ".qar", "--key", "acme.key"}).status, 0);
    const std::string d = digest_of_bytes(read_file(box.work() / (name + ".qar")));
    const RunResult installed = box.run({"plugin", "install", name + ".qar", "--sha256", d});
    EXPECT_EQ(installed.status, 0) << installed.err;
    package::Verdict verdict;
    verdict.package_digest = d;
    verdict.outcome = package::VerdictOutcome::kPassed;
    verdict.engine = package::host_engine_key();
    EXPECT_FALSE(package::write_verdict(verdict, box.store(), d).has_value());
    if (digest.empty()) digest = d;
    return d;
  }

  fs::path project() const { return box.root() / "proj"; }
  RunResult run(const std::vector<std::string>& args) const { return box.run(args, project() / "src"); }
  std::string approvals_file() const { return read_file(approvals_path()); }
  fs::path approvals_path() const {
    for (const auto& e : fs::directory_iterator(box.store() / "approvals"))
      if (e.path().extension() == ".toml") return e.path();
    return {};
  }

  PluginSandbox box;
  std::string digest;
};

// An indexed project whose newer generation superseded the built-ins-only
// one: what a rollback has to return to.
class GenerationsFixture {
 public:
  GenerationsFixture() {
    write_file(project() / ".vossik.toml", "");
    write_file(project() / "a.py", "def a():\n    return 1\n");
    const RunResult indexed = box.run({"index"}, project());
    EXPECT_EQ(indexed.status, 0) << indexed.err;
    namespace g = indexer::generations;
    auto conn = indexer::db::open_index_db(index());
    EXPECT_TRUE(conn.ok());
    auto active = g::current_generation(*conn);
    EXPECT_TRUE(active.ok());
    first = *active;
    auto created = g::create_generation(*conn, g::builtin_activation_identity());
    EXPECT_TRUE(created.ok());
    second = *created;
    for (const char* s : {"building", "validating", "ready"}) EXPECT_TRUE(g::set_generation_state(*conn, second, s).ok());
    auto promoted = g::activate_ready_generation(*conn, second);
    EXPECT_TRUE(promoted.ok()) << (promoted.ok() ? "" : promoted.error().one_line());
  }
  fs::path project() const { return box.root() / "indexed"; }
  fs::path index() const { return project() / ".vossik" / "index.db"; }
  RunResult run(const std::vector<std::string>& args) const { return box.run(args, project()); }

  PluginSandbox box;
  std::int64_t first = 0;
  std::int64_t second = 0;
};

#ifdef VOSSIK_GUEST_SAMPLES_DIR

// A package tree of the clang-built sample grammar with `extractor` as its
// extractor, named `id`.
inline void sample_tree(const PluginSandbox& box, const std::string& name, const std::string& id,
                        const fs::path& extractor) {
  const fs::path samples(VOSSIK_GUEST_SAMPLES_DIR);
  const fs::path dir = box.work() / name;
  std::string manifest = replace_all(kDemoManifest, "id = \"demo.lang\"", "id = \"" + id + "\"");
  manifest = replace_all(manifest, "tree_sitter_demo", "tree_sitter_python");
  manifest = replace_all(manifest, "id = \"demo\"", "id = \"snake\"");
  manifest = replace_all(manifest, "language = \"demo\"", "language = \"snake\"");
  manifest = replace_all(manifest, "extensions = [\"demo\"]", "extensions = [\"snk\"]");
  manifest = replace_all(manifest, "host_max = 1\n", "host_max = 1\nguest_min = 2\nguest_max = 2\n");
  write_file(dir / "plugin.toml", manifest);
  write_file(dir / "grammar.wasm", read_file(samples / "demo.snake" / "grammar.wasm"));
  write_file(dir / "extractor.wasm", read_file(extractor));
}

#endif

}  // namespace vossik::cli::testing
