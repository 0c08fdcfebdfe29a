// Which resource a `resources/read` URI names. Recognition is byte for byte
// and case-sensitive: nothing is decoded, trimmed or normalised, and a query
// or fragment is simply part of the text (so "vossik://stats?x=1" names
// nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vossik::mcp_server {

struct OverviewResource {};
struct StatsResource {};
struct TelemetryResource {};
struct RegistryResource {};
struct SymbolResource {
  std::int64_t id = 0;
};
struct FileResource {
  std::string path;  // as written in the URI
};
struct DocsResource {
  std::string topic;
};
struct SkillResource {
  std::string namespace_name;
  std::string file_name;
};

using ResourceUri = std::variant<OverviewResource, StatsResource, TelemetryResource, RegistryResource,
                                 SymbolResource, FileResource, DocsResource, SkillResource>;

// None for a URI the reader does not serve.
std::optional<ResourceUri> recognise_resource_uri(std::string_view uri);

}  // namespace vossik::mcp_server
