#pragma once
// The worker pools of the page's commands. A command that waits on the network or on a lock
// runs on the task runtime; one that waits on a child process (opening a target, testing an MCP
// server, cloning a skill repository) runs on the command pool, apart from the agent's blocking
// pool, so that neither can hold the other up. A confirmation has a lane of its own: its body
// only takes a lock for a moment, and it must reach the waiting task however many slow commands
// fill the task runtime. Each pool starts a worker when none is idle (up
// to a cap, beyond which jobs queue) and lets a worker go after a while without work.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/blocking_pool.hpp"

namespace pv {

class CommandRuntime {
 public:
  static constexpr std::size_t MAX_WORKERS = 32;
  static constexpr std::size_t MAX_CONFIRM_WORKERS = 4;

  // The runtime of the task commands and the pool of the commands that wait on a child
  // process; both live as long as the process.
  static CommandRuntime& tasks();
  static CommandRuntime& pool();
  // The lane of the confirmations, which no other command uses.
  static CommandRuntime& confirms();

  // Queues the job; gives the job's number (from 1, per pool). Fails only when no worker exists
  // and none can be started. The job must not throw. After each job the free heap goes back to
  // the system.
  Result<std::uint64_t> post(std::function<void(std::uint64_t job)> job);

 private:
  CommandRuntime(std::string name, std::size_t max_workers);
  BlockingPool pool_;
  std::atomic<std::uint64_t> next_job_{1};
};

}  // namespace pv
