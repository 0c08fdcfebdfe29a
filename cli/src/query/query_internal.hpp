// `vossik query`: one MCP tool asked from a shell through a spawned
// `vossik-mcp --one-shot`, spoken to over its standard input and output.
// One query is one short-lived server: spawned, handshaken, asked one
// question, ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch_internal.hpp"
#include "vossik/platform/channel.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/process.hpp"
#include "vossik/platform/thread.hpp"
#include "vossik/platform/unique_fd.hpp"

namespace vossik::cli::query {

using Json = nlohmann::ordered_json;

// The filter handed to the server: `--log`, else `VOSSIK_LOG` when set and
// valid UTF-8, else "warn" (the server logs onto the user's terminal).
std::string log_filter_env(const std::optional<std::string>& cli_log);
std::string log_filter_env(const std::optional<std::string>& cli_log, const char* env_value);

// One spawned server. Dropping it ends the child: its standard input is
// closed (a one-shot server then ends by itself), it gets up to 2 s, then
// SIGKILL; it is always reaped.
class ServerLink {
 public:
  ServerLink(platform::Child child, platform::UniqueFd stdin_fd, platform::Receiver<std::string> lines,
             platform::Thread reader);
  ServerLink(ServerLink&& other) noexcept;
  ServerLink& operator=(ServerLink&&) = delete;
  ~ServerLink();

  Status write_line(std::string_view line);
  platform::Receiver<std::string>& lines() { return lines_; }
  std::uint64_t take_id() { return next_id_++; }
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
  platform::UniqueFd stdin_;
  platform::Receiver<std::string> lines_;
  platform::Thread reader_;
  std::uint64_t next_id_ = 1;
  bool owns_child_ = true;  // false once moved from
};

// Where warnings go (standard error in the program).
struct Warnings {
  std::ostream& err;
};

// Starts `vossik-mcp` (beside this executable, else on PATH with a warning)
// with `--root --db --log --one-shot`, plus `--no-daemon` when our own live
// daemon does not serve the root (a stale registration is named on `err`),
// and a reader of its standard output. A `.vossik/` that is not ours is
// refused before anything starts.
Result<ServerLink> spawn_index_server(const std::filesystem::path& root, const std::filesystem::path& db,
                                      const std::string& log_filter, std::ostream& err);

// The body of the reader thread: one message per line of `fd` (its "\n" or
// "\r\n" removed) until end of file, a read error, a line that is not UTF-8
// or a receiver that is gone.
void read_server_lines(platform::UniqueFd fd, platform::Sender<std::string> lines);

// Sends one request and returns the whole response whose `id` matches.
Result<Json> mcp_request(ServerLink& link, std::string_view method, const Json& params);
// The handshake: `initialize`, then `notifications/initialized`.
Status mcp_initialize(ServerLink& link);

// The names of the tools the server lists, in its order.
Result<std::vector<std::string>> list_tools(const std::filesystem::path& root, const std::filesystem::path& db,
                                            const std::string& log_filter, std::ostream& err);

struct Answered {
  Json doc;
};
struct Refused {
  Json doc;
};
struct RpcError {
  Json error;
};
using QueryOutcome = std::variant<Answered, Refused, RpcError>;

Result<QueryOutcome> run(const std::filesystem::path& root, const std::filesystem::path& db, const std::string& tool,
                         const Json& arguments, const std::string& log_filter, std::ostream& err);

// The warning when `build` (of the daemon or the answering server) is not
// this program's; none when it is.
std::optional<std::string> build_mismatch_warning(std::string_view label, const std::optional<std::string>& build,
                                                  std::optional<std::uint32_t> pid);

// Folds the text item that `content_in` ("content[N]") points at into the
// reply document as `content`.
Status resolve_content_in(Json& doc, const Json& content);
// A non-empty `batches` of which every entry is an object carrying `error`.
bool all_batches_refused(const Json& doc);

// The `vossik query` front: the exit status (0 answered, 1 refused, 2 usage
// or transport failure), or an error for `main`.
Result<int> run_command(const std::filesystem::path& root, const DbPath& db, const std::optional<std::string>& log,
                        const std::optional<std::string>& tool, const std::optional<std::string>& args, bool list,
                        Streams io, std::istream& in);

}  // namespace vossik::cli::query
