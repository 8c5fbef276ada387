#pragma once
// Starting child processes: the one place where the program makes a child. A child starts in a
// process group of its own (or a session of its own), with the standard streams asked for,
// every other descriptor closed, default signal handling and an empty signal mask, the
// environment changes of its ProcessCommand applied, and its program looked up in the PATH of
// that environment. A failed working-folder change or exec comes back as the system error of
// the start. Short-lived children go through run_with_timeout (process.hpp); long-lived ones
// (servers) use these pieces directly.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pv {

// Ignores SIGPIPE process-wide, so a write to a pipe whose reader has gone gives EPIPE instead
// of ending the program. Idempotent; the program calls it at start, spawn_child calls it too.
void ignore_sigpipe();

enum class StdStream { Null, Pipe, Inherit };

struct SpawnOptions {
  StdStream in = StdStream::Null;
  StdStream out = StdStream::Pipe;
  StdStream err = StdStream::Pipe;
  bool new_session = false;  // setsid() instead of a new process group
  // Descriptors the child keeps: the i-th one becomes descriptor 3 + i in the child.
  std::vector<int> pass_fds;
};

// A started child. The descriptors belong to the object and are closed with it; the process
// does not: its owner reaps it (try_wait / wait_child) or hands it to release_to_reaper.
struct ChildProcess {
  pid_t pid = -1;  // also its process group id
  int pidfd = -1;  // -1 where the kernel offers no pidfd
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<int> exit_code;  // set once the child has been reaped

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  void close_stdin();
};

Result<ChildProcess> spawn_child(const ProcessCommand& cmd, const SpawnOptions& options = {});

// The exit code of a wait status: the exit status, or 128 + the signal that ended it.
int exit_code_of_status(int status);

// Without blocking: nullopt while the child runs, its exit code once it has ended (it is then
// reaped), or the system error of the query.
Result<std::optional<int>> try_wait(ChildProcess& child);

// Blocks until the child has ended and reaps it.
Result<int> wait_child(ChildProcess& child);

// Sleeps for ms milliseconds or until the child ends, whichever comes first (without a pidfd
// it simply sleeps). Reaps nothing.
void wait_exit_event(const ChildProcess& child, int ms);

// Sends sig to the child's whole process group / to the child alone. Nothing happens for a
// child that has been reaped or never started.
void kill_process_group(const ChildProcess& child, int sig);
void kill_process(const ChildProcess& child, int sig);

// Gives the child up: its output pipes that are still open are read and discarded until their
// writers close them (so a process that outlives us is not killed by SIGPIPE), a chunk at a
// time with a rest between chunks, and the child is reaped when it ends. Nothing is waited for
// here. close_at_end (when not -1) is a descriptor of ours closed once the child is reaped.
void release_to_reaper(ChildProcess&& child, int close_at_end = -1);

// Reads and discards a pipe in the background until its end, then closes it; a writer that
// never stops waits on the full pipe between two reads.
void discard_pipe_in_background(int fd);

// The full path the program of cmd runs from: a name with a '/' as given, else the first
// executable regular file of that name in the PATH of the child's environment. Gives the
// system error text (ENOENT, EACCES) when there is none.
Result<std::string> find_program(const std::string& program, const std::string& cwd,
                                 const std::vector<std::string>& child_env);

// The environment a child of cmd gets: this program's environment with cmd.env applied.
std::vector<std::string> child_environment(const ProcessCommand& cmd);

}  // namespace pv
