// What `resources/list` and `resources/templates/list` announce: the same
// for every client and project state, never paged.
#pragma once

#include "server/session_internal.hpp"

namespace vossik::mcp_server {

// {"resources":[16 entries], "resultType":"complete"}
Json resources_list_result();
// {"resourceTemplates":[3 templates], "resultType":"complete"}
Json resource_templates_list_result();

}  // namespace vossik::mcp_server
