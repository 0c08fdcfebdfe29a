// The process's data-parallel pool (oneTBB), configured once: its threads get
// the stack the extractors need.
#pragma once

#include <functional>

namespace vossik::indexer::pipeline {

// Sets the pool's thread stack size before the first parallel loop.
void ensure_pool_configured();

// Runs `body` (which starts parallel loops) on a thread with the extractors'
// stack size and waits; an exception of `body` is rethrown here.
void run_on_pool(const std::function<void()>& body);

}  // namespace vossik::indexer::pipeline
