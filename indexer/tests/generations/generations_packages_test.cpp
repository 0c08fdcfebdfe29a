// The package side of activation against real files and the scripted
// stand-in worker: bounded reads, precompilation, in-tree listing, payload
// loading with its refusals, the facts conversion and the worker probe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/db_test_support.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/testing/demo_package.hpp"
#include "vossik/testing/scratch_dir.hpp"

using namespace vossik;
using namespace vossik::indexer::generations;
namespace fs = std::filesystem;

namespace {

const fs::path kFake = VOSSIK_FAKE_PLUGIN_HOST;

void write_bytes(const fs::path& path, std::string_view bytes) { vossik::testing::write_file(path, bytes); }

template <class Result>
std::string outcome_text(const Result& r) {
  return vossik::testing::outcome(r);
}

const std::string& kManifest = vossik::testing::kDemoManifest;

std::string pack(std::vector<package::PackageEntry> entries) { return package::write_container(entries).value(); }

std::string packaged_demo(std::string extractor = "answer facts none\n", std::string manifest = kManifest) {
  return vossik::testing::demo_package(manifest, "grammar", extractor);
}

class Packages : public ::testing::Test {
 protected:
  fs::path dir() const { return scratch_.path(); }
  PayloadRequest request(const fs::path& package) const {
    PayloadRequest r;
    r.package_path = package;
    r.staging_dir = dir() / "staging";
    r.worker = kFake;
    r.granted_capabilities = {"member_candidate"};
    return r;
  }
  indexer::db::testing::ScratchDir scratch_;
};

TEST_F(Packages, BoundedReadsRefuseWhatIsNotARegularFile) {
  write_bytes(dir() / "p.qar", "bytes");
  EXPECT_EQ(*read_package_bounded(dir() / "p.qar"), "bytes");
  EXPECT_EQ(outcome_text(read_package_bounded(dir())), "package.malformed at unreadable");
  EXPECT_EQ(outcome_text(read_package_bounded(dir() / "missing.qar")), "package.malformed at unreadable");
  ASSERT_EQ(::mkfifo((dir() / "fifo.qar").c_str(), 0600), 0);
  EXPECT_EQ(outcome_text(read_package_bounded(dir() / "fifo.qar")), "package.malformed at unreadable");
  // A sparse file one byte over the ceiling is refused by its size alone.
  { std::ofstream(dir() / "big.qar"); }
  fs::resize_file(dir() / "big.qar", MAX_PACKAGE_BYTES + 1);
  EXPECT_EQ(outcome_text(read_package_bounded(dir() / "big.qar")),
            "package.too_large (MAX_PACKAGE_BYTES = 268435456, observed 268435457)");
}

TEST_F(Packages, PrecompilationByTheWorker) {
  struct Case {
    std::string script;
    std::string expected;
  };
  const Case cases[] = {
      {"answer facts none\n", "ok"},
      {"precompile exit 23\n", "extractor.malformed at m.wasm"},
      {"precompile exit 2\n", "host.worker_unavailable at precompile exited Some(2)"},
      {"precompile crash 9\n", "host.worker_unavailable at precompile exited None"},
      {"precompile hang\n",
       "extractor.malformed (PRECOMPILE_WALL_CLOCK_BUDGET_MS = 300, observed 300) at m.wasm"},
  };
  for (const Case& c : cases) {
    write_bytes(dir() / "m.wasm", c.script);
    fs::remove(dir() / "m.cwasm");
    auto r = precompile_extractor(kFake, dir() / "m.wasm", dir() / "m.cwasm", std::chrono::milliseconds(300));
    EXPECT_EQ(outcome_text(r), c.expected) << c.script;
    if (c.expected == "ok") {
      EXPECT_TRUE(fs::exists(dir() / "m.cwasm"));
    }
  }
  EXPECT_EQ(outcome_text(precompile_extractor(dir() / "nope", dir() / "m.wasm", dir() / "m.cwasm")),
            "host.worker_unavailable at cannot run " + (dir() / "nope").string());
}

TEST_F(Packages, InTreeListingKeepsRegularQarFiles) {
  EXPECT_TRUE(list_in_tree_packages(dir()).empty());
  const fs::path plugins = dir() / ".vossik" / "plugins";
  for (const char* name : {"pkg.qar", "a.b.qar", "pkg.QAR", ".qar", "pkg.qar.bak", "target"})
    write_bytes(plugins / name, "x");
  fs::create_directories(plugins / "x.qar");
  fs::create_symlink(plugins / "target", plugins / "link.qar");
  fs::create_symlink(plugins / "gone", plugins / "dangling.qar");
  std::vector<std::string> names;
  for (const auto& p : list_in_tree_packages(dir())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b.qar", "link.qar", "pkg.qar"}));

  write_bytes(plugins / "pkg.qar", packaged_demo());
  auto read = read_in_tree_packages(dir());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].digest, package::package_digest(package::read_container(packaged_demo()).value()));
  ASSERT_TRUE(read[0].refusal.has_value());
  EXPECT_EQ(read[0].refusal->reason, "archive_refused");
  EXPECT_TRUE(read[0].refusal->witness.starts_with((plugins / "a.b.qar").string() + ": ")) << read[0].refusal->witness;
}

