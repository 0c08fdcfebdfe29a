// Runs the built-in extractors over a real source tree and checks what they
// give. Every file is picked through the registry, parsed and extracted on a
// thread with the parse stack size; the report per language gives the volume,
// single-thread throughput, record counts, the slowest files and every broken
// invariant of the records. Exits 1 when any invariant is broken, 2 on usage
// or I/O errors.
//
//   bench_extract_corpus PATH [--threads N] [--max-bytes B] [--top K]
//                             [--slow-us-per-kb X] [--iterations N]
//                             [--repeat] [--quiet] [--dump FILE]
//                             [--mutate K] [--isolate] [--trace]
//                             [--save-damaged DIR]
//
// PATH is a directory or a single file. --iterations times parse and extract
// N times per file and keeps the fastest run (for looking at one slow file on
// a busy machine). --repeat extracts every file twice and reports a
// difference between the two outputs (a read of uninitialised or freed memory
// often shows up that way). --dump writes every record of every file, in
// file order, one per line, so two builds can be compared with diff.
// --mutate K also extracts K damaged copies of every file (cut short, a
// stretch deleted, a stretch repeated, brackets or quotes dropped in; cuts
// fall on character boundaries, the seed is the file's path) and checks the
// same invariants on them: broken code is what an editor saves most often.
// --isolate extracts the damaged copies in a child process per file, so a
// crash (a grammar's assertion, say) is reported with its copy number and
// the run goes on. --trace names every file (and damaged copy) on stderr before its parse, so
// a crash inside a grammar can be traced to its input; --save-damaged writes
// each damaged copy to DIR (as <name>.<k>.<ext>) before it is parsed.
#include <pthread.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <tree_sitter/api.h>

#include "vossik/plugins/extract.hpp"
#include "vossik/plugins/records.hpp"
#include "vossik/platform/thread.hpp"

namespace {

namespace fs = std::filesystem;
namespace vp = vossik::plugins;
using Clock = std::chrono::steady_clock;

// Per-file times are the worker thread's CPU time, so other load on the
// machine does not show up as a slow file.
double thread_cpu_us() { return static_cast<double>(vossik::platform::current_thread_cpu_ns()) / 1e3; }

// Filled once by parse_args and then read by the worker threads without a lock, so nothing may
// write to it after they start.
struct Options {
  fs::path root;
  // 0 means one thread per hardware thread. Either way main lowers the number to the count of
  // files.
  unsigned threads = 0;
  std::size_t max_bytes = std::size_t{2} << 20;  // the indexer's default file-size limit
  std::size_t top = 10;
  double slow_us_per_kb = 100.0;
  std::size_t slow_min_bytes = 4096;  // below this µs/KB is noise
  unsigned iterations = 1;
  bool repeat = false;
  bool quiet = false;
  std::string dump;
  unsigned mutate = 0;
  bool trace = false;
  bool isolate = false;
  bool damaged_child = false;  // internal: the spawned side of --isolate
  fs::path save_damaged;
};

// The extractor pointer is borrowed from the handles that main holds in `extractors`, so those
// must outlive the jobs.
struct Job {
  fs::path path;
  const vp::LanguageExtractor* extractor = nullptr;
};

// Each job has one slot, which the worker that took the job fills without a lock and main reads
// after the join. A file that was skipped or could not be read keeps its counts and times at zero,
// and main tallies it apart from the measured ones.
struct FileResult {
  std::string path;
  std::string language;
  std::size_t bytes = 0;
  double parse_us = 0;
  double extract_us = 0;
  std::size_t symbols = 0;
  std::size_t refs = 0;
  std::size_t imports = 0;
  bool skipped_size = false;
  bool skipped_utf8 = false;
  bool read_failed = false;
  bool tree_errors = false;
  std::vector<std::string> violations;
  std::string dump;
};

// ---------------------------------------------------------------------------
// UTF-8 and line geometry

bool valid_utf8(std::string_view s) {
  // The lead byte gives the length and the first bits, and each continuation byte adds six more.
  // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, which is in range for three bytes.
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off by the end of the text is invalid. The test must come before the loop
    // below, which would otherwise read past the end.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The right bit pattern is not enough. C0 80 decodes to 0, which fits in one byte, so it is an
    // overlong form; ED A0 80 decodes to 0xD800, a surrogate; and four bytes can encode values
    // above 0x10FFFF. All three are refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Number of characters on each 1-based line (line i at index i - 1); a line
// ends before its "\n".
std::vector<std::uint32_t> line_char_counts(std::string_view text) {
  // Counts the bytes that do not continue a character, so "é\nab" gives {1, 2} although é takes
  // two bytes. This needs valid UTF-8 to give true character counts.
  std::vector<std::uint32_t> counts;
  std::uint32_t cur = 0;
  for (char ch : text) {
    if (ch == '\n') {
      counts.push_back(cur);
      cur = 0;
    } else if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
      ++cur;
    }
  }
  // The last line is added even when it is empty: "a\n" gives {1, 0} and an empty text gives {0}.
  // A span that ends just after the final newline, at column 1 of the next line, therefore still
  // lies inside the file.
  counts.push_back(cur);
  return counts;
}

// ---------------------------------------------------------------------------
// Invariants

class Checker {
 public:
  // Keeps a view and two references, not copies, so the language, the line counts and the message
  // list must outlive the checker.
  Checker(std::string_view language, const std::vector<std::uint32_t>& lines, std::vector<std::string>& out)
      : language_(language), lines_(lines), out_(out) {}

