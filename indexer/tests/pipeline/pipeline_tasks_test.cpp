// The per-file decision and the two task bodies: stat and hash tiers, the
// outline hash, decoding and what is logged for files that are left alone.
#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.hpp"
#include "vossik/indexer/files/settings.hpp"
#include "pipeline/jobs_internal.hpp"
#include "pipeline/snapshot_internal.hpp"
#include "pipeline/tasks_internal.hpp"

namespace vossik::indexer::pipeline {
namespace {

using testing::LogCapture;
using testing::ProjectTest;

// Each byte gives two uppercase digits, high nibble first, in the order the array holds them. The
// text therefore shows the stored byte order, which the comparisons with literal hashes below
// depend on.
std::string hex(const files::ContentHash& h) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto b : h) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Builds a stored row as an earlier run would have left it, hashing the content with the same
// function the tasks use. A size of 0 means "take the content's length", so a stored size of 0
// needs empty content. The default times, 10 and 20 ns, will not match a file a test has just
// written.
SnapshotEntry snapshot_entry(std::string lang, bool code, std::string_view content, std::int64_t mtime = 10,
                    std::int64_t ctime = 20, std::uint64_t size = 0) {
  SnapshotEntry e;
  e.lang = std::move(lang);
  e.is_code = code;
  e.hash = files::xxh3_128(content);
  e.mtime_ns = mtime;
  e.ctime_ns = ctime;
  e.size = size ? size : content.size();
  return e;
}

TEST(StatTier, Verdicts) {
  FileSnapshot snap;
  // a.py is the baseline; the other rows each differ from it in one respect that decides the
  // verdict, such as a zero change time or being stored as text.
  snap["a.py"] = snapshot_entry("python", true, "abc", 10, 20, 3);
  snap["b.py"] = snapshot_entry("python", true, "abc", 10, 0, 3);
  snap["c.md"] = snapshot_entry("md", false, "abc", 10, 20, 3);
  snap["d.ts"] = snapshot_entry("typescript", true, "abc", 10, 20, 3);
  // The case for this row passes the same minimum value as its modification time, and the verdict
  // is still Modified: equal times do not count as a match when both hold this value.
  snap["e.py"] = snapshot_entry("python", true, "abc", std::numeric_limits<std::int64_t>::min(), 20, 3);
  struct Case {
    const char* path;
    std::uint64_t size;
    std::int64_t mtime, ctime;
    bool code;
    const char* lang;
    StatVerdict want;
  };
  // The a.py rows change one input at a time: size 3 to 4, mtime 10 to 11, ctime 20 to 21, then
  // the code flag. A path absent from the snapshot is New. When size and times all match, a
  // different code flag or language gives Reclassified rather than Unchanged.
  const Case cases[] = {
      {"new.py", 3, 10, 20, true, "python", StatVerdict::New},
      {"a.py", 3, 10, 20, true, "python", StatVerdict::Unchanged},
      {"a.py", 4, 10, 20, true, "python", StatVerdict::Modified},
      {"a.py", 3, 11, 20, true, "python", StatVerdict::Modified},
      {"a.py", 3, 10, 21, true, "python", StatVerdict::Modified},
      {"b.py", 3, 10, 0, true, "python", StatVerdict::Modified},  // no change time recorded
      {"c.md", 3, 10, 20, true, "python", StatVerdict::Reclassified},
      {"a.py", 3, 10, 20, false, "python", StatVerdict::Reclassified},
      {"d.ts", 3, 10, 20, true, "javascript", StatVerdict::Reclassified},
      {"e.py", 3, std::numeric_limits<std::int64_t>::min(), 20, true, "python", StatVerdict::Modified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size) + " " + std::to_string(c.mtime));
    EXPECT_EQ(stat_tier(snap, c.path, c.size, c.mtime, c.ctime, c.code, c.lang), c.want);
  }
}

