#include "server/resource_lists_internal.hpp"

#include "vossik/core/docs_topics.hpp"
#include "vossik/core/skills.hpp"

namespace vossik::mcp_server {

namespace {

constexpr std::string_view kRegistryPluginsDescription =
    "WHICH PUBLISHED PACKAGE CLAIMS A SYMBOL-BLIND EXTENSION OF THIS WORKSPACE. The distribution catalogue of "
    "plug-in packages and their versions, plus `matches_this_workspace`: that catalogue joined against the "
    "extensions of this project that carry no symbols. Each row names the package id that `plugin_add` takes and "
    "whether the package is already installed. Read it when `symbol_blind_extensions` names an extension.";

// Json keeps insertion order, so the keys are written in the order assigned here. Media type and
// size are left to the caller because not every resource states them.
Json resource(std::string_view uri, std::string_view name, std::string_view title, std::string_view description) {
  Json entry = Json::object();
  entry["uri"] = uri;
  entry["name"] = name;
  entry["title"] = title;
  entry["description"] = description;
  return entry;
}

// Takes the media type as a parameter, unlike resource(), since each template here declares one.
Json resource_template(std::string_view uri_template, std::string_view name, std::string_view title,
                       std::string_view description, std::string_view mime_type) {
  Json entry = Json::object();
  entry["uriTemplate"] = uri_template;
  entry["name"] = name;
  entry["title"] = title;
  entry["description"] = description;
  entry["mimeType"] = mime_type;
  return entry;
}

}  // namespace

Json resources_list_result() {
  Json list = Json::array();
  list.push_back(resource("vossik://project/overview", "project_overview", "Project overview",
                          "Snapshot: languages, file/symbol counts, entry points, top symbols."));
  list.push_back(resource("vossik://stats", "stats", "Index stats", "Counts of files, symbols, refs, imports, parse errors."));
  list.push_back(resource("vossik://telemetry", "telemetry", "Tool usage",
                          "Per-tool call counts, error counts and average latency for THIS server process, plus the "
                          "tools that were never called. Names and timings only \u2014 never arguments, queries or "
                          "results."));
  // Held in a variable first so that the media type can be added after the shared keys.
  Json plugins = resource("vossik://registry/plugins", "registry_plugins", "Registry plugins", kRegistryPluginsDescription);
  plugins["mimeType"] = "application/json";
  list.push_back(std::move(plugins));
  for (const core::DocTopic& topic : core::docs_table()) {
    Json entry = resource("vossik://docs/" + std::string(topic.slug), topic.slug, topic.title, topic.description);
    entry["mimeType"] = "text/markdown";
    list.push_back(std::move(entry));
  }
  for (const core::Skill& skill : core::skill_catalog()) {
    // One entry per file, not per skill. The files of a skill share name, title and description
    // and differ only in address, media type and size, so a client has to tell them apart by
    // `uri`. A skill without files adds nothing.
    for (const core::SkillFile& file : skill.files) {
      Json entry = resource(core::skill_file_uri(skill.namespace_name, file.name), skill.namespace_name, skill.title,
                            skill.description);
      entry["mimeType"] = file.media_type;
      entry["size"] = static_cast<std::uint64_t>(file.content.size());
      list.push_back(std::move(entry));
    }
  }
  Json result = Json::object();
  result["resources"] = std::move(list);
  result["resultType"] = "complete";
  return result;
}

Json resource_templates_list_result() {
  std::string topics;
  for (const core::DocTopic& topic : core::docs_table()) {
    // The separator goes before each topic but the first, so two topics read "a (...), b (...)"
    // with no trailing comma.
    if (!topics.empty()) topics += ", ";
    topics += std::string(topic.slug) + " (" + std::string(topic.description) + ")";
  }
  Json list = Json::array();
  list.push_back(resource_template("vossik://file/{+path}", "file_outline", "File outline",
                                   "Hierarchical symbol list for a project-relative file path.", "application/json"));
  list.push_back(resource_template("vossik://symbol/{id}", "symbol", "Symbol record",
                                   "Full symbol record by numeric symbol id.", "application/json"));
  // The joined description is a temporary passed as a view. That holds because resource_template
  // copies the text into its entry before the whole expression ends.
  list.push_back(resource_template(
      "vossik://docs/{topic}", "docs", "Reference docs",
      "Long-form reference kept OUT of the tool descriptions you pay for on every session. Each topic is also a "
      "concrete entry in `resources/list`, so a client that does not expand templates can still reach it. Topics: " +
          topics + ".",
      "text/markdown"));
  Json result = Json::object();
  result["resourceTemplates"] = std::move(list);
  result["resultType"] = "complete";
  return result;
}

}  // namespace vossik::mcp_server
