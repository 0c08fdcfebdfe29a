// The dispatcher of the `plugin` file and user commands: one command, then
// the closing stability line on success and on failure alike.
#include <cstdlib>
#include <iostream>

#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"

namespace vossik::cli::plugin {

// Picks the handler for the alternative held in `command.v`, lets it write to `out`, and hands its
// Status back unchanged after the closing line.
Status run_plugin_file_command(const PluginCommand& command, std::ostream& out) {
  using P = PluginCommand;
  // Captured by reference below, so a branch can switch the closing line off.
  bool closing_line = true;
  // The explicit `-> Status` matters: the last branch returns nothing and would otherwise deduce
  // void, while std::visit needs one return type for all alternatives.
  Status result = std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, P::Pack>) {
          return plugin_pack(x, out);
        } else if constexpr (std::is_same_v<T, P::Inspect>) {
          // With `json` true this becomes false, so no plain text follows the JSON on `out`.
          closing_line = !x.json;
          return plugin_inspect(x.package, x.json, out);
        } else if constexpr (std::is_same_v<T, P::Validate>) {
          return plugin_validate(x.package, out);
        } else if constexpr (std::is_same_v<T, P::Digest>) {
          return plugin_digest(x.package, out);
        } else if constexpr (std::is_same_v<T, P::Install>) {
          return plugin_install(x, out);
        } else if constexpr (std::is_same_v<T, P::Trust>) {
          return plugin_trust(x.command, out);
        } else if constexpr (std::is_same_v<T, P::Sign>) {
          return plugin_sign(x, out);
        } else if constexpr (std::is_same_v<T, P::Key>) {
          return plugin_key(x.command, out);
        } else if constexpr (std::is_same_v<T, P::Catalog>) {
          return plugin_catalog(x.source, out);
        } else {
          // The entry routes the project family elsewhere.
          std::cerr << "internal error: entered unreachable code: " << debug_text(command) << " needs a project root\n";
          // A new alternative without its own branch still compiles and ends here at run time.
          std::abort();
        }
      },
      command.v);
  // Reached for any returned Status, but skipped if a handler throws.
  if (closing_line) out << stability_line();
  return result;
}

}  // namespace vossik::cli::plugin