// The two checks are not symmetrical. A parse may be skipped only if the stored row is code, has
// the same language and has the same hash; the text check takes no language and asks for a text
// row with the same hash.
TEST(HashTier, RulesOfTheTwoTasks) {
  FileSnapshot snap;
  snap["a.py"] = snapshot_entry("python", true, "abc");
  snap["n.txt"] = snapshot_entry("txt", false, "abc");
  const auto h = files::xxh3_128("abc");
  EXPECT_TRUE(parse_hash_unchanged(snap, "a.py", "python", h));
  // The bytes are the same but another language would extract other symbols, so an equal hash is
  // not enough to skip the parse.
  EXPECT_FALSE(parse_hash_unchanged(snap, "a.py", "ruby", h));
  EXPECT_FALSE(parse_hash_unchanged(snap, "n.txt", "txt", h)) << "a parse needs a stored code row";
  EXPECT_FALSE(parse_hash_unchanged(snap, "a.py", "python", files::xxh3_128("abd")));
  EXPECT_TRUE(text_hash_unchanged(snap, "n.txt", h));
  EXPECT_FALSE(text_hash_unchanged(snap, "a.py", h)) << "a text touch needs a stored text row";
}

TEST(OutlineHash, CoversNamesKindsSignaturesVisibilityParentsAndImports) {
  plugins::ExtractOutput a;
  plugins::RawSymbol f;
  f.name = "f";
  f.kind = "function";
  f.signature = "def f()";
  f.visibility = plugins::Visibility::Module;
  // g starts as a copy of f and then loses its signature and gains a parent, so the two symbols
  // together cover both the present and the absent form of those optional fields.
  plugins::RawSymbol g = f;
  g.name = "g";
  // The parent is an index into the symbol list, so 0 means f. It is encoded as 01 followed by
  // four zero bytes, while f's missing parent is a single 00; the two must not be confused.
  g.parent = 0;
  g.signature.reset();
  a.symbols = {f, g};
  a.imports = {plugins::ExtractedImport{"os", std::nullopt, 1}};
  // Golden bytes: u32 LE counts, strings as 01 len bytes, absent as 00.
  const std::string want = std::string("\x02\x00\x00\x00", 4) + std::string("\x01\x01\x00\x00\x00", 5) + "f" +
                           std::string("\x01\x08\x00\x00\x00", 5) + "function" +
                           std::string("\x01\x07\x00\x00\x00", 5) + "def f()" +
                           std::string("\x01\x06\x00\x00\x00", 5) + "module" + std::string("\x00", 1) +
                           std::string("\x01\x01\x00\x00\x00", 5) + "g" +
                           std::string("\x01\x08\x00\x00\x00", 5) + "function" + std::string("\x00", 1) +
                           std::string("\x01\x06\x00\x00\x00", 5) + "module" +
                           std::string("\x01\x00\x00\x00\x00", 5) + std::string("\x01\x00\x00\x00", 4) +
                           std::string("\x01\x02\x00\x00\x00", 5) + "os" + std::string("\x00", 1);
  // The literals carry explicit lengths because they contain zero bytes, at which a plain C string
  // would end. The import's last field, 1, has no place in the expected bytes, so it does not
  // affect the hash.
  EXPECT_EQ(outline_bytes(a), want);

  plugins::ExtractOutput moved = a;  // positions, docs and references are not covered
  moved.symbols[0].start_line = 40;
  moved.symbols[0].doc = "docs";
  moved.refs.push_back(plugins::ExtractedRef{});
  EXPECT_EQ(outline_hash(moved), outline_hash(a));
  plugins::ExtractOutput swapped = a;
  // Both symbols are still there, but their order has changed. Order has to count, since parents
  // are given by position in the list.
  std::swap(swapped.symbols[0], swapped.symbols[1]);
  EXPECT_NE(outline_hash(swapped), outline_hash(a));
  plugins::ExtractOutput aliased = a;
  aliased.imports[0].alias = "o";
  EXPECT_NE(outline_hash(aliased), outline_hash(a));
}

TEST(ContentHash, EmptyInputIsStoredLowHalfFirst) {
  // The low 64 bits are 0x6001C324468D497F and are written least significant byte first, hence the
  // leading 7F 49; the high half follows in the same way. Hashes are kept in the index and
  // compared with fresh ones, so another byte order would make stored rows stop matching.
  EXPECT_EQ(hex(files::xxh3_128("")), "7F498D4624C30160D8984701D306AA99");
}

