// Work spread over a few threads, for the reader and the analyses of large
// profiles. Callers split their work into parts of their own and merge the parts'
// results in part order, so results never depend on how many threads ran them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace mox_base {

// Threads worth starting for one large piece of work: one per core, at most two.
unsigned default_workers();

// Splits `weights` into at most `parts` consecutive runs of about equal total
// weight. Returns the runs' boundaries: run r is [bounds[r], bounds[r + 1]). Runs
// that would be empty are left out; no weights give no runs.
std::vector<std::size_t> split_by_weight(std::span<const std::uint64_t> weights, std::size_t parts);

// Runs task(0) to task(count − 1) and returns when all have ended: task 0 on the
// calling thread, every other on a thread of its own, or on the calling thread
// after task 0 when no thread can be started for it. If tasks throw, the exception
// of the lowest task index is rethrown once all have ended.
template <typename Task>
void run_in_parallel(std::size_t count, Task&& task) {
  std::vector<std::exception_ptr> failures(count);
  const auto run = [&](std::size_t index) noexcept {
    try {
      task(index);
    } catch (...) {
      failures[index] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    std::vector<std::size_t> unstarted;
    if (count > 1) threads.reserve(count - 1);
    for (std::size_t index = 1; index < count; ++index) {
      try {
        threads.emplace_back(run, index);
      } catch (const std::system_error&) {
        unstarted.push_back(index);
      }
    }
    if (count > 0) run(0);
    for (const std::size_t index : unstarted) run(index);
  }  // joins the threads
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace mox_base
