#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/thread_annotations.hpp"
#include "platform/proc.hpp"

extern char** environ;

namespace pv {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap_in_thread(pid_t pid, int close_at_end = -1) {
  try {
    std::thread([pid, close_at_end] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (close_at_end >= 0) ::close(close_at_end);
    }).detach();
  } catch (...) {
    // No thread: the child stays a zombie until the program ends, which harms nothing else.
  }
}

// One process-wide thread that drains pipes nobody reads any more and reaps children nobody
// waits for. It lives as long as the program. A pipe is read one chunk at a time with a rest
// between chunks: a process that keeps writing (a server's log) is never stopped by a full or
// closed pipe, and one that writes without end (`yes`) waits on the pipe instead of costing
// this program a core. Its lock guards the watched descriptors; the thread lets go of it while
// it waits for them.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main
    return *reaper;
  }

  void add_pipe(int fd) {
    if (!watch(fd, 0)) ::close(fd);
  }

  void add_child(pid_t pid, int pidfd, int close_at_end) {
    if (!watch(pidfd, pid, close_at_end)) {
      ::close(pidfd);
      reap_in_thread(pid, close_at_end);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t PIPE_CHUNK = 65536;
  static constexpr std::chrono::milliseconds PIPE_REST{250};

  Reaper() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      ::close(epfd_);
      epfd_ = -1;
    }
  }

  static std::uint32_t events_of(pid_t pid) { return pid == 0 ? EPOLLIN | EPOLLONESHOT : EPOLLIN; }

  bool watch(int fd, pid_t pid, int close_at_end = -1) PV_EXCLUDES(m_) {
    if (epfd_ < 0 || fd < 0) return false;
    if (pid == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    MutexLock lock(m_);
    epoll_event ev{};
    ev.events = events_of(pid);
    ev.data.fd = fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    watched_[fd] = pid;
    if (close_at_end >= 0) close_at_end_[fd] = close_at_end;
    return true;
  }

  void forget(int fd) PV_REQUIRES(m_) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
    std::erase_if(resting_, [fd](const auto& r) { return r.second == fd; });
    if (const auto it = close_at_end_.find(fd); it != close_at_end_.end()) {
      ::close(it->second);
      close_at_end_.erase(it);
    }
    ::close(fd);
  }

  // Re-arms the pipes whose rest is over; gives the wait until the next one, -1 for none.
  int wake_rested() PV_REQUIRES(m_) {
    const Clock::time_point now = Clock::now();
    int next = -1;
    for (auto it = resting_.begin(); it != resting_.end();) {
      if (it->first <= now) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.fd = it->second;
        ::epoll_ctl(epfd_, EPOLL_CTL_MOD, it->second, &ev);
        it = resting_.erase(it);
        continue;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(it->first - now).count();
      if (next < 0 || ms < next) next = static_cast<int>(ms);
      ++it;
    }
    return next;
  }

  void loop() PV_EXCLUDES(m_) {
    static char scratch[PIPE_CHUNK];
    epoll_event events[16];
    for (;;) {
      int timeout;
      {
        MutexLock lock(m_);
        timeout = wake_rested();
      }
      const int n = ::epoll_wait(epfd_, events, 16, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      MutexLock lock(m_);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        const auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        if (it->second == 0) {
          const ssize_t got = ::read(fd, scratch, sizeof scratch);
          if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) {
            resting_.emplace_back(Clock::now() + PIPE_REST, fd);
            continue;
          }
          forget(fd);
        } else {
          int status = 0;
          const pid_t r = ::waitpid(it->second, &status, WNOHANG);
          if (r == 0 || (r < 0 && errno == EINTR)) continue;
          forget(fd);
        }
      }
    }
  }

  int epfd_ = -1;  // set before the thread starts, never changed after
  Mutex m_;
  std::unordered_map<int, pid_t> watched_ PV_GUARDED_BY(m_);  // fd -> pid of a pidfd, 0 for a pipe
  // pidfd -> the descriptor closed with it
  std::unordered_map<int, int> close_at_end_ PV_GUARDED_BY(m_);
  // pipes read lately, until when
  std::vector<std::pair<Clock::time_point, int>> resting_ PV_GUARDED_BY(m_);
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid(o.pid),
      pidfd(o.pidfd),
      stdin_fd(o.stdin_fd),
      stdout_fd(o.stdout_fd),
      stderr_fd(o.stderr_fd),
      exit_code(o.exit_code) {
  o.pid = -1;
  o.pidfd = o.stdin_fd = o.stdout_fd = o.stderr_fd = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_fd(pidfd);
    close_fd(stdin_fd);
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    pid = o.pid;
    pidfd = o.pidfd;
    stdin_fd = o.stdin_fd;
    stdout_fd = o.stdout_fd;
    stderr_fd = o.stderr_fd;
    exit_code = o.exit_code;
    o.pid = -1;
    o.pidfd = o.stdin_fd = o.stdout_fd = o.stderr_fd = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(pidfd);
  close_fd(stdin_fd);
  close_fd(stdout_fd);
  close_fd(stderr_fd);
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd);
}

