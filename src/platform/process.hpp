#pragma once
// Short-lived child processes: run one prepared command to its end or to a time limit, with
// both output pipes drained by reader threads, and the whole process group ended at the limit.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pv {

inline constexpr int POLL_INTERVAL_MS = 50;

struct ProcessCommand {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args;   // argv[1..]
  std::string cwd;                 // empty: the current working folder
  // Variables to set (NAME, value) and to remove (value nullopt) on top of the
  // program's own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessOutcome {
  std::string stdout_text;  // decoded lossily as UTF-8
  std::string stderr_text;
  std::optional<int> exit_code;  // absent after a kill at the time limit
  bool timed_out = false;
};

// Gives the outcome, or the system error text of starting the child or of querying it.
Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd,
                                        std::chrono::nanoseconds limit);

}  // namespace pv
