/*
 * Turns the process arguments into one of three jobs, printing the ABI report, precompiling a
 * module or serving, and returns that job's status. Arguments that do not parse put the usage line
 * on standard error instead.
 */
#include "vossik/plugin_host/program.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>

#include "vossik/plugin_host/command_line.hpp"
#include "vossik/plugin_host/exit_status.hpp"
#include "vossik/plugin_host/precompile.hpp"
#include "vossik/plugin_host/serve.hpp"

namespace vossik::plugin_host {
namespace {

void write_out(int fd, std::string_view text) {
  // write may take only part of the text, so each pass drops what was taken and tries the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_program(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto command = parse_command_line(args);
  if (!command) {
    write_out(STDERR_FILENO, std::string(USAGE_LINE) + "\n");
    return EXIT_USAGE;
  }
  if (std::holds_alternative<AbiReportCommand>(*command)) {
    write_out(STDOUT_FILENO, abi_report_text());
    return EXIT_OK;
  }
  if (const auto* precompile = std::get_if<PrecompileCommand>(&*command))
    return precompile_file(precompile->module_in, precompile->module_out);
  return serve(std::get<ServeCommand>(*command));
}

}  // namespace vossik::plugin_host
