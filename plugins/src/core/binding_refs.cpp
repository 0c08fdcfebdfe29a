#include "vossik/plugins/binding_refs.hpp"

namespace vossik::plugins {

// One implementation: the context's own appender already follows these rules.
void push_binding_ref(ExtractContext& ctx, TSNode node, std::optional<std::string_view> qualifier) {
  ctx.push_binding_ref(node, qualifier);
}

}  // namespace vossik::plugins
