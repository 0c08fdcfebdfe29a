// A whole fixture package: packed from a directory, written, read back,
// signed, verified, and its manifest accepted.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/testing/package_signing.hpp"
#include "vossik/testing/scratch_dir.hpp"
#include "vossik/package/collect_dir.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/expectation.hpp"
#include "vossik/package/manifest.hpp"
#include "vossik/package/signature.hpp"

namespace vossik::package {
namespace {

namespace fs = std::filesystem;

using TempDir = vossik::testing::ScratchDir;
using vossik::testing::write_file;

// The appended section makes this package declare one fixture. Its two paths must match the files
// make_fixture_tree writes, because check_manifest_entries compares the manifest with the
// container's entries.
const std::string kManifest = std::string(testing::kValidManifest) +
                              "[[fixtures]]\ninput = \"fixtures/hello.demo\"\n"
                              "expected = \"fixtures/hello.toml\"\n";

// Writes eight files, the count that PackSignVerifyAndOpen asserts after collecting. A file added
// here changes that count, and it also needs a place in the manifest if the entry check is to
// accept it.
void make_fixture_tree(const fs::path& dir) {
  write_file(dir / "plugin.toml", kManifest);
  // The length is passed because the text starts with a NUL byte, at which a plain C string would
  // end. It is 4 + 4 + 7 = 15 bytes here, and 4 + 4 + 9 = 17 for the extractor below.
  write_file(dir / "grammar.wasm", std::string("\0asm\x01\0\0\0grammar", 15));
  write_file(dir / "extractor.wasm", std::string("\0asm\x01\0\0\0extractor", 17));
  write_file(dir / "queries/highlights.scm", "(identifier) @variable\n");
  write_file(dir / "queries/tags.scm", "(function) @definition.function\n");
  write_file(dir / "fixtures/hello.demo", "fn hello() {}\n");
  // The position "1:4" counts from one: in "fn hello() {}" the name starts at the fourth column of
  // the first line.
  write_file(dir / "fixtures/hello.toml",
             "expect_format = 1\n[[symbols]]\nkind = \"function\"\nname = \"hello\"\nat = \"1:4\"\n");
  write_file(dir / "LICENSE", "MIT\n");
}

SecretSeed seed(std::uint8_t fill) { return vossik::testing::test_seed(fill); }

TEST(PackageFixture, PackSignVerifyAndOpen) {
  TempDir tmp;
  make_fixture_tree(tmp.path());

  auto collected = collect_package_directory(tmp.path());
  ASSERT_TRUE(collected.ok()) << collected.error().one_line();
  ASSERT_EQ(collected->size(), 8u);
  const auto packed = write_container(*collected);
  ASSERT_TRUE(packed.ok()) << refusal_text(packed.error());
  // Written below the packed directory, but after the collection, so the container does not hold
  // itself. Collecting the directory again from here on would find a ninth file.
  write_file(tmp.path() / "out" / "demo.qar", *packed);

  // The same entries in reverse order must give the same bytes, so the container, and with it the
  // digest, does not depend on the order in which a directory is listed.
  std::vector<PackageEntry> reversed = *collected;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(write_container(reversed).value(), *packed);

  // Binary mode keeps the bytes as written. The extra parentheses around the first iterator stop
  // the next statement from being parsed as a function declaration.
  std::ifstream in(tmp.path() / "out" / "demo.qar", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes, *packed);
  const auto container = read_container(bytes);
  ASSERT_TRUE(container.ok()) << refusal_text(container.error());
  // Entries are in byte order, where capital letters come before small ones, so "LICENSE" precedes
  // "extractor.wasm".
  EXPECT_EQ(container->entries.front().path, "LICENSE");

  const auto manifest = parse_manifest(container_entry(*container, "plugin.toml")->payload);
  ASSERT_TRUE(manifest.ok()) << refusal_text(manifest.error());
  // The check returns an optional refusal, so an empty result means the manifest and the entries
  // agree.
  EXPECT_FALSE(check_manifest_entries(*manifest, *container).has_value());
  EXPECT_TRUE(read_package_manifest(*container).ok());
  const auto expectation =
      parse_expectation(container_entry(*container, "fixtures/hello.toml")->payload, "fixtures/hello.toml");
  EXPECT_TRUE(expectation.ok());

  const std::string digest = package_digest(*container);
  // The same two seeds in both orders: signing has to sort its records for the files to be equal.
  // Each file is a 16-byte header plus two 96-byte records, 208 bytes.
  const std::vector<SecretSeed> ab = {seed(7), seed(9)};
  const std::vector<SecretSeed> ba = {seed(9), seed(7)};
  const std::string sig_ab = write_signature_file(*sign_digest(digest, ab));
  const std::string sig_ba = write_signature_file(*sign_digest(digest, ba));
  EXPECT_EQ(sig_ab.size(), 208u);
  EXPECT_EQ(sig_ab, sig_ba);

  const auto signatures = read_signature_file(sig_ab);
  ASSERT_TRUE(signatures.ok());
  // Trusting just the second record's key shows that one trusted signer is enough and that an
  // untrusted record ahead of it does no harm. The verdict then names the key that was accepted.
  const std::vector<PublicKey> trusted = {signatures->records[1].public_key};
  const auto verdict = verify_signatures(*signatures, digest, trusted);
  ASSERT_TRUE(verdict.ok()) << refusal_text(verdict.error());
  EXPECT_EQ(*verdict, trusted[0]);
  // The signature is over this package's digest only.
  EXPECT_FALSE(verify_signatures(*signatures, "sha256:" + std::string(64, '0'), trusted).ok());
}

TEST(PackageFixture, CollectRefusesWhatCannotBePacked) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pkg";
  make_fixture_tree(dir);
  EXPECT_EQ(collect_package_directory(tmp.path() / "missing").error().one_line(),
            (tmp.path() / "missing").string() + " is not a directory");
  EXPECT_EQ(collect_package_directory(dir / "LICENSE").error().one_line(),
            (dir / "LICENSE").string() + " is not a directory");

