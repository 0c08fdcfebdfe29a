// Placeholder until the php walker lands; this file goes away with it.
#include "vossik/plugins/extract.hpp"

namespace vossik::plugins {

void php_visit_node(ExtractContext&, const NodePath&, std::optional<std::size_t>, unsigned) {}

}  // namespace vossik::plugins

namespace vossik::plugins {

Visibility php_member_visibility(std::string_view, TSNode) { return Visibility::Exported; }

}  // namespace vossik::plugins
