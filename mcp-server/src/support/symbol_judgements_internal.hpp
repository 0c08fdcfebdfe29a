// Small judgements about symbols that several tools make alike: the kind's
// category, seed bookkeeping, qualified-name segments and the suggestion
// filter (the ones that need no symbol rows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vossik::mcp_server {

// Orderings compare by this number: callables first, containers last.
enum class KindCategory : std::uint8_t { callable = 0, type = 1, other = 2, container = 3 };
KindCategory kind_category(std::string_view kind);

using SeedOrigins = std::unordered_map<std::int64_t, std::uint8_t>;
// Appends the id (repeats allowed) and keeps its lowest rank.
void add_seed(std::vector<std::int64_t>& seeds, SeedOrigins& origins, std::int64_t id, std::uint8_t rank);

void sort_ids(std::vector<std::int64_t>& ids);
// Removes each element equal to the one before it.
void dedup_ids(std::vector<std::int64_t>& ids);

// "app.models.User", "App\Models\User", "Foo::bar", "Foo#bar" -> segments.
std::vector<std::string_view> qualified_name_segments(std::string_view text);

// The names without those equal to the trimmed query, ignoring ASCII case.
std::vector<std::string> drop_names_equal_ci(std::vector<std::string> names, std::string_view query);

}  // namespace vossik::mcp_server