  void check(const vp::ExtractOutput& o) {
    for (std::size_t i = 0; i < o.symbols.size(); ++i) symbol(i, o.symbols[i]);
    for (std::size_t i = 0; i < o.refs.size(); ++i) ref(i, o.refs[i]);
    for (std::size_t i = 0; i < o.imports.size(); ++i) import(i, o.imports[i]);
  }

 private:
  // The first 20 messages are kept as they are. The next one is replaced by the note, which brings
  // the list to 21, and from then on neither branch adds anything.
  void fail(std::string msg) {
    if (out_.size() < kMaxPerFile) out_.push_back(std::move(msg));
    else if (out_.size() == kMaxPerFile) out_.push_back("... further violations not shown");
  }

  // The name is cut at 60 bytes, not characters, to keep a message short when an extractor takes
  // in far too much text.
  static std::string describe(std::string_view what, std::size_t i, std::string_view name) {
    std::string s(what);
    s += " #" + std::to_string(i) + " \"";
    s += name.substr(0, 60);
    s += "\"";
    return s;
  }

  void text(const std::string& who, std::string_view field, std::string_view value) {
    if (!valid_utf8(value)) fail(who + ": " + std::string(field) + " is not valid UTF-8");
  }

  void line(const std::string& who, std::string_view field, std::uint32_t l) {
    if (l < 1 || l > lines_.size()) {
      fail(who + ": " + std::string(field) + " " + std::to_string(l) + " outside 1.." +
           std::to_string(lines_.size()));
    }
  }

  // Lines and columns count from 1, and columns count characters. A bad position and a reversed
  // order are tested apart, so one span can give two messages. An empty span, with its start equal
  // to its end, passes.
  void span(const std::string& who, const vp::Span& s) {
    const std::string where = std::to_string(s.start_line) + ":" + std::to_string(s.start_col) + "-" +
                              std::to_string(s.end_line) + ":" + std::to_string(s.end_col);
    // The end column may be one past the last character: a line "abc" accepts columns 1 to 4. The
    // line is tested first because it is then used as the index into `lines_`.
    const auto point_ok = [&](std::uint32_t l, std::uint32_t c) {
      return l >= 1 && l <= lines_.size() && c >= 1 && c <= lines_[l - 1] + 1;
    };
    if (!point_ok(s.start_line, s.start_col) || !point_ok(s.end_line, s.end_col)) {
      fail(who + ": span " + where + " outside the file");
    }
    if (s.end_line < s.start_line || (s.end_line == s.start_line && s.end_col < s.start_col)) {
      fail(who + ": span " + where + " ends before it starts");
    }
  }

  void symbol(std::size_t i, const vp::RawSymbol& s) {
    const std::string who = describe("symbol", i, s.name);
    // A parent has to come earlier in the list than its children. This also rules out a symbol
    // that is its own parent, and cycles of parents.
    if (s.parent && *s.parent >= i) {
      fail(who + ": parent " + std::to_string(*s.parent) + " not below its own index");
    }
    // The one place an empty name is allowed: a Rust impl of a type whose
    // text reads empty.
    if (s.name.empty() && !(language_ == "rust" && s.kind == "impl")) fail(who + ": empty name");
    if (!vp::symbol_kind_number(s.kind)) fail(who + ": unknown kind \"" + s.kind + "\"");
    text(who, "name", s.name);
    if (s.signature) text(who, "signature", *s.signature);
    if (s.doc) text(who, "doc", *s.doc);
    span(who, s.span());
    if (s.attr_start_line) {
      line(who, "attr_start_line", *s.attr_start_line);
      // The same line is fine, since an attribute can stand right before the symbol on its line.
      // Only a later line is an error.
      if (*s.attr_start_line > s.start_line) fail(who + ": attr_start_line after the symbol's start");
    }
    if (s.doc_start_line) {
      line(who, "doc_start_line", *s.doc_start_line);
      if (*s.doc_start_line > s.start_line) fail(who + ": doc_start_line after the symbol's start");
    }
    // The enum is checked as a number because a stray value in it would not be caught by its type.
    // The conversion to unsigned makes a negative value fail as well.
    if (static_cast<unsigned>(s.visibility) > 4) fail(who + ": visibility out of range");
  }