class TaskTest : public ProjectTest {
 protected:
  // Takes a file through the real classification, so seed snapshot_ first if the stored row
  // matters. A wrong verdict is recorded without ending the test, and an empty job is returned so
  // that no empty optional is dereferenced.
  ParseJob parse_job(std::string rel) {
    auto v = classify_walked_file(path(rel), root_, snapshot_, plugins::builtin_extractors(), nullptr);
    EXPECT_EQ(v.kind, FileVerdict::Kind::Parse) << v.reason;
    return v.parse ? *v.parse : ParseJob{};
  }
  TextOnlyJob text_job(std::string rel) {
    auto v = classify_walked_file(path(rel), root_, snapshot_, plugins::builtin_extractors(), nullptr);
    EXPECT_EQ(v.kind, FileVerdict::Kind::TextOnly) << v.reason;
    return v.text ? *v.text : TextOnlyJob{};
  }
  // Empty at the start of each test, so a file counts as new unless the test adds a row for it.
  FileSnapshot snapshot_;
};

TEST_F(TaskTest, ClassificationSkipsInTheirOrder) {
  write("logo.PNG", "x");
  // This file breaks two rules at once, extension and size, so the reason reported for it shows
  // which one is tested first.
  write("big.png", std::string(files::effective_file_size_limit() + 1, 'x'));
  // Exactly at the limit is still accepted; one byte more, as in over.txt, is refused.
  write("ok.txt", std::string(files::effective_file_size_limit(), 'x'));
  write("over.txt", std::string(files::effective_file_size_limit() + 1, 'x'));
  // The file is always taken from the project, but the root is a parameter, so an existing file
  // can be classified against a directory that does not contain it.
  auto verdict = [&](std::string rel, const std::filesystem::path& root) {
    return classify_walked_file(path(rel), root, snapshot_, plugins::builtin_extractors(), nullptr);
  };
  EXPECT_EQ(verdict("missing.py", root_).reason, "metadata error");
  EXPECT_EQ(verdict("ok.txt", base_ / "elsewhere").reason, "path is not under root");
  EXPECT_EQ(verdict("logo.PNG", root_).reason, "ineligible extension");
  EXPECT_EQ(verdict("big.png", root_).reason, "ineligible extension") << "eligibility is tested before size";
  EXPECT_EQ(verdict("over.txt", root_).reason, "too large");
  EXPECT_EQ(verdict("ok.txt", root_).kind, FileVerdict::Kind::TextOnly);
}

TEST_F(TaskTest, ClassificationNeverReadsTheFile) {
  write("locked.py", "def f(): pass\n");
  ::chmod(path("locked.py").c_str(), 0);
  // With mode 0 an ordinary user can still stat the file but not open it. A Parse verdict here
  // therefore means the path and metadata were enough; reading is left to the task.
  auto v = classify_walked_file(path("locked.py"), root_, snapshot_, plugins::builtin_extractors(), nullptr);
  ::chmod(path("locked.py").c_str(), 0644);
  EXPECT_EQ(v.kind, FileVerdict::Kind::Parse);
  EXPECT_EQ(v.stored_path, "locked.py");
}

TEST_F(TaskTest, StoredCodeNowTextIsReclassified) {
  write("notes.txt", "hello\n");
  // Hash and size agree with the file on disk; only the code flag and the language differ, so the
  // reclassification cannot come from changed content.
  snapshot_["notes.txt"] = snapshot_entry("python", true, "hello\n");
  auto v = classify_walked_file(path("notes.txt"), root_, snapshot_, plugins::builtin_extractors(), nullptr);
  ASSERT_EQ(v.kind, FileVerdict::Kind::TextOnly);
  EXPECT_TRUE(v.reclassified);
  // Same bytes, but the stored row is code: full facts, not a touch.
  auto r = read_text_only_file(*v.text, snapshot_);
  ASSERT_TRUE(r.ok());
  // A task's result has two layers: ok() says nothing failed, and the optional inside says whether
  // there is an update to send. Check both before using the update.
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->kind, FileUpdate::Kind::Facts);
}

TEST_F(TaskTest, ParseGivesTouchForUnchangedBytesAndFactsOtherwise) {
  const std::string src = "def f(x):\n    return x\n";
  write("a.py", src);
  // The row's times differ from those of the file just written, so the stat tier cannot settle the
  // matter and the task has to compare hashes.
  snapshot_["a.py"] = snapshot_entry("python", true, src);
  auto r = parse_file(parse_job("a.py"), snapshot_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value()->kind, FileUpdate::Kind::Touch);
  EXPECT_EQ(r.value()->touch->lang, "python");
  EXPECT_FALSE(r.value()->touch->text_only);

  // The bytes and language are as before; turning the code flag off is enough to make
  // parse_hash_unchanged false, so the file is parsed in full.
  snapshot_["a.py"] = snapshot_entry("python", false, src);  // stored as text
  r = parse_file(parse_job("a.py"), snapshot_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value()->kind, FileUpdate::Kind::Facts);
  const FileFacts& f = *r.value()->facts;
  EXPECT_EQ(f.content, src);
  EXPECT_FALSE(f.text_only);
  ASSERT_TRUE(f.output());
  EXPECT_EQ(f.output()->symbols.at(0).name, "f");
  EXPECT_EQ(f.outline_hash, outline_hash(*f.output()));
  EXPECT_EQ(f.content_hash, files::xxh3_128(src));
}

