#pragma once
// Short-lived child processes: run one prepared command to its end or to a time limit, with
// both output pipes drained by reader threads, and at the limit the whole tree ended: the
// process group, and every process that carries the run's mark in its environment (also one
// that started a group or session of its own), or, for a command run by a keeper (sandbox.hpp),
// every process of the keeper's PID namespace.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pv {

inline constexpr int POLL_INTERVAL_MS = 50;

struct ProcessCommand {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // argv[1..]
  std::string cwd;                // empty: the current working folder
  // Variables to set (NAME, value) and to remove (value nullopt) on top of the
  // program's own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessOutcome {
  std::string stdout_text;  // decoded lossily as UTF-8
  std::string stderr_text;
  std::optional<int> exit_code;  // absent after a kill at the time limit
  bool timed_out = false;
  // Bytes left out of the middle of each stream (RunOptions::keep_bytes).
  std::uint64_t stdout_dropped = 0;
  std::uint64_t stderr_dropped = 0;
};

// Every child of run_with_timeout gets this variable, with a value of its own run, in its
// environment; at the limit every process that still carries it is ended.
inline constexpr std::string_view RUN_MARK_VARIABLE = "PIVORA_RUN";

// Gives the outcome, or the system error text of starting the child or of querying it.
Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd, std::chrono::nanoseconds limit);

// Once the child has ended, its output is read for at most this long: a background process
// that keeps the pipes open does not hold the call (its pipes are then drained elsewhere).
inline constexpr int OUTPUT_LINGER_MS = 1000;

struct RunOptions {
  bool new_session = false;  // the child starts a session of its own
  // At the limit the child is left running (and reaped later) instead of being ended with its
  // process group; the outcome then has no exit code and timed_out false.
  bool leave_running_at_limit = false;
  // Of each stream at most this many bytes from its start and as many from its end are kept.
  std::size_t keep_bytes = std::numeric_limits<std::size_t>::max();
  // Descriptors the child keeps, as 3, 4, ... (SpawnOptions::pass_fds).
  std::vector<int> pass_fds;
  // A command run by a keeper: the child reports the command's exit code as a decimal line on
  // exit_report_fd (ours, the read end) and ends every process of the command when a byte
  // arrives on end_request_fd or when its last writer closes (ours, the write end). The run
  // ends with the report; what the command left running is then left to the keeper, which
  // keeps a copy of end_request_fd until it ends. Such a run carries no environment mark.
  int exit_report_fd = -1;
  int end_request_fd = -1;
};

Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd, std::chrono::nanoseconds limit,
                                        const RunOptions& options);

}  // namespace pv

namespace pv {

// Sends SIGKILL to every process, other than this one, whose environment holds entry.
void kill_marked_processes(std::string_view entry);

}  // namespace pv