TEST_F(Packages, PayloadLoadingStagesAndRefuses) {
  write_bytes(dir() / "ok.qar", packaged_demo());
  auto loaded = load_package_payload(request(dir() / "ok.qar"), {});
  ASSERT_TRUE(loaded.ok()) << vossik::abi::refusal_text(loaded.error());
  EXPECT_EQ(loaded->package_id, "demo.lang");
  EXPECT_TRUE(fs::exists(loaded->extractor_module));
  EXPECT_TRUE(fs::exists(loaded->grammar_path));
  EXPECT_EQ(loaded->extractor_module.parent_path().filename().string().substr(0, 7), "sha256_");
  EXPECT_EQ(loaded->granted_capabilities, std::vector<std::string>{"member_candidate"});
  ASSERT_EQ(loaded->claims.size(), 1u);

  // A second package claiming the same extension collides with the first.
  std::string other = kManifest;
  other.replace(other.find("demo.lang"), 9, "demo.other");
  write_bytes(dir() / "other.qar", packaged_demo("answer facts none\n", other));
  auto first = std::make_shared<const ActivePackage>(std::move(loaded).value());
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "other.qar"), {first})).substr(0, 22),
            "package.claim_conflict");

  // The store copy swapped after verification.
  PayloadRequest swapped = request(dir() / "ok.qar");
  swapped.verified_digest = "sha256:" + std::string(64, '0');
  EXPECT_EQ(outcome_text(load_package_payload(swapped, {})),
            "package.malformed at the store copy changed after it was verified");

  std::string two = std::string(kManifest) +
                    "\n[[languages]]\nid = \"demo2\"\n\n[[claims]]\nlanguage = \"demo2\"\ntier = \"executable\"\n"
                    "component = \"b.wasm\"\ninclude = { extensions = [\"demo2\"] }\n";
  write_bytes(dir() / "two.qar", pack({{"plugin.toml", two},
                                      {"grammar.wasm", "g"},
                                      {"extractor.wasm", "e"},
                                      {"b.wasm", "b"}}));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "two.qar"), {})),
            "manifest.invalid_value at two extractor components (`extractor.wasm`, `b.wasm`); one worker serves one "
            "package digest, so one package declares one component");

  write_bytes(dir() / "big.qar", packaged_demo(std::string(MAX_EXTRACTOR_BYTES + 1, 'x')));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "big.qar"), {})),
            "extractor.malformed (MAX_EXTRACTOR_BYTES = 8388608, observed 8388609) at extractor.wasm");
  write_bytes(dir() / "edge.qar", packaged_demo(std::string(MAX_EXTRACTOR_BYTES, 'x')));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "edge.qar"), {})), "ok");

  std::string no_claims = kManifest;
  no_claims = no_claims.substr(0, no_claims.find("[[claims]]"));
  write_bytes(dir() / "none.qar", packaged_demo("e", no_claims));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "none.qar"), {})).substr(0, 22), "manifest.missing_field");
  write_bytes(dir() / "nogrammar.qar", pack({{"plugin.toml", kManifest}, {"extractor.wasm", "e"}}));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "nogrammar.qar"), {})),
            "package.entry_missing at grammar.wasm");

  write_bytes(dir() / "refused.qar", packaged_demo("precompile exit 23\n"));
  EXPECT_EQ(outcome_text(load_package_payload(request(dir() / "refused.qar"), {})),
            "extractor.malformed at extractor.wasm");

  PayloadRequest no_stage = request(dir() / "ok.qar");
  write_bytes(dir() / "file", "x");
  no_stage.staging_dir = dir() / "file";
  EXPECT_EQ(outcome_text(load_package_payload(no_stage, {})), "host.worker_unavailable");
}