std::vector<std::string> child_environment(const ProcessCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : cmd.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

Result<std::string> find_program(const std::string& program, const std::string& cwd,
                                 const std::vector<std::string>& child_env) {
  if (program.empty()) return fail(error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path_list = "/bin:/usr/bin";  // what execvp assumes without PATH
  for (const std::string& entry : child_env)
    if (entry.starts_with("PATH=")) path_list = entry.substr(5);
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_list.find(':', start);
    const std::string_view dir = std::string_view(path_list).substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the working folder.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(program);
    // A relative entry is relative to the child's working folder, as exec sees it.
    std::string checked = candidate;
    if (candidate.front() != '/' && !cwd.empty())
      checked = std::string(cwd).append("/").append(candidate);
    if (is_executable_file(checked)) return candidate;
    if (::access(checked.c_str(), F_OK) == 0) err = EACCES;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fail(error_text(err));
}

namespace {

// NULL-terminated pointers into strings that outlive them, as exec takes them: *first (when
// given), then the list.
std::vector<char*> c_strings(const std::vector<std::string>& list,
                             const std::string* first = nullptr) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The pipes of a child's standard streams; the ends left open when it goes are closed.
struct StdPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  StdPipes() = default;
  StdPipes(const StdPipes&) = delete;
  StdPipes& operator=(const StdPipes&) = delete;
  ~StdPipes() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }

  // Pipes are close-on-exec in the parent; the dup2 onto 0/1/2 clears the flag in the child.
  Status open(const SpawnOptions& options) {
    if ((options.in == StdStream::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.out == StdStream::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.err == StdStream::Pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
      return fail(last_error_text());
    }
    return {};
  }

  // The ends that the child took over.
  void close_child_ends() {
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
  }
};

// Passed descriptors are first copied above their target numbers, so that no dup2 onto a
// target overwrites a source still to come.
Result<std::vector<int>> copy_passed_fds(const std::vector<int>& pass_fds, int first_free) {
  std::vector<int> passed;
  for (const int fd : pass_fds) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) {
      const std::string e = last_error_text();
      for (const int c : passed) ::close(c);
      return fail(e);
    }
    passed.push_back(copy);
  }
  return passed;
}

void add_stream_actions(posix_spawn_file_actions_t& fa, const SpawnOptions& options,
                        const StdPipes& pipes) {
  switch (options.in) {
    case StdStream::Pipe: posix_spawn_file_actions_adddup2(&fa, pipes.in[0], 0); break;
    case StdStream::Null: posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0); break;
    case StdStream::Inherit: break;
  }
  const int out_fds[2][2] = {{pipes.out[1], 1}, {pipes.err[1], 2}};
  const StdStream out_modes[2] = {options.out, options.err};
  for (int i = 0; i < 2; ++i) {
    switch (out_modes[i]) {
      case StdStream::Pipe:
        posix_spawn_file_actions_adddup2(&fa, out_fds[i][0], out_fds[i][1]);
        break;
      case StdStream::Null:
        posix_spawn_file_actions_addopen(&fa, out_fds[i][1], "/dev/null", O_WRONLY, 0);
        break;
      case StdStream::Inherit: break;
    }
  }
}