TEST_F(TaskTest, SyntaxErrorsStillGiveFacts) {
  write("broken.py", "def ok():\n    pass\n\ndef (((:\n");
  LogCapture logs;
  // A syntax error does not discard the file: the symbols that could be extracted are kept, and
  // the log line is the sign that the tree was damaged.
  auto r = parse_file(parse_job("broken.py"), snapshot_);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value());
  ASSERT_TRUE(r.value()->facts->output());
  EXPECT_EQ(logs.count("tree has errors but extract succeeded"), 1u);
}

TEST_F(TaskTest, InvalidUtf8SourceGivesNothingAndSaysSoAtDebug) {
  // The byte FF cannot occur anywhere in UTF-8, so decoding is bound to fail.
  write("bad.py", "x = '\xff'\n");
  LogCapture logs;
  auto r = parse_file(parse_job("bad.py"), snapshot_);
  ASSERT_TRUE(r.ok());
  // An undecodable source is left alone rather than reported as an error, so one bad file does not
  // fail the task.
  EXPECT_FALSE(r.value());
  EXPECT_EQ(logs.count("not valid UTF-8"), 1u);
  EXPECT_EQ(logs.count("bad.py"), 1u);
}

TEST_F(TaskTest, EmptyFileHasTheEmptyHash) {
  write("empty.py", "");
  auto r = parse_file(parse_job("empty.py"), snapshot_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hex(r.value()->facts->content_hash), "7F498D4624C30160D8984701D306AA99");
}

TEST_F(TaskTest, VanishedAndGrownFiles) {
  write("gone.py", "x = 1\n");
  // The job is made while the file exists and run after it has gone, as when a file is deleted
  // between the walk and the read. That gives an empty result, not an error.
  ParseJob job = parse_job("gone.py");
  remove("gone.py");
  auto r = parse_file(job, snapshot_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());

  write("grow.txt", "small\n");
  TextOnlyJob tj = text_job("grow.txt");
  // The job was made when the file held 6 bytes, so the size seen during the walk cannot be relied
  // on; the limit has to be applied again when reading.
  write("grow.txt", std::string(files::effective_file_size_limit() + 10, 'g'));
  LogCapture logs("warn");
  auto t = read_text_only_file(tj, snapshot_);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.value());
  EXPECT_EQ(logs.count("text-only file grew past size limit between walk and read; skipping"), 1u);
  EXPECT_EQ(logs.count("grow.txt"), 1u);
}

