#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/os_error.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

// What a reader keeps of its stream: everything up to `cap` bytes; beyond that the first cap
// bytes and the last cap bytes, with the bytes between them only counted.
class Capture {
 public:
  explicit Capture(std::size_t cap) : cap_(cap) {}

  void add(const char* p, std::size_t n) {
    if (head_.size() < cap_) {
      const std::size_t take = std::min(n, cap_ - head_.size());
      head_.append(p, take);
      p += take;
      n -= take;
    }
    if (n == 0) return;
    tail_.append(p, n);
    // The tail grows to twice the cap before its front goes, so each byte moves at most once.
    if (tail_.size() > cap_ && tail_.size() - cap_ > cap_) drop_front(tail_.size() - cap_);
  }

  std::string take(std::uint64_t& dropped) {
    if (tail_.size() > cap_) drop_front(tail_.size() - cap_);
    dropped = dropped_;
    head_ += tail_;
    tail_.clear();
    return std::move(head_);
  }

 private:
  void drop_front(std::size_t n) {
    tail_.erase(0, n);
    dropped_ += n;
  }

  std::size_t cap_;
  std::string head_;
  std::string tail_;
  std::uint64_t dropped_ = 0;
};

struct DrainResult {
  std::string bytes;
  std::uint64_t dropped = 0;
  bool at_end = false;  // the pipe reached its end (or failed): nothing more will come
};

// Takes what the pipe holds right now, without waiting for more.
void read_buffered(int fd, Capture& out) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
  std::string chunk(static_cast<std::size_t>(avail), '\0');
  ssize_t got;
  do {
    got = ::read(fd, chunk.data(), chunk.size());
  } while (got < 0 && errno == EINTR);
  if (got > 0) out.add(chunk.data(), static_cast<std::size_t>(got));
}

// The body of one reader thread: reads the pipe to its end, keeping what `cap` allows. A read
// error ends the reading and keeps what was read. Once stop_fd turns readable only the bytes
// already in the pipe are taken, so a process that keeps the pipe open cannot hold the caller.
DrainResult drain_pipe_thread(int fd, int stop_fd, std::size_t cap) {
  constexpr std::size_t CHUNK = 65536;
  std::string chunk(CHUNK, '\0');
  Capture capture(cap);
  DrainResult r;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      r.at_end = true;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(fd, chunk.data(), CHUNK);
      if (got > 0) capture.add(chunk.data(), static_cast<std::size_t>(got));
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      r.at_end = true;
      break;
    }
    if (fds[1].revents != 0) {
      read_buffered(fd, capture);
      break;
    }
  }
  r.bytes = capture.take(r.dropped);
  return r;
}

// The two reader threads of one run.
class Readers {
 public:
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  ~Readers() {
    stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Status prepare() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return fail(last_error_text());
    return {};
  }