vossik::abi::DecodedFacts facts_with_symbols(std::vector<vossik::abi::FactSymbol> symbols) {
  vossik::abi::DecodedFacts f;
  f.symbols = std::move(symbols);
  return f;
}

vossik::abi::FactSymbol symbol(std::string name, std::uint32_t start, std::uint32_t end) {
  vossik::abi::FactSymbol s;
  s.name = std::move(name);
  s.kind = "function";
  s.visibility = "exported";
  s.span_start = start;
  s.span_end = end;
  return s;
}

TEST(PackageFacts, ConversionRules) {
  // Lines: 1 "a", 2 "b", ..., one character per line.
  std::string text;
  for (int i = 0; i < 14; ++i) text += std::string(1, char('a' + i)) + "\n";
  auto line = [](int n) { return static_cast<std::uint32_t>((n - 1) * 2); };

  vossik::abi::FactSymbol derived = symbol("ignored", line(1), line(1) + 1);
  derived.file_named = true;
  derived.visibility = "file";
  vossik::abi::FactSymbol attributed = symbol("f", line(12), line(13));
  attributed.region = vossik::abi::ByteSpan{line(10), line(10) + 1};
  attributed.visibility = "whatever";
  vossik::abi::FactSymbol ends_on_11 = symbol("g", line(2), line(11));
  auto out = extract_with_package(facts_with_symbols({derived, attributed, ends_on_11}), text, "src/widget.tpl.xyz");
  ASSERT_EQ(out.symbols.size(), 3u);
  EXPECT_EQ(out.symbols[0].name, "widget.tpl");
  EXPECT_EQ(out.symbols[0].visibility, plugins::Visibility::File);
  EXPECT_EQ(out.symbols[1].visibility, plugins::Visibility::File);
  EXPECT_EQ(out.symbols[1].start_line, 12u);
  EXPECT_FALSE(out.symbols[1].attr_start_line.has_value());

  vossik::abi::FactSymbol ends_on_12 = symbol("g", line(2), line(12));
  out = extract_with_package(facts_with_symbols({attributed, ends_on_12}), text, "src/.hidden");
  EXPECT_EQ(out.symbols[0].attr_start_line, 10u);
  out = extract_with_package(facts_with_symbols({derived}), text, "src/.hidden");
  EXPECT_EQ(out.symbols[0].name, ".hidden");
  out = extract_with_package(facts_with_symbols({derived}), text, "src/");
  EXPECT_EQ(out.symbols[0].name, "ignored");
}