TEST_F(TaskTest, TextDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // none: nothing is sent
  };
  // UTF-16 is recognised by its byte order mark, which is dropped on decoding, whereas a UTF-8
  // mark stays in the text. In odd.txt the mark and A are followed by half a code unit, so nothing
  // is sent. The little-endian literals are split before the A because it would otherwise be read
  // as part of the hex escape.
  const std::vector<Case> cases = {
      {"plain.txt", "hello\n", "hello\n"},
      {"bom8.txt", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
      {"nul.txt", std::string("a\0b", 3), std::nullopt},
      {"le.txt", std::string("\xFF\xFE" "A\0b\0", 6), "Ab"},
      {"be.txt", std::string("\xFE\xFF\0A\0b", 6), "Ab"},
      {"odd.txt", std::string("\xFF\xFE" "A\0b", 5), std::nullopt},
      {"latin1.txt", "caf\xE9\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.bytes);
    auto r = read_text_only_file(text_job(c.name), snapshot_);
    ASSERT_TRUE(r.ok());
    if (!c.text) {
      EXPECT_FALSE(r.value());
      continue;
    }
    ASSERT_TRUE(r.value());
    const FileFacts& f = *r.value()->facts;
    EXPECT_EQ(f.content, *c.text);
    EXPECT_TRUE(f.text_only);
    EXPECT_EQ(f.lang, "txt");
    EXPECT_FALSE(f.outline_hash);
    // The hash is of the bytes on disk, not the decoded text. For le.txt that is 6 bytes although
    // the content is the 2-byte "Ab"; hashing the text instead would make the file look changed at
    // its next read.
    EXPECT_EQ(f.content_hash, files::xxh3_128(c.bytes));
  }
}

TEST_F(TaskTest, UndecodableTextWarnsOncePerContent) {
  // C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it, and there is no UTF-16 mark
  // either.
  write("weird.cfg", "a\xC3(\n");
  LogCapture logs;
  const std::string warn = " WARN text-only file is neither UTF-8 nor UTF-16 BOM-marked; skipping";
  const std::string again = "skipping (unchanged since it was reported)";
  ASSERT_TRUE(read_text_only_file(text_job("weird.cfg"), snapshot_).ok());
  EXPECT_EQ(logs.count(warn), 1u);
  // The job is built anew and the snapshot is still empty, so the memory of the earlier warning is
  // held elsewhere and outlives a single call.
  ASSERT_TRUE(read_text_only_file(text_job("weird.cfg"), snapshot_).ok());
  EXPECT_EQ(logs.count(warn), 1u);
  EXPECT_EQ(logs.count(again), 1u);
  // The path is unchanged and only the first byte differs, so a record kept by path alone would
  // miss this. The counts are running totals, hence 2.
  write("weird.cfg", "b\xC3(\n");
  ASSERT_TRUE(read_text_only_file(text_job("weird.cfg"), snapshot_).ok());
  EXPECT_EQ(logs.count(warn), 2u);
}

TEST_F(TaskTest, BinaryTextFileIsLeftAloneWithADebugLine) {
  // The bytes 00 01 02 are valid UTF-8, so decoding alone would accept them; the binary check is a
  // separate step. The length is given because the literal begins with a zero byte.
  write("data.txt", std::string("\0\1\2", 3));
  LogCapture logs;
  auto r = read_text_only_file(text_job("data.txt"), snapshot_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(logs.count("looks binary"), 1u);
}

TEST_F(TaskTest, TextTouchCarriesTheNewLanguage) {
  write("conf.ini", "a=1\n");
  // The bytes match but the stored language is out of date. The text check ignores the language,
  // so a touch is enough, and it must carry "ini" to bring the row up to date.
  snapshot_["conf.ini"] = snapshot_entry("cfg", false, "a=1\n");
  auto r = read_text_only_file(text_job("conf.ini"), snapshot_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value()->kind, FileUpdate::Kind::Touch);
  EXPECT_EQ(r.value()->touch->lang, "ini");
  EXPECT_TRUE(r.value()->touch->text_only);
}

TEST_F(TaskTest, SnapshotLoadReadsRowsAndRefusesBadTypes) {
  ASSERT_TRUE(conn()
                  .execute("INSERT INTO files (path, lang, kind, size, mtime_ns, ctime_ns, hash, indexed_at) "
                           "VALUES ('a.py', 'python', 'code', -5, 1, 2, x'0102', 0)")
                  .ok());
  auto snap = load_file_snapshot(conn());
  ASSERT_TRUE(snap.ok());
  const SnapshotEntry& e = snap->at("a.py");
  // The stored -5 is read as 0; converted directly to the unsigned size it would become a huge
  // number.
  EXPECT_EQ(e.size, 0u);
  EXPECT_TRUE(e.is_code);
  // The two-byte blob fills the front of the 16-byte hash and the rest is zero, so a short hash
  // does not stop the load.
  EXPECT_EQ(hex(e.hash), "01020000000000000000000000000000");
  ASSERT_TRUE(conn()
                  .execute("INSERT INTO files (path, lang, kind, size, mtime_ns, ctime_ns, hash, indexed_at) "
                           "VALUES ('b.py', 'python', 'code', 1, 'soon', 2, x'00', 0)")
                  .ok());
  // The text 'soon' cannot become an integer, so SQLite keeps it as text. One such row makes the
  // whole load fail, although a.py is still readable.
  auto bad = load_file_snapshot(conn());
  ASSERT_FALSE(bad.ok());
  // Index 1 is the column's place in the load's own query; in the INSERT above, mtime_ns comes
  // fifth.
  EXPECT_EQ(bad.error().display(), "sqlite error: Invalid column type Text at index: 1, name: mtime_ns");
}

}  // namespace
}  // namespace vossik::indexer::pipeline
