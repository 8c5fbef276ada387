/*
 * Wraps Linux process calls, reaching the pidfd system calls through syscall(2) where the headers
 * define them and falling back to kill(2), waitid(2) and /proc otherwise. Calls given both a pid
 * and a pidfd use the pidfd when it is not -1, and signal_process also falls back to the pid when
 * the pidfd send fails. The waits never reap: WNOWAIT leaves the child's status for a later wait.
 */
#include "platform/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/fs.hpp"

namespace pv {
namespace {

// A pidfd turns readable once its process has ended, so the result is 1 for ended, 0 at timeout
// and -1 on error.
int poll_pidfd(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}

int send_through_pidfd(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void signal_process(pid_t pid, int pidfd, int sig) {
  // A failed pidfd send, such as ENOSYS without the system call, goes on to kill(2) with the pid.
  if (pidfd >= 0 && send_through_pidfd(pidfd, sig) == 0) return;
  if (pid > 0) ::kill(pid, sig);
}

void signal_group(pid_t group, int sig) {
  // Negating 0 gives 0, which kill reads as our own group, and -1 means every process, so only
  // groups above 1 are signalled.
  if (group > 1) ::kill(-group, sig);
}

bool pidfd_process_alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
  // Signal 0 delivers nothing: the call succeeds only while the process exists.
  return pidfd < 0 || send_through_pidfd(pidfd, 0) == 0;
#else
  (void)pidfd;
  return true;
#endif
}

void wait_pidfd(int pidfd, int ms) {
  poll_pidfd(pidfd, ms);
}

bool child_has_ended(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    for (;;) {
      const int r = poll_pidfd(pidfd, 0);
      // Only EINTR retries; any other poll error counts as ended.
      if (r >= 0) return r > 0;
      if (errno != EINTR) return true;
    }
  }
  siginfo_t info{};
  // WNOHANG with nothing ended leaves si_pid at 0, which is why info starts zeroed.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void wait_child_end(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    // Only EINTR retries; any other error returns at once.
    while (poll_pidfd(pidfd, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    // Only names that are wholly decimal count, so entries such as "self" are skipped.
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && p == name.data() + name.size()) ids.push_back(pid);
  }
  ::closedir(proc);
  return ids;
}

std::optional<pid_t> process_group(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group < 0) return std::nullopt;
  return group;
}

std::optional<pid_t> process_group_from_proc(pid_t pid) {
  Result<std::string> stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The fifth field, after the name in brackets (which may hold anything, brackets too).
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  int group = 0;
  // State, parent, group.
  if (std::sscanf(stat->c_str() + close + 1, " %*c %*d %d", &group) != 1) return std::nullopt;
  return static_cast<pid_t>(group);
}

bool environment_holds(pid_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      env.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // Entries are NUL-separated and must match whole, so "A=1" does not match "A=10".
  std::size_t start = 0;
  while (start < env.size()) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace pv
