// The MCP tool support against its goals, each figure printed with the goal
// and their ratio (measured / goal; below 1 meets a time goal):
//   safe_resolve + read_text_file_beneath of a 10 KB file (warm)  <= 30 us
//   filter_whole_word_matches over text                          >= 200 MB/s
//   token_budget_block + strip_semantics on a 256 KB reply        <= 2 ms
//   decode_cursor + check_cursor_projects                         <= 2 us
// The text for the whole-word scan is every file under $VOSSIK_CORPORA/large
// when it exists (up to 256 MB), else a synthetic mixed text of 64 MB.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <set>
#include <string>

#include "../common/bench_support.hpp"
#include "support/cursors_internal.hpp"
#include "support/reply_blocks_internal.hpp"
#include "support/safe_paths_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "vossik/core/json_writer.hpp"

using namespace vossik::mcp_server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void report_time(const char* what, double measured_us, double goal_us) {
  std::printf("%-52s %10.2f us   goal <= %8.2f us   ratio %.2f\n", what, measured_us, goal_us, measured_us / goal_us);
}

std::string corpus_text() {
  std::string text;
  if (const char* corpora = std::getenv("VOSSIK_CORPORA"); corpora && fs::is_directory(fs::path(corpora) / "large")) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(corpora) / "large", ec);
         it != fs::recursive_directory_iterator() && text.size() < (256u << 20); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      if (auto t = read_text_file(it->path())) text += *t;
    }
    if (!text.empty()) return text;
  }
  std::mt19937 rng(7);
  const char* words[] = {"parse", "config", "value", "caf\xc3\xa9", "self", "return", "foo_bar", "Foo", "x", "\xd0\x96"};
  while (text.size() < (64u << 20)) {
    text += words[rng() % 10];
    text += (rng() % 9 == 0) ? "\n" : (rng() % 3 == 0 ? "(" : " ");
  }
  return text;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("vossik-bench-mcp-" + std::to_string(::getpid()));
  fs::create_directories(root / "src" / "pkg");
  root = fs::canonical(root);
  std::ofstream(root / "src" / "pkg" / "file.py") << std::string(10 * 1024, 'a');
  const double checked_us = bench::us_per_call(20000, [&] {
    auto p = safe_resolve(root, "src/pkg/file.py");
    auto t = read_text_file_beneath(root, *p);
    if (!t) std::abort();
  });
  report_time("safe_resolve + read_text_file_beneath (10 KB)", checked_us, 30);
  // The same bytes through one unchecked open, in the same run: what the
  // containment costs on this machine at this load.
  const double plain_us = bench::us_per_call(20000, [&] {
    if (!read_text_file(root / "src" / "pkg" / "file.py")) std::abort();
  });
  std::printf("%-52s %10.2f us   checked/plain ratio %.2f\n", "read_text_file alone, no containment (10 KB)", plain_us,
              checked_us / plain_us);

  const std::string text = corpus_text();
  auto pattern = whole_word_pattern("parse");
  auto t0 = Clock::now();
  auto found = filter_whole_word_matches(text, *pattern, 20);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double mb_s = static_cast<double>(text.size()) / 1e6 / seconds;
  std::printf("%-52s %10.1f MB/s goal >= %8.1f MB/s ratio %.2f (%zu MB, %u matches)\n",
              "filter_whole_word_matches", mb_s, 200.0, mb_s / 200.0, text.size() >> 20, found ? found->count : 0u);

  Json reply = Json::object();
  Json budget = Json::object();
  budget["tokens_used"] = 0;
  budget["token_budget"] = 100000;
  budget["budget_exceeded"] = false;
  reply["budget"] = budget;
  Json rows = Json::array();
  while (vossik::core::to_json_text(reply).size() < 256 * 1024) {
    Json row = Json::object();
    row["name"] = "symbol_name";
    row["path"] = "src/some/path/file.py";
    row["semantics"] = "a sentence explaining what this row means to the agent";
    reply["rows"].push_back(row);
  }
  report_time("token_budget_block + strip_semantics (256 KB)", bench::us_per_call(50, [&] {
                Json copy = reply;
                token_budget_block(copy);
                std::set<std::string> dropped;
                strip_semantics(copy, "", dropped);
              }),
              2000);

  const std::string token(64, 'a');
  ProjectOffsets offsets = {{"primary", 40}, {"alpha", 20}, {"beta", 0}};
  const std::string cursor = encode_fan_out_cursor(offsets, "bc433169", token);
  std::vector<FanOutTarget> targets = {{"primary", nullptr, "/a"}, {"alpha", nullptr, "/b"}, {"beta", nullptr, "/c"}};
  report_time("decode_cursor + check_cursor_projects", bench::us_per_call(200000, [&] {
                auto decoded = decode_cursor(cursor, "bc433169", token);
                if (check_cursor_projects(std::get<ProjectOffsets>(decoded), cursor, targets)) std::abort();
              }),
              2);
  fs::remove_all(root);
  return 0;
}
