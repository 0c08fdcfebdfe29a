#include "vossik/plugins/extract.hpp"

namespace vossik::plugins {

ExtractOutput python_extract(const TSTree*, std::string_view) { return {}; }

}  // namespace vossik::plugins
