// Shared fixtures of the pipeline tests: a scratch project root with its
// index, file helpers, log capture and small query helpers.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/pipeline/index_run.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/plugins/extract.hpp"
#include "vossik/testing/log_capture.hpp"
#include "vossik/testing/scratch_dir.hpp"

namespace vossik::indexer::pipeline::testing {

namespace fs = std::filesystem;

inline fs::path make_scratch_dir(std::string_view tag) {
  return vossik::testing::make_scratch_dir("vossik-pipe-" + std::string(tag));
}

using vossik::testing::write_file;

using vossik::testing::LogCapture;

// A project root in a scratch directory (HOME pointed inside it) with its
// index opened at <root>/.vossik/index.db.
class ProjectTest : public ::testing::Test {
 protected:
  // HOME is redirected before the index is opened, so code that looks it up from then on finds the
  // scratch directory. If opening fails, the test body is skipped but TearDown still runs, with
  // conn_ empty.
  void SetUp() override {
    base_ = make_scratch_dir("p");
    root_ = base_ / "proj";
    fs::create_directories(root_);
    // The value is copied because setenv may invalidate the pointer getenv returned. An empty
    // optional records that HOME was not set at all, so TearDown unsets it again.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", base_.c_str(), 1);
    auto c = db::open_index_db(root_ / ".vossik" / "index.db");
    ASSERT_TRUE(c.ok()) << c.error().display();
    conn_.emplace(std::move(c).value());
  }
  void TearDown() override {
    // The connection is closed before its database file is deleted with the directory.
    conn_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(base_, ec);
  }

  // Valid only after SetUp has succeeded and until TearDown, since the optional is not checked
  // here.
  db::Connection& conn() { return *conn_; }
  fs::path path(std::string_view rel) const { return root_ / rel; }
  void write(std::string_view rel, std::string_view content) { write_file(path(rel), content); }
  void remove(std::string_view rel) { fs::remove(path(rel)); }

  IndexRunResult run() { return index_path(conn(), root_, plugins::builtin_extractors(), nullptr, nullptr); }
  IndexStats run_ok() {
    auto r = run();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : IndexStats{};
  }

  std::int64_t int_of(const std::string& sql) {
    auto r = conn().query_int64(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
    // The odd value makes the caller's own comparison fail as well, instead of passing on a
    // plausible 0.
    return r.ok() ? *r : -999999;
  }
  std::vector<std::string> texts_of(const std::string& sql) {
    std::vector<std::string> out;
    // Only the first column of each row is kept, so put the wanted one first.
    auto st = conn().for_each_row(sql, [&](const db::Statement& row) { out.push_back(row.column_text(0)); });
    EXPECT_TRUE(st.ok()) << sql;
    return out;
  }

  fs::path base_;
  fs::path root_;
  std::optional<std::string> old_home_;
  std::optional<db::Connection> conn_;
};

// Sets a file's modification time (and so its change time) without touching
// its content.
inline void set_mtime(const fs::path& p, std::int64_t secs) {
  // The first entry is the access time and the second the modification time. Whole seconds make
  // the result exact: 5 gives 5000000000 ns.
  struct timespec times[2];
  times[0].tv_sec = secs;
  times[0].tv_nsec = 0;
  times[1].tv_sec = secs;
  times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace vossik::indexer::pipeline::testing
