// Every git process the MCP server starts goes through the daemon library's
// hardened runner (`vossik/daemon/git_runner.hpp`): the names it uses here.
#pragma once

#include "git/git_error_internal.hpp"
#include "vossik/daemon/git_runner.hpp"

namespace vossik::mcp_server {

using daemon::filter_driver_overrides;
using daemon::git_cat_blob;
using daemon::git_deadline;
using daemon::git_environment;
using daemon::git_fixed_prefix;
using daemon::git_pipe_ready;
using daemon::git_spawn_options;
using daemon::git_time_limit;
using daemon::git_time_limit_text;
using daemon::GitConfigEntry;
using daemon::GitConfigOverrides;
using daemon::GitDeadline;
using daemon::GitOutput;
using daemon::parse_repository_filter_drivers;
using daemon::reap_git_by;
using daemon::remembered_git_stop;
using daemon::repository_filter_overrides;
using daemon::run_git;
using daemon::run_git_in_environment;
using daemon::run_git_with_overrides;
using daemon::run_git_without_filters;
using daemon::stop_and_reap_git;

}  // namespace vossik::mcp_server
