/*
 * Pins what the server publishes about its tools: their order, names, input schemas and the
 * opening words of their descriptions. Checks on schemas mostly use published_catalog(), which
 * adds the shared envelope property to the plain catalog, while the checks on names and
 * descriptions read tool_catalog() directly. A table of expected parameters drives the schema
 * walk, so a changed parameter has to be changed in the table too. One test compares the whole
 * rendered tool list with a committed file; the others state single rules, so that a failure
 * points at the tool or property concerned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/tool_registry_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {
namespace {

// Each call builds its own vector, so a test may change or drop the result without affecting
// another test.
std::vector<ToolEntry> published_catalog() {
  std::vector<ToolEntry> tools = tool_catalog();
  add_envelope_property(tools);
  return tools;
}

// Binary mode keeps line endings as they are, since the caller compares bytes. A file that cannot
// be opened yields an empty string, which then shows up as a mismatch with the produced text.
std::string read_catalog_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names are compared as one sequence, so a missing, extra, repeated or moved tool fails. A new
// tool has to be entered here at its place in the catalog.
TEST(ToolCatalog, RegistersTheToolsInOrder) {
  std::vector<std::string> names;
  for (const ToolEntry& entry : tool_catalog()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "project_overview", "repo_map", "changed_symbols", "search_symbols", "get_symbol",
                       "find_references", "find_callers", "find_callees", "review_diff", "context_pack",
                       "index_coverage", "resolve_handle", "safe_delete", "check_rename", "explain_dependency",
                       "change_impact", "resolution_gaps", "file_outline", "list_files", "get_dependencies",
                       "read_code", "search_text", "plugin_add"}));
}

// The catalog's own names must break no rule. The made-up names then check the rule itself by the
// number of violations it reports.
TEST(ToolCatalog, EveryNameKeepsTheToolNameRule) {
  for (const ToolEntry& entry : tool_catalog()) EXPECT_TRUE(tool_name_rule_violations(entry.name).empty()) << entry.name;
  struct Case {
    const char* name;
    std::size_t broken;
  };
  // Each broken rule is counted once. A dash or dot is fine inside a name but not at either end,
  // so ".both-" breaks two rules, while the empty name reports just one.
  for (const Case& c : std::vector<Case>{{"a.b-c_D9", 0},
                                         {"", 1},
                                         {"has space", 1},
                                         {"a,b", 1},
                                         {"-lead", 1},
                                         {"trail.", 1},
                                         {".both-", 2}})
    EXPECT_EQ(tool_name_rule_violations(c.name).size(), c.broken) << c.name;
  // The length limit is inclusive: 128 characters pass and 129 give one violation.
  EXPECT_EQ(tool_name_rule_violations(std::string(129, 'a')).size(), 1u);
  EXPECT_TRUE(tool_name_rule_violations(std::string(128, 'a')).empty());
}

// Replacing happens in place. The size stays at 23 and repo_map keeps index 1, so registering a
// name again changes neither the published order nor the number of tools.
TEST(ToolCatalog, RegisteringANameAgainReplacesTheEntry) {
  std::vector<ToolEntry> tools = tool_catalog();
  // The entry has an empty schema and a null last member, which is enough here because the test
  // only looks at names and descriptions.
  register_tool(tools, ToolEntry{"repo_map", "second", Json::object(), nullptr});
  EXPECT_EQ(tools.size(), 23u);
  EXPECT_EQ(tools[1].name, "repo_map");
  EXPECT_EQ(tools[1].description, "second");
  EXPECT_EQ(find_tool(tools, "repo_map")->description, "second");
  // Lookup is by exact letter case, and a name that is not found gives a null pointer.
  EXPECT_EQ(find_tool(tools, "Repo_Map"), nullptr);
}

// The whole `tools/list` answer, reviewed once and committed. Set
// VOSSIK_WRITE_GOLDEN=1 to rewrite it after a deliberate change.
TEST(ToolCatalog, ToolsListEqualsTheGoldenFile) {
  const std::string path = std::string(VOSSIK_TEST_DATA_DIR) + "/tools_list.json";
  // The two-space indent and the final newline are part of the compared bytes, so a golden file
  // saved by hand must have both.
  const std::string produced = tools_list_result(published_catalog()).dump(2) + "\n";
  // Being set is enough, so even an empty value or 0 rewrites the file. The temporary stream is
  // destroyed at the end of this statement, which flushes and closes the file before the next line
  // reads it back.
  if (std::getenv("VOSSIK_WRITE_GOLDEN")) std::ofstream(path, std::ios::binary) << produced;
  EXPECT_EQ(produced, read_catalog_file(path));
}

// Returns the keys in the order the object iterates them. The schema checks rely on that being
// insertion order: they expect type before $schema, which sorted keys would turn around.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Per tool: the required names, the published defaults (absent: required,
// "-": no default member) and the properties that carry no description.
struct SchemaCase {
  // Serves both as the lookup name and as the trace that labels a failure.
  const char* tool;
  // Compared as an array, so the order counts. An empty list means that the schema must have no
  // required member at all.
  std::vector<std::string> required;
  // The order of the pairs is the expected order of the properties. Each default is the serialized
  // JSON text, so a string default keeps its quotes: the direction of get_dependencies is written
  // as "\"both\"" and not as a bare both.
  std::vector<std::pair<std::string, std::string>> defaults;
  // This works in both directions: a property listed here must have no description, and a property
  // not listed must have one. Adding a description to a tool's parameter means removing its name
  // here.
  std::vector<std::string> undescribed;
};

// The table is built on first use and shared by reference afterwards. The rows leave out the
// envelope property, because the test adds it to the expected names of every tool.
const std::vector<SchemaCase>& schema_cases() {
  static const std::vector<SchemaCase> cases{
      {"project_overview", {}, {{"project", "null"}}, {}},
      {"repo_map", {}, {{"focus", "null"}, {"token_budget", "null"}, {"project", "null"}}, {}},
      {"changed_symbols",
       {},
       {{"base", "null"}, {"staged", "null"}, {"project", "null"}, {"response_format", "null"}},
       {}},
      {"search_symbols",
       {"query"},
       {{"query", "-"},
        {"kind", "null"},
        {"lang", "null"},
        {"path_glob", "null"},
        {"limit", "20"},
        {"cursor", "null"},
        {"project", "null"},
        {"response_format", "null"}},
       {}},
      {"get_symbol", {"id"}, {{"id", "-"}, {"project", "null"}}, {}},
      {"find_references",
       {"symbol_id"},
       {{"symbol_id", "-"},
        {"include_definition", "false"},
        {"exclude_tests", "false"},
        {"resolution", "null"},
        {"limit", "50"},
        {"cursor", "null"},
        {"project", "null"},
        {"response_format", "null"}},
       {"include_definition", "cursor"}},
      {"find_callers",
       {"symbol_id"},
       {{"symbol_id", "-"},
        {"exclude_tests", "false"},
        {"resolution", "null"},
        {"limit", "50"},
        {"cursor", "null"},
        {"project", "null"},
        {"response_format", "null"}},
       {"cursor"}},
      {"find_callees",
       {"symbol_id"},
       {{"symbol_id", "-"},
        {"include_unresolved", "false"},
        {"limit", "50"},
        {"cursor", "null"},
        {"project", "null"},
        {"response_format", "null"}},
       {"symbol_id", "cursor"}},
      {"review_diff",
       {},
       {{"base", "null"}, {"staged", "null"}, {"project", "null"}, {"response_format", "null"}},
       {"project"}},
      {"context_pack",
       {},
       {{"symbol_ids", "[]"},
        {"handles", "[]"},
        {"paths", "[]"},
        {"diff_base", "null"},
        {"task_terms", "[]"},
        {"token_budget", "4000"},
        {"project", "null"}},
       {"project"}},
      {"index_coverage", {"path"}, {{"path", "-"}, {"project", "null"}}, {}},
      {"resolve_handle", {"handle"}, {{"handle", "-"}}, {}},
      {"safe_delete", {"symbol_id"}, {{"symbol_id", "-"}, {"project", "null"}}, {"project"}},
      {"check_rename", {"symbol_id", "new_name"}, {{"symbol_id", "-"}, {"new_name", "-"}, {"project", "null"}},
       {"project"}},
      {"explain_dependency",
       {"from", "to"},
       {{"from", "-"}, {"to", "-"}, {"reverse", "false"}, {"project", "null"}},
       {}},
      {"change_impact",
       {"symbol_ids"},
       {{"symbol_ids", "-"},
        {"max_depth", "null"},
        {"role_filter", "null"},
        {"limit", "200"},
        {"project", "null"},
        {"response_format", "null"}},
       {"project"}},
      {"resolution_gaps",
       {},
       {{"lang", "null"}, {"path_glob", "null"}, {"exclude_tests", "false"}, {"limit", "25"}, {"project", "null"}},
       {"project"}},
      {"file_outline",
       {"path"},
       {{"path", "-"},
        {"top_level_only", "false"},
        {"limit", "100"},
        {"cursor", "null"},
        {"project", "null"},
        {"response_format", "null"}},
       {"path", "cursor"}},
      {"list_files",
       {"path_glob"},
       {{"path_glob", "-"}, {"project", "null"}, {"limit", "50"}, {"cursor", "null"}},
       {"limit"}},
      {"get_dependencies",
       {"target"},
       {{"target", "-"}, {"direction", "\"both\""}, {"limit", "50"}, {"cursor", "null"}, {"project", "null"}},
       {"limit", "cursor"}},
      {"read_code",
       {"target"},
       {{"target", "-"}, {"context_lines", "3"}, {"project", "null"}, {"response_format", "null"}},
       {"context_lines"}},
      {"search_text",
       {"query"},
       {{"query", "-"},
        {"lang", "null"},
        {"path_glob", "null"},
        {"category", "null"},
        {"limit", "20"},
        {"cursor", "null"},
        {"whole_word", "false"},
        {"context_tokens", "32"},
        {"project", "null"},
        {"response_format", "null"},
        {"line_text", "false"},
        {"enclosing_symbol", "false"},
        {"max_lines_per_file", "null"}},
       {"lang", "path_glob"}},
      {"plugin_add",
       {},
       {{"digest", "null"}, {"file", "null"}, {"package", "null"}, {"grant", "null"}, {"project", "null"}},
       {}},
  };
  return cases;
}

TEST(ToolCatalog, EverySchemaHasItsMembersInOrder) {
  std::vector<ToolEntry> tools = published_catalog();
  // Equal sizes, together with the lookup of every row, make a tool without a row fail. Without
  // this check a new tool would go untested, as the loop walks the table and not the catalog.
  ASSERT_EQ(schema_cases().size(), tools.size());
  for (const SchemaCase& c : schema_cases()) {
    SCOPED_TRACE(c.tool);
    const ToolEntry* entry = find_tool(tools, c.tool);
    // A fatal check, because the lines after it dereference the entry.
    ASSERT_NE(entry, nullptr);
    const Json& schema = entry->input_schema;
    // A tool without required parameters leaves the member out instead of publishing an empty
    // array, so the two kinds of schema have different key lists.
    if (c.required.empty()) {
      EXPECT_EQ(keys(schema), (std::vector<std::string>{"type", "properties", "$schema"}));
    } else {
      EXPECT_EQ(keys(schema), (std::vector<std::string>{"type", "properties", "required", "$schema"}));
      EXPECT_EQ(schema["required"], Json(c.required));
    }
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    const Json& properties = schema["properties"];
    std::vector<std::string> expected_names;
    for (const auto& [name, value] : c.defaults) expected_names.push_back(name);
    // The envelope comes last because add_envelope_property() runs on schemas that already hold
    // the tool's own parameters.
    expected_names.push_back("envelope");
    EXPECT_EQ(keys(properties), expected_names);
    // Unlike most parameters it has neither a description nor a default, and it is not in any
    // tool's list of required names.
    EXPECT_EQ(properties["envelope"].dump(), R"({"type":"string"})");
    for (const auto& [name, published] : c.defaults) {
      SCOPED_TRACE(name);
      const Json& property = properties[name];
      std::vector<std::string> members = keys(property);
      bool described = std::find(c.undescribed.begin(), c.undescribed.end(), name) == c.undescribed.end();
      EXPECT_EQ(property.contains("description"), described);
      // The dash and "null" are different cases. For query in search_symbols no default member may
      // exist, while kind must have one whose value is JSON null.
      if (published == "-") {
        EXPECT_FALSE(property.contains("default"));
      } else {
        EXPECT_EQ(property["default"].dump(), published);
        // The default closes the property, so a description, where there is one, stands before it.
        EXPECT_EQ(members.back(), "default");
      }
      // The type's own members come first, then description, then default.
      EXPECT_EQ(members.front(), "type");
      // Upper limits and allowed values are not expressed as keywords. The maximum of max_depth,
      // for example, is told in its description. A minimum is not banned, since unsigned
      // parameters carry one of 0.
      for (const char* banned : {"maximum", "enum", "pattern", "const", "$ref", "title"})
        EXPECT_FALSE(property.contains(banned));
    }
    // These are banned at the top level of the schema. The text about the tool itself is held in
    // the description of its ToolEntry.
    for (const char* banned : {"title", "description", "$defs", "additionalProperties"})
      EXPECT_FALSE(schema.contains(banned));
  }
}

// Where the table above fixes names and defaults, this test fixes how each kind of value is typed:
// optional, signed, unsigned, list, or one of several types.
TEST(ToolCatalog, PropertySchemasOfTheValueKinds) {
  auto property = [](const char* tool, const char* name) {
    // The catalog is a temporary that lives until the end of this expression. The lambda returns
    // dumped text, a string of its own, and no reference into the catalog.
    return find_tool(published_catalog(), tool)->input_schema["properties"][name].dump();
  };
  // An optional value lists null as a second type and also has null as its default.
  EXPECT_EQ(property("resolution_gaps", "project"), R"({"type":["string","null"],"default":null})");
  EXPECT_EQ(property("list_files", "limit"), R"({"type":"integer","format":"uint","minimum":0,"default":50})");
  EXPECT_EQ(property("file_outline", "path"), R"({"type":"string"})");
  // A symbol id is a signed int64 and has no minimum, whereas the unsigned limit and context_lines
  // carry a minimum of 0.
  EXPECT_EQ(property("find_callees", "symbol_id"), R"({"type":"integer","format":"int64"})");
  EXPECT_EQ(property("read_code", "context_lines"), R"({"type":"integer","format":"uint32","minimum":0,"default":3})");
  // An optional number keeps its format and minimum next to the null type. The description stands
  // between them and the default.
  EXPECT_EQ(property("change_impact", "max_depth"),
            R"({"type":["integer","null"],"format":"uint32","minimum":0,"description":"Traversal depth cap, default 20 (also the maximum).","default":null})");
  // From here on only one member of a property is compared. The text is parsed again to pick it
  // out, so its description can change without touching these lines.
  EXPECT_EQ(Json::parse(property("context_pack", "symbol_ids"))["items"].dump(), R"({"type":"integer","format":"int64"})");
  // The target may be a single string or integer or a list of them. The next check shows that the
  // items may not be arrays, so lists do not nest.
  EXPECT_EQ(Json::parse(property("read_code", "target"))["type"].dump(), R"(["string","integer","array"])");
  EXPECT_EQ(Json::parse(property("read_code", "target"))["items"].dump(), R"({"type":["string","integer"]})");
  EXPECT_EQ(Json::parse(property("search_text", "query"))["type"].dump(), R"(["string","array"])");
  EXPECT_EQ(Json::parse(property("get_symbol", "id"))["type"].dump(), R"(["string","integer"])");
  EXPECT_EQ(Json::parse(property("repo_map", "focus"))["type"].dump(), R"(["array","null"])");
  // One complete schema is fixed byte for byte, which ties the separate rules together: id has a
  // description but no default, project ends with its default, envelope follows both, and required
  // stands before $schema. The \n in the raw string is the JSON escape for a line break in the
  // description.
  EXPECT_EQ(find_tool(published_catalog(), "get_symbol")->input_schema.dump(),
            R"({"type":"object","properties":{"id":{"type":["string","integer"],"description":"An id, `\"path:line\"`, or an exact name; several matches\nrefuse with `candidates`."},"project":{"type":["string","null"],"description":"Project of the symbol. An id or relative `path:line` defaults to \"primary\"; a name with no `project` is looked up in every fan-out project.","default":null},"envelope":{"type":"string"}},"required":["id"],"$schema":"https://json-schema.org/draft/2020-12/schema"})");
}

// Descriptions given by their opening words keep them exactly.
TEST(ToolCatalog, DescriptionsOpenWithTheirWords) {
  // Only the beginning of each description is fixed here. Text after it may change without an edit
  // to this list, though the golden file still records the full wording.
  const std::vector<std::pair<std::string, std::string>> openings{
      {"project_overview", "Orient in an unfamiliar codebase — use INSTEAD OF `ls -R`, `cloc` and the README."},
      {"repo_map", "Map an unfamiliar area — use INSTEAD OF `tree` and reading files to guess the architecture."},
      {"changed_symbols", "Map the current git diff onto indexed symbols — use AFTER editing or BEFORE committing"},
      {"search_symbols", "Find symbols by name across the indexed projects — use INSTEAD OF `grep`"},
      {"get_symbol", "Resolve a symbol id or file position to its full record (signature, container, span)"},
      {"find_references", "Find every use of a symbol across the indexed project — use INSTEAD OF `grep`"},
      {"find_callers", "Find who calls a function — use INSTEAD OF `grep`"},
      {"find_callees", "Enumerate what a function calls (one hop) — use INSTEAD OF `Read`-ing"},
      {"review_diff", "Review your own diff — use INSTEAD OF reading `git diff` by eye."},
      {"context_pack", "Assemble evidence-linked editing context instead of manually composing "
                       "search→outline→dependencies→tests."},
      {"index_coverage", "Answer \"is this path indexed, and if not, why not?\" — use INSTEAD OF guessing"},
      {"resolve_handle", "Where a symbol went after a reindex — use INSTEAD OF re-running the search."},
      {"safe_delete", "Before deleting — use INSTEAD OF `grep -r <name>`."},
      {"check_rename", "Before renaming — use INSTEAD OF `grep -r <old>`."},
      {"explain_dependency", "Shortest DEPENDENCY PATH between two symbols — use INSTEAD OF following imports by hand."},
      {"change_impact", "What a change reaches — use INSTEAD OF grepping a name and chasing each hit."},
      {"resolution_gaps", "WHY a ref did not resolve — use INSTEAD OF guessing."},
      {"file_outline", "Get a file's symbol structure — use INSTEAD OF reading its bytes to decide what to open."},
      {"list_files", "List the files that are HERE — use INSTEAD OF `ls`, `find` and `wc -l`."},
      {"get_dependencies", "Understand what a file imports and what imports it — use INSTEAD OF `grep` for "
                           "`import`/`use`/`require` statements."},
      {"read_code", "Read source bytes — use INSTEAD OF `Read`, `cat`/`head` and `sed -n '120,160p'`."},
      {"search_text", "Search indexed source AND metadata text — use INSTEAD OF recursive grep/rg for phrases, "
                      "TODOs, string literals, error text, and comments."},
      {"plugin_add", "Install, C1-check and grant a SIGNED plugin package for one project."},
  };
  // The plain catalog is enough, since the test reads no schema and so does not need the envelope
  // property.
  std::vector<ToolEntry> tools = tool_catalog();
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the description begins with the opening. The same words further along give npos and fail.
  for (const auto& [tool, opening] : openings)
    EXPECT_EQ(find_tool(tools, tool)->description.rfind(opening, 0), 0u) << tool;
}

}  // namespace
}  // namespace vossik::mcp_server
