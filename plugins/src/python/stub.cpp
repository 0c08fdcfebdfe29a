// Placeholder until the python extractor lands; this file goes away with it.
#include "vossik/plugins/extract.hpp"

namespace vossik::plugins {

ExtractOutput python_extract(const TSTree*, std::string_view) { return {}; }

}  // namespace vossik::plugins
