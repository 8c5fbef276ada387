#pragma once
// The pool that runs blocking work (file and process tools, MCP listing and calls) off the
// agent task's thread. A worker is started when none is idle (up to a cap, beyond which jobs
// queue) and ends after a while without work. An exception that escapes a job never reaches
// the worker's caller as an exception: run_blocking gives its description as the error text.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace pv {

class BlockingPool {
 public:
  static constexpr std::size_t MAX_WORKERS = 64;  // of the shared pool
  static constexpr std::chrono::seconds IDLE_EXIT{10};

  // The process-wide pool (never destroyed, so detached workers never outlive it).
  static BlockingPool& shared();

  // A pool of its own whose workers carry name (at most 15 bytes are kept). It must live as long
  // as the process: detached workers may still wait on it at exit.
  BlockingPool(std::string name, std::size_t max_workers);

  // Queues the job. Fails only when no worker exists and none can be started.
  Status post(std::function<void()> job);

  struct State;

 private:
  State* state_;
};

// The description of an exception caught in a job.
std::string exception_text(std::exception_ptr e);

// Runs fn on the shared pool and waits for it. Gives its value, or the description of an
// exception it threw (or of the failure to start a worker).
template <class Fn>
auto run_blocking(Fn&& fn) -> Result<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> answer = done->get_future();
  Status posted = BlockingPool::shared().post([done, job = std::forward<Fn>(fn)]() mutable {
    try {
      done->set_value(job());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) return std::move(posted).take_error();
  try {
    return answer.get();
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }
}

}  // namespace pv
