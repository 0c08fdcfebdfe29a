// `vossik plugin pack`, `validate`, `digest` and `inspect` run as the built
// program: whole outputs with paths substituted, the standard-error line and
// the exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "plugin_test_support.hpp"
#include "vossik/testing/demo_package.hpp"

namespace vossik::cli::testing {
namespace {

// The line `pack` prints between the identities and the stability line when no `--expect-digest`
// is given. It is matched whole inside a larger expected output, so a change to the command's
// wording has to be repeated here. The byte escapes are the UTF-8 forms of an em dash and an
// ellipsis.
const std::string kNoExpectLine =
    "expect_digest       (none given) \xE2\x80\x94 nothing checked these bytes against a previously recorded "
    "identity. `--expect-digest <sha256:\xE2\x80\xA6>` is what makes a rebuild that moved the digest a refusal "
    "instead of a silent new package.\n";

// Packing must depend on the tree's content alone: two trees that differ in creation order and
// directory name, packed to differently named outputs, have to give identical bytes.
TEST(PluginPack, SameTreeInTwoListingOrdersGivesOneContainer) {
  PluginSandbox box;
  // The same files created in opposite orders, nested two levels deep.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"plugin.toml", kDemoManifest}, {"grammar.wasm", "grammar-bytes"}, {"extractor.wasm", "extractor-bytes"},
      {"LICENSE", "MIT"},             {"queries/a.scm", "(a)"},          {"queries/b.scm", "(b)"}};
  // Writing forwards into `one` and backwards into `two` gives the file system a chance to list
  // the entries in different orders, which packing has to even out.
  for (const auto& [path, text] : files) write_file(box.work() / "one" / path, text);
  for (auto it = files.rbegin(); it != files.rend(); ++it) write_file(box.work() / "two" / it->first, it->second);

