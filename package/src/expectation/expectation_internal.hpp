// The map reader of an expectation file's root table.
#pragma once

#include "vossik/package/expectation.hpp"
#include "vossik/package/toml_record.hpp"

namespace vossik::package {

ReadResult<Expectation> read_expectation_table(const toml::table& root);

}  // namespace vossik::package
