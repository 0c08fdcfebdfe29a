// The method parameter tables, both ways: what the client writes of a
// record the dispatcher reads back as the same record, for every method;
// the wire names the texts take from a table; a check runs before the later
// parameters are read.
#include <gtest/gtest.h>

#include <tuple>

#include "requests/method_params_internal.hpp"

namespace vossik::daemon {
namespace {

using Json = nlohmann::ordered_json;

// A record of every method with each member away from its default, so that
// a rule that writes what its reader does not take back shows.
auto every_method() {
  FindReferencesParams refs;
  refs.symbol_id = -3;
  refs.include_definition = true;
  refs.exclude_tests = false;
  refs.resolution_breakdown = true;
  refs.with_symbol = true;
  refs.with_freshness = true;
  refs.limit = 7;
  refs.offset = 2;
  refs.resolution = ResolutionFilter::NameFallback;
  FindCallersParams callers = refs;
  callers.exclude_tests = true;
  callers.resolution = ResolutionFilter::Resolved;
  SearchTextParams text;
  text.query = "q";
  text.lang = "rust";
  text.category = "code";
  text.context_tokens = 4;
  text.limit = 3;
  text.offset = 9;
  return std::tuple{
      SearchSymbolsParams{"q", "function", std::nullopt, "src/*", 1, 2},
      GetSymbolParams{-9223372036854775807 - 1},
      GetSymbolsParams{{5, -1, 5}},
      SymbolAtParams{"a.py", 4294967295u},
      SimilarSymbolNamesParams{"q", 0},
      ListFilesParams{"**/*.rs", 0, 18446744073709551615u},
      FileOutlineParams{"a.py", true, 1, 1},
      FilePathParams{"dir/a b.py"},
      SymbolsOverlappingParams{"a.py", {{3, 4}, {1, 2}}},
      TopReferencedSymbolsParams{3},
      RepoMapParams{{1, -2}, 4},
      SearchTextFilesParams{"q", std::nullopt, "*.md", "docs", 0, 1},
      text,
      SearchTextRowsParams{"q", 1, {"a", "b"}},
      ReadSpanParams{"/r/a.py", 3, 9u, 2},
      ReadSpanParams{"/r/a.py", 3, std::nullopt, 0},
      ImportsOfParams{"a.py", 1, 2},
      ImportersOfParams{"os.path", 1, 2},
      ImportersOfFileParams{"a.py", 1, 2, true},
      refs,
      callers,
      FindCalleesParams{1, true, true, true, 1, 2},
      SymbolIdParams{8},
      CheckRenameParams{8, "g"},
      ChangeImpactParams{{1, 2}, 3, "tests", 4},
      ExplainDependencyParams{1, 2, true},
      ResolveSymbolIdentityParams{"a.py", "f", "function", "abc", "def"},
      ResolutionGapsParams{"python", std::nullopt, true, 5},
      IndexHealthParams{0},
      PathClaimsParams{{"a.py", ""}},
      TreeStateParams{1500},
  };
}

TEST(MethodParams, WhatTheClientWritesTheDispatcherReadsBack) {
  std::apply(
      [](const auto&... record) {
        auto one = [](const auto& sent) {
          using P = std::remove_cvref_t<decltype(sent)>;
          const Json params = params_json(sent);
          auto read = read_params<P>(params);
          ASSERT_TRUE(read.ok()) << params.dump() << ": " << read.error().message;
          EXPECT_EQ(params_json(read.value()).dump(), params.dump());
        };
        (one(record), ...);
      },
      every_method());
}

TEST(MethodParams, AbsenceAndPresenceAsWritten) {
  FindCallersParams callers;
  callers.symbol_id = 1;
  // A false presence and an absent filter are left out; an unset optional
  // flag is left out too, so the daemon tells "not sent" from false.
  EXPECT_EQ(params_json(callers).dump(),
            R"({"symbol_id":1,"with_symbol":false,"with_freshness":false,"limit":50,"offset":0})");
  auto read = read_params<FindCallersParams>(Json::parse(R"({"symbol_id":1,"resolution_breakdown":false})"));
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->resolution_breakdown);
  EXPECT_FALSE(read->exclude_tests.has_value());
  // Absent filters of a search go as null.
  EXPECT_EQ(params_json(SearchSymbolsParams{"q", std::nullopt, std::nullopt, std::nullopt, 20, 0}).dump(),
            R"({"query":"q","kind":null,"lang":null,"path_glob":null,"limit":20,"offset":0})");
  EXPECT_EQ(params_json(ResolveSymbolIdentityParams{"p", "n", "k", "f", std::nullopt}).dump(),
            R"({"path":"p","identity_name":"n","kind":"k","fingerprint":"f"})");
}

TEST(MethodParams, TextsNameTheTablesWireNames) {
  static_assert(param_name<&SimilarSymbolNamesParams::n>() == "n");
  static_assert(param_name<&FindReferencesParams::limit>() == "limit");
  static_assert(param_name<&SearchTextParams::offset>() == "offset");
  static_assert(param_name<&SearchTextParams::query>() == "query");
}

TEST(MethodParams, AQueryTooLargeIsRefusedBeforeTheLaterParametersAreRead) {
  std::string huge;
  for (int i = 0; i < 100; ++i) huge += "word" + std::to_string(i) + " OR ";
  huge += "end";
  auto read = read_params<SearchTextRowsParams>(Json{{"query", huge}, {"paths", "not a list"}});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, rpc::kInvalidParams);
  EXPECT_NE(read.error().message.find("terms"), std::string::npos) << read.error().message;
  read = read_params<SearchTextRowsParams>(Json{{"query", "word"}, {"paths", "not a list"}});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "missing array param `paths`");
}

}  // namespace
}  // namespace vossik::daemon