  void ref(std::size_t i, const vp::ExtractedRef& r) {
    const std::string who = describe("ref", i, r.name);
    if (r.name.empty()) fail(who + ": empty name");
    if (!vp::ref_kind_number(r.kind)) fail(who + ": unknown kind \"" + r.kind + "\"");
    text(who, "name", r.name);
    if (r.qualifier) text(who, "qualifier", *r.qualifier);
    span(who, r.span());
  }

  void import(std::size_t i, const vp::ExtractedImport& im) {
    const std::string who = describe("import", i, im.module);
    if (im.module.empty()) fail(who + ": empty module");
    text(who, "module", im.module);
    if (im.alias) text(who, "alias", *im.alias);
    line(who, "line", im.line);
  }

  // The limit holds for one checker's list. extract_checked starts a new list for each text, so a
  // file with damaged copies can report more than this in total.
  static constexpr std::size_t kMaxPerFile = 20;
  std::string_view language_;
  const std::vector<std::uint32_t>& lines_;
  std::vector<std::string>& out_;
};

// ---------------------------------------------------------------------------
// Work

std::string opt_text(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }
// An absent number shows as "-", which keeps it apart from a real 0 in the dump.
std::string opt_num(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "-"; }

// Fields are marked by short prefixes and absent ones show as "-", so a diff tells a missing value
// from an empty one. A symbol reads like: S 0 function "f" 3:1-5:2 v1 a- d2 sig=- doc="Adds."
// where 0 is the index of its parent and d2 the line its doc starts on.
std::string dump_records(const vp::ExtractOutput& o) {
  std::string d;
  const auto span = [](const vp::Span& s) {
    return std::to_string(s.start_line) + ":" + std::to_string(s.start_col) + "-" + std::to_string(s.end_line) +
           ":" + std::to_string(s.end_col);
  };
  for (const vp::RawSymbol& s : o.symbols) {
    d += "S " + (s.parent ? std::to_string(*s.parent) : std::string("-")) + " " + s.kind + " \"" + s.name + "\" " +
         span(s.span()) + " v" + std::to_string(static_cast<unsigned>(s.visibility)) + (s.is_extension ? " ext" : "") +
         " a" + opt_num(s.attr_start_line) + " d" + opt_num(s.doc_start_line) + " sig=" + opt_text(s.signature) +
         " doc=" + opt_text(s.doc) + "\n";
  }
  // The Q flag is printed apart from the q= text, so a change in `qualified` shows in a diff even
  // when the qualifier itself stays the same.
  for (const vp::ExtractedRef& r : o.refs) {
    d += "R " + r.kind + " \"" + r.name + "\" q=" + opt_text(r.qualifier) + (r.qualified ? " Q " : " ") +
         span(r.span()) + " r" + std::to_string(r.roles) + "\n";
  }
  for (const vp::ExtractedImport& i : o.imports) {
    d += "I \"" + i.module + "\" as=" + opt_text(i.alias) + " " + std::to_string(i.line) + "\n";
  }
  return d;
}

// Reads the bytes unchanged, as the parser's offsets and the UTF-8 check need them. An empty file
// gives an empty string, not nullopt, so callers can tell it from one that did not open.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// The one object all workers share. `next` hands out job indexes and is what keeps two workers off
// the same result slot; `done` serves the progress lines alone. The vectors behind the pointers
// must not change size while workers run.
struct Shared {
  const Options* opt = nullptr;
  const std::vector<Job>* jobs = nullptr;
  std::vector<FileResult>* results = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

// Deterministic damage for --mutate: a small xorshift generator seeded from
// the path, and cuts moved back to the start of a UTF-8 character.
struct Rng {
  std::uint64_t x;
  // The state depends on the seed text alone, so the same path gives the same damage in each run
  // and in the child process of an isolated run.
  explicit Rng(std::string_view seed) : x(0x9E3779B97F4A7C15ull) {
    for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    // Xorshift turns 0 into 0, so a zero state would give nothing but zeros from then on.
    if (x == 0) x = 1;
  }
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  // Gives 0 to n - 1. The case n == 0 is taken out first because a remainder by zero is undefined.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Moves a position back to the start of the character it falls in. In "aé", bytes 61 C3 A9,
// position 2 becomes 1, while 3 is the end and stays.
std::size_t char_boundary(std::string_view s, std::size_t i) {
  // The end counts as a boundary. It has to be handled before the loop, which reads the byte at
  // `i`.
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The damage follows from the order in which numbers are drawn here. Since check_damaged uses one
// generator for all copies of a file, adding, removing or reordering a draw changes the later
// copies too, and a copy number from an earlier run no longer names the same text.
std::string mutate(std::string_view text, Rng& rng) {
  const std::size_t n = text.size();
  const std::size_t a = char_boundary(text, rng.below(n + 1));
  // The stretch is at most 4096 bytes long. `b` cannot end up below `a`, because `a` is itself a
  // boundary and stops the walk back, so `b - a` does not wrap. The stretch can be empty: in "aéb"
  // with a = 1 and a draw of 1, `b` moves from 2 back to 1, and deleting or repeating it leaves
  // the text as it was.
  const std::size_t b = char_boundary(text, std::min(n, a + rng.below(std::min<std::size_t>(n, 4096) + 1)));
  std::string out(text);
  switch (rng.below(4)) {
    case 0: out.resize(a); break;
    case 1: out.erase(a, b - a); break;
    // The stretch is copied from `text`, not from `out`, so the insertion does not read from the
    // string it is changing. The repeat lands directly after the first occurrence.
    case 2: out.insert(b, text.substr(a, b - a)); break;
    default: {
      static constexpr std::string_view kBits[] = {"(", ")", "{", "}", "[", "]", "\"", "'", "`", "<", ">",
                                                   "/*", "*/", "#", "\\", "\n", "$", "@", "<?php", "?>"};
      for (int k = 0; k < 8; ++k) {
        const std::size_t at = char_boundary(out, rng.below(out.size() + 1));
        out.insert(at, kBits[rng.below(std::size(kBits))]);
      }
    }
  }
  return out;
}

// Extracts one text and checks the invariants; the output and the times of
// the fastest of `iterations` runs.
struct Extracted {
  // Holds the records of the last run; the runs read the same text, so just the times are compared
  // between them.
  vp::ExtractOutput out;
  double parse_us = 0;
  double extract_us = 0;
  bool tree_errors = false;
};

// Gives nullopt when the parser returns no tree. Broken invariants do not change the return value:
// they go to `r.violations` with `label` in front, which is empty for the file itself. The caller
// must have set `r.path` for the trace and `r.language` for the checker's Rust exception.
std::optional<Extracted> extract_checked(const Options& opt, const Job& job, TSParser* parser,
                                         const std::string& text, unsigned iterations, std::string_view label,
                                         FileResult& r) {
  if (opt.trace) std::fprintf(stderr, "trace: %s %.*s\n", r.path.c_str(), static_cast<int>(label.size()), label.data());
  // One parser serves files of many languages in turn, so the grammar is set again for each text.
  // It is asked for by path because an extractor can choose between grammars.
  ts_parser_set_language(parser, job.extractor->grammar(job.path));
  TSTree* tree = nullptr;
  Extracted e;
  // At least one run is made even with --iterations 0, since the code after the loop needs a tree.
  for (unsigned it = 0; it < std::max(1u, iterations); ++it) {
    // Frees the tree of the run before. The last one is kept for the error test and the second
    // extraction below.
    if (tree != nullptr) ts_tree_delete(tree);
    const double t0 = thread_cpu_us();
    // No earlier tree is passed in, so the parser cannot reuse one and each timed run does the
    // full work.
    tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    const double t1 = thread_cpu_us();
    if (tree == nullptr) {
      r.violations.push_back(std::string(label) + "parser gave no tree");
      return std::nullopt;
    }
    e.out = job.extractor->extract(tree, text);
    const double t2 = thread_cpu_us();
    // The smallest parse time and the smallest extract time are taken separately and may come from
    // different runs. With parse times of 90 and 70 us and extract times of 40 and 55 us, the
    // result is 70 and 40.
    e.parse_us = it == 0 ? t1 - t0 : std::min(e.parse_us, t1 - t0);
    e.extract_us = it == 0 ? t2 - t1 : std::min(e.extract_us, t2 - t1);
  }
  // Syntax errors are expected in real and damaged code. They are counted for the report and are
  // not a violation.
  e.tree_errors = ts_node_has_error(ts_tree_root_node(tree));
  const auto lines = line_char_counts(text);
  std::vector<std::string> found;
  Checker(r.language, lines, found).check(e.out);
  // Uses the same tree and text again, so a difference points at the extractor and not at the
  // parser. The lists are compared in order, so the same records in another order count as a
  // difference too.
  if (opt.repeat) {
    const vp::ExtractOutput again = job.extractor->extract(tree, text);
    if (again.symbols != e.out.symbols) found.push_back("second extraction gave different symbols");
    if (again.refs != e.out.refs) found.push_back("second extraction gave different refs");
    if (again.imports != e.out.imports) found.push_back("second extraction gave different imports");
  }
  for (std::string& v : found) r.violations.push_back(std::string(label) + v);
  ts_tree_delete(tree);
  return e;
}

void save_damaged_copy(const Options& opt, const Job& job, unsigned k, const std::string& damaged) {
  if (opt.save_damaged.empty()) return;
  const fs::path name = job.path.stem().string() + "." + std::to_string(k) + job.path.extension().string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The copy
  // is then complete on disk even if the parse that follows brings the process down.
  std::ofstream(opt.save_damaged / name, std::ios::binary | std::ios::trunc) << damaged;
}

// Extracts the damaged copies of one text. With a pipe, each copy's number
// goes down it before the copy is parsed, and each violation after it.
void check_damaged(const Options& opt, const Job& job, TSParser* parser, const std::string& text, FileResult& r,
                   int pipe_fd) {
  // Writes straight to the descriptor, without a buffer that a crash would lose. Line breaks
  // inside a message become spaces because the reader takes each line as one message. The loop
  // deals with partial writes, and a failed write drops the rest of the line.
  const auto send = [&](std::string line) {
    for (char& c : line) c = c == '\n' ? ' ' : c;
    line += '\n';
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = write(pipe_fd, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  };
  // Seeded once per file, not per copy, so each copy depends on the ones before it. Raising K
  // keeps the earlier copies as they were and adds new ones after them.
  Rng rng(r.path);
  for (unsigned k = 0; k < opt.mutate; ++k) {
    const std::string damaged = mutate(text, rng);
    save_damaged_copy(opt, job, k, damaged);
    // Has to be sent before the parse: after a crash, the last number received is the copy that
    // caused it.
    if (pipe_fd >= 0) send("S " + std::to_string(k));
    // Marks where this copy's messages begin, so those of earlier copies are not sent again.
    const std::size_t before = r.violations.size();
    extract_checked(opt, job, parser, damaged, 1, "damaged copy " + std::to_string(k) + ": ", r);
    if (pipe_fd >= 0) {
      for (std::size_t i = before; i < r.violations.size(); ++i) send("V " + r.violations[i]);
    }
  }
}

// The damaged copies of one file in a fresh copy of this program (spawned,
// not forked: a fork of a process with running workers can inherit a lock
// or a half-done static initialisation and wait forever).
void check_damaged_isolated(const Options& opt, FileResult& r) {
  int fds[2];
  // Close-on-exec keeps both ends out of children that other workers spawn at the same moment. A
  // write end held by such a child would keep the read loop below waiting until that child ended.
  // The duplicate made on the child's standard output does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.violations.push_back("cannot open a pipe for the isolated run");
    return;
  }
  std::vector<std::string> args = {"bench_extract_corpus", r.path, "--damaged-child", "--mutate",
                                    std::to_string(opt.mutate)};
  if (opt.repeat) args.emplace_back("--repeat");
  if (!opt.save_damaged.empty()) {
    args.emplace_back("--save-damaged");
    args.push_back(opt.save_damaged.string());
  }
  // These pointers go into the strings of `args`, so `args` must be complete before this loop and
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // Starts the running program itself, whatever its name or the current directory. The first
  // argument is just a label.
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end must be closed, or the read loop would never see the end of the
  // output. It is done before the test of `rc` so that it also happens when the spawn failed.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.violations.push_back("cannot start the isolated run");
    return;
  }
  std::string got;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a child with more output
  // than the pipe holds would block on its write while the parent blocked in waitpid.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Stays at -1 when the child ended before it began a copy.
  long last = -1;
  std::size_t start = 0;
  while (start < got.size()) {
    std::size_t end = got.find('\n', start);
    // A child killed in the middle of a write can leave a last line without its line break; what
    // arrived of it is still used.
    if (end == std::string::npos) end = got.size();
    const std::string_view line(got.data() + start, end - start);
    if (line.starts_with("S ")) last = std::strtol(std::string(line.substr(2)).c_str(), nullptr, 10);
    if (line.starts_with("V ")) r.violations.emplace_back(line.substr(2));
    start = end + 1;
  }
  // The child exits with 0 even when it found violations, so anything else means it did not
  // finish. If it sent "S 0", "S 1" and "S 2" and then died of signal 6, the message reads
  // "damaged copy 2: extraction crashed (signal 6)". Violations it sent before that are kept.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "exit status " + std::to_string(WEXITSTATUS(status));
    r.violations.push_back("damaged copy " + std::to_string(last) + ": extraction crashed (" + how + ")");
  }
}

void run_one(const Options& opt, const Job& job, TSParser* parser, FileResult& r) {
  r.path = job.path.string();
  // Set before the first early return, so that files which are skipped or unreadable are still
  // counted under their language.
  r.language = std::string(job.extractor->language_id(job.path));
  std::error_code ec;
  const auto size = fs::file_size(job.path, ec);
  if (ec) {
    r.read_failed = true;
    return;
  }
  // Tested before the read, so a huge file is not loaded. A file of exactly the limit is still
  // taken.
  if (size > opt.max_bytes) {
    r.skipped_size = true;
    r.bytes = size;
    return;
  }
  auto text = read_file(job.path);
  if (!text) {
    r.read_failed = true;
    return;
  }
  r.bytes = text->size();
  // The line counts and the cuts for damaged copies depend on valid UTF-8, and invalid input would
  // show up as broken names in the records. Such files are counted as skipped, not as violations.
  if (!valid_utf8(*text)) {
    r.skipped_utf8 = true;
    return;
  }
  auto e = extract_checked(opt, job, parser, *text, opt.iterations, "", r);
  // The missing tree is already recorded as a violation. The file still counts as measured, with
  // no records and no times, and its damaged copies are left out.
  if (!e) return;
  r.parse_us = e->parse_us;
  r.extract_us = e->extract_us;
  r.tree_errors = e->tree_errors;
  r.symbols = e->out.symbols.size();
  r.refs = e->out.refs.size();
  r.imports = e->out.imports.size();
  // Built here in the worker but written by main after the join, which keeps the file order.
  // Records of damaged copies do not go into the dump.
  if (!opt.dump.empty()) r.dump = dump_records(e->out);
  if (opt.mutate == 0) return;
  if (opt.isolate) {
    check_damaged_isolated(opt, r);
  } else {
    // -1 stands for no pipe: the violations go straight into `r`.
    check_damaged(opt, job, parser, *text, r, -1);
  }
}

void* worker(void* arg) {
  auto* sh = static_cast<Shared*>(arg);
  // Each thread has its own parser, since a tree-sitter parser holds the state of its current
  // parse and cannot be used by two threads at once.
  TSParser* parser = ts_parser_new();
  for (;;) {
    // The atomic increment gives each index to one worker, so busy threads take fewer files and no
    // lock is needed. The counter runs past the end, once for each worker that finds no more work.
    const std::size_t i = sh->next.fetch_add(1);
    if (i >= sh->jobs->size()) break;
    run_one(*sh->opt, (*sh->jobs)[i], parser, (*sh->results)[i]);
    // fetch_add gives the value before the addition, so adding 1 makes `d` this file's own number.
    // Each multiple of 2000 is therefore reached by one thread and printed once.
    const std::size_t d = sh->done.fetch_add(1) + 1;
    if (!sh->opt->quiet && d % 2000 == 0) std::fprintf(stderr, "  %zu/%zu files\n", d, sh->jobs->size());
  }
  ts_parser_delete(parser);
  return nullptr;
}

// The first extractor that accepts a path gets the file, so the order of `extractors` decides when
// several would. Files that none accepts are left out, and a root that cannot be opened gives an
// empty list.
std::vector<Job> collect(const fs::path& root, const std::vector<vp::ExtractorHandle>& extractors) {
  std::vector<Job> jobs;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    for (const auto& x : extractors) {
      if (x->handles(root, {})) {
        jobs.push_back({root, x.get()});
        break;
      }
    }
    return jobs;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return jobs;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    // Regular files only, and no symlinks: a FIFO would hang the read and a
    // link would count a file twice.
    if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
    for (const auto& x : extractors) {
      if (x->handles(e.path(), {})) {
        jobs.push_back({e.path(), x.get()});
        break;
      }
    }
  }
  // Directory order is not defined, so sorting by path is what makes dumps and reports of two runs
  // comparable.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.path < b.path; });
  return jobs;
}

bool parse_args(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument and moves `i` past it, so the main loop does not read the value as
    // an option. At the end of the list it gives nullptr, which each caller turns into a usage
    // error.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--threads") {
      const char* v = value();
      if (!v) return false;
      opt.threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--max-bytes") {
      const char* v = value();
      if (!v) return false;
      opt.max_bytes = std::strtoull(v, nullptr, 10);
    } else if (a == "--top") {
      const char* v = value();
      if (!v) return false;
      opt.top = std::strtoull(v, nullptr, 10);
    } else if (a == "--slow-us-per-kb") {
      const char* v = value();
      if (!v) return false;
      opt.slow_us_per_kb = std::strtod(v, nullptr);
    } else if (a == "--iterations") {
      const char* v = value();
      if (!v) return false;
      opt.iterations = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--dump") {
      const char* v = value();
      if (!v) return false;
      opt.dump = v;
    } else if (a == "--mutate") {
      const char* v = value();
      if (!v) return false;
      opt.mutate = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--save-damaged") {
      const char* v = value();
      if (!v) return false;
      opt.save_damaged = v;
    } else if (a == "--damaged-child") {
      opt.damaged_child = true;
    } else if (a == "--isolate") {
      opt.isolate = true;
    } else if (a == "--trace") {
      opt.trace = true;
    } else if (a == "--repeat") {
      opt.repeat = true;
    } else if (a == "--quiet") {
      opt.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      // Stands after the known options, so whatever else begins with a dash is refused. A path
      // that does so has to be given as ./-name.
      return false;
    } else if (opt.root.empty()) {
      opt.root = a;
    } else {
      return false;
    }
  }
  return !opt.root.empty();
}

