// Texts compiled in from files of this directory tree (see
// cmake/EmbedText.cmake and core/CMakeLists.txt).
#pragma once

#include <string_view>

namespace vossik::embedded {

std::string_view skill_document();

}  // namespace vossik::embedded
