// A benchmark's look at the pass between its stages (the benchmark hooks set
// it; nothing else does).
#pragma once

#include <functional>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

std::function<db::IndexStatus(db::Connection&, std::string_view)>& stage_observer();

}  // namespace vossik::indexer::resolve
