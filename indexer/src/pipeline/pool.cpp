// The data-parallel pool of the process is oneTBB's. Extractors recurse deep,
// so pool threads get the stack the extractors ask for, and the loops are
// started from a thread of that size too (the starting thread joins the work).
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "pipeline/pool_internal.hpp"
#include "pipeline/tasks_internal.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::indexer::pipeline {

void ensure_pool_configured() {
  // Never destroyed: it must outlive every pool thread.
  static tbb::global_control* stack =
      new tbb::global_control(tbb::global_control::thread_stack_size, plugins::kParseThreadStackBytes);
  (void)stack;
}

void run_on_pool(const std::function<void()>& body) {
  ensure_pool_configured();
  std::exception_ptr failure;
  platform::ThreadOptions opts;
  opts.stack_size = plugins::kParseThreadStackBytes;
  auto t = platform::Thread::spawn(
      "vossik-pool-run",
      [&] {
        try {
          body();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      opts);
  if (!t.ok()) {
    body();  // no thread to be had: run here rather than not at all
    return;
  }
  (void)t->join();
  if (failure) std::rethrow_exception(failure);
}

// A writer that stopped (an interrupt, a failed commit) closes its end; the
// jobs not yet begun are not parsed for nothing. Before, a SIGTERM 45 s into a
// cold index of the mixed corpus on 2 cores was followed by 50 s of parsing
// whose results had nowhere to go.
void run_tasks_parallel(const std::vector<TextOnlyJob>& text_jobs, const std::vector<ParseJob>& parse_jobs,
                        const FileSnapshot& snapshot, const UpdateSender& sender) {
  run_on_pool([&] {
    tbb::parallel_invoke(
        [&] {
          tbb::parallel_for_each(text_jobs.begin(), text_jobs.end(), [&](const TextOnlyJob& job) {
            if (sender.receiver_gone()) return;
            UpdateSender tx = sender;
            text_only_task(job, snapshot, tx);
          });
        },
        [&] {
          // Handed out one at a time in the walk's order, so that the rows
          // reach the writer about in the order of their ids (a first index
          // numbers its files in the walk's order). Split in ranges, one per
          // worker, the copies of a tree are parsed side by side and each
          // batch writes rows of files far apart in every index by file: the
          // first index of four copies of the mixed corpus takes 272 s to
          // write that way, against 233 s handed out in order.
          std::atomic<std::size_t> next{0};
          const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
          tbb::parallel_for(0, workers, [&](int) {
            for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < parse_jobs.size();
                 i = next.fetch_add(1, std::memory_order_relaxed)) {
              if (sender.receiver_gone()) return;
              UpdateSender tx = sender;
              parse_task(parse_jobs[i], snapshot, tx);
            }
          });
        });
  });
}

}  // namespace vossik::indexer::pipeline
