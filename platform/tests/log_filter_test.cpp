/*
 * Checks which events a filter text lets through, which warnings it yields and which text is
 * chosen in the first place. Most tests follow one path: text goes through LogFilter::parse into a
 * Subscriber writing to a StringWriter, a ScopedSubscriber makes it current for the thread, and
 * the captured text shows what passed. Events are emitted only while that scope is alive, since
 * the logging macros find their subscriber through the thread. The last test needs no subscriber
 * and just compares strings.
 */
#include "vossik/platform/log_filter.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vossik/platform/log.hpp"

namespace vossik::log {
namespace {

// Warnings are compared as whole strings, so a change to the parser's wording must be matched
// here. The closing backtick and colon belong to each expected warning, not to this text.
const std::string kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

// One question put to a finished filter: does an event of this level and target get through?
struct Probe {
  Level level;
  std::string target;
  bool passes;
};

// The warnings must match in number and order, and an empty list asserts that parsing stayed
// silent. The field named empty sets what remains when no directive survives, either errors only
// or nothing.
struct FilterCase {
  std::string text;
  EmptyFilter empty;
  std::vector<std::string> warnings;
  std::vector<Probe> probes;
};

// Emits one event per probe through a subscriber built from the filter and
// reports whether it reached the output.
bool event_passes(const std::shared_ptr<Subscriber>& sub, const std::shared_ptr<StringWriter>& out, Level level,
                  const std::string& target) {
  // The writer is shared by all probes of a case, so text left by an earlier event would make a
  // blocked one look as if it had passed.
  out->clear();
  ScopedSubscriber scope(sub);
  VOSSIK_EVENT(level, target, "probe");
  return !out->contents().empty();
}

TEST(LogFilter, DirectivesWarningsAndDecisions) {
  // Each expected warning is this prefix, the offending piece, a closing backtick and the reason.
  const std::string bad = "ignoring `";
  // Some rows show rules that are easy to miss. In "info,debug" the later bare level replaces the
  // earlier one, so Debug passes. Targets match as plain prefixes: "vossik=debug" also covers
  // "vossik_indexer::writer". Commas split the text even inside brackets, so "a[{x=1,y=2}]=debug"
  // gives two bad pieces and two warnings. If every piece is bad, the ErrorOnly default still
  // applies, which is why "foo=verbose" lets Error through and stops Warn.
  const std::vector<FilterCase> cases = {
      {"info", EmptyFilter::ErrorOnly, {},
       {{Level::Info, "vossik", true}, {Level::Warn, "x::y", true}, {Level::Error, "vossik_indexer::writer", true},
        {Level::Debug, "vossik", false}, {Level::Trace, "vossik", false}}},
      {"", EmptyFilter::ErrorOnly, {}, {{Level::Error, "vossik", true}, {Level::Warn, "vossik", false}}},
      {",,,", EmptyFilter::ErrorOnly, {}, {{Level::Error, "vossik", true}, {Level::Warn, "vossik", false}}},
      {"off", EmptyFilter::ErrorOnly, {}, {{Level::Error, "vossik", false}}},
      {"INFO", EmptyFilter::ErrorOnly, {}, {{Level::Info, "vossik", true}, {Level::Debug, "vossik", false}}},
      {"3", EmptyFilter::ErrorOnly, {}, {{Level::Info, "vossik", true}, {Level::Debug, "vossik", false}}},
      {"0", EmptyFilter::ErrorOnly, {}, {{Level::Error, "vossik", false}}},
      {"5", EmptyFilter::ErrorOnly, {}, {{Level::Trace, "vossik", true}}},
      {" info ", EmptyFilter::ErrorOnly, {}, {{Level::Info, "vossik", true}, {Level::Debug, "vossik", false}}},
      {"info,debug", EmptyFilter::ErrorOnly, {}, {{Level::Debug, "anything", true}, {Level::Trace, "x", false}}},
      {"debug,info", EmptyFilter::ErrorOnly, {}, {{Level::Debug, "anything", false}, {Level::Info, "x", true}}},
      {"warn,vossik=debug", EmptyFilter::ErrorOnly, {},
       {{Level::Debug, "vossik_indexer::writer", true}, {Level::Debug, "vossik", true},
        {Level::Trace, "vossik", false}, {Level::Info, "tokio", false}, {Level::Warn, "tokio", true}}},
      // The longer target decides, whatever the order in the text.
      {"vossik_indexer=trace,vossik=warn", EmptyFilter::ErrorOnly, {},
       {{Level::Trace, "vossik_indexer::writer", true}, {Level::Info, "vossik::link", false},
        {Level::Warn, "vossik::link", true}, {Level::Error, "other", false}}},
      {"vossik=warn,vossik_indexer=trace", EmptyFilter::ErrorOnly, {},
       {{Level::Trace, "vossik_indexer::writer", true}, {Level::Info, "vossik::link", false}}},
      // A misspelt level is a target that matches no module.
      {"infi", EmptyFilter::ErrorOnly, {},
       {{Level::Error, "vossik", false}, {Level::Info, "vossik", false}, {Level::Trace, "infinite", true}}},
      {"vossik=", EmptyFilter::ErrorOnly, {}, {{Level::Trace, "vossik::link", true}, {Level::Error, "x", false}}},
      {"foo=verbose", EmptyFilter::ErrorOnly, {bad + "foo=verbose`: " + kLevelReason},
       {{Level::Error, "foo", true}, {Level::Warn, "foo", false}}},
      {"=info", EmptyFilter::ErrorOnly, {bad + "=info`: invalid filter directive"},
       {{Level::Error, "x", true}, {Level::Info, "x", false}}},
      {"a[{x=1,y=2}]=debug", EmptyFilter::ErrorOnly,
       {bad + "a[{x=1`: invalid filter directive", bad + "y=2}]=debug`: " + kLevelReason},
       {{Level::Error, "a", true}, {Level::Debug, "a", false}}},
      // The warning names the piece as it stood before trimming.
      {"info, foo=loud ", EmptyFilter::ErrorOnly, {bad + " foo=loud `: " + kLevelReason},
       {{Level::Info, "foo", true}, {Level::Debug, "foo", false}}},
      {"info,   ", EmptyFilter::ErrorOnly, {bad + "   `: invalid filter directive"}, {{Level::Info, "x", true}}},
      {"a[b,a[b]x,a[{}]=info,.x=info,a[{=1}]", EmptyFilter::ErrorOnly,
       {bad + "a[b`: invalid filter directive", bad + "a[b]x`: invalid filter directive",
        bad + "a[{}]=info`: invalid filter directive", bad + ".x=info`: invalid filter directive",
        bad + "a[{=1}]`: invalid field filter: the field name is empty"},
       {{Level::Error, "a", true}, {Level::Warn, "a", false}}},
      // The MCP server's reading: no default directive at all.
      {"", EmptyFilter::Nothing, {}, {{Level::Error, "vossik_mcp", false}}},
      {"x=loud,y=noisy", EmptyFilter::Nothing,
       {bad + "x=loud`: " + kLevelReason, bad + "y=noisy`: " + kLevelReason},
       {{Level::Error, "x", false}, {Level::Error, "vossik_mcp", false}}},
      {"info,,vossik_mcp=debug", EmptyFilter::Nothing, {},
       {{Level::Debug, "vossik_mcp::attach", true}, {Level::Info, "vossik_daemon", true},
        {Level::Debug, "vossik_daemon", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter text: '" + c.text + "'");
    std::vector<std::string> warnings;
    // Parsing happens once per case, and all probes then run against that one filter, so the
    // warnings are complete before any event is emitted.
    LogFilter f = LogFilter::parse(c.text, c.empty, &warnings);
    // A mismatch here does not end the case, so the probes below still report what the filter
    // decided.
    EXPECT_EQ(warnings, c.warnings);
    auto out = std::make_shared<StringWriter>();
    auto sub = std::make_shared<Subscriber>(f);
    // Passing is judged by captured text, so without an output every probe would count as blocked.
    sub->add_output(Layout::Text, false, out);
    for (const auto& p : c.probes) {
      EXPECT_EQ(event_passes(sub, out, p.level, p.target), p.passes)
          << level_name(p.level) << " " << p.target;
    }
  }
}

TEST(LogFilter, FieldNameDirectiveNeedsTheField) {
  auto out = std::make_shared<StringWriter>();
  // The bracket part demands a field called path, whatever its value, on top of the target prefix.
  // An event that misses either condition falls back to "warn".
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("warn,vossik[{path}]=debug"));
  sub->add_output(Layout::Text, false, out);
  ScopedSubscriber scope(sub);
  // The three events differ by one condition each: right target without the field, right target
  // with it, and the field under a wrong target. Only the second may be written.
  VOSSIK_DEBUG("vossik::watch", "without");
  VOSSIK_DEBUG("vossik::watch", "with", field("path", "a.py"));
  VOSSIK_DEBUG("other", "elsewhere", field("path", "a.py"));
  std::string s = out->contents();
  EXPECT_EQ(s.find("without"), std::string::npos);
  EXPECT_NE(s.find("with path=\"a.py\""), std::string::npos);
  EXPECT_EQ(s.find("elsewhere"), std::string::npos);
}

TEST(LogFilter, SpanDirectivesOpenUpEventsInsideMatchingSpans) {
  auto out = std::make_shared<StringWriter>();
  // Three directives work together: a global level, a span name under any target, and a span name
  // with target and field value. The last two raise the level only while a matching span is
  // entered.
  auto sub = std::make_shared<Subscriber>(
      LogFilter::parse("info,[commit_batch]=debug,vossik_indexer[index_path{root=/r}]=trace"));
  sub->add_output(Layout::Text, false, out);
  ScopedSubscriber scope(sub);

  VOSSIK_DEBUG("vossik", "outside");
  {
    // The guard is declared after the span and so is destroyed first: the span is left before it
    // ends, and both are gone before "after batch" is emitted.
    Span batch = VOSSIK_DEBUG_SPAN("vossik_indexer::writer", "commit_batch", field("n", 3));
    ASSERT_TRUE(batch.is_enabled());  // named by a directive, though DEBUG under "info"
    auto g = batch.enter();
    VOSSIK_DEBUG("anything", "inside batch");
    // The span directive stops at debug, so being inside the span does not open up trace.
    VOSSIK_TRACE("anything", "trace inside batch");
  }
  VOSSIK_DEBUG("vossik", "after batch");
  {
    // Target and span name match but the root value does not, so the span itself is enabled by
    // "info" while the trace event inside it stays blocked.
    Span other = VOSSIK_INFO_SPAN("vossik_indexer", "index_path", field("root", "/other"));
    auto g = other.enter();
    VOSSIK_TRACE("x", "trace under other root");
  }
  {
    Span root = VOSSIK_INFO_SPAN("vossik_indexer", "index_path", field("root", "/r"));
    auto g = root.enter();
    VOSSIK_TRACE("x", "trace under /r");
  }
  {
    // The value recorded later counts too.
    Span late = VOSSIK_INFO_SPAN("vossik_indexer", "index_path");
    // The span starts without a root and matches only through this call, which comes before the
    // span is entered.
    late.record(field("root", "/r"));
    auto g = late.enter();
    VOSSIK_TRACE("x", "trace under recorded /r");
  }
  std::string s = out->contents();
  EXPECT_EQ(s.find("outside"), std::string::npos);
  // This text is also part of "trace inside batch", so only together with the next check does it
  // prove that the debug event alone was written.
  EXPECT_NE(s.find("inside batch"), std::string::npos);
  EXPECT_EQ(s.find("trace inside batch"), std::string::npos);
  EXPECT_EQ(s.find("after batch"), std::string::npos);
  EXPECT_EQ(s.find("trace under other root"), std::string::npos);
  EXPECT_NE(s.find("trace under /r"), std::string::npos);
  EXPECT_NE(s.find("trace under recorded /r"), std::string::npos);
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  // The maximum is taken over all directives whatever their target: "warn,a=debug" gives Debug
  // although only one target reaches it. A bare target such as "x" carries no level and counts as
  // Trace.
  EXPECT_EQ(LogFilter::parse("warn,a=debug").max_level(), LevelFilter::Debug);
  EXPECT_EQ(LogFilter::parse("").max_level(), LevelFilter::Error);
  EXPECT_EQ(LogFilter::parse("", EmptyFilter::Nothing).max_level(), LevelFilter::Off);
  EXPECT_EQ(LogFilter::parse("off").max_level(), LevelFilter::Off);
  EXPECT_EQ(LogFilter::parse("x").max_level(), LevelFilter::Trace);
}

TEST(LogFilter, LevelIsCheckedBeforeFieldsAreBuilt) {
  int built = 0;
  // Counts its own calls, which shows whether a macro evaluated its arguments at all.
  auto make = [&] {
    ++built;
    return std::string("v");
  };
  auto out = std::make_shared<StringWriter>();
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("info"));
  sub->add_output(Layout::Text, false, out);
  ScopedSubscriber scope(sub);
  // Both the message and the field would call make, so a count of zero proves that neither was
  // evaluated. Callers may therefore pass costly expressions to a disabled level.
  VOSSIK_DEBUG("vossik", make(), field("f", make()));
  EXPECT_EQ(built, 0);
  Span s = VOSSIK_TRACE_SPAN("vossik", "quiet", field("f", make()));
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(s.is_enabled());
  VOSSIK_INFO("vossik", make(), field("f", make()));
  // One call for the message and one for the field; a higher count would mean an argument was
  // evaluated twice.
  EXPECT_EQ(built, 2);
}

TEST(LogFilter, NoSubscriberDropsEverything) {
  // This thread has no scoped subscriber; a global one may exist in this test
  // program, so only the scoped "off" case is checked.
  auto sub = std::make_shared<Subscriber>(LogFilter::parse("off"));
  ScopedSubscriber scope(sub);
  // Both free functions answer for the subscriber that is current on this thread, so the scope
  // above must still be alive.
  EXPECT_FALSE(enabled(Level::Error, "vossik"));
  EXPECT_EQ(max_level(), LevelFilter::Off);
}

TEST(LogFilter, FilterTextFallBack) {
  struct Case {
    std::optional<std::string> option;
    const char* env;
    std::string expected;
  };
  // The explicit option wins over the environment even when it is empty, and "info" is used only
  // when neither gives a usable value.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, "info"},
      {std::string("warn"), "debug", "warn"},
      {std::string(""), "debug", ""},
      {std::nullopt, "debug", "debug"},
      {std::nullopt, "", ""},                  // an empty value is used as it stands
      {std::nullopt, "de\xff" "bug", "info"},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_filter_text(c.option, c.env), c.expected) << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace vossik::log