  Status start(int out_fd, int err_fd, std::size_t cap) {
    const int fds[2] = {out_fd, err_fd};
    for (int i = 0; i < 2; ++i) {
      try {
        threads_[i] = std::thread([this, i, fd = fds[i], cap] {
          DrainResult r;
          try {
            r = drain_pipe_thread(fd, stop_fd_, cap);
          } catch (...) {
            r = DrainResult{};  // a reader that failed counts as having read nothing
          }
          MutexLock lock(m_);
          results_[i] = std::move(r);
          ++done_;
          cv_.notify_all();
        });
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }
    return {};
  }

  // Waits until both readers reach their pipes' ends, at most `bound`; then tells the rest to
  // take what is buffered and stop, and joins both.
  void finish(std::chrono::milliseconds bound) PV_EXCLUDES(m_) {
    {
      MutexLock lock(m_);
      const Clock::time_point deadline = Clock::now() + bound;
      while (done_ != 2)
        if (!cv_.wait_until(lock, deadline)) break;
    }
    stop();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  DrainResult& result(int i) { return results_[i]; }

 private:
  void stop() {
    if (stop_fd_ < 0) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(stop_fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  int stop_fd_ = -1;
  std::thread threads_[2];
  // Each written once by its reader; read only after finish has joined both.
  DrainResult results_[2];
  Mutex m_;
  CondVar cv_;
  int done_ PV_GUARDED_BY(m_) = 0;
};

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// "PIVORA_RUN=<our pid>-<n>": one value per run, so that every process of a run's tree, also one
// that left the child's process group or session, can be found by its environment.
std::string run_mark() {
  static std::atomic<std::uint64_t> counter{0};
  return std::string(RUN_MARK_VARIABLE) + "=" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

// How long a keeper may take to end its command before its sandbox is killed from outside.
constexpr std::chrono::seconds KEEPER_END_BOUND{5};

void ask_keeper_to_end(int end_request_fd) {
  const char byte = 'x';
  ssize_t n;
  do {
    n = ::write(end_request_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

void end_tree(ChildProcess& child, const std::string& mark, const RunOptions& options) {
  if (options.end_request_fd >= 0) {
    // The keeper kills every process of its namespace and waits for them, then ends; only a
    // keeper that does not (it cannot be reached from inside) is killed from here, and the
    // sandbox with it.
    ask_keeper_to_end(options.end_request_fd);
    const Clock::time_point until = Clock::now() + KEEPER_END_BOUND;
    for (;;) {
      Result<std::optional<int>> state = try_wait(child);
      if (!state || state->has_value()) return;
      if (Clock::now() >= until) break;
      wait_exit_event(child, POLL_INTERVAL_MS);
    }
  }
  kill_process_group(child, SIGKILL);
  if (!mark.empty()) kill_marked_processes(mark);
  (void)wait_child(child);
}

// The exit code a keeper reported, nullopt while none came; `ended` turns true once the report
// pipe has given its report or closed without one, `alone` when the keeper said that no other
// process of the command was left.
std::optional<int> read_exit_report(int fd, bool& ended, bool& alone) {
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;  // EAGAIN: nothing yet
  ended = true;
  if (n == 0) return std::nullopt;
  buf[n] = '\0';
  char* end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  if (end == buf) return std::nullopt;
  alone = std::string_view(end).starts_with(" alone");
  return static_cast<int>(v);
}

// Sleeps up to ms, waking at the child's exit or when fd turns readable (fd -1: not watched).
void wait_exit_or_report(const ChildProcess& child, int fd, int ms) {
  if (fd < 0) {
    wait_exit_event(child, ms);
    return;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {child.pidfd, POLLIN, 0}};
  ::poll(p, child.pidfd >= 0 ? 2 : 1, ms);
}

// A pipe that reached its end is closed; one still held open by a process that outlived the
// run is drained in the background, so a later write there does not kill that process.
void settle_pipe(int& fd, bool at_end) {
  if (fd < 0) return;
  if (at_end)
    ::close(fd);
  else
    discard_pipe_in_background(fd);
  fd = -1;
}

}  // namespace

Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd, std::chrono::nanoseconds limit) {
  return run_with_timeout(cmd, limit, RunOptions{});
}

Result<ProcessOutcome> run_with_timeout(const ProcessCommand& cmd, std::chrono::nanoseconds limit,
                                        const RunOptions& options) {
  Readers readers;
  if (Status s = readers.prepare(); !s) return std::move(s).take_error();

  const bool kept = options.exit_report_fd >= 0;
  // A keeper's PID namespace holds the whole command: no mark is needed, nor one it could drop.
  const std::string mark = kept ? std::string() : run_mark();
  ProcessCommand marked = cmd;
  if (!kept)
    marked.env.emplace_back(std::string(RUN_MARK_VARIABLE),
                            mark.substr(RUN_MARK_VARIABLE.size() + 1));
  SpawnOptions spawn_options;
  spawn_options.new_session = options.new_session;
  spawn_options.pass_fds = options.pass_fds;
  Result<ChildProcess> spawned = spawn_child(marked, spawn_options);
  if (!spawned) return std::move(spawned).take_error();
  ChildProcess& child = *spawned;
  int report_fd = options.exit_report_fd;
  if (report_fd >= 0) ::fcntl(report_fd, F_SETFL, ::fcntl(report_fd, F_GETFL) | O_NONBLOCK);

  if (Status s = readers.start(child.stdout_fd, child.stderr_fd, options.keep_bytes); !s) {
    end_tree(child, mark, options);
    readers.finish(std::chrono::milliseconds(0));
    return std::move(s).take_error();
  }
  const Clock::time_point deadline = deadline_after(limit);

  ProcessOutcome outcome;
  std::optional<Error> query_error;
  bool left_running = false;
  bool command_alone = false;  // a keeper reported that nothing of the command is left
  for (;;) {
    // The child's state comes before the clock: an exit during the last pause counts as an exit.
    Result<std::optional<int>> state = try_wait(child);
    if (!state) {
      // Nothing may be left behind: end the tree and collect the readers before failing.
      query_error = std::move(state).take_error();
      end_tree(child, mark, options);
      break;
    }
    if (report_fd >= 0) {
      bool ended = false;
      const std::optional<int> reported = read_exit_report(report_fd, ended, command_alone);
      if (ended) report_fd = -1;
      if (reported) {
        outcome.exit_code = *reported;
        // The command has ended; what it started in the background stays with the keeper.
        left_running = !state->has_value();
        break;
      }
    }
    if (state->has_value()) {
      outcome.exit_code = **state;
      break;
    }
    if (Clock::now() >= deadline) {
      if (options.leave_running_at_limit) {
        left_running = true;
      } else {
        end_tree(child, mark, options);
        outcome.timed_out = true;
      }
      break;
    }
    // Wakes at the child's exit or its report; otherwise checks again after one poll interval.
    wait_exit_or_report(child, report_fd, POLL_INTERVAL_MS);
  }

  // A command that ended in time may have left a process holding the pipes: its output is
  // waited for a little; one left running at the limit is not waited for at all. When nothing of
  // a kept command is left, its output is all in the pipes already: what holds them open is only
  // the sandbox on its way out.
  const bool command_ended = !left_running || kept;
  readers.finish(std::chrono::milliseconds(command_ended && !command_alone ? OUTPUT_LINGER_MS : 0));
  settle_pipe(child.stdout_fd, readers.result(0).at_end);
  settle_pipe(child.stderr_fd, readers.result(1).at_end);
  if (left_running) {
    const int keep = kept && options.end_request_fd >= 0
                         ? ::fcntl(options.end_request_fd, F_DUPFD_CLOEXEC, 3)
                         : -1;
    release_to_reaper(std::move(child), keep);
  }
  if (query_error) return std::move(*query_error);

  outcome.stdout_text = utf8_lossy(readers.result(0).bytes);
  outcome.stderr_text = utf8_lossy(readers.result(1).bytes);
  outcome.stdout_dropped = readers.result(0).dropped;
  outcome.stderr_dropped = readers.result(1).dropped;
  return outcome;
}

void kill_marked_processes(std::string_view entry) {
  const pid_t self = ::getpid();
  // A marked process may start another while the list is read: look again until a pass finds
  // none. An ended process is a zombie with an empty environment, so it is not found twice.
  for (int pass = 0; pass < 20; ++pass) {
    bool found = false;
    for (const pid_t pid : process_ids()) {
      if (pid <= 1 || pid == self || !environment_holds(pid, entry)) continue;
      ::kill(pid, SIGKILL);
      found = true;
    }
    if (!found) return;
  }
}

}  // namespace pv
