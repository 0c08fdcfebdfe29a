// The `vossik query` front: arguments, the one question, what is printed and
// the exit status a script branches on.
#include <istream>
#include <iterator>
#include <ostream>

#include "query/query_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::cli::query {

namespace {

constexpr int kRefusedStatus = 1;
constexpr int kUsageStatus = 2;

std::string refusal_summary(const Json& doc) {
  if (doc.is_object()) {
    if (auto error = doc.find("error"); error != doc.end())
      return error->is_string() ? error->get<std::string>() : core::to_json_text(*error);
    if (auto batches = doc.find("batches"); batches != doc.end() && batches->is_array())
      return "every one of the " + std::to_string(batches->size()) + " batch entries refused";
  }
  return "see the JSON above";
}

bool is_count(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0));
}

void print_refusal_lines(const std::string& tool, const Json& doc, std::ostream& err) {
  err << tool << " refused: " << refusal_summary(doc) << "\n";
  if (!doc.is_object()) return;
  if (doc.contains("schema_skew") && doc.contains("hint") && doc["hint"].is_string())
    err << "error: " << doc["hint"].get<std::string>() << "\n";
  if (doc.contains("reconcile_pending")) {
    std::string detail;
    if (is_count(doc, "code_files_awaiting_reparse") && is_count(doc, "code_files_total"))
      detail = " (" + std::to_string(doc["code_files_awaiting_reparse"].get<std::uint64_t>()) + " of " +
               std::to_string(doc["code_files_total"].get<std::uint64_t>()) +
               " indexed code files await reparse after the upgrade)";
    std::string remedy = doc.contains("remedy") && doc["remedy"].is_string() ? doc["remedy"].get<std::string>() : "";
    err << "error: the index is still reconciling and retrying this query will not finish it" << detail << ": "
        << remedy << "\n";
  }
}

}  // namespace

Result<int> run_command(const std::filesystem::path& root, const DbPath& db, const std::optional<std::string>& log,
                        const std::optional<std::string>& tool, const std::optional<std::string>& args, bool list,
                        Streams io, std::istream& in) {
  const std::string log_filter = log_filter_env(log);
  if (list) {
    VOSSIK_TRY_ASSIGN(std::vector<std::string> names, list_tools(root, db.path, log_filter, io.err));
    for (const std::string& name : names) io.out << name << "\n";
    return 0;
  }
  if (!tool) {
    io.err << "error: name a tool, or pass --list\n";
    return kUsageStatus;
  }

  std::string text = args.value_or("{}");
  if (args && *args == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("the read failed").context("reading arguments from stdin");
  }
  core::JsonReadResult parsed = core::read_json(text);
  if (!parsed.ok()) {
    io.err << "error: arguments are not valid JSON: " << parsed.error().to_string() << "\n";
    return kUsageStatus;
  }
  const Json& arguments = parsed.value();
  if (!arguments.is_object()) {
    const char* got = arguments.is_null() ? "null" : arguments.is_array() ? "an array" : "a scalar";
    io.err << "error: arguments must be a JSON OBJECT, e.g. '{\"query\":\"foo\"}' \u2014 got " << got << "\n";
    return kUsageStatus;
  }

  Result<QueryOutcome> outcome = run(root, db.path, *tool, arguments, log_filter, io.err);
  if (!outcome.ok()) {
    io.err << "error: " << outcome.error().one_line() << "\n";
    return kUsageStatus;
  }
  if (const auto* answered = std::get_if<Answered>(&*outcome)) {
    io.out << core::to_json_text(answered->doc) << "\n";
    return 0;
  }
  if (const auto* refused = std::get_if<Refused>(&*outcome)) {
    io.out << core::to_json_text(refused->doc) << "\n";
    io.out.flush();
    print_refusal_lines(*tool, refused->doc, io.err);
    return kRefusedStatus;
  }
  io.out << core::to_json_text(std::get<RpcError>(*outcome).error) << "\n";
  io.out.flush();
  io.err << "error: this build serves no tool named `" << *tool << "` (run `vossik query --list`)\n";
  return kUsageStatus;
}

}  // namespace vossik::cli::query
