/*
 * Serves a fixed table of guided prompts: the list answer is built from the table, and a single
 * prompt is rendered as one user message telling the agent which tools to call and in what order.
 * The table supplies the listing alone; the lookup compares names in its own chain of branches and
 * picks the body builder there. A prompt's name and its argument's name therefore stand in both
 * places and must stay equal. Nothing here keeps state between requests.
 */
#include "server/prompts_internal.hpp"

#include <array>
#include <optional>

namespace vossik::mcp_server {

namespace {

struct PromptArgument {
  std::string_view name;
  std::string_view title;
  std::string_view description;
};

// One listed prompt. `argument` holds at most one, so a prompt that takes two needs a change here
// and in the listing code.
struct Prompt {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::optional<PromptArgument> argument;
};

// The views point at string literals, so they stay valid for the whole run. The size is written
// out by hand: with fewer rows than that, the rest would be filled with empty entries and listed
// as prompts without a name.
constexpr std::array<Prompt, 4> kPrompts{{
    {"onboard_codebase", "Onboard a codebase",
     "Bootstrap a fresh agent session: call project_overview, then summarise entry points and top symbols.",
     std::nullopt},
    {"find_implementation", "Find an implementation by description",
     "Guided pattern: search_text on the description, then search_symbols on the most-promising hit, then "
     "file_outline on the matched file.",
     PromptArgument{"feature_description", "Feature description", "Natural-language description of what to find."}},
    {"impact_analysis", "Analyze blast radius of modifying a symbol",
     "Guided pattern: search_symbols to get symbol_id, find_callers and find_references across the workspace, then "
     "change_impact for downstream impact.",
     PromptArgument{"symbol_name", "Symbol name", "Name of the symbol (function, type, class) to analyze."}},
    {"review_working_tree", "Review working tree modifications and changed symbols",
     "Guided pattern: changed_symbols to identify edited items, review_diff to inspect blast radius, and "
     "resolution_gaps to verify integrity.",
     std::nullopt},
}};

std::string onboard_body() {
  return "You are starting work in an unfamiliar codebase.\n"
         "1. Call `project_overview` to learn the language mix, file count, entry points and top symbols.\n"
         "2. Skim the entry points with `file_outline`, for the ones that match the user's task.\n"
         "3. Use `search_symbols` for any name the user mentions.\n"
         "Then give a 5-line summary of what the codebase does, plus the entry-point file paths.";
}

// The description goes in as given on the opening line; the newline after it keeps step 1 on a
// line of its own.
std::string find_implementation_body(std::string_view description) {
  return "Locate the implementation of: " + std::string(description) +
         "\n"
         "1. Call `search_text` with the most distinctive phrase from the description.\n"
         "2. For the top hit's file, call `file_outline`.\n"
         "3. Use `search_symbols` to confirm the relevant symbol name.\n"
         "4. Call `get_symbol` then `read_code` on the result to read the actual code.\n"
         "Report the file path, symbol name, line range and a 2-line description.";
}

std::string impact_analysis_body(std::string_view symbol) {
  // The copy is needed because a string literal cannot be joined to a `string_view` with `+`. The
  // name is used twice: `parse_file` appears in backquotes in the first sentence and again as
  // `search_symbols(query: "parse_file")` in step 1.
  const std::string name(symbol);
  return "Analyze the blast radius of modifying or removing `" + name +
         "`:\n"
         "1. Call `search_symbols(query: \"" +
         name +
         "\")` to find its definition and obtain its `symbol_id`.\n"
         "2. Call `find_callers(symbol_id: ...)` to identify all direct callers across all packages and workspaces.\n"
         "3. Call `find_references(symbol_id: ...)` to map all usages (reads, writes, calls, type references).\n"
         "4. Call `change_impact(symbol_id: ...)` to preview downstream breakages.\n"
         "Summarize the affected files, direct callers, reference counts and safe refactoring steps.";
}

std::string review_body() {
  return "Review recent working-tree modifications and check for regressions:\n"
         "1. Call `changed_symbols` to inspect all added, modified or deleted symbols in the active working tree.\n"
         "2. Call `review_diff` to evaluate semantic impact and affected callers across projects.\n"
         "3. Call `resolution_gaps` to verify that no broken imports or unresolved references were introduced.\n"
         "Summarize the modified symbols, verified references and any potential breaking changes.";
}

// The argument's text, or the placeholder when it is absent or not a text.
std::string_view argument_text(const Json* arguments, const char* key, std::string_view placeholder) {
  // A null pointer, a non-object, a missing key and a non-text value all end in the placeholder.
  // An empty text is still a text and is returned as it is.
  if (arguments == nullptr || !arguments->is_object()) return placeholder;
  auto member = arguments->find(key);
  if (member == arguments->end() || !member->is_string()) return placeholder;
  // The view refers to the string inside `arguments`, so it may be used only while that JSON is
  // alive; `get_prompt` builds the body from it at once.
  return member->get_ref<const std::string&>();
}

}  // namespace

Json prompts_list_result() {
  Json prompts = Json::array();
  for (const Prompt& prompt : kPrompts) {
    Json entry = Json::object();
    entry["name"] = prompt.name;
    entry["title"] = prompt.title;
    entry["description"] = prompt.description;
    // Set for every prompt, so one without an argument lists an empty array instead of lacking the
    // key.
    entry["arguments"] = Json::array();
    if (prompt.argument) {
      Json argument = Json::object();
      argument["name"] = prompt.argument->name;
      argument["title"] = prompt.argument->title;
      argument["description"] = prompt.argument->description;
      // This informs the client; `get_prompt` does not refuse a request that lacks the argument
      // but writes the placeholder into the text.
      argument["required"] = true;
      entry["arguments"].push_back(std::move(argument));
    }
    prompts.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["prompts"] = std::move(prompts);
  result["resultType"] = "complete";
  return result;
}

Answer get_prompt(std::string_view name, const Json* arguments) {
  std::string body;
  if (name == "onboard_codebase") {
    body = onboard_body();
  } else if (name == "find_implementation") {
    body = find_implementation_body(argument_text(arguments, "feature_description", kMissingFeatureDescription));
  } else if (name == "impact_analysis") {
    body = impact_analysis_body(argument_text(arguments, "symbol_name", kMissingSymbolName));
  } else if (name == "review_working_tree") {
    body = review_body();
  } else {
    // Names match exactly, so `Onboard_Codebase` ends here too.
    return Answer::error(-32602, "unknown prompt: " + std::string(name));
  }
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(body);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json result = Json::object();
  // The explicit `Json::array` makes this a list of one message, however the bare braces would be
  // read.
  result["messages"] = Json::array({std::move(message)});
  // `shape_answer` takes this field out again for clients on earlier versions.
  result["resultType"] = "complete";
  return Answer::ok(std::move(result));
}

}  // namespace vossik::mcp_server
