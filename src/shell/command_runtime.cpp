#include "shell/command_runtime.hpp"

#include <utility>

#include "base/heap.hpp"

namespace pv {

CommandRuntime::CommandRuntime(std::string name, std::size_t max_workers)
    : pool_(std::move(name), max_workers) {}

// Never destroyed: detached workers may still be waiting on the pool at exit.
CommandRuntime& CommandRuntime::tasks() {
  static CommandRuntime* runtime = new CommandRuntime("cmd-task", MAX_WORKERS);
  return *runtime;
}

CommandRuntime& CommandRuntime::pool() {
  static CommandRuntime* runtime = new CommandRuntime("cmd-pool", MAX_WORKERS);
  return *runtime;
}

CommandRuntime& CommandRuntime::confirms() {
  static CommandRuntime* runtime = new CommandRuntime("cmd-confirm", MAX_CONFIRM_WORKERS);
  return *runtime;
}

Result<std::uint64_t> CommandRuntime::post(std::function<void(std::uint64_t)> job) {
  const std::uint64_t number = next_job_++;
  Status posted = pool_.post([number, job = std::move(job)] {
    job(number);
    // What a command read and answered (a session of many MB, a search over every file) has
    // been freed by now, in the heap of whichever worker ran it.
    release_free_heap();
  });
  if (!posted) return std::move(posted).take_error();
  return number;
}

}  // namespace pv
