// The data-parallel pool of the process is oneTBB's. Extractors recurse deep,
// so pool threads get the stack the extractors ask for, and the loops are
// started from a thread of that size too (the starting thread joins the work).
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/parallel_invoke.h>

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
          tbb::parallel_for_each(parse_jobs.begin(), parse_jobs.end(), [&](const ParseJob& job) {
            if (sender.receiver_gone()) return;
            UpdateSender tx = sender;
            parse_task(job, snapshot, tx);
          });
        });
  });
}

}  // namespace vossik::indexer::pipeline
