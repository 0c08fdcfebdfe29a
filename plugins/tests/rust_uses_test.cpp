// Rust use declarations: one import per path, and an "import" reference on
// the item name of every path below some module.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using testing::import_lines;
using testing::ref_lines;
using testing::rust;
using Lines = std::vector<std::string>;

// One declaration with the imports and references it must produce. An empty list is a real
// expectation: nothing of that sort may appear.
struct UseCase {
  const char* source;
  Lines imports;
  Lines refs;  // every reference, in order
};

// Imports keep the alias, while references name the original item: `a::b as c` refers to `b`.
// Globs, single-segment paths and `self` give no reference. In a list `self` stands for the path
// before the braces, so `a::{self as x}` imports `a as x`, and `{self}` with no path imports
// nothing. Columns count from 1 with an exclusive end: `HashMap` starts at 23 and ends at 30.
TEST(RustUses, ImportsAndImportReferences) {
  const UseCase cases[] = {
      {"use std::collections::HashMap;", {"std::collections::HashMap L1"},
       {"import HashMap q=std::collections Q @1:23-1:30"}},
      {"use foo;", {"foo L1"}, {}},
      {"use a::{b::C, d, self};", {"a::b::C L1", "a::d L1", "a L1"},
       {"import C q=a::b Q @1:12-1:13", "import d q=a Q @1:15-1:16"}},
      {"use std::io::{self, Write};", {"std::io L1", "std::io::Write L1"}, {"import Write q=std::io Q @1:21-1:26"}},
      {"use a::b as c;", {"a::b as c L1"}, {"import b q=a Q @1:8-1:9"}},
      {"use a::{self as x};", {"a as x L1"}, {}},
      {"use super::*;", {"super::* L1"}, {}},
      {"use crate::m::{x::{Y, Z}};", {"crate::m::x::Y L1", "crate::m::x::Z L1"},
       {"import Y q=crate::m::x Q @1:20-1:21", "import Z q=crate::m::x Q @1:23-1:24"}},
      {"pub use self::inner::Thing;", {"self::inner::Thing L1"}, {"import Thing q=self::inner Q @1:22-1:27"}},
      {"use a::{self};", {"a L1"}, {}},
      {"use {self};", {}, {}},
      {"use a::{b as B, c::*};", {"a::b as B L1", "a::c::* L1"}, {"import b q=a Q @1:9-1:10"}},
      {"use crate::Thing;", {"crate::Thing L1"}, {"import Thing q=crate Q @1:12-1:17"}},
      {"use io::*;", {"io::* L1"}, {}},
      {"use a::b::{self as m, c as _};", {"a::b as m L1", "a::b::c as _ L1"}, {"import c q=a::b Q @1:23-1:24"}},
      {"use a::super::b;", {"a::super::b L1"}, {"import b q=a::super Q @1:15-1:16"}},
      {"use ::std::fmt;", {"::std::fmt L1"}, {"import fmt q=::std Q @1:12-1:15"}},
  };
  for (const UseCase& c : cases) {
    const auto out = rust(c.source);
    EXPECT_EQ(import_lines(out), c.imports) << c.source;
    EXPECT_EQ(ref_lines(out, true), c.refs) << c.source;
  }
}

TEST(RustUses, EveryImportCarriesTheDeclarationsFirstLine) {
  const auto out = rust("fn f() {}\npub use a::{\n    b,\n    c::D,\n};\n");
  EXPECT_EQ(import_lines(out), (Lines{"a::b L2", "a::c::D L2"}));
  EXPECT_EQ(ref_lines(out, true), (Lines{"import b q=a Q @3:5-3:6", "import D q=a::c Q @4:8-4:9"}));
}

// Comments are nodes inside the list as well, so the walk must skip them and not take them for
// paths.
TEST(RustUses, CommentsInsideAUseListImportNothing) {
  const auto out = rust("use a::{b, // trailing note\n    /* block */ c};\n");
  EXPECT_EQ(import_lines(out), (Lines{"a::b L1", "a::c L1"}));
  EXPECT_EQ(ref_lines(out), (Lines{"import b q=a Q", "import c q=a Q"}));
}

// Use declarations are found at depth, and their paths stay as written: `super::X` is not resolved
// against module `m`.
TEST(RustUses, UseInsideAFunctionAndModule) {
  const auto out = rust("mod m {\n    use super::X;\n    fn f() { use std::mem::swap; }\n}\n");
  EXPECT_EQ(import_lines(out), (Lines{"super::X L2", "std::mem::swap L3"}));
  EXPECT_EQ(ref_lines(out), (Lines{"import X q=super Q", "import swap q=std::mem Q"}));
}

}  // namespace
}  // namespace vossik::plugins
