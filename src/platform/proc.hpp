#pragma once
// Processes by id: pidfds (a descriptor that pins a process, so a reused id is never mistaken
// for it) and what /proc tells of a process. Where the kernel offers no pidfd, the calls fall
// back to the process id.

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace pv {

// A pidfd of pid (close-on-exec is the kernel's default), or -1 where there is none.
int open_pidfd(pid_t pid);

// Sends sig through the pidfd when there is one and the kernel takes it, else to pid. An id
// below 1 (which kill(2) reads as a group or as every process) is never signalled.
void signal_process(pid_t pid, int pidfd, int sig);

// Sends sig to the process group group; never to group 0 or 1, nor to every process.
void signal_group(pid_t group, int sig);

// Whether the process of pidfd still exists; true without a pidfd (nothing to ask).
bool pidfd_process_alive(int pidfd);

// Waits at most ms milliseconds for the process of pidfd to end; a signal ends the wait early.
void wait_pidfd(int pidfd, int ms);

// Whether a child of ours has ended, without reaping it (through its pidfd when it has one,
// -1 otherwise). A query that fails counts as ended.
bool child_has_ended(pid_t pid, int pidfd);

// Blocks until a child of ours has ended, without reaping it. A signal may end the wait early.
void wait_child_end(pid_t pid, int pidfd);

// The ids of the processes in /proc (none when it cannot be read).
std::vector<pid_t> process_ids();

// The process group of a process as the kernel gives it (getpgid), or as /proc/<pid>/stat
// shows it; nullopt for a process that is gone. process_group(0) is this process's own.
std::optional<pid_t> process_group(pid_t pid);
std::optional<pid_t> process_group_from_proc(pid_t pid);

// Whether the environment of process pid holds entry ("NAME=value") exactly; false when it
// cannot be read.
bool environment_holds(pid_t pid, std::string_view entry);

}  // namespace pv
