/*
 * Checks how Error renders its chain of contexts and keeps an errno code, and how failures travel
 * through the early-return macros, with doubled and check both relying on parse_positive.
 */
#include "vossik/platform/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vossik {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  VOSSIK_TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  VOSSIK_TRY(parse_positive(v));
  return ok_status();
}

TEST(Error, RendersChainOuterFirst) {
  // Each context() wraps what is there, so the last one added is printed first.
  Error e = Error("permission denied").context("opening index.db").context("indexing failed");
  EXPECT_EQ(e.one_line(), "indexing failed: opening index.db: permission denied");
  EXPECT_EQ(e.multi_line(),
            "Error: indexing failed\n\nCaused by:\n    0: opening index.db\n    1: permission denied\n");
  // A single cause is printed without a number; two or more are numbered from 0.
  EXPECT_EQ(Error("a").context("b").multi_line(), "Error: b\n\nCaused by:\n    a\n");
  EXPECT_EQ(Error("alone").multi_line(), "Error: alone\n");
  EXPECT_EQ(e.root_cause(), "permission denied");
}

TEST(Error, FromErrnoKeepsCode) {
  Error e = Error::from_errno("reading x", ENOENT);
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(e.one_line(), "reading x: No such file or directory");
}

TEST(Result, PropagatesThroughMacros) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "not positive");
  EXPECT_TRUE(check(1).ok());
  // Zero is the boundary: parse_positive refuses it, and check passes that error on.
  EXPECT_EQ(check(0).context("checking").error().one_line(), "checking: not positive");
}

}  // namespace
}  // namespace vossik