void set_spawn_attributes(posix_spawnattr_t& attr, const SpawnOptions& options) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child must not inherit our ignored SIGPIPE (a pipeline would then misbehave).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
}

}  // namespace

Result<ChildProcess> spawn_child(const ProcessCommand& cmd, const SpawnOptions& options) {
  ignore_sigpipe();
  const std::vector<std::string> env = child_environment(cmd);
  Result<std::string> path = find_program(cmd.program, cmd.cwd, env);
  if (!path) return std::move(path).take_error();

  std::vector<char*> argv = c_strings(cmd.args, &cmd.program);
  std::vector<char*> envp = c_strings(env);
  StdPipes pipes;
  if (Status s = pipes.open(options); !s) return std::move(s).take_error();
  const int first_free = 3 + static_cast<int>(options.pass_fds.size());
  Result<std::vector<int>> passed = copy_passed_fds(options.pass_fds, first_free);
  if (!passed) return std::move(passed).take_error();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  add_stream_actions(fa, options, pipes);
  for (std::size_t i = 0; i < passed->size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, (*passed)[i], 3 + static_cast<int>(i));
  // Whatever descriptors others opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_spawn_attributes(attr, options);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (const int c : *passed) ::close(c);
  pipes.close_child_ends();
  if (rc != 0) return fail(error_text(rc));

  ChildProcess child;
  child.pid = pid;
  child.pidfd = open_pidfd(pid);
  child.stdin_fd = std::exchange(pipes.in[1], -1);
  child.stdout_fd = std::exchange(pipes.out[0], -1);
  child.stderr_fd = std::exchange(pipes.err[0], -1);
  return child;
}

int exit_code_of_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

Result<std::optional<int>> try_wait(ChildProcess& child) {
  if (child.exit_code) return child.exit_code;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r == child.pid) {
      child.exit_code = exit_code_of_status(status);
      return child.exit_code;
    }
    if (errno == EINTR) continue;
    return fail(last_error_text());
  }
}

Result<int> wait_child(ChildProcess& child) {
  if (child.exit_code) return *child.exit_code;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, 0);
    if (r == child.pid) {
      child.exit_code = exit_code_of_status(status);
      return *child.exit_code;
    }
    if (r < 0 && errno == EINTR) continue;
    return fail(last_error_text());
  }
}

void wait_exit_event(const ChildProcess& child, int ms) {
  if (child.pidfd >= 0 && !child.exit_code) {
    // An interrupted wait just ends the pause early; callers look at the child and the clock.
    wait_pidfd(child.pidfd, ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void kill_process_group(const ChildProcess& child, int sig) {
  if (!child.exit_code) signal_group(child.pid, sig);
}

void kill_process(const ChildProcess& child, int sig) {
  if (child.pid <= 1 || child.exit_code) return;
  signal_process(child.pid, child.pidfd, sig);
}

void discard_pipe_in_background(int fd) {
  if (fd >= 0) Reaper::get().add_pipe(fd);
}

void release_to_reaper(ChildProcess&& child, int close_at_end) {
  ChildProcess c = std::move(child);
  c.close_stdin();
  discard_pipe_in_background(c.stdout_fd);
  discard_pipe_in_background(c.stderr_fd);
  c.stdout_fd = c.stderr_fd = -1;
  if (c.pid <= 0 || c.exit_code) {
    if (close_at_end >= 0) ::close(close_at_end);
    return;
  }
  if (c.pidfd >= 0) {
    Reaper::get().add_child(c.pid, c.pidfd, close_at_end);
    c.pidfd = -1;
  } else {
    reap_in_thread(c.pid, close_at_end);
  }
}

}  // namespace pv
