// Placeholder until the rust walker lands; this file goes away with it.
#include "vossik/plugins/extract.hpp"

namespace vossik::plugins {

void rust_visit_node(ExtractContext&, const NodePath&, std::optional<std::size_t>, unsigned) {}

}  // namespace vossik::plugins