  const RunResult one = box.run({"plugin", "pack", "one"});
  const RunResult two = box.run({"plugin", "pack", "two", "--out", "two-out.qar"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  const std::string bytes = read_file(box.work() / "one.qar");
  // Compares the containers themselves rather than the printed digests, so a failure here points
  // at the packing and not at the report.
  EXPECT_EQ(bytes, read_file(box.work() / "two-out.qar"));
  // The digest is computed by the test from the written file, which checks the program's own
  // figure independently. The extraction identity is taken from the program's output, so the
  // comparison with `digest` below only shows that the two commands agree on it.
  const std::string digest = digest_of_bytes(bytes);
  const std::string identity = value_of(one.out, "extraction_identity");

  // Six entries for six files: the `queries` directory is not counted as an entry of its own, only
  // the two files in it.
  EXPECT_EQ(box.shown(one.out), "wrote               <T>/work/one.qar\n"
                                "entries             6\n"
                                "bytes               " + std::to_string(bytes.size()) + "\n"
                                "package_digest      " + digest + "\n"
                                "extraction_identity " + identity + "\n" + kNoExpectLine + kStabilityLine);
  EXPECT_EQ(one.err, "");

  // `digest` names the same two identities for the written bytes.
  const RunResult d = box.run({"plugin", "digest", "one.qar"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, "package_digest      " + digest + "\nextraction_identity " + identity + "\n" + kStabilityLine);

  const RunResult v = box.run({"plugin", "validate", "one.qar"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ok one.qar\n" + kStabilityLine);

  // A recorded digest that matches; then one upper-case digit refuses before
  // anything is compared or written.
  const RunResult matched = box.run({"plugin", "pack", "one", "--out", "m.qar", "--expect-digest", digest});
  EXPECT_EQ(matched.status, 0) << matched.err;
  EXPECT_EQ(lines_with(matched.out, "expect_digest").at(0), "expect_digest       MATCHED");
  std::string upper = digest;
  // `sha256:` fills positions 0 to 6, so position 7 is the first hex digit. Setting it to `A`
  // breaks the lowercase rule whatever digit stood there, while the length and prefix stay right.
  upper[7] = 'A';
  const RunResult shape = box.run({"plugin", "pack", "one", "--out", "u.qar", "--expect-digest", upper});
  EXPECT_EQ(shape.status, 1);
  EXPECT_EQ(shape.out, kStabilityLine);
  EXPECT_EQ(shape.err, "error: --expect-digest: `" + upper +
                           "` is not an install identity; expected `sha256:<64 lowercase hex>`\n");
  // `u.qar` is a name no earlier step used, so its absence shows that the refused run wrote
  // nothing.
  EXPECT_FALSE(fs::exists(box.work() / "u.qar"));
}

TEST(PluginPack, ExpectDigestMismatchWritesNothing) {
  PluginSandbox box;
  box.package_tree("pkg");
  // Occupies the default output path before the run, so the test can tell an untouched file from
  // one that was replaced or truncated.
  write_file(box.work() / "pkg.qar", "old bytes");
  // Well formed, with the prefix and 64 lowercase hex digits, so it passes the shape check and the
  // refusal comes from the comparison with the packed bytes.
  const std::string other = "sha256:" + std::string(64, '0');
  const RunResult r = box.run({"plugin", "pack", "pkg", "--expect-digest", other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStabilityLine);
  EXPECT_EQ(read_file(box.work() / "pkg.qar"), "old bytes");
  // `rfind` with position 0 can match only at the start, so this is a prefix check. The real
  // digest that follows is left open because the test does not compute it.
  EXPECT_EQ(box.shown(r.err).rfind("error: --expect-digest said " + other + ", and these bytes are sha256:", 0), 0u)
      << r.err;
  EXPECT_NE(box.shown(r.err).find(". NOTHING WAS WRITTEN, so <T>/work/pkg.qar still holds whatever it held.\n"
                                  "  package_digest      sha256:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("an edited byte anywhere under pkg is a new identity"), std::string::npos);
}

TEST(PluginPack, TreesThatCannotBePackedRefuseAndWriteNothing) {
  PluginSandbox box;
  // One way of spoiling a good package tree. `plant` is a plain function pointer, so the lambdas
  // cannot capture and get the directory as their argument; its void return type is also what lets
  // the FIFO case use ASSERT_EQ.
  struct Case {
    const char* name;
    void (*plant)(const fs::path& dir);
    std::string error;  // "<D>" is the directory as given
  };
  // The link and the FIFO are planted inside `queries`, so they are found only if packing descends
  // into subdirectories, and the error must give the path relative to the package directory.
  const std::vector<Case> cases = {
      {"link", [](const fs::path& d) { fs::create_symlink("../elsewhere", d / "queries" / "l.scm"); },
       "error: queries/l.scm is a symlink; a package has no field for one, and following it would pack content from "
       "outside <D>\n"},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "queries" / "p.scm").c_str(), 0600), 0); },
       "error: queries/p.scm is a FIFO; a package has no field for one, and following it would pack content from "
       "outside <D>\n"},
      {"nomanifest", [](const fs::path& d) { fs::remove(d / "plugin.toml"); },
       "error: package.entry_missing at plugin.toml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = box.package_tree(c.name);
    // The first two cases need this directory to exist before they plant anything; for the missing
    // manifest it makes no difference.
    fs::create_directories(dir / "queries");
    c.plant(dir);
    const RunResult r = box.run({"plugin", "pack", c.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStabilityLine);
    // The message repeats the directory as it was typed, here a bare relative name, so no
    // temporary path needs replacing.
    EXPECT_EQ(r.err, replace_all(c.error, "<D>", c.name));
    EXPECT_FALSE(fs::exists(box.work() / (std::string(c.name) + ".qar")));
  }
  write_file(box.work() / "plain", "x");
  // A path that does not exist and one that is a regular file share a single message.
  for (const char* target : {"missing", "plain"}) {
    const RunResult r = box.run({"plugin", "pack", target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStabilityLine);
    EXPECT_EQ(r.err, std::string("error: ") + target + " is not a directory\n");
  }
}

TEST(PluginInspect, TextAndJsonForms) {
  PluginSandbox box;
  box.package_tree("plain");
  ASSERT_EQ(box.run({"plugin", "pack", "plain"}).status, 0);
  const std::string bytes = read_file(box.work() / "plain.qar");
  const std::string digest = digest_of_bytes(bytes);
  const RunResult text = box.run({"plugin", "inspect", "plain.qar"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string identity = value_of(text.out, "extraction_identity");
  // The whole report is pinned, including the order of the entries by path. The sizes 15 and 13
  // follow from the two wasm files `package_tree` writes, so changing those contents means
  // changing these lines. The padding before the manifest's size suits a three-digit number.
  EXPECT_EQ(text.out,
            "id                  demo.lang\n"
            "version             1.0.0\n"
            "license             MIT\n"
            "package_format      1\n"
            "languages           demo.lang/demo\n"
            "claim               demo executable extractor.wasm\n"
            "capabilities        (none requested)\n"
            "entry                       15  extractor.wasm\n"
            "entry                       13  grammar.wasm\n"
            "entry                      " + std::to_string(std::string(kDemoManifest).size()) + "  plugin.toml\n"
            "guest_abi_bracket   (not declared) \xE2\x80\x94 this package does not say which guest ABI its extractor "
            "was built against. A host speaking a different GUEST_ABI_MAJOR (this one speaks 2) will refuse it at the "
            "first extraction with `extractor.abi_violation`, not here. `[abi] guest_min`/`guest_max` is what moves "
            "that refusal to validation time.\n"
            "package_digest      " + digest + "\n"
            "extraction_identity " + identity + "\n" + kStabilityLine);

  const RunResult json = box.run({"plugin", "inspect", "plain.qar", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The stability line that ends the text form must not appear here, since it would make the
  // output invalid as a JSON document.
  EXPECT_EQ(count_of(json.out, "abi_stability       "), 0u);
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_NE(json.out.find("\"capabilities\": null,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"guest_abi_bracket\": null,\n  \"guest_abi_major\": 2\n}\n"), std::string::npos);
  EXPECT_NE(json.out.find("{\n  \"package_format\": 1,\n  \"id\": \"demo.lang\",\n"), std::string::npos);
  EXPECT_NE(json.out.find("\"path\": \"grammar.wasm\",\n      \"bytes\": 13\n"), std::string::npos);

  // A capabilities section without bridges, and a declared guest bracket.
  std::string manifest = kDemoManifest;
  // The guest keys go directly after `host_max` because a TOML key belongs to the table header
  // above it. The capabilities table is appended at the end for the same reason: placed earlier,
  // it would take over the keys after it.
  manifest = replace_all(manifest, "host_max = 1\n", "host_max = 1\nguest_min = 2\nguest_max = 2\n");
  manifest += "\n[capabilities]\nresolver = [\"same_file_candidate\"]\n";
  box.package_tree("caps", manifest);
  ASSERT_EQ(box.run({"plugin", "pack", "caps"}).status, 0);
  const RunResult caps = box.run({"plugin", "inspect", "caps.qar"});
  ASSERT_EQ(caps.status, 0) << caps.err;
  // A section that is present but names no bridges shows `(none)` in text and an empty array in
  // JSON, unlike the absent section above, which gives `null`.
  EXPECT_NE(caps.out.find("capabilities        resolver=same_file_candidate\n"
                          "                    bridges=(none)\n"),
            std::string::npos)
      << caps.out;
  EXPECT_NE(caps.out.find("guest_abi_bracket   2..=2  SATISFIED (this host speaks 2)\n"), std::string::npos);
  const RunResult caps_json = box.run({"plugin", "inspect", "caps.qar", "--json"});
  EXPECT_NE(caps_json.out.find("\"capabilities\": {\n    \"resolver\": [\n      \"same_file_candidate\"\n    ],\n"
                               "    \"bridges\": []\n  },"),
            std::string::npos)
      << caps_json.out;
  EXPECT_NE(caps_json.out.find("\"guest_abi_bracket\": {\n    \"min\": 2,\n    \"max\": 2\n  },"), std::string::npos);
}

TEST(PluginInspect, RetiredTierAndNonFilesAreRefused) {
  PluginSandbox box;
  // Only the tier differs from the good manifest, so the refusal can be put down to that value.
  box.package_tree("old", replace_all(kDemoManifest, "tier = \"executable\"", "tier = \"declarative\""));
  const RunResult packed = box.run({"plugin", "pack", "old"});
  EXPECT_EQ(packed.status, 1);
  EXPECT_EQ(packed.err,
            "error: manifest.invalid_value at claim on `demo` declares tier `declarative`, which is RETIRED; write an "
            "extractor with the `crates/guest` SDK and declare `tier = \"executable\"`\n");

  // `old` is still the source directory here, which makes it a handy path that exists but is not a
  // regular file.
  const RunResult dir = box.run({"plugin", "inspect", "old"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.out, kStabilityLine);
  EXPECT_EQ(dir.err, "error: old is not a regular file. A package is a file; a FIFO or device would block this read "
                     "indefinitely rather than exceed any size bound.\n");
}

TEST(PluginInspect, SizeBoundIsCheckedBeforeReading) {
  PluginSandbox box;
  const fs::path at_limit = box.work() / "limit.qar";
  const fs::path over = box.work() / "over.qar";
  // The limit is 256 * 1024 * 1024 = 268435456 bytes. One file has exactly that size and must pass
  // the size check; the other is one byte larger and must not.
  for (const auto& [path, size] : {std::pair{at_limit, 268435456LL}, std::pair{over, 268435457LL}}) {
    std::ofstream f(path, std::ios::binary);
    // Seeking to `size - 1` and writing one byte gives a file of exactly `size` bytes. The stream
    // closes at the end of each pass, so both files are complete before the program runs.
    f.seekp(size - 1);
    f.put('\0');  // sparse: no disk space is used
  }
  const RunResult read = box.run({"plugin", "validate", "limit.qar"});
  // The file at the limit fails too, so the exit status cannot tell the two cases apart; the error
  // text has to.
  EXPECT_EQ(read.status, 1);
  // Read whole, then refused as a container, not for its size.
  EXPECT_EQ(read.err.find("too_large"), std::string::npos) << read.err;
  const RunResult refused = box.run({"plugin", "validate", "over.qar"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kStabilityLine);
  EXPECT_EQ(refused.err,
            "error: reading over.qar: package.too_large (MAX_PACKAGE_BYTES = 268435456, observed 268435457)\n");
}

// What a hostile container says about itself reaches the terminal only as
// printable ASCII: an entry path with an escape sequence and a NUL in a
// refusal, a license with one in the report.
TEST(PluginInspect, APackagesOwnTextsAreShownAsPrintableAsciiOnly) {
  PluginSandbox box;
  // The length is passed explicitly because construction from a plain C string would stop at the
  // embedded NUL and keep only the part up to `evil`.
  const std::string hostile_path = std::string("\x1b[2Jevil\0.wasm", 15);
  // The container is built directly because a file name on disk cannot hold a NUL, so `pack` could
  // never produce this entry.
  write_file(box.work() / "hostile.qar",
             vossik::testing::raw_container({{"extractor.wasm", "x"},
                                              {"grammar.wasm", "g"},
                                              {"plugin.toml", kDemoManifest},
                                              {hostile_path, "y"}}));
  const RunResult refused = box.run({"plugin", "validate", "hostile.qar"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\0'), std::string::npos);
  // The escape byte and the NUL each become `?`, while the printable rest of the sequence, `[2J`,
  // stays and is harmless as plain text. Only the display of the path is pinned, not which rule
  // refused the container.
  EXPECT_NE(refused.err.find("?[2Jevil?.wasm"), std::string::npos) << refused.err;

  box.package_tree("loud", replace_all(kDemoManifest, "license = \"MIT\"", "license = \"MIT\\u001b[31m\u00e9\""));
  ASSERT_EQ(box.run({"plugin", "pack", "loud"}).status, 0);
  const RunResult shown = box.run({"plugin", "inspect", "loud.qar"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The escape character becomes one `?` and so does the accented letter, although it takes two
  // bytes in UTF-8: replacement goes by character, not by byte.
  EXPECT_EQ(lines_with(shown.out, "license").at(0), "license             MIT?[31m?");
}

}  // namespace
}  // namespace vossik::cli::testing
