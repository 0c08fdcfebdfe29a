// The documentation topics' Markdown, compiled in from `<slug>.md` beside
// this header (see core/CMakeLists.txt).
#pragma once

#include <string_view>

namespace vossik::embedded {

std::string_view doc_ref_kinds();
std::string_view doc_resolver_degradation();
std::string_view doc_cursors();
std::string_view doc_reason_codes();
std::string_view doc_extraction_codes();
std::string_view doc_code_inventories();
std::string_view doc_refusal_codes();
std::string_view doc_runtime_codes();
std::string_view doc_answer_provenance();
std::string_view doc_activation_offers();
std::string_view doc_envelope();

}  // namespace vossik::embedded
