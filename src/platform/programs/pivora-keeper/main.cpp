// pivora-keeper STATUS_FD END_FD PROGRAM [ARGS...]: the first process of a shell command's
// sandbox (PID 1 of its own PID namespace). It runs PROGRAM, writes its exit code (the exit
// status, or 128 + the signal) as a decimal line to STATUS_FD when it ends and closes that
// descriptor, then keeps reaping what the command left running, and exits once nothing is left.
// When END_FD turns readable or reaches its end (the program asks, or has gone), it kills every
// process of the namespace, waits until all are gone, and exits: however a process detached,
// it cannot leave the namespace.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int parse_fd(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && v >= 0 && v < 65536 ? static_cast<int>(v) : -1;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void write_status(int& fd, int code) {
  if (fd < 0) return;
  const std::string line = std::to_string(code) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  fd = -1;
}

[[noreturn]] void end_everything() {
  // kill(-1) reaches every process of the namespace but this one; a process forked during a
  // pass is caught by the next.
  for (;;) {
    ::kill(-1, SIGKILL);
    const pid_t r = ::waitpid(-1, nullptr, 0);
    if (r < 0 && errno == ECHILD) break;
  }
  ::_exit(137);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: pivora-keeper STATUS_FD END_FD PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  int status_fd = parse_fd(argv[1]);
  const int end_fd = parse_fd(argv[2]);
  if (status_fd < 0 || end_fd < 0) {
    std::fputs("pivora-keeper: bad descriptor\n", stderr);
    return 2;
  }
  // No process of the command may trace or read this one.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(end_fd, F_SETFD, FD_CLOEXEC);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  const int sig_fd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  const pid_t shell = ::fork();
  if (shell < 0) {
    std::perror("pivora-keeper: fork");
    return 126;
  }
  if (shell == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "pivora-keeper: %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }

  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r == shell) write_status(status_fd, exit_code_of(status));
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) ::_exit(0);  // the shell and all it left have ended
      break;
    }
    pollfd fds[2] = {{end_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    // Without a signalfd the children are looked at every 50 ms.
    const int n = ::poll(fds, sig_fd >= 0 ? 2 : 1, sig_fd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) end_everything();
    if (n > 0 && fds[0].revents != 0) end_everything();
    if (n > 0 && sig_fd >= 0 && fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(sig_fd, &info, sizeof info) > 0) {
      }
    }
  }
}
