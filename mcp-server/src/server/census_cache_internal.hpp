// The evidence census's last `partial_sources` answer per project, kept with
// the index revision it was read at: a call that read that same revision is
// answered from here, without asking the project's index again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vossik/daemon/client.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::mcp_server {

struct CensusCache {
  struct Entry {
    std::string key;  // the read-evidence key of the project's index
    daemon::ContentRevision revision;
    std::optional<daemon::PartialSources> answer;
  };
  std::mutex mu;
  std::map<std::string, Entry> entries;  // by project name
};

}  // namespace vossik::mcp_server
