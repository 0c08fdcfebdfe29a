// Placeholder until the csharp walker lands; this file goes away with it.
#include "vossik/plugins/extract.hpp"

namespace vossik::plugins {

void csharp_visit_node(ExtractContext&, const NodePath&, std::optional<std::size_t>, unsigned) {}

}  // namespace vossik::plugins