  // The target resolves to the package's own LICENSE, which exists, so the entry is refused for
  // being a symlink and not for where it leads.
  fs::create_symlink("../LICENSE", dir / "fixtures" / "link");
  EXPECT_EQ(collect_package_directory(dir).error().one_line(),
            "fixtures/link is a symlink; a package has no field for one, and following it would pack content "
            "from outside " + dir.string());
  // Each bad entry is removed before the next is made, so that one expectation meets one fault.
  fs::remove(dir / "fixtures" / "link");

  // Opening a FIFO for reading waits for a writer, and none exists here, so the collector has to
  // look at the file type before it opens anything.
  ASSERT_EQ(::mkfifo((dir / "queries" / "pipe").c_str(), 0600), 0);
  const auto fifo = collect_package_directory(dir);  // must not block
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().one_line(), "queries/pipe is a FIFO; a package has no field for one, and following it "
                                    "would pack content from outside " + dir.string());
  fs::remove(dir / "queries" / "pipe");

  write_file(dir / "bad name.txt", "x");
  EXPECT_EQ(collect_package_directory(dir).error().one_line(), "package.path_unsafe at bad name.txt");
  fs::remove(dir / "bad name.txt");

  // The byte 0xff occurs in no UTF-8 text. This message gives the full path, unlike the relative
  // one for the unsafe name above.
  write_file(dir / "n\xff", "x");
  EXPECT_EQ(collect_package_directory(dir).error().one_line(), (dir / "n\xff").string() + ": entry paths must be UTF-8");
  fs::remove(dir / "n\xff");

  {
    // The inner scope closes the stream, so the file has its full size on disk before the
    // directory is collected.
    std::ofstream big(dir / "big.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(MAX_ENTRY_BYTES));
    big.put('x');  // a sparse file one byte over the cap
  }
  EXPECT_EQ(collect_package_directory(dir).error().one_line(),
            "reading big.bin: package.too_large (MAX_ENTRY_BYTES = 67108864, observed 67108865)");
  fs::remove(dir / "big.bin");
  // With the bad entries gone the same tree is accepted, which shows that the refusals came from
  // them and not from the base files.
  EXPECT_TRUE(collect_package_directory(dir).ok());
}

}  // namespace
}  // namespace vossik::package
