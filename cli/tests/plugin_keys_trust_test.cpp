// `vossik plugin key`, `sign`, `trust`, `install` and `catalog` run as the
// built program against a temporary user store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "vossik/package/trust.hpp"

namespace vossik::cli::testing {
namespace {

// The sign, key generate and trust add reports are expected to print this sentence as a `note`.
// The dash is spelt as its UTF-8 bytes, and both times a space follows `\x94`: a hex escape
// swallows every hex digit after it, so a letter such as `a` placed right there would change the
// byte.
const std::string kTrustEffect =
    "signature verification is ON at both doors of the store: a package installs and loads only while a key that "
    "signed it is TRUSTED \xE2\x80\x94 anchored here, or compiled into this build (`plugin trust list` marks those "
    "[BUILTIN]) \xE2\x80\x94 and `plugin trust remove` stops either kind at the NEXT LOAD, because `Store::get` "
    "re-checks rather than remembering the install";

// One key pair made by the built program: where its two halves lie in the sandbox's work
// directory, and the fingerprint the program printed for it. Tests pin that printed value instead
// of working one out themselves.
struct GeneratedKey {
  fs::path secret;
  fs::path pub;
  // Form is `sha256:` plus 64 hex digits. With `:` turned into `_` it is also the stem of the
  // anchor's file name.
  std::string fingerprint;
};

// Runs the real command and derives both paths from the name: `acme.key` gives `acme.key` and
// `acme.key.pub` under the work directory. The status check is an EXPECT because ASSERT macros
// need a void function; after a failed generate the helper still returns, and the caller's later
// steps fail too.
GeneratedKey generate_key(const PluginSandbox& box, const std::string& name) {
  const RunResult r = box.run({"plugin", "key", "generate", name});
  EXPECT_EQ(r.status, 0) << r.err;
  return {box.work() / name, box.work() / (name + ".pub"), value_of(r.out, "key_fingerprint")};
}

// Follows one key through generate, fingerprint, sign and raw signing, and requires the same
// fingerprint from the first three reports.
TEST(PluginKey, GenerateWritesAnOwnerOnlySecretAndAgreesWithFingerprintAndSign) {
  PluginSandbox box;
  const RunResult r = box.run({"plugin", "key", "generate", "acme.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fp = value_of(r.out, "key_fingerprint");
  // 71 is the 7 characters of `sha256:` plus 64 hex digits.
  ASSERT_EQ(fp.size(), 71u);
  // The whole output is compared, so an added, lost or reordered line fails. The fingerprint was
  // lifted from this same output, which makes this a check that its mentions agree; the
  // independent check is the fingerprint command further down.
  EXPECT_EQ(r.out, "secret_key          acme.key\n"
                   "public_key          acme.key.pub\n"
                   "key_fingerprint     " + fp + "\n"
                   "anchor_with         vossik plugin trust add acme.key.pub --fingerprint " + fp +
                       " --name \"<what you call this publisher>\"\n"
                   "secret_key_warning  acme.key is a SECRET. It is 0600 on unix and nothing here backs it up; "
                   "anyone holding it can sign packages that verify under this fingerprint\n"
                   "note                " + kTrustEffect + "\n" + kStabilityLine);
  struct stat st {};
  // The report says 0600, so the mode is read from the file itself rather than taken from that
  // text. Masking with 0777 drops the file-type bits: 0100600 for a regular file becomes 0600.
  ASSERT_EQ(::stat((box.work() / "acme.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = read_file(box.work() / "acme.key");
  // 64 characters of seed and one newline.
  EXPECT_EQ(secret.size(), 65u);
  EXPECT_EQ(secret.back(), '\n');
  // The newline is cut off before searching, because a seed printed in the middle of a line would
  // not match with it.
  EXPECT_EQ(r.out.find(secret.substr(0, 64)), std::string::npos);  // the seed is never printed
  EXPECT_FALSE(fs::exists(box.work() / "acme.tmp"));

  // Here the fingerprint is computed from the public file alone, and must equal what generate
  // reported while it made the pair.
  const RunResult f = box.run({"plugin", "key", "fingerprint", "acme.key.pub"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "public_key          acme.key.pub\n"
                   "key_fingerprint     " + fp + "\n"
                   "note                nothing was written. A fingerprint you compute from the file in front of you "
                   "agrees with itself and proves nothing; it is evidence only against one that reached you by a "
                   "different channel, which is why `trust add --fingerprint` is mandatory\n" + kStabilityLine);

  box.package_tree("pkg");
  ASSERT_EQ(box.run({"plugin", "pack", "pkg"}).status, 0);
  // Computed in the test process from the archive's bytes, so the digest in the sign report has
  // something independent to match.
  const std::string digest = digest_of_bytes(read_file(box.work() / "pkg.qar"));
  const RunResult s = box.run({"plugin", "sign", "pkg.qar", "--key", "acme.key"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "package             pkg.qar\n"
                   "package_digest      " + digest + "\n"
                   "signature           pkg.qars\n"
                   "key_fingerprint     " + fp + "\n"
                   "note                the signature covers the INSTALL IDENTITY above and nothing else \xE2\x80\x94 "
                   "not the filename, not the container header beyond fmt_major\n"
                   "note                a verifier accepts this only if an operator has run `vossik plugin trust add "
                   "--fingerprint " + fp + "`; a signature by a stranger is not evidence\n"
                   "note                " + kTrustEffect + "\n" + kStabilityLine);
  // Kept in memory because the second run has the same output path; comparing the file with itself
  // afterwards would prove nothing.
  const std::string first = read_file(box.work() / "pkg.qars");
  ASSERT_EQ(box.run({"plugin", "sign", "pkg.qar", "--key", "acme.key"}).status, 0);
  EXPECT_EQ(read_file(box.work() / "pkg.qars"), first);  // deterministic

  // --raw signs any file's SHA-256 and writes "<file>.sig"; without it the
  // same file is not a package.
  write_file(box.work() / "notes.txt", "hello");
  const RunResult raw = box.run({"plugin", "sign", "notes.txt", "--key", "acme.key", "--raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(value_of(raw.out, "signature"), "notes.txt.sig");
  // This is the SHA-256 of the five bytes `hello`, so the file must hold the text without a
  // trailing newline.
  EXPECT_EQ(value_of(raw.out, "package_digest"),
            "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(fs::exists(box.work() / "notes.txt.sig"));
  // Same file, same key, no `--raw`: the command fails before it prints a report, leaving the
  // closing line as the whole of stdout.
  const RunResult not_pkg = box.run({"plugin", "sign", "notes.txt", "--key", "acme.key"});
  EXPECT_EQ(not_pkg.status, 1);
  EXPECT_EQ(not_pkg.out, kStabilityLine);
}

// Occupies one of the two output paths in three ways and requires generate to refuse without
// writing either half.
TEST(PluginKey, GenerateNeverReplacesAnythingAtEitherPath) {
  PluginSandbox box;
  struct Case {
    const char* name;
    // Puts the obstacle in place, given the path the secret key would have. Captureless lambdas
    // convert to this plain function pointer.
    void (*plant)(const fs::path& out);
    // Suffix added to the name in the expected message: `.pub` for the second case gives
    // `public.pub already exists`, an empty suffix gives `secret already exists`.
    const char* refused;  // which path the refusal names
  };
  // The dangling link is the subtle case. `fs::exists` follows links and returns false for it, so
  // a test for a free path made that way would pass, and an ordinary open for writing would create
  // the link's target.
  const std::vector<Case> cases = {
      {"secret", [](const fs::path& o) { write_file(o, "keep"); }, ""},
      {"public", [](const fs::path& o) { write_file(fs::path(o.string() + ".pub"), "keep"); }, ".pub"},
      {"dangling", [](const fs::path& o) { fs::create_symlink("nowhere", o); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = box.work() / c.name;
    c.plant(out);
    const RunResult r = box.run({"plugin", "key", "generate", c.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStabilityLine);
    EXPECT_EQ(r.err, std::string("error: ") + c.name + c.refused +
                         " already exists. Overwriting a secret key destroys every signature made with it and there "
                         "is no --force for that\n");
  }
  // The planted file is unchanged and its partner was not created, so an obstacle at one path
  // stops the pair and leaves no half key behind.
  EXPECT_EQ(read_file(box.work() / "secret"), "keep");
  EXPECT_FALSE(fs::exists(box.work() / "secret.pub"));
  EXPECT_EQ(read_file(box.work() / "public.pub"), "keep");
  EXPECT_FALSE(fs::exists(box.work() / "public"));
  // The link is still a link and its target is still absent, which shows nothing was written
  // through it.
  EXPECT_TRUE(fs::is_symlink(box.work() / "dangling"));
  EXPECT_FALSE(fs::exists(box.work() / "nowhere"));
}

// Each row holds the file's text and the expected error fragment; an empty fragment means the text
// is accepted.
TEST(PluginKey, KeyFileReaderTable) {
  PluginSandbox box;
  // Parentheses matter here: `std::string{64, 'a'}` would be a list of two characters, not 64
  // copies of one.
  const std::string hex(64, 'a');
  // Surrounding blanks and the newline are dropped before counting: 65 letters plus a newline are
  // reported as 65. The upper-case row has the right length, 64, and is refused all the same, so
  // the digits must be lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hex + "\n", ""},
      {"  " + hex + "  \n", ""},
      {std::string(64, 'A'), "found 64 character(s)"},
      {std::string(63, 'a'), "found 63 character(s)"},
      {std::string(65, 'a') + "\n", "found 65 character(s)"},
      {"\xff\xfe", "k is not UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    write_file(box.work() / "k", text);
    const RunResult r = box.run({"plugin", "key", "fingerprint", "k"});
    if (error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    }
  }
  // The end of the message is the system's text for ENOENT, so a missing file reads differently
  // from a malformed one.
  const RunResult missing = box.run({"plugin", "key", "fingerprint", "absent"});
  EXPECT_EQ(missing.err, "error: opening the public key file absent: No such file or directory\n");
}

// One store is carried through the whole sequence, so the steps depend on their order: the counts
// and labels expected later come from the adds and removals before them.
TEST(PluginTrust, AddListRemoveAndTheBuiltInDenial) {
  PluginSandbox box;
  // Taken from the library's compiled-in key, so the test holds no literal that would need
  // changing with that key.
  const std::string builtin = package::publisher_key_fingerprint(package::compiled_in_first_party_key());
  const GeneratedKey key = generate_key(box, "acme.key");
  const std::string store = box.store().string();

  const RunResult empty = box.run({"plugin", "trust", "list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // No anchor has been added yet; the one counted is the compiled-in key.
  EXPECT_EQ(value_of(empty.out, "trust_anchors"), "1");
  // The two trailing spaces keep longer labels that begin with `anchor` out of the count.
  EXPECT_EQ(lines_with(empty.out, "anchor  ").size(), 1u);
  EXPECT_NE(empty.out.find("anchor              " + builtin +
                           "  brenholt (first party, shipped with this build)  [BUILTIN]  added_at_unix="),
            std::string::npos)
      << empty.out;
  EXPECT_NE(empty.out.find("note                this directory is inside no project, so there was no tree to check "
                           "the store against; an anchor is machine-wide either way\n"),
            std::string::npos);

  // A fingerprint that is not the key's, and a blank label, refuse and write nothing.
  const std::string wrong = "sha256:" + std::string(64, '1');
  // The pinned value has a valid shape, 64 hex digits, so the refusal comes from comparing it with
  // the key and not from parsing it.
  const RunResult mismatch = box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", wrong, "--name", "A"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out, kStabilityLine);
  EXPECT_EQ(mismatch.err, "error: trust_fingerprint_mismatch: acme.key.pub holds a key whose fingerprint is " +
                              key.fingerprint + ", not the pinned " + wrong +
                              ". The fingerprint is the whole of your evidence about a key you did not generate, so "
                              "this is a refusal and not a warning\n");
  // The fingerprint is right this time, which leaves the blank label as the reason for refusing.
  const RunResult blank =
      box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", "   "});
  EXPECT_EQ(blank.status, 1);
  // `rfind(text, 0)` can match at position 0 and nowhere else, so comparing it with 0 is a prefix
  // test. The rest of the message is left open.
  EXPECT_EQ(blank.err.rfind("error: --name is empty.", 0), 0u);
  // The directory itself is absent, so neither refusal got as far as creating it.
  EXPECT_FALSE(fs::exists(box.store() / "trust"));

  // The label is given with blanks around it; the report and the anchor file must both hold `Acme
  // Ltd` without them.
  const RunResult added =
      box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", " Acme Ltd "});
  ASSERT_EQ(added.status, 0) << added.err;
  // A colon in the fingerprint becomes an underscore in the file name: `sha256:ab...` is stored as
  // `sha256_ab....toml`.
  const std::string anchor_file = store + "/trust/" + replace_all(key.fingerprint, ":", "_") + ".toml";
  // The plan comes first, under a heading that says nothing is written yet, and the `anchor` and
  // `trust_anchors_now` lines follow it. `1 -> 2` is the compiled-in key plus the new anchor.
  EXPECT_EQ(box.shown(added.out),
            box.shown("\xE2\x94\x80\xE2\x94\x80 vossik plugin trust add \xE2\x94\x80\xE2\x94\x80 nothing has been "
                      "written yet\n"
                      "package_store       " + store + "\n"
                      "trust_dir           " + store + "/trust\n"
                      "key_fingerprint     " + key.fingerprint + "\n"
                      "publisher_label     Acme Ltd\n"
                      "trust_anchors       1 -> 2\n"
                      "authority           anyone who can write this directory can make any package verify "
                      "\xE2\x80\x94 it is trusted absolutely, exactly as the approval record is\n"
                      "note                this directory is inside no project, so there was no tree to check the "
                      "store against; an anchor is machine-wide either way\n"
                      "note                the label \"Acme Ltd\" is YOURS: it is not read from the key file and no "
                      "format here lets a publisher name themselves\n"
                      "note                " + kTrustEffect + "\n"
                      "anchor              " + anchor_file + "\n"
                      "trust_anchors_now   2\n" + kStabilityLine));
  const std::string anchor_text = read_file(anchor_file);
  EXPECT_NE(anchor_text.find("name = \"Acme Ltd\""), std::string::npos) << anchor_text;
  EXPECT_NE(anchor_text.find("source = \"acme.key.pub\""), std::string::npos);

  // The same key under another label. The file is named by fingerprint, so it is replaced: the
  // count stays at 2, and the note quotes the label being overwritten.
  const RunResult again =
      box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", "Acme 2"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(value_of(again.out, "trust_anchors"), "2 -> 2");
  EXPECT_NE(again.out.find("note                this fingerprint is ALREADY anchored as \"Acme Ltd\"; the file is "
                           "replaced and the count does not move\n"),
            std::string::npos);

  // Withdrawing the compiled-in key records a denial; a second withdrawal
  // refuses; deleting the record restores it.
  const RunResult denied = box.run({"plugin", "trust", "remove", builtin});
  ASSERT_EQ(denied.status, 0) << denied.err;
  // A denial takes the same path an anchor for that fingerprint would have; `denied = true` inside
  // it makes the difference.
  const std::string denial_file = store + "/trust/" + replace_all(builtin, ":", "_") + ".toml";
  // A denied key still counts as an anchor, so the total stays 2, while the keys that can verify
  // drop to 1, the operator's own.
  EXPECT_EQ(value_of(denied.out, "trust_anchors"), "2 -> 2");
  EXPECT_EQ(value_of(denied.out, "denial"), denial_file);
  EXPECT_EQ(value_of(denied.out, "verifying_keys_now"), "1");
  EXPECT_NE(read_file(denial_file).find("denied = true"), std::string::npos);
  const RunResult twice = box.run({"plugin", "trust", "remove", builtin});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "error: trust_anchor_invalid: " + builtin + " is already withdrawn: " + denial_file +
                           " says `denied = true`, so nothing this build verifies accepts that key. Delete that file "
                           "to restore it\n");
  // Restoring is a plain file deletion, as the refusal above tells the operator; no command is
  // involved.
  fs::remove(denial_file);
  EXPECT_NE(box.run({"plugin", "trust", "list"}).out.find("[BUILTIN]  added_at"), std::string::npos);

  const RunResult removed = box.run({"plugin", "trust", "remove", key.fingerprint});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The label comes from the second add, which confirms that it replaced the first.
  EXPECT_EQ(value_of(removed.out, "withdrawn"), key.fingerprint + "  Acme 2");
  EXPECT_EQ(value_of(removed.out, "trust_anchors_now"), "1");
  EXPECT_FALSE(fs::exists(anchor_file));

  // A well-formed fingerprint with no anchor gets a different error from a malformed one. The
  // single anchor the message counts is the compiled-in key, restored above.
  const RunResult unknown = box.run({"plugin", "trust", "remove", key.fingerprint});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: trust_anchor_invalid: " + key.fingerprint + " is not anchored in " + store +
                             "/trust. `vossik plugin trust list` names the 1 anchor(s) that are\n");
  // Wrong in both length and case, so it is rejected by its shape without naming the store.
  const RunResult shape = box.run({"plugin", "trust", "remove", "sha256:ABC"});
  EXPECT_EQ(shape.err, "error: `sha256:ABC` is not a key fingerprint; expected `sha256:<64 lowercase hex>` "
                       "\xE2\x80\x94 the same shape `plugin install --sha256` takes, as `plugin key generate` prints "
                       "it\n");

  // A file that is no anchor is listed, and named in the notes of `trust add`.
  write_file(box.store() / "trust" / "junk.toml", "not = [toml");
  // A file that does not parse is listed with its error code; it neither stops the listing nor is
  // silently passed over.
  const RunResult listed = box.run({"plugin", "trust", "list"});
  EXPECT_EQ(lines_with(listed.out, "unreadable          " + store + "/trust/junk.toml  trust_anchor_invalid: ").size(),
            1u)
      << listed.out;
  const RunResult noted =
      box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", "Acme"});
  EXPECT_NE(noted.out.find("note                a file in this directory is not an anchor this build reads: " +
                           store + "/trust/junk.toml (trust_anchor_invalid: "),
            std::string::npos)
      << noted.out;
}

// Install has several conditions, and the runs meet them one at a time: no pin, a wrong pin, the
// right pin without a signature, then pin and signature together.
TEST(PluginInstall, FromAFilePinnedAndSigned) {
  PluginSandbox box;
  const GeneratedKey key = generate_key(box, "acme.key");
  // Anchoring the key this early means the unsigned run below can fail for one reason, the absent
  // signature.
  ASSERT_EQ(box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", "Acme"})
                .status,
            0);
  box.package_tree("pkg");
  ASSERT_EQ(box.run({"plugin", "pack", "pkg"}).status, 0);
  const std::string digest = digest_of_bytes(read_file(box.work() / "pkg.qar"));

  const RunResult bare = box.run({"plugin", "install", "pkg.qar"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.out, kStabilityLine);
  // Leaving out the pin reports the same `digest_mismatch` code as a wrong pin; the text after the
  // code tells them apart.
  EXPECT_EQ(bare.err.rfind("error: digest_mismatch: pkg.qar is a file on this disk and `--sha256` was not given.", 0),
            0u)
      << bare.err;

  const std::string wrong = "sha256:" + std::string(64, 'f');
  const RunResult mismatch = box.run({"plugin", "install", "pkg.qar", "--sha256", wrong});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "error: digest_mismatch: pkg.qar is " + digest + ", not the pinned " + wrong + "\n");

  // Unsigned: the report is printed, the store refuses, nothing is written.
  const RunResult unsigned_ = box.run({"plugin", "install", "pkg.qar", "--sha256", digest});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err.rfind("error: signature_missing: ", 0), 0u) << unsigned_.err;
  // Stored archives are named by digest, with the colon replaced, so this is the path a successful
  // install would have filled.
  EXPECT_FALSE(fs::exists(box.store() / "packages" / (replace_all(digest, ":", "_") + ".qar")));

  // Signing writes `pkg.qars` beside the archive. The install command below is word for word the
  // one just refused, so that file is what changes the outcome.
  ASSERT_EQ(box.run({"plugin", "sign", "pkg.qar", "--key", "acme.key"}).status, 0);
  const RunResult ok = box.run({"plugin", "install", "pkg.qar", "--sha256", digest});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string installed = box.store().string() + "/packages/" + replace_all(digest, ":", "_") + ".qar";
  EXPECT_EQ(value_of(ok.out, "installed"), installed);
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_EQ(lines_with(ok.out, "\xE2\x94\x80\xE2\x94\x80 vossik plugin install").at(0),
            "\xE2\x94\x80\xE2\x94\x80 vossik plugin install \xE2\x94\x80\xE2\x94\x80 installing grants nothing; "
            "`plugin enable` is the grant");
  EXPECT_EQ(value_of(ok.out, "project"), "(none \xE2\x80\x94 this directory is inside no project)");
  EXPECT_EQ(value_of(ok.out, "package"), "demo.lang 1.0.0");
  EXPECT_EQ(value_of(ok.out, "capability_grant"), "(none)");
  EXPECT_EQ(value_of(ok.out, "reindex_domain"),
            "(none) \xE2\x80\x94 this directory is inside no project, so there is no index to reindex and no "
            "activation to compare against. Installing changes no project's activation in any case \xE2\x80\x94 the "
            "domain is zero wherever it is measured");
  EXPECT_EQ(value_of(ok.out, "language_profile"),
            "demo.lang/demo adopts (nothing) \xE2\x80\x94 its local id names no host profile, so no qualified_name, "
            "no same-directory arm and no type-position exemption");
  // Taking the last match also checks the order: this note must close the notes.
  EXPECT_EQ(lines_with(ok.out, "note   ").back(),
            "note                the bytes were read from pkg.qar and parsed here; every field above is the "
            "PACKAGE's own statement about itself");
  // Guards against the closing line being printed twice when a full report has already been
  // written.
  EXPECT_EQ(count_of(ok.out, "abi_stability"), 1u);

  // `.invalid` is a reserved domain that does not resolve, so an attempted download would end in
  // another error. Getting the one about the pin shows that it is demanded first.
  const RunResult url = box.run({"plugin", "install", "https://example.invalid/p.qar"});
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.err.rfind("error: a URL SOURCE requires `--sha256 sha256:<64 hex>`.", 0), 0u) << url.err;

  // Neither a URL nor an existing file, so the argument is looked up as a package id in the
  // catalog.
  const RunResult unknown = box.run({"plugin", "install", "no.such.package"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("error: package `no.such.package` is not found in the registry catalog.", 0), 0u)
      << unknown.err;
  // A catalogue that cannot be loaded is reported under the registry-id context.
  const RunResult broken = box.run({"plugin", "install", "no.such.package", "--registry-url", "missing.json"});
  EXPECT_EQ(broken.status, 1);
  // The match stops at the colon because the loading error that follows belongs to the catalog
  // code.
  EXPECT_EQ(broken.err.rfind("error: `no.such.package` is neither a URL nor a file on this disk, so it was read as a "
                             "registry package id and the catalog had to be loaded: ",
                             0),
            0u)
      << broken.err;
}

// Covers the two sources of a catalog: the compiled-in one, reported without a signature, and a
// file, which needs a signature by an anchored key.
TEST(PluginCatalog, BuiltInAndSignedFile) {
  PluginSandbox box;
  const RunResult builtin = box.run({"plugin", "catalog"});
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  EXPECT_EQ(value_of(builtin.out, "catalog_source"), "embedded");
  EXPECT_EQ(value_of(builtin.out, "signature"), "(none)");
  EXPECT_EQ(value_of(builtin.out, "verified_by").rfind("(nothing) \xE2\x80\x94 this is the catalog COMPILED INTO", 0),
            0u);
  EXPECT_EQ(count_of(builtin.out, "abi_stability"), 1u);

  const GeneratedKey key = generate_key(box, "acme.key");
  ASSERT_EQ(box.run({"plugin", "trust", "add", "acme.key.pub", "--fingerprint", key.fingerprint, "--name", "Acme"})
                .status,
            0);
  // The smallest catalog the test needs. The two raw literals join into one string, whose size is
  // compared with `catalog_bytes` below.
  const std::string text =
      R"({"schema_version": 1, "vossik": {"version": "9.9.9", "tag": "v9", "binaries": [], )"
      R"("platforms": {"state": "unmeasured", "reason": "from source"}}, "plugins": {}})";
  write_file(box.work() / "registry.json", text);
  // The key is already anchored, yet the file is refused: an anchor alone does not vouch for a
  // file without a signature.
  const RunResult unsigned_ = box.run({"plugin", "catalog", "registry.json"});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_EQ(unsigned_.err.rfind("error: signature_missing: the distribution registry catalog at registry.json", 0),
            0u)
      << unsigned_.err;
  // `--raw` is needed because a JSON file is no package. It writes `registry.json.sig`, which the
  // catalog command then finds without being told the path.
  ASSERT_EQ(box.run({"plugin", "sign", "registry.json", "--key", "acme.key", "--raw"}).status, 0);
  const RunResult file = box.run({"plugin", "catalog", "registry.json"});
  ASSERT_EQ(file.status, 0) << file.err;
  // `publisher_label` is the name given to `trust add`, not something read from the catalog. The
  // platform state and reason, the version and tag, and the zero plugins come from the JSON above.
  EXPECT_EQ(file.out, "catalog_source      registry.json\n"
                      "catalog_bytes       " + std::to_string(text.size()) + "\n"
                      "signature           registry.json.sig\n"
                      "verified_by         " + key.fingerprint + "\n"
                      "publisher_label     Acme\n"
                      "platforms           unmeasured  from source\n"
                      "catalog_version     9.9.9  (v9)\n"
                      "plugins             0\n" + kStabilityLine);
}

}  // namespace
}  // namespace vossik::cli::testing