// `files`, the bytes, times and record counts cover measured files alone; skipped and unreadable
// ones have their own counters. `results` points into main's result vector, which must stay in
// place while these totals are in use.
struct LangTotals {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t with_errors = 0;
  std::size_t skipped_size = 0;
  std::size_t skipped_utf8 = 0;
  std::size_t read_failed = 0;
  double parse_us = 0;
  double extract_us = 0;
  std::size_t symbols = 0;
  std::size_t refs = 0;
  std::size_t imports = 0;
  std::vector<const FileResult*> results;
};

// 500 us for 2048 bytes give 250 us/KB. An empty file gives 0 and not a division by zero.
double us_per_kb(double us, std::size_t bytes) { return bytes == 0 ? 0.0 : us / (static_cast<double>(bytes) / 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: %s PATH [--threads N] [--max-bytes B] [--top K] [--slow-us-per-kb X] [--iterations N] "
                 "[--repeat] [--quiet] [--dump FILE] [--mutate K] [--isolate] [--trace] [--save-damaged DIR]\n",
                 argv[0]);
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(opt.root, ec) && !fs::is_regular_file(opt.root, ec)) {
    std::fprintf(stderr, "error: %s is neither a directory nor a file\n", opt.root.c_str());
    return 2;
  }
  // Owns the extractors that the jobs point to, so it has to stay alive until the workers are
  // joined.
  const auto extractors = vp::builtin_extractors();
  const std::vector<Job> jobs = collect(opt.root, extractors);
  if (opt.damaged_child) {
    // One file's damaged copies, reported line by line on stdout.
    if (jobs.size() != 1) return 2;
    auto text = read_file(jobs[0].path);
    if (!text) return 2;
    FileResult r;
    r.path = jobs[0].path.string();
    // Path and language must be set before check_damaged: the path seeds the damage, so it has to
    // be the same string the parent used, and the language decides the checker's exception for
    // empty names.
    r.language = std::string(jobs[0].extractor->language_id(jobs[0].path));
    TSParser* parser = ts_parser_new();
    // Standard output is the parent's pipe here. Anything else printed on it would mix with the
    // "S" and "V" lines.
    check_damaged(opt, jobs[0], parser, *text, r, STDOUT_FILENO);
    ts_parser_delete(parser);
    return 0;
  }
  // Sized before the threads start, because they write to their slots by index.
  std::vector<FileResult> results(jobs.size());

  // hardware_concurrency may give 0 when the number is unknown, hence the lower bound of 1.
  unsigned threads = opt.threads != 0 ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  // With 16 threads and 3 files, 3 are started. With no files one is started, finds no job and
  // ends.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, jobs.size())));

  Shared sh;
  sh.opt = &opt;
  sh.jobs = &jobs;
  sh.results = &results;
  const auto wall0 = Clock::now();
  std::vector<pthread_t> pool;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // This is why the pool uses pthreads: std::thread has no way to set a stack size, and deeply
  // nested code needs a deep stack.
  pthread_attr_setstacksize(&attr, vp::kParseThreadStackBytes);
  for (unsigned t = 0; t < threads; ++t) {
    pthread_t th;
    if (pthread_create(&th, &attr, worker, &sh) != 0) {
      std::fprintf(stderr, "error: cannot start a worker thread\n");
      return 2;
    }
    pool.push_back(th);
  }
  pthread_attr_destroy(&attr);
  // After the join no worker touches the results, and what they wrote is visible here, so the rest
  // of main reads them without a lock.
  for (pthread_t th : pool) pthread_join(th, nullptr);
  const double wall_s = std::chrono::duration<double>(Clock::now() - wall0).count();

  if (!opt.dump.empty()) {
    std::ofstream out(opt.dump, std::ios::binary | std::ios::trunc);
    // A skipped file still gets its header line, with nothing below it, so a file that is skipped
    // in just one of two runs shows up in a diff.
    for (const FileResult& r : results) out << "== " << r.path << "\n" << r.dump;
    // Flushing before the test brings out write errors, a full disk for example, that would
    // otherwise appear when the stream is closed and go unnoticed.
    if (!out.flush()) {
      std::fprintf(stderr, "error: cannot write %s\n", opt.dump.c_str());
      return 2;
    }
  }

  // An ordered map, so the languages come out in the same order in each report.
  std::map<std::string, LangTotals> by_lang;
  for (const FileResult& r : results) {
    // The entry is made before the skip tests, so a language whose files were all skipped still
    // appears in the report.
    LangTotals& t = by_lang[r.language];
    if (r.read_failed) {
      ++t.read_failed;
      continue;
    }
    if (r.skipped_size) {
      ++t.skipped_size;
      continue;
    }
    if (r.skipped_utf8) {
      ++t.skipped_utf8;
      continue;
    }
    ++t.files;
    t.bytes += r.bytes;
    t.with_errors += r.tree_errors ? 1 : 0;
    t.parse_us += r.parse_us;
    t.extract_us += r.extract_us;
    t.symbols += r.symbols;
    t.refs += r.refs;
    t.imports += r.imports;
    t.results.push_back(&r);
  }

  std::size_t violations = 0;
  std::printf("corpus %s: %zu files, %u threads, %.2f s wall\n", opt.root.c_str(), jobs.size(), threads, wall_s);
  for (auto& [lang, t] : by_lang) {
    const double mb = static_cast<double>(t.bytes) / 1e6;
    // Bytes over summed per-file CPU time, so the figure is for one thread however many ran: 2 MB
    // in 500000 us is 4 MB/s. It gives 0 when no time was measured. MB is a million bytes here,
    // while the KB of the file lists is 1024 bytes.
    const auto rate = [&](double us) { return us > 0 ? mb / (us / 1e6) : 0.0; };
    std::printf("\n== %s: %zu files (%zu with syntax errors), %.2f MB", lang.c_str(), t.files, t.with_errors, mb);
    if (t.skipped_size + t.skipped_utf8 + t.read_failed > 0) {
      std::printf("; skipped %zu over the size limit, %zu not UTF-8, %zu unreadable", t.skipped_size,
                  t.skipped_utf8, t.read_failed);
    }
    std::printf("\n   parse %.2f MB/s, extract %.2f MB/s, both %.2f MB/s (one thread)\n", rate(t.parse_us),
                rate(t.extract_us), rate(t.parse_us + t.extract_us));
    std::printf("   symbols %zu, refs %zu, imports %zu\n", t.symbols, t.refs, t.imports);

    // Sorts a copy, so that `t.results` stays in path order for the violations printed further
    // down.
    std::vector<const FileResult*> order = t.results;
    std::sort(order.begin(), order.end(), [](const FileResult* a, const FileResult* b) {
      return a->extract_us + a->parse_us > b->extract_us + b->parse_us;
    });
    std::printf("   slowest files (parse + extract):\n");
    for (std::size_t i = 0; i < std::min(opt.top, order.size()); ++i) {
      const FileResult* r = order[i];
      std::printf("   %10.0f us %8.1f KB  parse %7.1f us/KB  extract %7.1f us/KB  %s\n", r->parse_us + r->extract_us,
                  static_cast<double>(r->bytes) / 1024.0, us_per_kb(r->parse_us, r->bytes),
                  us_per_kb(r->extract_us, r->bytes), r->path.c_str());
    }
    std::vector<const FileResult*> slow;
    for (const FileResult* r : t.results) {
      // Looks at extraction alone, since parse time belongs to the grammar. With the defaults,
      // 8192 bytes in 1000 us are 125 us/KB and listed, while a file of 2048 bytes is left out
      // whatever its rate.
      if (r->bytes >= opt.slow_min_bytes && us_per_kb(r->extract_us, r->bytes) > opt.slow_us_per_kb) slow.push_back(r);
    }
    std::sort(slow.begin(), slow.end(), [](const FileResult* a, const FileResult* b) {
      return us_per_kb(a->extract_us, a->bytes) > us_per_kb(b->extract_us, b->bytes);
    });
    if (!slow.empty()) {
      std::printf("   extraction above %.0f us/KB (files of %zu bytes or more): %zu\n", opt.slow_us_per_kb,
                  opt.slow_min_bytes, slow.size());
      for (std::size_t i = 0; i < std::min(opt.top, slow.size()); ++i) {
        std::printf("   %8.1f us/KB %8.1f KB  %s\n", us_per_kb(slow[i]->extract_us, slow[i]->bytes),
                    static_cast<double>(slow[i]->bytes) / 1024.0, slow[i]->path.c_str());
      }
    }
    std::size_t lang_violations = 0;
    for (const FileResult* r : t.results) {
      for (const std::string& v : r->violations) {
        // At most 200 are printed per language, but counting goes on, so the totals and the exit
        // status cover them all.
        if (lang_violations < 200) std::printf("   VIOLATION %s: %s\n", r->path.c_str(), v.c_str());
        ++lang_violations;
      }
    }
    std::printf("   invariant violations: %zu\n", lang_violations);
    violations += lang_violations;
  }
  std::printf("\ntotal invariant violations: %zu\n", violations);
  return violations == 0 ? 0 : 1;
}