TEST(PackageFacts, QualifiersRolesImportsAndDiagnostics) {
  const std::string text = "x = caf\xC3\xA9.run()\n";
  vossik::abi::DecodedFacts f;
  vossik::abi::FactRef whole;
  whole.name = "run";
  whole.kind = "call";
  whole.qualified = true;
  whole.qualifier_span = vossik::abi::ByteSpan{4, 9};  // "café"
  whole.span_start = 10;
  whole.span_end = 13;
  whole.derived_name = true;
  whole.roles = 1;
  vossik::abi::FactRef cut = whole;
  cut.qualifier_span = vossik::abi::ByteSpan{4, 8};  // ends inside "é"
  vossik::abi::FactRef named = whole;
  named.rel_qualifier = "self";
  vossik::abi::FactRef context = whole;
  context.qualified = false;
  context.context_span = vossik::abi::ByteSpan{0, 1};
  f.refs = {whole, cut, named, context};
  vossik::abi::FactImport imp;
  imp.segments = {"a", "b", "c"};
  imp.alias = "d";
  imp.span_start = 0;
  f.imports = {imp};
  auto diag = [](std::optional<std::string_view> name, std::uint16_t code) {
    vossik::abi::FactDiagnostic d;
    d.name = name;
    d.code = code;
    return d;
  };
  f.diagnostics = {diag("extract.b", 1), diag("extract.a", 0), diag("extract.b", 1), diag(std::nullopt, 7)};

  auto out = extract_with_package(f, text, "a.demo");
  ASSERT_EQ(out.refs.size(), 4u);
  EXPECT_EQ(out.refs[0].qualifier, "caf\xC3\xA9");
  EXPECT_EQ(out.refs[0].roles, 1u | 524288u);
  EXPECT_FALSE(out.refs[1].qualifier.has_value());
  EXPECT_EQ(out.refs[2].qualifier, "self");
  EXPECT_EQ(out.refs[3].qualifier, "x");
  ASSERT_EQ(out.imports.size(), 1u);
  EXPECT_EQ(out.imports[0].module, "a.b.c");
  EXPECT_EQ(out.imports[0].line, 1u);
  EXPECT_EQ(diagnostic_codes(f), (std::vector<std::string>{"extract.#7", "extract.a", "extract.b"}));
}

TEST_F(Packages, WorkerProbeBesideAnExecutable) {
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "vossik";
  EXPECT_FALSE(worker_host_beside(exe).has_value());
  fs::create_directories(bin / "vossik-plugin-host");
  EXPECT_FALSE(worker_host_beside(exe).has_value());
  fs::remove(bin / "vossik-plugin-host");
  fs::create_symlink(bin / "gone", bin / "vossik-plugin-host");
  EXPECT_FALSE(worker_host_beside(exe).has_value());
  fs::remove(bin / "vossik-plugin-host");
  fs::create_symlink(kFake, bin / "vossik-plugin-host");
  ASSERT_TRUE(worker_host_beside(exe).has_value());

  EXPECT_EQ(probe_worker_host(std::nullopt).kind, WorkerHostProbe::Kind::Absent);
  // The stand-in prints an empty report here: it cannot be paired.
  ::unsetenv("FAKE_PLUGIN_HOST_REPORT");
  WorkerHostProbe unpairable = probe_worker_host(worker_host_beside(exe));
  EXPECT_EQ(unpairable.kind, WorkerHostProbe::Kind::Unpairable);
  EXPECT_FALSE(unpairable.fault.empty());

  auto refused = require_worker_host(unpairable, worker_host_beside(exe));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(),
            "the `vossik-plugin-host` beside this executable cannot be paired with this build, and C1 would report "
            "its verdict under a version that did not produce it: " +
                unpairable.fault);
  WorkerHostProbe paired;
  paired.kind = WorkerHostProbe::Kind::Paired;
  auto gone = require_worker_host(paired, std::nullopt);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().one_line(),
            "`vossik-plugin-host` was not found beside this executable, and C1 cannot run without it");
  EXPECT_EQ(*require_worker_host(paired, kFake), kFake);

  plugin_supervisor::AbiReport report = plugin_supervisor::engine_identity();
  report.build.reset();
  EXPECT_EQ(worker_build_line(report), "vossik-plugin-host " + report.version + "; build=unknown; " + report.engine +
                                           "; " + report.engine_flags);
}

}  // namespace
